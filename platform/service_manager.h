// What the server has to do with a service manager that starts it (systemd):
// taking the socket it hands over, and telling it when the server is ready,
// how it is doing and when it stops. One header for every platform; the
// sources behind it are service_manager_linux.cpp and
// service_manager_windows.cpp (where neither exists).
#pragma once

#include <cstddef>

#include "platform.h"

namespace platform {

enum class handed_over { none, taken, refused };

// Room for the reason a handed-over socket was refused, with its zero.
inline constexpr std::size_t handed_over_reason_size = 160;

struct handed_over_socket {
    handed_over state = handed_over::none;
    socket_handle socket = invalid_socket;  // when taken
    endpoint local;                         // the address it is bound to, when taken
    char reason[handed_over_reason_size] = "";  // when refused
};

// The socket a service manager handed over (socket activation): with
// LISTEN_PID naming this process and LISTEN_FDS one, descriptor 3. It must
// be a bound UDP socket of IPv4 or IPv6; it is made non-blocking, closed on
// exec, and told to give each datagram's local address, as the server's own
// socket is. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the
// environment whatever they held, so that nothing the process starts takes
// them for its own. Call before close_inherited_descriptors, and keep
// descriptor 3 when taken. Never any on Windows.
handed_over_socket take_handed_over_socket();

// Tells the service manager that started the process, when it listens
// (NOTIFY_SOCKET), the state given: "READY=1", "STATUS=...", "STOPPING=1",
// lines of them separated by line feeds. Nothing when it does not listen,
// on Windows, or where the build has no client library for it.
void notify_service_manager(const char* state);

// Whether a service manager listens for this process's notifications and
// the build can send them.
bool service_manager_listens();

// Whether a service manager waits for this process's notifications that the
// build cannot send (NOTIFY_SOCKET set, no client library built in): it
// would wait for the readiness until it gives up.
bool notifications_missing();

}  // namespace platform
