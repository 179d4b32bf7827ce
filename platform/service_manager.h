// What the server has to do with a service manager that starts it (systemd):
// taking the sockets it hands over, and telling it when the server is ready,
// how it is doing and when it stops. One header for every platform; the
// sources behind it are linux/service_manager.cpp and
// windows/service_manager.cpp (where neither exists).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace platform {

enum class handed_over { none, taken, refused };

// Room for the reason a handed-over set was refused, with its zero: two
// descriptors and their endpoints named.
inline constexpr std::size_t handed_over_reason_size = 256;

// The sockets a service manager handed over (socket activation): with
// LISTEN_PID naming this process and LISTEN_FDS N, descriptors 3 to 2 + N,
// one serving thread each. Each must be a bound UDP socket of IPv4 or IPv6;
// each is made non-blocking, closed on exec, and told to give each
// datagram's local address, as the server's own socket is. The set is
// refused unless every socket is bound to the same address and port and,
// when there are several, shares it (SO_REUSEPORT), or when it holds more
// than most_serving_sockets. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are
// removed from the environment whatever they held, so that nothing the
// process starts takes them for its own. Call before
// close_inherited_descriptors, and keep the count taken. Never any on
// Windows.
struct handed_over_sockets {
    handed_over state = handed_over::none;
    std::size_t count = 0;                             // when taken
    socket_handle sockets[most_serving_sockets] = {};  // when taken
    endpoint local;                                    // the address all are bound to
    char reason[handed_over_reason_size] = "";         // when refused
};
handed_over_sockets take_handed_over_sockets();

// The channel to the service manager that started the process, when it
// listens (NOTIFY_SOCKET): a datagram socket made once at start and
// connected to the socket named, so that it still reaches it after a change
// of root. Never made on Windows, which has no such notifications.
struct service_channel {
    std::intptr_t socket = -1;
};

// Opens the channel when NOTIFY_SOCKET names a socket (a path, or an
// abstract name when it starts with '@'); returns whether it did. Call
// before the process gives up root or changes it.
bool open_service_channel(service_channel& channel);

enum class notified { sent, would_block, failed };

// Sends one notification to the service manager, as one datagram: "READY=1",
// "STATUS=...", "STOPPING=1", lines of them separated by line feeds. Never
// waits: a manager that does not read makes it would_block.
notified notify_service_manager(const service_channel& channel, const char* state);

}  // namespace platform
