// The socket layer's address structures and the endpoint they stand for: the
// same conversion on every platform, shared by the server's platform layer
// (posix/, linux/, windows/) and the client's (client/platform/). Only
// platform sources include this header; the rest of the program knows the
// endpoint alone.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform.h"

namespace platform {

// The IPv4 form, for an IPv4 endpoint.
inline sockaddr_in socket_address_of(const endpoint& where) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port);
    address.sin_addr.s_addr = htonl(ipv4_of(where.address));
    return address;
}

// The IPv6 form, for an endpoint of either family: an IPv4 one as mapped,
// which is how an IPv6 socket that takes IPv4 too addresses it.
inline sockaddr_in6 socket_address6_of(const endpoint& where) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(where.port);
    std::memcpy(&address.sin6_addr, where.address.bytes.data(), where.address.bytes.size());
    address.sin6_scope_id = where.address.zone;
    return address;
}

inline endpoint endpoint_of(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Whether bytes (an IPv6 address) is link-local unicast, fe80::/10: the one
// kind whose zone tells two hosts apart.
inline bool is_link_local(const unsigned char* bytes) {
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

inline endpoint endpoint_of(const sockaddr_in6& address) {
    endpoint where;
    std::memcpy(where.address.bytes.data(), &address.sin6_addr, where.address.bytes.size());
    // Some systems give every address its interface: only a link-local
    // address keeps it, so that a sender is the same value everywhere.
    if (is_link_local(where.address.bytes.data()))
        where.address.zone = static_cast<std::uint32_t>(address.sin6_scope_id);
    where.port = ntohs(address.sin6_port);
    return where;
}

// An address of either family as a receive or a lookup gives it.
inline endpoint endpoint_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 six;
        std::memcpy(&six, &address, sizeof six);
        return endpoint_of(six);
    }
    sockaddr_in four;
    std::memcpy(&four, &address, sizeof four);
    return endpoint_of(four);
}

// where, in the form a socket of the family takes (an IPv6 socket takes an
// IPv4 endpoint as mapped), written into into; returns its length.
inline socklen_t socket_address_for(const endpoint& where, bool ipv6_socket,
                                    sockaddr_storage& into) {
    into = {};
    if (ipv6_socket) {
        const sockaddr_in6 six = socket_address6_of(where);
        std::memcpy(&into, &six, sizeof six);
        return static_cast<socklen_t>(sizeof six);
    }
    const sockaddr_in four = socket_address_of(where);
    std::memcpy(&into, &four, sizeof four);
    return static_cast<socklen_t>(sizeof four);
}

}  // namespace platform
