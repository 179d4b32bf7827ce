// What the client needs from the operating system: name lookup, one
// connected UDP socket, and raw standard output. One header for every
// platform; posix.cpp and windows.cpp implement it and the rest of the client
// never tests which platform it is on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace client_net {

// An IPv4 address and a port, both in host byte order.
struct ipv4_endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Starts the socket layer; false (with a reason in error) when it cannot.
bool start(std::string& error);
void stop();

// Looks host up as an IPv4 address (a dotted address or a name). Returns
// false, with the resolver's reason in error, when it has no IPv4 address.
bool resolve_ipv4(const char* host, std::uint16_t port, ipv4_endpoint& out, std::string& error);

// A UDP socket connected to one server, so that only its replies arrive.
using link_handle = std::uintptr_t;
inline constexpr link_handle no_link = ~link_handle{0};

link_handle open_link(const ipv4_endpoint& server, std::string& error);
void close_link(link_handle link);

enum class outcome {
    done,      // sent, or a reply was received
    refused,   // the server's host reported that nothing listens on the port
    failed,    // any other error; its text is in error
};

outcome send_request(link_handle link, std::span<const char> datagram, std::string& error);

// Waits at most timeout for the next datagram and stores it in buffer
// (size receives its length). timed_out when none came in time.
enum class wait_outcome { reply, timed_out, refused, failed };
wait_outcome wait_for_reply(link_handle link, std::span<char> buffer, std::size_t& size,
                            std::chrono::milliseconds timeout, std::string& error);

// Makes standard output pass bytes through unchanged (no line-end conversion),
// so the reply is printed exactly as it arrived.
void use_raw_stdout();

}  // namespace client_net
