// Linux: the serving thread's wait is one poll over its socket, an eventfd
// other threads write to, a signalfd for the ending signals, and the
// resolver's sockets.
#include "events.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "posix/resolver_poll.h"

namespace platform {

namespace {

// The ending signals, and SIGUSR1, which asks for the figures.
sigset_t taken_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1})
        sigaddset(&signals, signal_number);
    return signals;
}

// Bounds the resolver's share of the poll array; the 3 added to it there are the UDP socket, the
// eventfd and the signalfd.
constexpr int most_resolver_sockets = 16;

}  // namespace

bool init_waker(waker& to_init) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    to_init.handle = fd;
    return fd >= 0;
}

// Wakes add up in the eventfd's counter, so several before the next wait end it just once.
void wake(waker& serving) {
    const std::uint64_t one = 1;
    // A full counter (never reached) or an interrupted write still leaves
    // the eventfd readable.
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(serving.handle), &one, sizeof one);
}

// Blocking comes first: an unblocked signal would take its default action instead of waiting for
// the signalfd. The mask belongs to the calling thread and is inherited by threads it starts
// later, so call this before starting others.
bool take_ending_signals(waker& serving) {
    const sigset_t signals = taken_signals();
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return false;
    }
    serving.signals = fd;
    return true;
}

// Dies of the signal itself, so that the parent sees that in the wait status. The exit is reached
// only if raise returns; SIGTERM (15) would then give 143.
void end_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

events wait_for_events(socket_handle udp_socket, bool want_datagrams, waker& woken,
                       resolver* names, std::uint32_t timeout_ms, bool want_room) {
    pollfd items[3 + most_resolver_sockets];
    int count = 0;
    const short socket_events =
        static_cast<short>((want_datagrams ? POLLIN : 0) | (want_room ? POLLOUT : 0));
    // With no events wanted the socket is left out altogether, because poll reports errors and
    // hang-ups even unasked and would keep returning at once.
    const int socket_item = socket_events != 0 ? count++ : -1;
    if (socket_item >= 0) items[socket_item] = {static_cast<int>(udp_socket), socket_events, 0};
    const int wake_item = count++;
    items[wake_item] = {static_cast<int>(woken.handle), POLLIN, 0};
    const int signal_item = woken.signals >= 0 ? count++ : -1;
    if (signal_item >= 0) items[signal_item] = {static_cast<int>(woken.signals), POLLIN, 0};
    const int first_resolver_item = count;
    if (names != nullptr) {
        count += resolver_poll_items(*names, items + count, most_resolver_sockets);
        timeout_ms = resolver_timeout_ms(*names, timeout_ms);
    }

    events happened;
    // A timeout above INT_MAX turns negative here, which poll takes as no limit: 0xFFFFFFFF
    // becomes -1.
    const int ready = ::poll(items, static_cast<nfds_t>(count), static_cast<int>(timeout_ms));
    woken.about_to_wait.store(false);
    // After a failed poll, such as one a signal interrupted, no result may be trusted, so the wait
    // counts as having seen nothing.
    if (ready < 0) {
        for (int i = 0; i < count; ++i) items[i].revents = 0;
    }
    if (socket_item >= 0) {
        const short seen = items[socket_item].revents;
        // An error or hang-up is taken by the receive, or by the send.
        happened.datagrams = want_datagrams && (seen & ~POLLOUT) != 0;
        happened.room = want_room && (seen & ~POLLIN) != 0;
    }
    // One read sets the counter back to zero, however many wakes it holds; left unread, it would
    // end every later poll at once.
    if (items[wake_item].revents != 0) {
        std::uint64_t calls = 0;
        [[maybe_unused]] const ssize_t read = ::read(static_cast<int>(woken.handle), &calls, sizeof calls);
    }
    // Takes one signal a call; another still pending keeps the signalfd readable and ends the next
    // wait.
    if (signal_item >= 0 && items[signal_item].revents != 0) {
        signalfd_siginfo info{};
        if (::read(static_cast<int>(woken.signals), &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGUSR1)
                happened.figures_asked = true;
            else
                happened.ending_signal = static_cast<int>(info.ssi_signo);
        }
    }
    // Runs after a timeout too, when no resolver socket is ready.
    if (names != nullptr) resolver_handle(*names, items + first_resolver_item, count - first_resolver_item);
    return happened;
}

}  // namespace platform
