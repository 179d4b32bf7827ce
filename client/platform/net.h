// What the client needs from the operating system beyond what it shares with
// the server's platform layer (platform.h: the endpoint, its dotted text, the
// socket layer's start and stop): name lookup, one connected UDP socket that
// waits with a timeout, and raw standard output. The server needs none of
// these, and the client none of the server's one unconnected socket, so they
// live here. One header for every platform; resolve.cpp (the name lookup,
// shared) and posix.cpp or windows.cpp implement it, and the rest of the
// client never tests which platform it is on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform.h"

namespace client_net {

enum class lookup_outcome {
    found,
    unknown_host,  // the name has no address: the user's mistake
    unavailable,   // the lookup could not be done now (no name server answered)
};

// Looks host up: an IPv4 or IPv6 address stands for itself, a name for its
// addresses of either family, in the resolver's order of preference. out
// receives them, each with port; on failure the resolver's reason is in
// error.
lookup_outcome resolve(const char* host, std::uint16_t port, std::vector<platform::endpoint>& out,
                       std::string& error);

// A UDP socket connected to one server, so that only its replies arrive and
// its host's reports (nothing listening, no route) reach the client.
using link_handle = std::uintptr_t;
inline constexpr link_handle no_link = ~link_handle{0};

enum class outcome {
    done,       // connected, sent, or a reply was received
    timed_out,  // no reply came in time
    no_route,   // there is no route to the server's address
    refused,    // the server's host reported that nothing listens on the port
    failed,     // any other error; its text is in error
};

// An unconnected UDP socket of server's family, or no_link with the reason
// in error (an IPv6 one on a system without IPv6, for one).
link_handle open_link(const platform::endpoint& server, std::string& error);
outcome connect_link(link_handle link, const platform::endpoint& server, std::string& error);
void close_link(link_handle link);

outcome send_request(link_handle link, std::span<const char> datagram, std::string& error);

// Waits at most timeout for the next datagram and stores it in buffer
// (size receives its length).
outcome wait_for_reply(link_handle link, std::span<char> buffer, std::size_t& size,
                       std::chrono::milliseconds timeout, std::string& error);

// Makes standard output pass bytes through unchanged (no line-end conversion),
// so the reply is printed exactly as it arrived.
void use_raw_stdout();

}  // namespace client_net
