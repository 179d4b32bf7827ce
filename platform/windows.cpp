// Windows Sockets 2 implementation of the platform layer (32-bit Windows
// console program; the same source builds for 64-bit Windows).
#include "platform.h"
#include "socket_address.h"

#include <cstdio>
#include <cstring>

#include <io.h>
#include <winsock2.h>
#include <windows.h>

namespace platform {

static_assert(sizeof(SOCKET) <= sizeof(socket_handle), "a SOCKET must fit a socket_handle");
static_assert(sizeof(HANDLE) <= sizeof(file_handle), "a HANDLE must fit a file_handle");

namespace {

// The socket layer's start-up record: filled once, read by nobody.
WSADATA socket_layer_data;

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
    sender = endpoint_of(client_addr);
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

file_handle open_regular_file(const char* name) {
    // Others may read, write, rename or delete the file meanwhile. A device
    // name (CON, NUL, COM1) or a pipe may open, but is refused below before
    // anything is read from it, so it never blocks the server.
    const HANDLE file = ::CreateFileA(name, GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return no_file;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(file);
        return no_file;
    }
    return reinterpret_cast<file_handle>(file);
}

long read_file(file_handle file, unsigned char* into, std::size_t size) {
    // ReadFile takes a 32-bit count; the counter's blocks are far smaller.
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(file), into, wanted, &got, nullptr)) return -1;
    return static_cast<long>(got);
}

void close_file(file_handle file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace platform
