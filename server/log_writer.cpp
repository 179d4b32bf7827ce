#include "log_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events.h"
#include "platform.h"
#include "resident.h"

namespace {

// How long the writer gathers entries after a pause before it writes: one
// write for many entries, and a log at most a few milliseconds behind its
// replies.
constexpr std::uint32_t gather_ms = 2;

// Gathers entries for gather_ms with the lock let go. A sleep, not a timed
// wait for a call: no call need cut it short (the ring holds far more than
// a gathering's entries, and one that fills wakes the serving thread once
// written), and it costs one system call where a timed wait costs two.
void gather(log_writer& log) {
    platform::release(log.held);
    platform::sleep_milliseconds(gather_ms);
    platform::acquire(log.held);
}

// Drops what is left of the entry being written, and every entry wholly
// written, from the ends waiting; the ring's bytes before written are free.
void pass_written_entries(log_writer& log) {
    while (!log.entry_ends.empty() && log.entry_ends.front() <= log.written) log.entry_ends.drop_front();
}

// How much to write next from at: as much as lies in one piece of the
// ring, but where the output tells its room (a pipe), only the whole
// entries that fit in it, or else the first entry alone. A write that must
// wait for the reader then carries a single entry, so that should the
// process end meanwhile, every entry counted as written is whole in the log.
std::size_t next_write_length(const log_writer& log, std::size_t at, std::size_t room) {
    const auto waiting = static_cast<std::size_t>(log.appended - log.written);
    const std::size_t piece = std::min(waiting, log.ring_size - at);
    if (room == platform::unknown_log_room || room >= piece) return piece;
    std::size_t length = 0;
    for (std::size_t i = 0; i < log.entry_ends.size(); ++i) {
        const auto end = static_cast<std::size_t>(log.entry_ends.at(i) - log.written);
        if (end > piece || (length > 0 && end > room)) break;
        length = end;
        if (end >= room) break;
    }
    return length > 0 ? length : piece;
}

// Says that the log started or stopped failing. Called with the log's lock
// let go: the serving thread takes it every pass, and standard error may
// be a pipe nobody reads.
void report(log_writer& log, bool failing_now, int error) {
    error_lines fallback;  // not started: written at once
    error_lines& errors = log.errors != nullptr ? *log.errors : fallback;
    if (failing_now)
        say_line(errors, "charcount-server: cannot write the log (%s); still serving",
                 platform::error_text(error));
    else
        say_line(errors, "charcount-server: the log is written again");
}

void write_entries(void* argument) {
    log_writer& log = *static_cast<log_writer*>(argument);
    platform::acquire(log.held);
    bool lingered = false;
    for (;;) {
        if (log.written == log.appended) {
            // After a write it looks again once a gathering's time has
            // passed, before it waits to be called: under steady load the
            // next entries are there by then, and the serving thread need
            // not wake it for each batch of them.
            if (!lingered && !log.hurry) {
                lingered = true;
                gather(log);
                continue;
            }
            lingered = false;
            log.idle = true;
            platform::wait_for_wake_up(log.entries_waiting, log.held);
            log.idle = false;
            // The first entries after a pause: more follow at once when
            // requests come fast, and one write then carries them all.
            if (!log.hurry) gather(log);
            continue;
        }
        lingered = false;
        // How much the output takes without waiting, asked unlocked, of an
        // output that can tell.
        std::size_t room = platform::unknown_log_room;
        if (log.room_known) {
            platform::release(log.held);
            room = platform::log_room();
            platform::acquire(log.held);
        }
        const std::size_t at = static_cast<std::size_t>(log.written % log.ring_size);
        const std::size_t length = next_write_length(log, at, room);
        const bool start_new_line = log.line_open;
        platform::release(log.held);

        int error = 0;
        const bool new_line_written = !start_new_line || platform::write_log("\n", 1, error) == 1;
        const long done = new_line_written ? platform::write_log(log.ring + at, length, error) : -1;

        platform::acquire(log.held);
        if (start_new_line && new_line_written) log.line_open = false;
        if (done > 0) log.written += static_cast<std::uint64_t>(done);
        const bool failed = done < static_cast<long>(length);
        // Part of a line out and the rest dropped: the next entry must not
        // carry on that line. The byte before written is the last one out
        // unless the line feed owed was not: that one stays owed.
        if (failed && new_line_written && log.written > 0)
            log.line_open = log.ring[(log.written - 1) % log.ring_size] != '\n';
        const bool failing_changed = failed != log.failing;
        log.failing = failed;
        pass_written_entries(log);
        if (failed) {
            // The rest of the entry that failed is dropped: it will never
            // be whole.
            const std::uint64_t end = log.entry_ends.empty() ? log.appended : log.entry_ends.front();
            if (end > log.written) {
                log.written = end;
                ++log.entries_lost;
            }
            pass_written_entries(log);
        }
        platform::send_wake_up(log.progress);
        // An entry that found no room waits in its serving thread, which
        // would otherwise look again only at its next tick; every serving
        // thread is woken, since any of them may be the one.
        if (log.room_wanted) {
            log.room_wanted = false;
            for (std::size_t i = 0; i < log.serving_count; ++i) platform::wake(*log.serving[i]);
        }
        if (failing_changed) {
            platform::release(log.held);
            report(log, failed, error);
            platform::acquire(log.held);
        }
    }
}

}  // namespace

bool start_log_writer(log_writer& log, std::size_t ring_size, std::size_t most_entries,
                      std::span<platform::waker* const> serving, error_lines* errors) {
    if (serving.empty() || serving.size() > log.serving.size()) return false;
    std::copy(serving.begin(), serving.end(), log.serving.begin());
    log.serving_count = serving.size();
    log.errors = errors;
    log.ring = static_cast<char*>(std::malloc(ring_size));
    if (log.ring == nullptr || !log.entry_ends.make(most_entries)) return false;
    platform::make_resident(log.ring, ring_size);
    platform::make_resident(log.entry_ends.memory(), log.entry_ends.memory_size());
    log.ring_size = ring_size;
    log.room_known = platform::log_room_known();
    if (!platform::init_lock(log.held) || !platform::init_wake_up(log.entries_waiting) || !platform::init_wake_up(log.progress))
        return false;
    log.body = {write_entries, &log};
    return platform::start_thread(log.body);
}

void begin_appending(log_writer& log) { platform::acquire(log.held); }

bool append_held(log_writer& log, const char* text, std::size_t length) {
    if (length == 0) return true;
    const bool room = log.appended + length - log.written <= log.ring_size && !log.entry_ends.full();
    if (room) {
        const std::size_t at = static_cast<std::size_t>(log.appended % log.ring_size);
        const std::size_t first = std::min(length, log.ring_size - at);
        std::memcpy(log.ring + at, text, first);
        std::memcpy(log.ring, text + first, length - first);
        log.appended += length;
        log.entry_ends.push_back(log.appended);
    } else {
        log.room_wanted = true;
    }
    return room;
}

void end_appending(log_writer& log, bool let_write) {
    // A writer already at work, or gathering, writes these with the rest.
    if (let_write && log.idle && log.written != log.appended) platform::send_wake_up(log.entries_waiting);
    platform::release(log.held);
}

std::uint64_t finish_log(log_writer& log, std::uint32_t timeout_ms) {
    const std::uint64_t deadline = platform::monotonic_milliseconds() + timeout_ms;
    platform::acquire(log.held);
    log.hurry = true;
    platform::send_wake_up(log.entries_waiting);
    for (;;) {
        const std::uint64_t now = platform::monotonic_milliseconds();
        if (log.written == log.appended || now >= deadline) break;
        platform::wait_for_wake_up(log.progress, log.held, static_cast<std::uint32_t>(deadline - now));
    }
    const std::uint64_t not_written = log.entries_lost + log.entry_ends.size();
    log.hurry = false;
    platform::release(log.held);
    return not_written;
}
