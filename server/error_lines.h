// Lines for standard error, written by a thread of their own: whoever says
// a line (the serving thread, the log's writer) copies it into a small
// queue fixed at start and goes on, however long standard error's reader
// takes. When the queue is full the line is counted, not waited for; the
// count is said once there is room again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "threads.h"

struct error_lines {
    static constexpr std::size_t line_room = 512;
    static constexpr std::size_t most_lines = 16;
    platform::lock held;
    platform::wake_up lines_waiting;
    platform::wake_up progress;  // a line written
    platform::thread_body body;
    bool started = false;
    // Under held: the lines said and not yet written, oldest at
    // written % most_lines.
    std::array<std::array<char, line_room>, most_lines> lines{};
    std::array<std::size_t, most_lines> lengths{};
    std::uint64_t said = 0;
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;      // lines that found the queue full
    std::uint64_t dropped_told = 0;  // of them, already said to be dropped
};

// Starts the writing thread; false when it cannot be had. Before it is
// started, lines are written at once by the caller.
bool start_error_lines(error_lines& errors);

// Says one line (a line feed is added), cut to line_room; never waits for
// standard error. Returns false when the line was dropped (the queue full).
bool say_line(error_lines& errors, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Waits at most timeout_ms until every line said is written; returns how
// many were not (dropped, or still waiting when the time ran out).
std::uint64_t finish_error_lines(error_lines& errors, std::uint32_t timeout_ms);
