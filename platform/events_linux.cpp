// Linux: the serving thread's wait is one wait over its socket, an eventfd
// other threads write to, a signalfd for the ending signals, and the
// resolver's sockets: an epoll set of the first three, made once, while no
// lookup has a socket open (nearly always), else a poll over them all.
#include "events.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "resolver_linux.h"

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

constexpr int most_resolver_sockets = 16;

}  // namespace

bool init_waker(waker& to_init) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    to_init.handle = fd;
    return fd >= 0;
}

void wake(waker& serving) {
    const std::uint64_t one = 1;
    // A full counter (never reached) or an interrupted write still leaves
    // the eventfd readable.
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(serving.handle), &one, sizeof one);
}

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

void end_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

namespace {

// What a wait found ready, read out of the wake-up and the signals.
void take_ready(waker& woken, bool wake_ready, bool signal_ready, events& happened) {
    if (wake_ready) {
        std::uint64_t calls = 0;
        [[maybe_unused]] const ssize_t read = ::read(static_cast<int>(woken.handle), &calls, sizeof calls);
        happened.woken = true;
    }
    if (signal_ready) {
        signalfd_siginfo info{};
        if (::read(static_cast<int>(woken.signals), &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGUSR1)
                happened.figures_asked = true;
            else
                happened.ending_signal = static_cast<int>(info.ssi_signo);
        }
    }
}

// The epoll set's tags.
enum watched : std::uint32_t { watched_datagrams, watched_wake, watched_signals };

// Whether the epoll set watches this socket, the wake-up and the signals;
// it is made at the first call. Waiting on the set is one system call that
// looks at nothing else, where a poll also asks every descriptor and links
// a wait to each: a few microseconds of every request when requests come
// one at a time.
bool watch_ready(waker& woken, socket_handle udp_socket) {
    if (woken.watch >= 0) return woken.watched_socket == static_cast<std::intptr_t>(udp_socket);
    if (woken.watch == -2) return false;
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    bool added = set >= 0;
    const std::intptr_t members[] = {static_cast<std::intptr_t>(udp_socket), woken.handle, woken.signals};
    const watched tags[] = {watched_datagrams, watched_wake, watched_signals};
    for (int i = 0; i < 3 && added; ++i) {
        if (members[i] < 0) continue;
        epoll_event item{};
        item.events = EPOLLIN;
        item.data.u32 = tags[i];
        added = ::epoll_ctl(set, EPOLL_CTL_ADD, static_cast<int>(members[i]), &item) == 0;
    }
    if (!added) {
        if (set >= 0) ::close(set);
        woken.watch = -2;
        return false;
    }
    woken.watch = set;
    woken.watched_socket = static_cast<std::intptr_t>(udp_socket);
    return true;
}

events poll_for_events(socket_handle udp_socket, bool want_datagrams, waker& woken,
                       resolver* names, std::uint32_t timeout_ms,
                       pollfd (&items)[3 + most_resolver_sockets], int resolver_count) {
    // The resolver's sockets wait at items + 3: the others go before them.
    pollfd* const resolver_items = items + 3;
    int count = 0;
    const int socket_item = want_datagrams ? count++ : -1;
    if (socket_item >= 0) items[socket_item] = {static_cast<int>(udp_socket), POLLIN, 0};
    const int wake_item = count++;
    items[wake_item] = {static_cast<int>(woken.handle), POLLIN, 0};
    const int signal_item = woken.signals >= 0 ? count++ : -1;
    if (signal_item >= 0) items[signal_item] = {static_cast<int>(woken.signals), POLLIN, 0};
    const int first_resolver_item = count;
    for (int i = 0; i < resolver_count; ++i) items[count++] = resolver_items[i];

    events happened;
    const int ready = ::poll(items, static_cast<nfds_t>(count), static_cast<int>(timeout_ms));
    woken.about_to_wait.store(false);
    if (ready < 0) {
        for (int i = 0; i < count; ++i) items[i].revents = 0;
    }
    if (socket_item >= 0 && items[socket_item].revents != 0) happened.datagrams = true;
    take_ready(woken, items[wake_item].revents != 0,
               signal_item >= 0 && items[signal_item].revents != 0, happened);
    if (names != nullptr) resolver_handle(*names, items + first_resolver_item, count - first_resolver_item);
    return happened;
}

}  // namespace

events wait_for_events(socket_handle udp_socket, bool want_datagrams, waker& woken,
                       resolver* names, std::uint32_t timeout_ms) {
    pollfd items[3 + most_resolver_sockets];
    // The resolver's sockets first: while none is open (no lookup under
    // way, nearly always), the epoll set watches the rest.
    int resolver_count = 0;
    if (names != nullptr) {
        resolver_count = resolver_poll_items(*names, items + 3, most_resolver_sockets);
        timeout_ms = resolver_timeout_ms(*names, timeout_ms);
    }
    if (!want_datagrams || resolver_count > 0 || !watch_ready(woken, udp_socket))
        return poll_for_events(udp_socket, want_datagrams, woken, names, timeout_ms, items,
                               resolver_count);
    epoll_event ready[3];
    const int count =
        ::epoll_wait(static_cast<int>(woken.watch), ready, 3, static_cast<int>(timeout_ms));
    woken.about_to_wait.store(false);
    events happened;
    bool wake_ready = false;
    bool signal_ready = false;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u32 == watched_datagrams) happened.datagrams = true;
        if (ready[i].data.u32 == watched_wake) wake_ready = true;
        if (ready[i].data.u32 == watched_signals) signal_ready = true;
    }
    take_ready(woken, wake_ready, signal_ready, happened);
    if (names != nullptr) resolver_handle(*names, items + 3, 0);
    return happened;
}

}  // namespace platform
