// The operations the server needs from the operating system, one header for
// every platform. The sources behind it are linux.cpp and windows.cpp; the
// rest of the program never tests which platform it is on, and never sees a
// socket structure. Files are the file layer's (files.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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
// Asks for a receive buffer of at least bytes, so that a burst waits in the
// socket rather than being dropped while the server is at its bound; beyond
// the system's limit when privileged (Linux). Returns the size granted.
int enlarge_receive_buffer(socket_handle udp_socket, int bytes);
void close_socket(socket_handle udp_socket);

// Where a datagram came from, and where it was sent.
struct arrival {
    endpoint sender;
    // The local address the datagram was sent to; its reply goes out from
    // there, so that a client talking to that address sees the reply.
    std::uint32_t local_address = any_address;
    // Sent to a broadcast or multicast address rather than to this host alone.
    bool to_group = false;
};

// One datagram of a batch: where it goes, and what the receive found.
struct datagram_slot {
    char* data = nullptr;  // capacity bytes, the caller's
    int capacity = 0;
    int length = -1;  // bytes received, or -1 for a failed receive
    int error = 0;    // the socket layer's error code when length is -1
    arrival from;
    // The reply, composed in data by the caller: reply_length bytes, or none
    // when 0. sent receives what its send returned (bytes sent, or -1).
    int reply_length = 0;
    int sent = -1;
};

// Waits for one datagram, then takes those already waiting too, up to
// slots.size(), without waiting again: several requests for one system call
// where the system offers it, one otherwise. Returns how many slots were
// filled (each with its length or its error), or -1 when the receive failed.
int receive_datagrams(socket_handle udp_socket, std::span<datagram_slot> slots);

// Sends the reply of every slot that has one, each to the sender of its
// request and from the address that request was sent to, in one system call
// where the system offers it; each slot's sent receives the result.
void send_replies(socket_handle udp_socket, std::span<datagram_slot> slots);

// Sets up standard output for the log, which the log's writer then writes
// with write_log: unchanged on Linux, through the C runtime on Windows (its
// line ends and code page).
void start_console();
// Writes length bytes of the log to standard output; returns how many were
// written (all, or fewer when a write failed part way), or -1 when none
// could be, with the system's reason in error. May wait while the reader of
// a pipe does not read.
long write_log(const char* text, std::size_t length, int& error);
// The system's text for an error code of write_log.
const char* error_text(int error);

}  // namespace platform
