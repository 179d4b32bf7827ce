// The counting loops behind count_block, one set per instruction set, and the
// choice of the fastest set this processor runs.
//
// Every loop makes one pass over a block: it stops at the first Ctrl-Z and
// counts only the bytes before it. The scalar loops below finish what the
// vector loops leave (a block's tail, or the stretch that holds the Ctrl-Z),
// so every path gives exactly the byte-at-a-time result.
#pragma once

#include <cstddef>
#include <span>

#include "text_count.h"

namespace counter {

// What one pass over a block found.
struct block_tally {
    std::size_t length = 0;  // bytes before the first Ctrl-Z, or the whole block
    std::size_t count = 0;   // matches among those bytes
};

struct count_path {
    const char* name;
    // Bytes equal to symbol before the first Ctrl-Z. Not used for the Ctrl-Z
    // itself, which is never read.
    block_tally (*count_symbol)(const unsigned char* data, std::size_t size, unsigned char symbol);
    // Carriage returns before the first Ctrl-Z whose next byte, inside the
    // block, is not a line feed. A carriage return that is the block's last
    // byte is not counted: the next block decides it.
    block_tally (*count_lone_carriage_returns)(const unsigned char* data, std::size_t size);
};

// Defined in one small file each.
extern const count_path portable_path;
extern const count_path sse2_path;
extern const count_path avx2_path;

// Every path this processor can run, the portable one first.
std::span<const count_path* const> available_paths();
// The fastest of them, chosen once.
const count_path& fastest_path();

// count_block on the given path (count_block itself uses fastest_path()).
void count_block_on(const count_path& path, text_count& state,
                    std::span<const unsigned char> block, unsigned char symbol);

// Byte-at-a-time continuation from position start, with count matches so far.
inline block_tally finish_count_symbol(const unsigned char* data, std::size_t size,
                                       std::size_t start, std::size_t count,
                                       unsigned char symbol) {
    for (std::size_t i = start; i < size; ++i) {
        if (data[i] == end_of_file_mark) return {i, count};
        count += data[i] == symbol;
    }
    return {size, count};
}

inline block_tally finish_count_lone_carriage_returns(const unsigned char* data, std::size_t size,
                                                      std::size_t start, std::size_t count) {
    for (std::size_t i = start; i < size; ++i) {
        if (data[i] == end_of_file_mark) return {i, count};
        count += data[i] == carriage_return && i + 1 < size && data[i + 1] != line_feed;
    }
    return {size, count};
}

}  // namespace counter
