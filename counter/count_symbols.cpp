#include "count_symbols.h"

#include <array>

#include "platform.h"
#include "text_count.h"

namespace {

// Bytes of the file read per system call: large enough that reading costs
// little beside counting, small enough for any thread's stack.
constexpr std::size_t read_block_size = 128 * 1024;

}  // namespace

count_result count_symbols(const char* file_name, char symbol) {
    const auto wanted = static_cast<unsigned char>(symbol);
    const platform::file_handle file = platform::open_regular_file(file_name);
    if (file == platform::no_file) return {count_status::did_not_open, 0};

    alignas(64) std::array<unsigned char, read_block_size> block;
    counter::text_count state;
    long got = 0;
    while (!state.ended && (got = platform::read_file(file, block.data(), block.size())) > 0) {
        counter::count_block(state, {block.data(), static_cast<std::size_t>(got)}, wanted);
        // A regular file reads short only at its end: one more read would
        // only say so again.
        if (static_cast<std::size_t>(got) < block.size()) break;
    }
    platform::close_file(file);
    // A read that fails part way gives no count: a partial one would be a
    // failure reported as success.
    if (!state.ended && got < 0) return {count_status::failed_to_read, 0};
    return {count_status::counted, counter::finish_count(state, wanted)};
}
