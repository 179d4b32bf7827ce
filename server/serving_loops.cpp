// Several serving loops, one server: each loop serves its own socket on the
// same port, and the kernel gives each sender's datagrams to the same
// socket, so that nothing of a request ever crosses loops. What crosses is
// small: the figures (summed when read), the users on-line, and the exit
// command, which comes to one loop and is answered after every request the
// others took in, then ends them all.
#include <cstdint>

#include "server.h"
#include "threads.h"

namespace {

// Every loop but s.
template <typename Step>
void for_other_loops(const serving_loop& s, Step step) {
    for (serving_loop& other : s.shared->loops)
        if (&other != &s) step(other);
}

}  // namespace

void exit_command_came(serving_loop& s, std::uint32_t index, int status) {
    s.table.exit_request = index;
    s.exit_status = status;
    std::size_t none = no_loop;
    // The first exit command ends the process; one that came to another loop
    // at the same moment is answered as that loop's last request, and ends
    // nothing.
    if (!s.shared->exit_loop.compare_exchange_strong(none, s.index, std::memory_order_seq_cst) ||
        s.shared->loops.size() == 1)
        return;
    s.table.others_replied = false;
    s.table.others_logged = false;
    for_other_loops(s, [](serving_loop& other) { platform::wake(other.woken); });
}

bool ends_process(const serving_loop& s) {
    return s.shared->exit_loop.load(std::memory_order_relaxed) == s.index;
}

void look_at_other_loops(serving_loop& s) {
    if (s.table.others_logged || !ends_process(s)) return;
    bool replied = true;
    bool logged = true;
    for_other_loops(s, [&](const serving_loop& other) {
        replied = replied && other.replies_done.load(std::memory_order_seq_cst);
        logged = logged && other.entries_done.load(std::memory_order_seq_cst);
    });
    s.table.others_replied = replied;
    s.table.others_logged = logged;
}

void tell_other_loops(serving_loop& s, bool exit_was_told) {
    s.requests_now.store(in_progress(s.table), std::memory_order_relaxed);
    if (!exit_was_told) return;
    // Told of the exit before this pass began, so nothing came in during it.
    const std::size_t exit_loop = s.shared->exit_loop.load(std::memory_order_seq_cst);
    if (exit_loop == no_loop) return;
    bool told_now = false;
    if (!s.replies_done.load(std::memory_order_relaxed) && s.table.not_replied == 0) {
        // Nothing more goes out of this socket: the port is let go as soon
        // as every loop's replies are out.
        close_the_socket(s);
        s.replies_done.store(true, std::memory_order_seq_cst);
        told_now = true;
    }
    if (!s.entries_done.load(std::memory_order_relaxed) && in_progress(s.table) == 0) {
        s.entries_done.store(true, std::memory_order_seq_cst);
        told_now = true;
    }
    if (told_now) platform::wake(s.shared->loops[exit_loop].woken);
}

void sum_figures(const shared_server& shared, server_figures& sum) {
    for (const serving_loop& loop : shared.loops) add_figures(sum, loop.figures);
    sum.notifications_dropped += shared.report.dropped;
}

std::size_t requests_in_progress(const serving_loop& s) {
    std::size_t all = in_progress(s.table);
    for_other_loops(s, [&](const serving_loop& other) {
        all += other.requests_now.load(std::memory_order_relaxed);
    });
    return all;
}

bool stop_other_loops(serving_loop& s, std::uint64_t deadline_ms) {
    if (s.shared->ending.exchange(true, std::memory_order_seq_cst)) return false;
    for_other_loops(s, [](serving_loop& other) { platform::wake(other.woken); });
    const std::size_t others = s.shared->loops.size() - 1;
    // Each has only its own table to write to the log: no wait for anyone.
    while (s.shared->ended_loops.load(std::memory_order_seq_cst) < others &&
           platform::monotonic_milliseconds() < deadline_ms)
        platform::sleep_milliseconds(1);
    return true;
}

void stop_loop(serving_loop& s) {
    close_the_socket(s);
    write_last_entries(s, platform::monotonic_milliseconds());
    s.requests_now.store(in_progress(s.table), std::memory_order_relaxed);
    s.shared->ended_loops.fetch_add(1, std::memory_order_seq_cst);
    // The loop that ends the process sums the figures and exits: this one
    // only waits for that.
    for (;;) platform::sleep_milliseconds(60 * 1000);
}
