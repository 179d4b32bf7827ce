// Linux implementation of the platform layer: POSIX sockets and the console.
// The file layer is files_linux.cpp.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

sockaddr_in socket_address_of(const endpoint& where) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port);
    address.sin_addr.s_addr = htonl(where.address);
    return address;
}

}  // namespace

// When the conversion fails, text becomes an empty string, so it can be printed either way.
void dotted_address(std::uint32_t address, char (&text)[dotted_size]) {
    const in_addr raw{htonl(address)};
    if (::inet_ntop(AF_INET, &raw, text, dotted_size) == nullptr) text[0] = '\0';
}

int start_socket_layer() { return 0; }

void stop_socket_layer() {}

// Read it right after the failed call, since a later library call may overwrite errno.
int last_socket_error() { return errno; }

socket_handle open_udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? invalid_socket : static_cast<socket_handle>(fd);
}

int bind_socket(socket_handle udp_socket, const endpoint& local) {
    const sockaddr_in local_addr = socket_address_of(local);
    return ::bind(static_cast<int>(udp_socket), reinterpret_cast<const sockaddr*>(&local_addr),
                  sizeof local_addr);
}

void close_socket(socket_handle udp_socket) { ::close(static_cast<int>(udp_socket)); }

// Returns the datagram's length, where 0 is a valid empty datagram, or -1 with the reason in
// errno. recvmsg is used because its msg_flags tell whether the datagram was cut short.
int receive_datagram(socket_handle udp_socket, char* buff, int capacity, endpoint& sender) {
    sockaddr_in client_addr{};
    iovec data{buff, static_cast<std::size_t>(capacity)};
    msghdr message{};
    message.msg_name = &client_addr;
    message.msg_namelen = sizeof client_addr;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    ssize_t received;
    do {
        received = ::recvmsg(static_cast<int>(udp_socket), &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return -1;
    // Set before the truncation check, so the caller knows the sender of an oversized datagram
    // even though -1 is returned.
    sender = {ntohl(client_addr.sin_addr.s_addr), ntohs(client_addr.sin_port)};
    if (message.msg_flags & MSG_TRUNC) {
        // The datagram did not fit: report it the way Windows Sockets does.
        errno = EMSGSIZE;
        return -1;
    }
    return static_cast<int>(received);
}

int send_datagram(socket_handle udp_socket, const char* data, int length, const endpoint& to) {
    const sockaddr_in client_addr = socket_address_of(to);
    ssize_t sent;
    do {
        sent = ::sendto(static_cast<int>(udp_socket), data, static_cast<std::size_t>(length), 0,
                        reinterpret_cast<const sockaddr*>(&client_addr), sizeof client_addr);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

// NI_NAMEREQD makes an address without a name fail instead of yielding its digits as text. The
// call may wait on the name service.
bool reverse_lookup(std::uint32_t address, char* host, std::size_t host_size) {
    const sockaddr_in peer = socket_address_of({address, 0});
    return ::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host,
                         static_cast<socklen_t>(host_size), nullptr, 0, NI_NAMEREQD) == 0;
}

// Call before anything is printed: setvbuf must come before other operations on the stream.
void start_console() {
    // A terminal shows every line when printed; a file or pipe gets the log
    // in large writes, flushed at the end of every request.
    if (::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

// Passes buffered lines to the kernel, without forcing them to disk.
void flush_log() { std::fflush(stdout); }

}  // namespace platform
