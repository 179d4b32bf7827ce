// The text of one request's log entry, composed whole before it is handed
// to the log's writer, so that each request's lines stay together.
#pragma once

#include <array>
#include <cstddef>

// Room for the longest entry: escaped names of 1020 bytes in three lines
// (four bytes each at most) and an escaped host name of 1024.
inline constexpr std::size_t longest_entry = 20 * 1024;

struct entry_text {
    std::array<char, longest_entry> text;
    std::size_t length = 0;
};

// Appends one formatted line (or several); what would not fit is cut.
void log_line(entry_text& entry, const char* format, ...) __attribute__((format(printf, 2, 3)));
