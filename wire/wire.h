// What travels on the server's UDP port, known alike to the server, the
// client and their tests: the port, the size limits of a request, the exit
// words and the texts every reply starts with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wire {

inline constexpr std::uint16_t server_port = 666;

// The server's request buffer; at most largest_request bytes of a datagram
// are taken, so the last byte stays free for a terminating zero.
inline constexpr std::size_t buff_size = 1024;
inline constexpr int largest_request = 1023;
// A request is a name, a separator, the character and a terminator.
inline constexpr int smallest_request = 3;
// Bytes of a request that are not the name: separator, character, terminator.
inline constexpr int request_overhead = 3;
inline constexpr std::size_t longest_name = largest_request - request_overhead;
// The room of a file name with its terminating zero, wherever one is kept:
// a name as cut from a request, the error text written in its place, a
// folder of it, the path a file system gives for it.
inline constexpr std::size_t name_size = buff_size;

// A request whose name is one of these words, exactly, stops the server.
inline constexpr std::array<std::string_view, 3> exit_words{"exit", "Exit", "EXIT"};

constexpr bool is_exit_word(std::string_view name) {
    for (const std::string_view word : exit_words)
        if (name == word) return true;
    return false;
}

// The three replies: a count, the error text for a file that did not open,
// and the answer to the exit command. Each ends in one line feed.
inline constexpr std::string_view answer_prefix = "Answer:";
inline constexpr std::string_view open_error_prefix = "(Function)Can't open ";
inline constexpr std::string_view open_error_suffix = "!";
inline constexpr std::string_view exiting_reply = "Exiting...\n";

}  // namespace wire
