// The socket layer's IPv4 address structure and the endpoint it stands for:
// the same conversion on every platform, shared by the server's platform
// layer (linux.cpp, windows.cpp) and the client's (client/platform/). Only
// platform sources include this header; the rest of the program knows the
// endpoint alone.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "platform.h"

namespace platform {

inline sockaddr_in socket_address_of(const endpoint& where) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port);
    address.sin_addr.s_addr = htonl(where.address);
    return address;
}

inline endpoint endpoint_of(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace platform
