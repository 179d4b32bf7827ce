#include "counter/text_count.h"

#include <cstring>

namespace counter {

namespace {

std::int64_t count_equal(const unsigned char* data, std::size_t size, unsigned char symbol) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < size; ++i) count += data[i] == symbol;
    return count;
}

// Carriage returns that are not followed by a line feed inside data; the last
// byte is left to the caller, who knows what follows it.
std::int64_t count_lone_carriage_returns(const unsigned char* data, std::size_t size) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i + 1 < size; ++i)
        count += data[i] == carriage_return && data[i + 1] != line_feed;
    return count;
}

}  // namespace

void count_block(text_count& state, std::span<const unsigned char> block, unsigned char symbol) {
    if (state.ended || block.empty()) return;
    const auto* data = block.data();
    std::size_t size = block.size();
    if (const void* mark = std::memchr(data, end_of_file_mark, size)) {
        size = static_cast<std::size_t>(static_cast<const unsigned char*>(mark) - data);
        state.ended = true;
    }

    if (symbol != carriage_return) {
        // A CR LF pair reads as one line feed, so every LF counts once; the
        // Ctrl-Z itself is never read.
        if (symbol != end_of_file_mark) state.count += count_equal(data, size, symbol);
        return;
    }

    // A carriage return left from the previous block counts unless this
    // block goes on with a line feed (a Ctrl-Z here counts as "not LF").
    if (state.pending_carriage_return) {
        state.count += size == 0 || data[0] != line_feed;
        state.pending_carriage_return = false;
    }
    if (size == 0) return;
    state.count += count_lone_carriage_returns(data, size);
    if (data[size - 1] == carriage_return) {
        if (state.ended)
            ++state.count;  // followed by Ctrl-Z, so by no line feed
        else
            state.pending_carriage_return = true;
    }
}

std::int64_t finish_count(text_count& state, unsigned char symbol) {
    if (state.pending_carriage_return && symbol == carriage_return) ++state.count;
    state.pending_carriage_return = false;
    state.ended = true;
    return state.count;
}

std::int64_t reference_count(std::span<const unsigned char> file, unsigned char symbol) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        unsigned char read = file[i];
        if (read == end_of_file_mark) break;
        if (read == carriage_return && i + 1 < file.size() && file[i + 1] == line_feed) {
            read = line_feed;
            ++i;
        }
        count += read == symbol;
    }
    return count;
}

}  // namespace counter
