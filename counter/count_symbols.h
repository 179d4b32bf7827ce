// The character counter the server calls once per request.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the caller's file_name buffer: it holds the name on entry and the
// error text when the file cannot be opened.
inline constexpr std::size_t file_name_size = 1024;

// Counts how many characters equal to symbol the file named in file_name
// holds when read in text mode, and prints
// "(Function): file:<name>, symbols = <count>". Returns the count, or -1 when
// the file cannot be opened (or read): then nothing is printed and file_name
// holds "(Function)Can't open <name>!" instead of the name.
std::int64_t count_symbols(char* file_name, char symbol);

// Replaces the name in file_name with the error text
// "(Function)Can't open <name>!". A name longer than 237 bytes is cut to its
// first 237, so that the text fits the 260 bytes it is composed in.
void write_open_error(char* file_name);
