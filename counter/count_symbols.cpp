#include "count_symbols.h"

#include <algorithm>
#include <array>
#include <span>

#include "files.h"
#include "text_count.h"

namespace {

// Bytes of the file read per system call: large enough that reading costs
// little beside counting, small enough for any thread's stack.
constexpr std::size_t read_block_size = 128 * 1024;

// A file that reports no size (a user-space file system with direct I/O
// does) is read until a read returns nothing, but no further than this.
// Stored files report their size; what reads on without one is made up as
// it is read and may never end. 64 MiB is far more than any such text,
// yet no more than 512 reads of a block (16 778 at 4 000 bytes per read).
constexpr std::int64_t unsized_file_limit = std::int64_t{64} << 20;

using block_buffer = std::array<unsigned char, read_block_size>;
constexpr auto block_length = static_cast<std::int64_t>(read_block_size);

// Reads and counts the file from offset up to stretch_end, one block per
// read; offset ends where the reads stopped. A read may return fewer bytes
// than asked anywhere: only a read that returns none ends the file early
// (it shrank while being counted).
count_status count_stretch(platform::file_handle file, std::int64_t& offset,
                           std::int64_t stretch_end, block_buffer& block,
                           counter::text_count& state, unsigned char symbol) {
    while (offset < stretch_end && !state.ended) {
        const auto wanted =
            static_cast<std::size_t>(std::min(stretch_end - offset, block_length));
        const long got = platform::read_at(file, offset, block.data(), wanted);
        if (got < 0) return count_status::failed_to_read;
        if (got == 0) break;
        counter::count_block(state, {block.data(), static_cast<std::size_t>(got)}, symbol);
        offset += got;
    }
    return count_status::counted;
}

// Counts a file as it stood when opened: no further than its size then,
// even if it grows meanwhile. Holes are counted without being read, so a
// sparse file costs what its stored data costs.
count_status count_sized(const platform::opened_file& file, block_buffer& block,
                         counter::text_count& state, unsigned char symbol) {
    const std::int64_t end = file.size;
    // A file of one block at most is read at once: asking where its holes
    // are would cost more than reading them.
    const bool look_for_holes = end > block_length;
    std::int64_t offset = 0;
    while (offset < end && !state.ended) {
        std::int64_t stretch_end = end;
        if (look_for_holes) {
            const std::int64_t data = std::min(platform::next_data(file.handle, offset), end);
            if (data > offset) {
                counter::count_hole(state, data - offset, symbol);
                offset = data;
                continue;
            }
            const std::int64_t hole = platform::next_hole(file.handle, offset);
            if (hole > offset) stretch_end = std::min(hole, end);
        }
        const count_status status =
            count_stretch(file.handle, offset, stretch_end, block, state, symbol);
        if (status != count_status::counted) return status;
        if (offset < stretch_end && !state.ended) break;  // the file shrank
    }
    return count_status::counted;
}

// Counts a file that reports no size: up to a read that returns nothing,
// and past unsized_file_limit no count is given.
count_status count_unsized(const platform::opened_file& file, block_buffer& block,
                           counter::text_count& state, unsigned char symbol) {
    std::int64_t offset = 0;
    const count_status status =
        count_stretch(file.handle, offset, unsized_file_limit + 1, block, state, symbol);
    if (status != count_status::counted) return status;
    const bool ends_in_bound = offset <= unsized_file_limit || state.ended;
    return ends_in_bound ? count_status::counted : count_status::failed_to_read;
}

}  // namespace

count_result count_symbols(const char* file_name, char symbol) {
    const auto wanted = static_cast<unsigned char>(symbol);
    const platform::opened_file file = platform::open_regular_file(file_name);
    if (file.handle == platform::no_file) return {count_status::did_not_open, 0};

    alignas(64) block_buffer block;
    counter::text_count state;
    const count_status status = file.size > 0 ? count_sized(file, block, state, wanted)
                                              : count_unsized(file, block, state, wanted);
    platform::close_file(file.handle);
    // A read that fails part way gives no count: a partial one would be a
    // failure reported as success.
    if (status != count_status::counted) return {status, 0};
    return {count_status::counted, counter::finish_count(state, wanted)};
}
