// The log's own thread: each serving thread appends whole entries to a ring
// fixed at start (under the log's lock, a batch of entries at a time) and
// goes on; this thread writes them to standard output,
// however long the reader of a pipe takes. A write that fails drops the
// rest of its entry (said once on standard error), and the next entry
// starts on a line of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error_lines.h"
#include "fixed_queue.h"
#include "platform.h"
#include "threads.h"

namespace platform {
struct waker;
}

struct log_writer {
    platform::lock held;
    platform::wake_up entries_waiting;
    platform::wake_up progress;  // bytes written, or given up
    platform::thread_body body;
    // The serving threads, told when room comes after a refusal.
    std::array<platform::waker*, platform::most_serving_sockets> serving{};
    std::size_t serving_count = 0;
    // Where a failing log is said; standard error at once when none.
    error_lines* errors = nullptr;
    bool room_known = false;  // the output tells its room (a pipe): asked before each write
    char* ring = nullptr;
    std::size_t ring_size = 0;
    // Absolute byte positions in the stream of entries, under held.
    std::uint64_t appended = 0;
    std::uint64_t written = 0;
    // Where each entry not yet written ends, oldest first.
    fixed_queue<std::uint64_t> entry_ends;
    std::uint64_t entries_lost = 0;  // dropped after a failed write
    bool failing = false;            // the last write failed
    bool line_open = false;          // a failed write left a line unfinished
    bool idle = false;               // the writer waits for the first entry
    bool hurry = false;              // finish_log waits: no gathering
    bool room_wanted = false;        // an entry found no room: the serving thread waits
};

// Makes the ring and starts the thread; false when either cannot be had
// (or serving names none, or more than most_serving_sockets). Each serving
// thread's waker is woken when room comes after an entry found none. A
// write that starts or stops failing is said through errors, with the log's
// lock let go.
bool start_log_writer(log_writer& log, std::size_t ring_size, std::size_t most_entries,
                      std::span<platform::waker* const> serving, error_lines* errors = nullptr);

// Appends entries with the lock taken once for them all: begin_appending,
// then append_held for each whole entry, then end_appending. append_held
// returns false, with nothing appended, when the ring has no room for the
// entry now: the serving thread is then woken once the writer has made
// room. end_appending lets the writer write what was appended when
// let_write is true (a writer already at work writes it with the rest).
void begin_appending(log_writer& log);
bool append_held(log_writer& log, const char* text, std::size_t length);
void end_appending(log_writer& log, bool let_write);

// Waits at most timeout_ms until every entry appended is written or
// dropped; returns how many entries were not written (dropped, or still
// waiting when the time ran out).
std::uint64_t finish_log(log_writer& log, std::uint32_t timeout_ms);
