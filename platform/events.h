// What the serving thread waits for: a datagram on its socket, a wake-up
// from another thread (a count done, a name found), an answer of the name
// resolver, an ending signal, or a deadline of its own. One header for every
// platform; linux/events.cpp (poll, eventfd, signalfd) and
// windows/events.cpp (WSAEventSelect, events) implement it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform.h"

namespace platform {

struct resolver;  // resolver.h

// Lets any thread wake the serving thread's wait. A wake-up sent while the
// serving thread is not waiting is kept until its next wait.
struct waker {
    std::intptr_t handle = -1;   // an eventfd, or a socket sent to itself
    std::intptr_t signals = -1;  // a signalfd once ending signals are taken
    // Set by the serving thread before it looks for work a last time and
    // waits: a wake-up matters only then.
    std::atomic<bool> about_to_wait{false};
};
bool init_waker(waker& to_init);
void wake(waker& serving);
// A wake-up only when the serving thread is about to wait or waiting: one
// busy serving the work already done finds the new work on its next round,
// and the system call is saved.
//
// The handshake: the serving thread stores about_to_wait, then loads the
// sign of work; another thread publishes the work, then exchanges
// about_to_wait. All four are sequentially consistent (the sign of work on
// both sides too), so that in their one total order either the serving
// thread sees the work or the exchange sees the announcement. With any of
// them weaker (a release publication, an acquire look) both may miss, and
// the serving thread sleeps through the work until its wait's limit.
inline void wake_if_waiting(waker& serving) {
    if (serving.about_to_wait.exchange(false, std::memory_order_seq_cst)) wake(serving);
}
// Says that the serving thread is about to wait: it then looks for work once
// more, and waits with no time limit of zero only if none is there.
inline void announce_wait(waker& serving) {
    serving.about_to_wait.store(true, std::memory_order_seq_cst);
}

// The signals that end the process (interrupt, terminate, hang-up, quit)
// are taken as events by the serving thread rather than ending it at once,
// so that the log of the replies already sent can be written first. Call
// before any other thread starts, so that every thread inherits the
// blocking; returns false when they cannot be taken so (they then end the
// process as by default). Nothing on Windows, where the console's
// interrupt ends the program the platform's way. SIGUSR1, which asks for
// the server's figures, is taken the same way (Linux).
bool take_ending_signals(waker& serving);
// Ends the process as the ending signal given by wait_for_events would have
// ended it; on Windows it exits with status 1.
[[noreturn]] void end_by_signal(int signal_number);

struct events {
    bool datagrams = false;   // the socket has a datagram waiting
    int ending_signal = 0;    // an ending signal came (its number), or 0
    bool figures_asked = false;  // SIGUSR1 came: the figures are wanted
    bool room = false;        // the socket's send buffer has room again
};

// Waits until something happens, or at most timeout_ms; ends what
// announce_wait began. When
// want_datagrams is false the socket is not watched (the server has no
// room for another request). When want_room is true the socket is watched
// for room in its send buffer too (replies wait for it). The resolver,
// when given, is watched and its answers handled (resolver.h).
events wait_for_events(socket_handle udp_socket, bool want_datagrams, waker& woken,
                       resolver* names, std::uint32_t timeout_ms, bool want_room = false);

}  // namespace platform
