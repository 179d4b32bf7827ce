// The log of a batch of requests. Each request's lines up to its reply are
// written here while it is served; the batch's replies then go out together,
// and the log is written with each request's "Sent" line, which tells what
// its send returned, in its place.
#pragma once

#include <array>
#include <cstddef>

// Room for the log of several requests of the longest kind (escaped names of
// 1020 bytes in three lines, an escaped host name of 1024), and of dozens of
// ordinary ones.
inline constexpr std::size_t batch_log_size = 128 * 1024;
// The most one request logs.
inline constexpr std::size_t longest_request_log = 20 * 1024;

// Where one request's lines lie in the batch's text: those before its "Sent"
// line, and those after it.
struct request_log {
    std::size_t start = 0;
    std::size_t sent_line_at = 0;
    std::size_t end = 0;
};

struct batch_log {
    std::array<char, batch_log_size> text;
    std::size_t length = 0;
};

// Appends one formatted line (or several) to the batch's text; what would
// not fit is cut.
void log_line(batch_log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether one more request of any kind fits.
bool has_room_for_request(const batch_log& log);

// Writes the part of the log that entry marks out, before or after its "Sent"
// line, to standard output.
void write_before_sent_line(const batch_log& log, const request_log& entry);
void write_after_sent_line(const batch_log& log, const request_log& entry);
