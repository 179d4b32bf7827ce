// The attacker of bench/attacks.sh: a burst of requests sent at once to a
// server on 127.0.0.1, then a wait for their replies.
//
//   burst PORT FILE SYMBOLS SENDERS WAIT_MS [FIRST_SOURCE]
//
// Each of SENDERS senders (a socket of its own) asks for each character of
// SYMBOLS in FILE, every request sent before any reply is read. The senders
// come from 127.0.0.1, or from FIRST_SOURCE and the addresses after it
// (127.0.1.1 for 127.0.1.1, 127.0.1.2, ...). Waits up to WAIT_MS for the
// replies. Output, one line:
//   requests=.. replies=.. last_reply_ms=..
// where last_reply_ms is the time from the burst to the last reply that came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loopback.h"

namespace {

using clock_type = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "usage: %s PORT FILE SYMBOLS SENDERS WAIT_MS [FIRST_SOURCE]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string file = argv[2];
    const std::string symbols = argv[3];
    const long senders = std::atol(argv[4]);
    const long wait_ms = std::atol(argv[5]);
    in_addr first_source{htonl(INADDR_LOOPBACK)};
    if (port <= 0 || port > 65535 || symbols.empty() || senders <= 0 || senders > 900 || wait_ms < 0 ||
        (argc > 6 && ::inet_pton(AF_INET, argv[6], &first_source) != 1)) {
        std::fprintf(stderr, "burst: bad arguments\n");
        return 2;
    }
    const sockaddr_in server = loopback_server(port);

    // Every socket is made, bound and connected before the first request,
    // so that the requests leave together.
    std::vector<pollfd> sockets;
    for (long i = 0; i < senders; ++i) {
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr =
            argc > 6 ? htonl(ntohl(first_source.s_addr) + static_cast<std::uint32_t>(i)) : first_source.s_addr;
        const int receive_buffer = 1 << 20;
        if (udp < 0 || ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0 ||
            ::bind(udp, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(udp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            std::perror("burst: socket");
            return 1;
        }
        sockets.push_back({udp, POLLIN, 0});
    }
    const auto start = clock_type::now();
    long sent = 0;
    for (const char symbol : symbols) {
        const std::string request = file + ' ' + symbol + '\n';
        for (const pollfd& s : sockets)
            if (::send(s.fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) ++sent;
    }

    long replies = 0;
    auto last_reply = start;
    const auto end = start + std::chrono::milliseconds(wait_ms);
    while (replies < sent) {
        const auto now = clock_type::now();
        if (now >= end) break;
        const int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
        if (::poll(sockets.data(), sockets.size(), timeout) <= 0) continue;
        for (const pollfd& s : sockets) {
            if ((s.revents & (POLLIN | POLLERR)) == 0) continue;
            std::array<char, 2048> reply;
            while (::recv(s.fd, reply.data(), reply.size(), MSG_DONTWAIT) > 0) {
                ++replies;
                last_reply = clock_type::now();
            }
        }
    }
    std::printf("requests=%ld replies=%ld last_reply_ms=%.0f\n", sent, replies,
                std::chrono::duration<double, std::milli>(last_reply - start).count());
    return 0;
}
