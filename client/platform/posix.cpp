// The client's network layer on POSIX sockets. It differs from the server's
// (platform/linux.cpp) in what a client does that a server does not: a
// socket connected to one server so that its host's refusals and unreachable
// reports come back as errors, a receive that gives up after a timeout, and
// what a failed name lookup means (the lookup itself is resolve.cpp, shared
// with Windows). The endpoint and its conversion are shared
// (platform/socket_address.h).
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lookup_failure.h"
#include "platform/net.h"
#include "socket_address.h"

namespace client_net {

namespace {

int as_fd(link_handle link) { return static_cast<int>(link); }

// The errors by which the kernel says what became of a datagram.
outcome outcome_of(int error_number) {
    switch (error_number) {
        case ECONNREFUSED: return outcome::refused;
        case ENETUNREACH:
        case EHOSTUNREACH: return outcome::no_route;
        default: return outcome::failed;
    }
}

}  // namespace

lookup_outcome lookup_failure(int status, std::string& error) {
    error = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    switch (status) {
        // The name servers answered: the name has no address.
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return lookup_outcome::unknown_host;
        // EAI_AGAIN (no name server answered, or one failed for now),
        // EAI_FAIL, EAI_MEMORY, EAI_SYSTEM: not the user's mistake.
        default:
            return lookup_outcome::unavailable;
    }
}

link_handle open_link(const platform::endpoint& server, std::string& error) {
    const int family = platform::is_ipv4(server.address) ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return no_link;
    }
    return static_cast<link_handle>(fd);
}

outcome connect_link(link_handle link, const platform::endpoint& server, std::string& error) {
    // Connecting a UDP socket sends nothing; it fails at once when no route
    // leads to the address.
    sockaddr_storage address;
    const socklen_t length =
        platform::socket_address_for(server, !platform::is_ipv4(server.address), address);
    if (::connect(as_fd(link), reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return outcome::done;
    error = std::strerror(errno);
    return outcome_of(errno);
}

void close_link(link_handle link) { ::close(as_fd(link)); }

outcome send_request(link_handle link, std::span<const char> datagram, std::string& error) {
    ssize_t sent;
    do {
        sent = ::send(as_fd(link), datagram.data(), datagram.size(), 0);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(datagram.size())) return outcome::done;
    if (sent >= 0) {
        error = "datagram only partly sent";
        return outcome::failed;
    }
    // A refusal reported for an earlier request can surface on this send.
    error = std::strerror(errno);
    return outcome_of(errno);
}

outcome wait_for_reply(link_handle link, std::span<char> buffer, std::size_t& size,
                       std::chrono::milliseconds timeout, std::string& error) {
    size = 0;
    pollfd ready{as_fd(link), POLLIN, 0};
    const int status = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (status == 0) return outcome::timed_out;
    if (status < 0) {
        // Interrupted: the caller waits again for what is left of the timeout.
        if (errno == EINTR) return outcome::done;
        error = std::strerror(errno);
        return outcome::failed;
    }
    const ssize_t got = ::recv(as_fd(link), buffer.data(), buffer.size(), 0);
    if (got < 0) {
        error = std::strerror(errno);
        return outcome_of(errno);
    }
    size = static_cast<std::size_t>(got);
    return outcome::done;
}

void use_raw_stdout() {}

}  // namespace client_net
