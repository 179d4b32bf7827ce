// The operations the server needs from the operating system, one header for
// every platform. The sources behind it are in posix/ and linux/, and in
// windows/; the rest of the program never tests which platform it is on, and
// never sees a socket structure. Files are the file layer's (files.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ip_address.h"

namespace platform {

// An address of either family (ip_address.h) and a port in host byte order.
struct endpoint {
    ip_address address;
    std::uint16_t port = 0;
};

// Room for the text of an address with its terminating zero: the longest
// IPv6 address and a zone of ten digits.
inline constexpr std::size_t address_text_size = 52;
// Writes the text of address into text: an IPv4 address (a mapped one too)
// in dotted decimal; an IPv6 address in the form of RFC 5952 (lower-case
// hexadecimal, no leading zeros, the longest run of zero groups as "::"),
// with "%zone" when it has one. The same text on every platform.
void address_text(const ip_address& address, char (&text)[address_text_size]);

// Room for the text of an endpoint with its terminating zero.
inline constexpr std::size_t endpoint_text_size = address_text_size + 8;
// Writes the text of where into text, its port kept apart from the address
// as in a URL: "192.0.2.1:5353", "[2001:db8::1]:5353".
void endpoint_text(const endpoint& where, char (&text)[endpoint_text_size]);

// The number of the network interface called name (the zone of a link-local
// address, as in fe80::1%eth0), or 0 when there is none. Windows names its
// interfaces by number only: there it is always 0.
std::uint32_t interface_index(const char* name);

// A socket handle wide enough for a file descriptor and for a SOCKET.
using socket_handle = std::uintptr_t;
inline constexpr socket_handle invalid_socket = ~socket_handle{0};

// Starts the socket layer (asked for version 2.2); its start-up record is
// the platform layer's own. Returns 0 on success.
int start_socket_layer();
void stop_socket_layer();
// The socket layer's last error code (errno on Linux).
int last_socket_error();

// A datagram socket for the family of local, the address it is to be bound
// to, or invalid_socket: an IPv4 socket for an IPv4 address (0.0.0.0 among
// them); an IPv6 socket for an IPv6 one, which for :: takes IPv4 datagrams
// too (from mapped addresses) where the system allows it, and for any other
// address IPv6 alone. A system without IPv6 gives no IPv6 socket. The
// socket never blocks: a readiness that turns out empty (a datagram dropped
// between the wait and the receive) costs one receive that finds nothing.
// With port_shared (Linux), several such sockets may be bound to one address
// and port (SO_REUSEPORT), one for each serving thread: see
// bind_shared_sockets and steer_by_sender_address.
socket_handle open_udp_socket(const ip_address& local, bool port_shared = false);
int bind_socket(socket_handle udp_socket, const endpoint& local);

// The most sockets served on one port, one serving thread each.
inline constexpr std::size_t most_serving_sockets = 16;
// Binds every socket (each opened with port_shared) to local: first checks,
// with a socket that does not share, that no other socket holds the port,
// so that a port in use is refused as a single socket's bind refuses it.
// Returns 0, or bind's error code (last_socket_error) when any bind failed.
int bind_shared_sockets(std::span<const socket_handle> sockets, const endpoint& local);
// Makes the kernel hand each datagram that arrives on the group of sockets
// bound to one port (member among them) to the socket picked by its sender's
// address alone (an IPv4 address whole, an IPv6 one by its first 64 bits):
// one address is always served by the same socket, whatever its port, while
// the group is unchanged. sockets: how many the group holds. False (with
// last_socket_error) when the system refuses; the kernel then picks by the
// hash of both addresses and ports. Always false on Windows.
bool steer_by_sender_address(socket_handle member, std::uint32_t sockets);
// Which of the group's sockets (0 to sockets - 1, in the order they joined
// it) the steering picks for sender: the same choice, made here.
std::uint32_t steered_socket(const ip_address& sender, std::uint32_t sockets);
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
    // Unspecified when the system did not say.
    ip_address local_address = any_ipv4;
    // Sent to a broadcast or multicast address rather than to this host alone.
    bool to_group = false;
    // Received on an IPv6 socket (an IPv4 sender then as a mapped address):
    // the reply is addressed in that socket's family.
    bool on_ipv6_socket = false;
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

// Takes the datagrams waiting, up to slots.size(), without waiting: several
// requests for one system call where the system offers it, one otherwise.
// Returns how many slots were filled (each with its length or its error),
// 0 when none was waiting, or -1 when the receive failed.
int receive_datagrams(socket_handle udp_socket, std::span<datagram_slot> slots);

// Sends the reply of every slot that has one, in order, each to the sender
// of its request and from the address that request was sent to, in one
// system call where the system offers it; each slot's sent receives the
// result. Never waits: it stops at the first reply the socket's send buffer
// has no room for, and returns how many slots were done (sent, failed, or
// with no reply); the rest are left as they were, to be sent once the
// buffer has room (wait_for_events' want_room).
std::size_t send_replies(socket_handle udp_socket, std::span<datagram_slot> slots);
// What a slot's sent holds for a reply given up because the socket's send
// buffer took nothing for too long (the caller's own mark).
inline constexpr int send_would_block = -2;

// Sets up standard output for the log, which the log's writer then writes
// with write_log: unchanged on Linux, through the C runtime on Windows (its
// line ends and code page).
void start_console();
// Writes length bytes of the log to standard output; returns how many were
// written (all, or fewer when a write failed part way), or -1 when none
// could be, with the system's reason in error. May wait while the reader of
// a pipe does not read.
long write_log(const char* text, std::size_t length, int& error);
// How many bytes a write of the log takes now without waiting for its
// reader, as far as the system tells: for a pipe, its free room (less a
// page, which a half-read page may hold back); unknown_log_room for any
// other output.
inline constexpr std::size_t unknown_log_room = SIZE_MAX;
std::size_t log_room();
// Whether log_room can tell anything of standard output (on Linux: whether
// it is a pipe). The output stays the same for the whole run: the log's
// writer asks this once at start, and a log going to a file then costs no
// question per write.
bool log_room_known();
// Writes length bytes to standard error, as one write where the system
// allows; may wait while its reader does not read. Only the thread of the
// lines for standard error calls it once the server serves.
void write_error_output(const char* text, std::size_t length);
// The system's text for an error code of write_log.
const char* error_text(int error);

}  // namespace platform
