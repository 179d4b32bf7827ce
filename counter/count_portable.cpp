// The portable counting loops: eight bytes at a time in a 64-bit word.
#include <cstdint>
#include <cstring>

#include "count_kernels.h"

namespace counter {

namespace {

constexpr std::uint64_t every_byte(unsigned char value) {
    return 0x0101010101010101u * value;
}

constexpr std::uint64_t low_seven_bits = every_byte(0x7F);

std::uint64_t load_word(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// 0x01 in every byte of word that is zero, 0x00 elsewhere. Exact for every
// byte (no borrow runs from one byte into the next), so the bytes of the
// result can be added up.
std::uint64_t zero_bytes(std::uint64_t word) {
    const std::uint64_t high_bits = ~(((word & low_seven_bits) + low_seven_bits) | word | low_seven_bits);
    return high_bits >> 7;
}

// Sum of the eight byte counters in word: paired into 16-bit counters first,
// so that the sum (at most 8 * 255) cannot overflow.
std::size_t add_bytes(std::uint64_t word) {
    constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FFu;
    const std::uint64_t pairs = (word & even_bytes) + ((word >> 8) & even_bytes);
    return static_cast<std::size_t>((pairs * 0x0001000100010001u) >> 48);
}

constexpr std::uint64_t marks = every_byte(end_of_file_mark);
constexpr std::uint64_t line_feeds = every_byte(line_feed);
constexpr std::uint64_t carriage_returns = every_byte(carriage_return);
// Byte counters take at most this many words before they are summed.
constexpr std::size_t words_per_sum = 255;
constexpr std::size_t word_size = sizeof(std::uint64_t);

block_tally count_symbol_portable(const unsigned char* data, std::size_t size,
                                  unsigned char symbol) {
    const std::uint64_t wanted = every_byte(symbol);
    std::size_t count = 0;
    std::size_t i = 0;
    while (size - i >= word_size) {
        std::size_t words = (size - i) / word_size;
        if (words > words_per_sum) words = words_per_sum;
        std::uint64_t counters = 0;
        bool mark_seen = false;
        for (; words > 0; --words, i += word_size) {
            const std::uint64_t word = load_word(data + i);
            if (zero_bytes(word ^ marks) != 0) {
                mark_seen = true;
                break;
            }
            counters += zero_bytes(word ^ wanted);
        }
        count += add_bytes(counters);
        if (mark_seen) break;
    }
    return finish_count_symbol(data, size, i, count, symbol);
}

block_tally count_lone_carriage_returns_portable(const unsigned char* data, std::size_t size) {
    std::size_t count = 0;
    std::size_t i = 0;
    // Each word is read with the byte after it, which must lie in the block.
    while (size - i > word_size) {
        std::size_t words = (size - i - 1) / word_size;
        if (words > words_per_sum) words = words_per_sum;
        std::uint64_t counters = 0;
        bool mark_seen = false;
        for (; words > 0; --words, i += word_size) {
            const std::uint64_t word = load_word(data + i);
            if (zero_bytes(word ^ marks) != 0) {
                mark_seen = true;
                break;
            }
            const std::uint64_t next = load_word(data + i + 1);
            counters += zero_bytes(word ^ carriage_returns) & ~zero_bytes(next ^ line_feeds);
        }
        count += add_bytes(counters);
        if (mark_seen) break;
    }
    return finish_count_lone_carriage_returns(data, size, i, count);
}

}  // namespace

const count_path portable_path{"portable", count_symbol_portable,
                               count_lone_carriage_returns_portable};

}  // namespace counter
