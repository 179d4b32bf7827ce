// The operations the server needs from the operating system, one header for
// every platform. The sources behind it are linux.cpp and windows.cpp; the
// rest of the program never tests which platform it is on, and never sees a
// socket structure. Files are the file layer's (files.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An IPv4 address and a port, both in host byte order.
struct endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

inline constexpr std::uint32_t any_address = 0;  // every local address

// Room for the dotted-decimal text of an address with its terminating zero.
inline constexpr std::size_t dotted_size = 16;
// Writes the dotted-decimal text of address into text.
void dotted_address(std::uint32_t address, char (&text)[dotted_size]);

// A socket handle wide enough for a file descriptor and for a SOCKET.
using socket_handle = std::uintptr_t;
inline constexpr socket_handle invalid_socket = ~socket_handle{0};

// Starts the socket layer (asked for version 2.2); its start-up record is
// the platform layer's own. Returns 0 on success.
int start_socket_layer();
void stop_socket_layer();
// The socket layer's last error code (errno on Linux).
int last_socket_error();

// An IPv4 datagram socket, or invalid_socket.
socket_handle open_udp_socket();
int bind_socket(socket_handle udp_socket, const endpoint& local);
void close_socket(socket_handle udp_socket);

// Waits for one datagram and stores at most capacity bytes of it; sender
// receives its address and port. Returns the number of bytes received, or
// -1 when the receive failed; a datagram longer than capacity is a failed
// receive, as it is on Windows Sockets.
int receive_datagram(socket_handle udp_socket, char* buff, int capacity, endpoint& sender);
// Sends one datagram; returns the number of bytes sent or -1.
int send_datagram(socket_handle udp_socket, const char* data, int length, const endpoint& to);

// Writes the host name of address into host (zero-terminated, cut to
// host_size) and returns true, or returns false when it has no name.
bool reverse_lookup(std::uint32_t address, char* host, std::size_t host_size);

// Sets up standard output for the log: each line is shown at once on a
// terminal, and held until flush_log() when it goes to a file or a pipe.
void start_console();
void flush_log();

}  // namespace platform
