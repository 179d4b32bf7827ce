// Which socket of a group sharing one port the kernel's steering by sender
// address hands each address to, so that a benchmark can send from
// addresses that reach different serving threads.
//
//   steered_socket SOCKETS ADDRESS...
//
// Prints, one line each, the address and the socket's index (0 to
// SOCKETS - 1) that platform::steered_socket gives it.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "platform.h"

int main(int argc, char** argv) {
    const long sockets = argc > 1 ? std::atol(argv[1]) : 0;
    if (argc < 3 || sockets < 1 || static_cast<unsigned long>(sockets) > platform::most_serving_sockets) {
        std::fprintf(stderr, "usage: steered_socket SOCKETS ADDRESS...   (SOCKETS from 1 to %zu)\n",
                     platform::most_serving_sockets);
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        in_addr ipv4{};
        if (::inet_pton(AF_INET, argv[i], &ipv4) != 1) {
            std::fprintf(stderr, "steered_socket: not an IPv4 address: %s\n", argv[i]);
            return 2;
        }
        const platform::ip_address sender{ntohl(ipv4.s_addr)};
        std::printf("%s %u\n", argv[i], platform::steered_socket(sender, static_cast<std::uint32_t>(sockets)));
    }
    return 0;
}
