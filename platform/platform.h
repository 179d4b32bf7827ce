// The operations the server needs from the operating system, one header for
// every platform. The sources behind it are posix.cpp and windows.cpp; the
// rest of the program never tests which platform it is on.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace platform {

// A socket handle wide enough for a file descriptor and for a SOCKET.
using socket_handle = std::uintptr_t;
inline constexpr socket_handle invalid_socket = ~socket_handle{0};

// Starts the socket layer (asked for version 2.2); the layer may keep its
// start-up record in data_area. Returns 0 on success.
int start_socket_layer(char* data_area, std::size_t data_area_size);
void stop_socket_layer();
// The socket layer's last error code (errno on POSIX).
int last_socket_error();

// An IPv4 datagram socket, or invalid_socket.
socket_handle open_udp_socket();
int bind_socket(socket_handle udp_socket, const sockaddr_in& local_addr);
void close_socket(socket_handle udp_socket);

// Waits for one datagram and stores at most capacity bytes of it. Returns the
// number of bytes received, or -1 when the receive failed; a datagram longer
// than capacity is a failed receive, as it is on Windows Sockets.
int receive_datagram(socket_handle udp_socket, char* buff, int capacity,
                     sockaddr_in& client_addr, int& client_addr_size);
// Sends one datagram; returns the number of bytes sent or -1.
int send_datagram(socket_handle udp_socket, const char* data, int length,
                  const sockaddr_in& client_addr);

// Writes the host name of the address into host (zero-terminated, cut to
// host_size) and returns true, or returns false when it has no name.
bool reverse_lookup(const in_addr& address, char* host, std::size_t host_size);
// Dotted-decimal text of the address, in a buffer the socket layer owns.
const char* dotted_address(const in_addr& address);

// Sets up standard output for the log: each line is shown at once on a
// terminal, and held until flush_log() when it goes to a file or a pipe.
void start_console();
void flush_log();

// A file opened for reading, or no_file.
using file_handle = std::intptr_t;
inline constexpr file_handle no_file = -1;

// Opens an existing regular (disk) file for reading without exclusive access
// and without ever blocking; anything else (a directory, a device, a pipe, a
// socket, a file the kernel generates such as those under /proc and /sys) is
// refused with no_file.
file_handle open_regular_file(const char* name);
// Reads up to size bytes; returns how many were read, 0 at the end of the
// file, -1 on a failed read.
long read_file(file_handle file, unsigned char* into, std::size_t size);
void close_file(file_handle file);

}  // namespace platform
