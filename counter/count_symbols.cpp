#include "counter/count_symbols.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "counter/text_count.h"
#include "platform/platform.h"

namespace {

// Bytes of the file read per system call: large enough that reading costs
// little beside counting, small enough for any thread's stack.
constexpr std::size_t read_block_size = 128 * 1024;

// The error text must fit its 260-byte message with the terminating zero:
// 21 bytes of "(Function)Can't open ", the name, "!" and the zero.
constexpr std::size_t message_size = 260;
constexpr int longest_name_in_message = 237;

std::int64_t fail(char* file_name) {
    write_open_error(file_name);
    return -1;
}

}  // namespace

void write_open_error(char* file_name) {
    std::array<char, message_size> message{};
    std::snprintf(message.data(), message.size(), "(Function)Can't open %.*s!",
                  longest_name_in_message, file_name);
    std::memcpy(file_name, message.data(), message.size());
}

std::int64_t count_symbols(char* file_name, char symbol) {
    const auto wanted = static_cast<unsigned char>(symbol);
    const platform::file_handle file = platform::open_regular_file(file_name);
    if (file == platform::no_file) return fail(file_name);

    alignas(64) std::array<unsigned char, read_block_size> block;
    counter::text_count state;
    long got = 0;
    while (!state.ended && (got = platform::read_file(file, block.data(), block.size())) > 0) {
        counter::count_block(state, {block.data(), static_cast<std::size_t>(got)}, wanted);
        // A regular file reads short only at its end: one more read would
        // only say so again.
        if (static_cast<std::size_t>(got) < block.size()) break;
    }
    if (!state.ended && got < 0) {
        // A read that fails part way gives no count: a partial one would be
        // a failure reported as success.
        platform::close_file(file);
        return fail(file_name);
    }
    const std::int64_t count = counter::finish_count(state, wanted);
    std::printf("(Function): file:%s, symbols = %" PRId64 "\n", file_name, count);
    platform::close_file(file);
    return count;
}
