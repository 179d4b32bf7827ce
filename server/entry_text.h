// The text of one request's log entry, composed whole before it is handed
// to the log's writer, so that each request's lines stay together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Room for the longest entry: escaped names of 1020 bytes in three lines
// (four bytes each at most) and an escaped host name of 1024.
inline constexpr std::size_t longest_entry = 20 * 1024;

struct entry_text {
    std::array<char, longest_entry> text;
    std::size_t length = 0;
};

// Appends one formatted line (or several); what would not fit is cut.
void log_line(entry_text& entry, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same lines piece by piece, for the lines of every request: no format
// to read, and a client's text escaped straight into the entry. Each cuts
// what would not fit exactly as log_line cuts the line it would write.
void put_text(entry_text& entry, std::string_view text);
void put_number(entry_text& entry, std::int64_t value);
// A client's text as the log shows it (escape_for_log).
void put_escaped(entry_text& entry, std::string_view text);
