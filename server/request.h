// The request and reply datagrams: cutting a request into a file name and a
// character, composing the reply text, and the error text that stands in
// for the name when a file does not open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire.h"

// Cuts the request of n bytes (smallest_request <= n <= largest_request) in
// buff: file_name gets its first n-3 bytes, up to the first zero byte, and is
// zero-terminated; the character is the byte at position n-2.
char cut_request(const char* buff, int n, char* file_name);
// The same cut, the name left where it is: the byte after it in buff becomes
// its terminating zero. Returns the character.
char cut_request_in_place(char* buff, int n);

// Replaces the name in file_name with the error text
// "(Function)Can't open <name>!". A name longer than 237 bytes is cut to its
// first 237, so that the text fits the 260 bytes it is composed in.
void write_open_error(char* file_name);

// Composes into the cleared buff the reply to a counted request:
// "Answer:<count>" for a count, or the error text left in file_name when
// count is negative; then a line feed. Returns the reply's length, line feed
// included.
int compose_reply(char* buff, std::int64_t count, const char* file_name);

// The room of any reply but the exit command's: the error text (260 bytes
// with its zero) and the line feed.
inline constexpr std::size_t reply_size = 272;

// Composes into buff (reply_size bytes) the reply to a file that did not
// open or read: the error text for file_name, then a line feed; returns its
// length. The same text as compose_reply gives after write_open_error.
int compose_open_error_reply(char* buff, const char* file_name);

// Composes into buff the reply to the exit command; returns its length.
int compose_exit_reply(char* buff);
