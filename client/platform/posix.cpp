// The client's network layer on POSIX sockets.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace client_net {

namespace {

int as_fd(link_handle link) { return static_cast<int>(link); }

}  // namespace

bool start(std::string&) { return true; }

void stop() {}

bool resolve_ipv4(const char* host, std::uint16_t port, ipv4_endpoint& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host, nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
        error = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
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
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return no_link;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(server.address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return no_link;
    }
    return static_cast<link_handle>(fd);
}

void close_link(link_handle link) { ::close(as_fd(link)); }

outcome send_request(link_handle link, std::span<const char> datagram, std::string& error) {
    const ssize_t sent = ::send(as_fd(link), datagram.data(), datagram.size(), 0);
    if (sent == static_cast<ssize_t>(datagram.size())) return outcome::done;
    // A refusal reported for an earlier attempt can surface on this send.
    error = sent < 0 ? std::strerror(errno) : "datagram only partly sent";
    return sent < 0 && errno == ECONNREFUSED ? outcome::refused : outcome::failed;
}

wait_outcome wait_for_reply(link_handle link, std::span<char> buffer, std::size_t& size,
                            std::chrono::milliseconds timeout, std::string& error) {
    pollfd ready{as_fd(link), POLLIN, 0};
    const int status = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (status == 0) return wait_outcome::timed_out;
    if (status < 0) {
        if (errno == EINTR) return wait_outcome::timed_out;
        error = std::strerror(errno);
        return wait_outcome::failed;
    }
    const ssize_t got = ::recv(as_fd(link), buffer.data(), buffer.size(), 0);
    if (got < 0) {
        if (errno == ECONNREFUSED) return wait_outcome::refused;
        error = std::strerror(errno);
        return wait_outcome::failed;
    }
    size = static_cast<std::size_t>(got);
    return wait_outcome::reply;
}

void use_raw_stdout() {}

}  // namespace client_net
