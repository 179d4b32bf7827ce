// The client's network layer on Windows Sockets 2. It differs from the
// server's (platform/windows.cpp) in what a client does that a server does
// not: a socket connected to one server so that its host's refusals and
// unreachable reports come back as errors, a receive that gives up after a
// timeout, a binary standard output for the reply, and what a failed name
// lookup means (the lookup itself is resolve.cpp, shared with POSIX). The
// socket layer's start-up, the endpoint and its conversion are shared
// (platform.h, platform/socket_address.h).
#include "socket_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/lookup_failure.h"
#include "platform/net.h"

namespace client_net {

namespace {

SOCKET as_socket(link_handle link) { return static_cast<SOCKET>(link); }

std::string error_text(int code) {
    char text[256] = {};
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code)
                           : message + " (" + std::to_string(code) + ")";
}

// The errors by which the socket layer says what became of a datagram. A
// port-unreachable report shows as a reset on a UDP socket.
outcome outcome_of(int code) {
    switch (code) {
        case WSAECONNRESET:
        case WSAECONNREFUSED: return outcome::refused;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH: return outcome::no_route;
        default: return outcome::failed;
    }
}

}  // namespace

lookup_outcome lookup_failure(int status, std::string& error) {
    error = error_text(status);
    // The name servers answered: the name has no address. Anything
    // else (WSATRY_AGAIN, WSANO_RECOVERY, ...) is not the user's mistake.
    return status == WSAHOST_NOT_FOUND || status == WSANO_DATA ? lookup_outcome::unknown_host
                                                               : lookup_outcome::unavailable;
}

link_handle open_link(const platform::endpoint& server, std::string& error) {
    const int family = platform::is_ipv4(server.address) ? AF_INET : AF_INET6;
    const SOCKET link = ::socket(family, SOCK_DGRAM, 0);
    if (link == INVALID_SOCKET) {
        error = error_text(::WSAGetLastError());
        return no_link;
    }
    return static_cast<link_handle>(link);
}

outcome connect_link(link_handle link, const platform::endpoint& server, std::string& error) {
    sockaddr_storage address;
    const int length =
        platform::socket_address_for(server, !platform::is_ipv4(server.address), address);
    if (::connect(as_socket(link), reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return outcome::done;
    const int code = ::WSAGetLastError();
    error = error_text(code);
    return outcome_of(code);
}

void close_link(link_handle link) { ::closesocket(as_socket(link)); }

outcome send_request(link_handle link, std::span<const char> datagram, std::string& error) {
    const int sent = ::send(as_socket(link), datagram.data(), static_cast<int>(datagram.size()), 0);
    if (sent == static_cast<int>(datagram.size())) return outcome::done;
    if (sent != SOCKET_ERROR) {
        error = "datagram only partly sent";
        return outcome::failed;
    }
    // A port-unreachable report for an earlier request can surface here.
    const int code = ::WSAGetLastError();
    error = error_text(code);
    return outcome_of(code);
}

outcome wait_for_reply(link_handle link, std::span<char> buffer, std::size_t& size,
                       std::chrono::milliseconds timeout, std::string& error) {
    size = 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(link), &readable);
    timeval limit{};
    limit.tv_sec = static_cast<long>(timeout.count() / 1000);
    limit.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
    const int status = ::select(0, &readable, nullptr, nullptr, &limit);
    if (status == 0) return outcome::timed_out;
    if (status == SOCKET_ERROR) {
        error = error_text(::WSAGetLastError());
        return outcome::failed;
    }
    const int got = ::recv(as_socket(link), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        error = error_text(code);
        return outcome_of(code);
    }
    size = static_cast<std::size_t>(got);
    return outcome::done;
}

void use_raw_stdout() { ::_setmode(::_fileno(stdout), _O_BINARY); }

}  // namespace client_net
