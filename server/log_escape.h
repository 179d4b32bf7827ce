// The log's view of texts a client controls (the file name, the error text
// that carries it, the character asked for, the sender's host name): control
// bytes are written out as escapes, so that no datagram can forge a log line
// or drive the operator's terminal.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Room for the logged form of any text the server logs: up to 1024 bytes,
// each possibly written as four, and a terminating zero.
inline constexpr std::size_t logged_text_size = 4 * 1024 + 1;

// Writes text into out, zero-terminated, with every byte below 0x20 and the
// byte 0x7F written as \xHH in upper-case hexadecimal (a line feed is \x0A,
// an escape \x1B); every other byte, those of 128 and above included, is
// copied as it is. A text whose logged form does not fit is cut before the
// first byte that does not fit whole. Returns out.data(), ready for "%s".
const char* escape_for_log(std::string_view text, std::span<char> out);
// The same, returning the length of the logged form (0 for an empty out).
std::size_t escape_into(std::string_view text, std::span<char> out);
