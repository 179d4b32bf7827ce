// POSIX sockets behind platform.h: what every POSIX system does alike. The
// datagrams' batches and packet information are Linux's (linux/datagrams.cpp).
#include "platform.h"
#include "socket_address.h"

#include <cerrno>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::uint32_t interface_index(const char* name) { return ::if_nametoindex(name); }

int start_socket_layer() { return 0; }

void stop_socket_layer() {}

int last_socket_error() { return errno; }

int bind_socket(socket_handle udp_socket, const endpoint& local) {
    sockaddr_storage local_addr;
    const socklen_t length = socket_address_for(local, !is_ipv4(local.address), local_addr);
    return ::bind(static_cast<int>(udp_socket), reinterpret_cast<const sockaddr*>(&local_addr),
                  length);
}

void close_socket(socket_handle udp_socket) { ::close(static_cast<int>(udp_socket)); }

}  // namespace platform
