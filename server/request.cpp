/*
 * Cuts a request into its file name and character, and writes reply texts into buffers the caller
 * owns, sharing no state between calls. An open error reaches the same reply in two ways:
 * write_open_error overwrites the name for compose_reply to copy out, while
 * compose_open_error_reply builds it in one step and leaves the name intact. Returned lengths
 * leave out the terminating zero.
 */
#include "request.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// The error text is composed in 260 bytes with its terminating zero: the
// prefix, at most 237 bytes of the name, "!" and the zero.
constexpr std::size_t message_size = 260;
constexpr int longest_name_in_message = static_cast<int>(
    message_size - wire::open_error_prefix.size() - wire::open_error_suffix.size() - 1);
static_assert(longest_name_in_message == 237);

}  // namespace

char cut_request(const char* buff, int n, char* file_name) {
    // A smaller n than the overhead would wrap to a huge size here; an n equal to it gives an
    // empty name.
    const auto name_length = static_cast<std::size_t>(n - wire::request_overhead);
    std::strncpy(file_name, buff, name_length);
    file_name[name_length] = '\0';
    return buff[n - 2];
}

char cut_request_in_place(char* buff, int n) {
    buff[n - wire::request_overhead] = '\0';
    return buff[n - 2];
}

void write_open_error(char* file_name) {
    std::array<char, message_size> message{};
    std::snprintf(message.data(), message.size(), "%.*s%.*s%.*s",
                  static_cast<int>(wire::open_error_prefix.size()), wire::open_error_prefix.data(),
                  longest_name_in_message, file_name,
                  static_cast<int>(wire::open_error_suffix.size()), wire::open_error_suffix.data());
    // All 260 bytes are copied back, however short the name, so file_name needs that much room.
    std::memcpy(file_name, message.data(), message.size());
}

int compose_reply(char* buff, std::int64_t count, const char* file_name) {
    // Leave room for the line feed and a terminating zero whatever the text.
    constexpr std::size_t longest_text = wire::buff_size - 2;
    std::size_t length;
    if (count < 0) {
        std::strncpy(buff, file_name, longest_text);
        // strncpy leaves no terminating zero when the name fills longest_text, so the search is
        // bounded too.
        length = strnlen(buff, longest_text);
    } else {
        std::memcpy(buff, wire::answer_prefix.data(), wire::answer_prefix.size());
        length = static_cast<std::size_t>(
            std::to_chars(buff + wire::answer_prefix.size(), buff + longest_text, count, 10).ptr -
            buff);
    }
    buff[length++] = '\n';
    buff[length] = '\0';
    return static_cast<int>(length);
}

int compose_open_error_reply(char* buff, const char* file_name) {
    static_assert(reply_size >= message_size + 1);
    const int length = std::snprintf(
        buff, message_size, "%.*s%.*s%.*s", static_cast<int>(wire::open_error_prefix.size()),
        wire::open_error_prefix.data(), longest_name_in_message, file_name,
        static_cast<int>(wire::open_error_suffix.size()), wire::open_error_suffix.data());
    // At its longest the text is 21 + 237 + 1 = 259 bytes: the line feed lands at 259 and the zero
    // at 260.
    buff[length] = '\n';
    buff[length + 1] = '\0';
    return length + 1;
}

int compose_exit_reply(char* buff) {
    std::memcpy(buff, wire::exiting_reply.data(), wire::exiting_reply.size());
    buff[wire::exiting_reply.size()] = '\0';
    return static_cast<int>(wire::exiting_reply.size());
}
