// Windows: the serving thread's wait is one select over its socket and a
// socket of its own on the loopback address, to which other threads send a
// byte to wake it. The console's interrupt ends the program the platform's
// way: no ending signal is ever taken.
#include "events.h"

#include <cstdlib>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {

bool init_waker(waker& to_init) {
    const SOCKET own = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (own == INVALID_SOCKET) return false;
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof loopback;
    u_long non_blocking = 1;
    // Bound to a port of its own and connected to itself: only its own
    // bytes arrive.
    if (::bind(own, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        ::getsockname(own, reinterpret_cast<sockaddr*>(&loopback), &length) != 0 ||
        ::connect(own, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        ::ioctlsocket(own, static_cast<long>(FIONBIO), &non_blocking) != 0) {
        ::closesocket(own);
        return false;
    }
    to_init.handle = static_cast<std::intptr_t>(own);
    return true;
}

void wake(waker& serving) {
    const char byte = 1;
    ::send(static_cast<SOCKET>(serving.handle), &byte, 1, 0);
}

bool take_ending_signals(waker&) { return false; }

void end_by_signal(int) { std::exit(1); }

events wait_for_events(socket_handle udp_socket, bool want_datagrams, waker& woken,
                       resolver* /*names: its threads wake the wait*/, std::uint32_t timeout_ms,
                       bool want_room) {
    fd_set readable;
    FD_ZERO(&readable);
    const auto own = static_cast<SOCKET>(woken.handle);
    FD_SET(own, &readable);
    if (want_datagrams) FD_SET(static_cast<SOCKET>(udp_socket), &readable);
    fd_set writable;
    FD_ZERO(&writable);
    if (want_room) FD_SET(static_cast<SOCKET>(udp_socket), &writable);
    timeval limit{static_cast<long>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000};
    events happened;
    const int ready = ::select(0, &readable, want_room ? &writable : nullptr, nullptr, &limit);
    woken.about_to_wait.store(false);
    if (ready <= 0) return happened;
    if (want_datagrams && FD_ISSET(static_cast<SOCKET>(udp_socket), &readable))
        happened.datagrams = true;
    if (want_room && FD_ISSET(static_cast<SOCKET>(udp_socket), &writable)) happened.room = true;
    if (FD_ISSET(own, &readable)) {
        char bytes[64];
        while (::recv(own, bytes, sizeof bytes, 0) > 0) {
        }
    }
    return happened;
}

}  // namespace platform
