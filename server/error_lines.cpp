/*
 * Passes lines to standard error through a ring of fixed slots, so that saying one does not wait
 * for its reader. say_line formats on its own stack and copies the result in under the lock; the
 * thread in write_lines writes the oldest line with the lock released, then wakes
 * finish_error_lines. said and written only grow: their difference is the number of lines queued,
 * and either one modulo most_lines gives a slot.
 */
#include "error_lines.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "platform.h"

namespace {

// Writes the oldest line with the lock let go; a count of lines dropped
// since the last one told goes first.
void write_lines(void* argument) {
    error_lines& errors = *static_cast<error_lines*>(argument);
    platform::acquire(errors.held);
    for (;;) {
        // Tested again after each wake-up; drops not yet told are work even when no line is
        // queued.
        if (errors.written == errors.said && errors.dropped == errors.dropped_told) {
            platform::wait_for_wake_up(errors.lines_waiting, errors.held);
            continue;
        }
        char told[96];
        std::size_t told_length = 0;
        if (errors.dropped != errors.dropped_told) {
            const int length = std::snprintf(
                told, sizeof told,
                "charcount-server: %" PRIu64 " lines for standard error were dropped\n",
                errors.dropped - errors.dropped_told);
            told_length = length > 0 ? static_cast<std::size_t>(length) : 0;
            // Marked as told before the lock is released, so lines dropped during the write below
            // go into the next count.
            errors.dropped_told = errors.dropped;
        }
        const bool line_waiting = errors.written != errors.said;
        const std::size_t at = static_cast<std::size_t>(errors.written % error_lines::most_lines);
        platform::release(errors.held);
        if (told_length > 0) platform::write_error_output(told, told_length);
        // The slot stays the writer's until written moves past it.
        if (line_waiting) platform::write_error_output(errors.lines[at].data(), errors.lengths[at]);
        platform::acquire(errors.held);
        // Only now can say_line reuse the slot: until written moves, a full queue drops new lines
        // rather than overwrite the one being read.
        if (line_waiting) ++errors.written;
        platform::send_wake_up(errors.progress);
    }
}

}  // namespace

bool start_error_lines(error_lines& errors) {
    if (!platform::init_lock(errors.held) || !platform::init_wake_up(errors.lines_waiting) ||
        !platform::init_wake_up(errors.progress))
        return false;
    // The thread keeps this pointer and its loop has no end, so errors must outlive it.
    errors.body = {write_lines, &errors};
    errors.started = platform::start_thread(errors.body);
    return errors.started;
}

bool say_line(error_lines& errors, const char* format, ...) {
    char text[error_lines::line_room];
    std::va_list arguments;
    va_start(arguments, format);
    const int formatted = std::vsnprintf(text, sizeof text - 1, format, arguments);
    va_end(arguments);
    std::size_t length = formatted < 0 ? 0 : static_cast<std::size_t>(formatted);
    // vsnprintf returns the length wanted, not the length kept: of 600 bytes 510 stay, and the
    // line feed makes 511.
    if (length > sizeof text - 2) length = sizeof text - 2;
    text[length++] = '\n';
    if (!errors.started) {
        platform::write_error_output(text, length);
        return true;
    }
    platform::acquire(errors.held);
    const bool room = errors.said - errors.written < error_lines::most_lines;
    if (room) {
        const std::size_t at = static_cast<std::size_t>(errors.said % error_lines::most_lines);
        std::copy(text, text + length, errors.lines[at].data());
        errors.lengths[at] = length;
        ++errors.said;
    } else {
        ++errors.dropped;
    }
    platform::send_wake_up(errors.lines_waiting);
    platform::release(errors.held);
    return room;
}

std::uint64_t finish_error_lines(error_lines& errors, std::uint32_t timeout_ms) {
    if (!errors.started) return 0;
    const std::uint64_t deadline = platform::monotonic_milliseconds() + timeout_ms;
    platform::acquire(errors.held);
    for (;;) {
        const std::uint64_t now = platform::monotonic_milliseconds();
        if (errors.written == errors.said || now >= deadline) break;
        platform::wait_for_wake_up(errors.progress, errors.held,
                                   static_cast<std::uint32_t>(deadline - now));
    }
    // dropped counts from the start, so drops already told on standard error are included.
    const std::uint64_t not_written = errors.said - errors.written + errors.dropped;
    platform::release(errors.held);
    return not_written;
}
