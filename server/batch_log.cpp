/*
 * Appends formatted lines to a batch's text buffer and writes one request's entry to stdout in two
 * pieces, split at sent_line_at.
 */
#include "batch_log.h"

#include <cstdarg>
#include <cstdio>

void log_line(batch_log& log, const char* format, ...) {
    const std::size_t room = log.text.size() - log.length;
    std::va_list arguments;
    va_start(arguments, format);
    const int wanted = std::vsnprintf(log.text.data() + log.length, room, format, arguments);
    va_end(arguments);
    if (wanted < 0) return;
    // vsnprintf leaves its terminating zero inside room; a cut text keeps
    // what fitted before it.
    const auto written = static_cast<std::size_t>(wanted);
    // With room 10 and 12 characters wanted, 9 are kept. The next line overwrites the terminating
    // zero.
    log.length += written < room ? written : room - 1;
}

bool has_room_for_request(const batch_log& log) {
    // Strictly more, which leaves a byte for the terminating zero.
    return log.text.size() - log.length > longest_request_log;
}

void write_before_sent_line(const batch_log& log, const request_log& entry) {
    std::fwrite(log.text.data() + entry.start, 1, entry.sent_line_at - entry.start, stdout);
}

void write_after_sent_line(const batch_log& log, const request_log& entry) {
    std::fwrite(log.text.data() + entry.sent_line_at, 1, entry.end - entry.sent_line_at, stdout);
}
