// Windows Sockets 2 implementation of the platform layer (32-bit Windows
// console program; the same source builds for 64-bit Windows).
#include "platform.h"

#include <cstdio>
#include <cstring>

#include <io.h>
#include <winsock2.h>
#include <windows.h>

namespace platform {

static_assert(sizeof(SOCKET) <= sizeof(socket_handle), "a SOCKET must fit a socket_handle");

namespace {

// The socket layer's start-up record: filled once, read by nobody.
WSADATA socket_layer_data;

sockaddr_in socket_address_of(const endpoint& where) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port);
    address.sin_addr.s_addr = htonl(where.address);
    return address;
}

}  // namespace

void dotted_address(std::uint32_t address, char (&text)[dotted_size]) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    // inet_ntoa: inet_ntop needs Windows Vista, and the text is at most 15
    // characters.
    const char* dotted = ::inet_ntoa(raw);
    std::strncpy(text, dotted != nullptr ? dotted : "", dotted_size - 1);
    text[dotted_size - 1] = '\0';
}

int start_socket_layer() { return ::WSAStartup(MAKEWORD(2, 2), &socket_layer_data); }

void stop_socket_layer() { ::WSACleanup(); }

int last_socket_error() { return ::WSAGetLastError(); }

socket_handle open_udp_socket() {
    const SOCKET udp_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    return udp_socket == INVALID_SOCKET ? invalid_socket : static_cast<socket_handle>(udp_socket);
}

int bind_socket(socket_handle udp_socket, const endpoint& local) {
    const sockaddr_in local_addr = socket_address_of(local);
    return ::bind(static_cast<SOCKET>(udp_socket), reinterpret_cast<const sockaddr*>(&local_addr),
                  sizeof local_addr);
}

void close_socket(socket_handle udp_socket) { ::closesocket(static_cast<SOCKET>(udp_socket)); }

int receive_datagram(socket_handle udp_socket, char* buff, int capacity, endpoint& sender) {
    sockaddr_in client_addr{};
    int client_addr_size = sizeof client_addr;
    // A datagram longer than capacity fails with WSAEMSGSIZE, and a receive
    // after a port-unreachable report with WSAECONNRESET: both are failed
    // receives, which the caller logs and then waits for the next datagram.
    const int received = ::recvfrom(static_cast<SOCKET>(udp_socket), buff, capacity, 0,
                                    reinterpret_cast<sockaddr*>(&client_addr), &client_addr_size);
    if (received == SOCKET_ERROR) return -1;
    sender = {ntohl(client_addr.sin_addr.s_addr), ntohs(client_addr.sin_port)};
    return received;
}

int send_datagram(socket_handle udp_socket, const char* data, int length, const endpoint& to) {
    const sockaddr_in client_addr = socket_address_of(to);
    const int sent = ::sendto(static_cast<SOCKET>(udp_socket), data, length, 0,
                              reinterpret_cast<const sockaddr*>(&client_addr), sizeof client_addr);
    return sent == SOCKET_ERROR ? -1 : sent;
}

bool reverse_lookup(std::uint32_t address, char* host, std::size_t host_size) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    const hostent* record = ::gethostbyaddr(reinterpret_cast<const char*>(&raw), sizeof raw, AF_INET);
    if (record == nullptr || record->h_name == nullptr || host_size == 0) return false;
    std::strncpy(host, record->h_name, host_size - 1);
    host[host_size - 1] = '\0';
    return true;
}

void start_console() {
    // The C runtime has no line buffering: on a console every printf is
    // written at once, each log line being one printf. A file or pipe gets
    // the log in 4096-byte blocks, and the rest at flush_log(); the buffer is
    // asked for explicitly, as the runtime may otherwise write each printf
    // through at once.
    if (::_isatty(::_fileno(stdout)))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
}

void flush_log() { std::fflush(stdout); }

}  // namespace platform
