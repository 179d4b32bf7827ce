#include "text_count.h"

#include <cstring>

#include "count_kernels.h"

namespace counter {

void count_block(text_count& state, std::span<const unsigned char> block, unsigned char symbol) {
    count_block_on(fastest_path(), state, block, symbol);
}

void count_block_on(const count_path& path, text_count& state,
                    std::span<const unsigned char> block, unsigned char symbol) {
    if (state.ended || block.empty()) return;
    const unsigned char* data = block.data();
    const std::size_t size = block.size();

    if (symbol == end_of_file_mark) {
        // The Ctrl-Z itself is never read: the count stays 0, and only where
        // the file ends matters.
        if (std::memchr(data, end_of_file_mark, size) != nullptr) state.ended = true;
        return;
    }

    if (symbol != carriage_return) {
        // A CR LF pair reads as one line feed, so every LF before the Ctrl-Z
        // counts once, as does every other byte.
        const block_tally tally = path.count_symbol(data, size, symbol);
        state.count += static_cast<std::int64_t>(tally.count);
        state.ended = tally.length < size;
        return;
    }

    // A carriage return left from the previous block counts unless this
    // block goes on with a line feed (a Ctrl-Z here counts as "not LF").
    if (state.pending_carriage_return) {
        state.count += data[0] != line_feed;
        state.pending_carriage_return = false;
    }
    const block_tally tally = path.count_lone_carriage_returns(data, size);
    state.count += static_cast<std::int64_t>(tally.count);
    if (tally.length < size)
        state.ended = true;  // a CR just before the Ctrl-Z is already counted
    else
        state.pending_carriage_return = data[size - 1] == carriage_return;
}

void count_hole(text_count& state, std::int64_t length, unsigned char symbol) {
    if (state.ended || length <= 0) return;
    if (state.pending_carriage_return) {
        ++state.count;  // pending only when counting carriage returns
        state.pending_carriage_return = false;
    }
    if (symbol == 0) state.count += length;
}

std::int64_t count_text(std::span<const unsigned char> file, unsigned char symbol) {
    text_count state;
    count_block(state, file, symbol);
    return finish_count(state, symbol);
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
