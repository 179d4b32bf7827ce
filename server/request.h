// The request and reply datagrams: cutting a request into a file name and a
// character, recognising the exit command, composing the reply text.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t buff_size = 1024;
// At most this many bytes of a datagram are received; the last byte of buff
// stays free for a terminating zero.
inline constexpr int largest_request = 1023;
// A request is a name, a separator, the character and a terminator.
inline constexpr int smallest_request = 3;

// Cuts the request of n bytes (smallest_request <= n <= largest_request) in
// buff: file_name gets its first n-3 bytes, up to the first zero byte, and is
// zero-terminated; the character is the byte at position n-2.
char cut_request(const char* buff, int n, char* file_name);

// "exit", "Exit" or "EXIT", exactly.
bool is_exit_command(const char* file_name);

// Composes into the cleared buff the reply to a counted request:
// "Answer:<count>" when the count is not negative, otherwise the error text
// left in file_name; then a line feed. bytes receives the count's decimal
// text. Returns the length of the reply, line feed included.
int compose_reply(char* buff, std::int64_t result, const char* file_name, char* bytes);

// Composes into buff the reply to the exit command; returns its length.
int compose_exit_reply(char* buff);

// Room for the decimal text of any count: a sign, 19 digits and a zero.
inline constexpr std::size_t bytes_size = 21;
