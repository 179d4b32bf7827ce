// The client's network layer on Windows Sockets 2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

bool start(std::string& error) {
    WSADATA data;
    const int status = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (status != 0) error = error_text(status);
    return status == 0;
}

void stop() { ::WSACleanup(); }

bool resolve_ipv4(const char* host, std::uint16_t port, ipv4_endpoint& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host, nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
        error = error_text(status != 0 ? status : WSAHOST_NOT_FOUND);
        return false;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    out.address = ntohl(address.sin_addr.s_addr);
    out.port = port;
    return true;
}

link_handle open_link(const ipv4_endpoint& server, std::string& error) {
    const SOCKET link = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (link == INVALID_SOCKET) {
        error = error_text(::WSAGetLastError());
        return no_link;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(server.address);
    if (::connect(link, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = error_text(::WSAGetLastError());
        ::closesocket(link);
        return no_link;
    }
    return static_cast<link_handle>(link);
}

void close_link(link_handle link) { ::closesocket(as_socket(link)); }

outcome send_request(link_handle link, std::span<const char> datagram, std::string& error) {
    const int sent = ::send(as_socket(link), datagram.data(), static_cast<int>(datagram.size()), 0);
    if (sent == static_cast<int>(datagram.size())) return outcome::done;
    const int code = ::WSAGetLastError();
    // A port-unreachable report for an earlier attempt can surface here.
    error = sent == SOCKET_ERROR ? error_text(code) : "datagram only partly sent";
    return sent == SOCKET_ERROR && code == WSAECONNRESET ? outcome::refused : outcome::failed;
}

wait_outcome wait_for_reply(link_handle link, std::span<char> buffer, std::size_t& size,
                            std::chrono::milliseconds timeout, std::string& error) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(link), &readable);
    timeval limit{};
    limit.tv_sec = static_cast<long>(timeout.count() / 1000);
    limit.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
    const int status = ::select(0, &readable, nullptr, nullptr, &limit);
    if (status == 0) return wait_outcome::timed_out;
    if (status == SOCKET_ERROR) {
        error = error_text(::WSAGetLastError());
        return wait_outcome::failed;
    }
    const int got = ::recv(as_socket(link), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code == WSAECONNRESET) return wait_outcome::refused;
        error = error_text(code);
        return wait_outcome::failed;
    }
    size = static_cast<std::size_t>(got);
    return wait_outcome::reply;
}

void use_raw_stdout() { ::_setmode(::_fileno(stdout), _O_BINARY); }

}  // namespace client_net
