// Baseline for the load benchmark: the least a UDP server can do per
// request. It receives a datagram and sends back a fixed reply of the size
// of a count's reply, with no lookup, no file and no log.
//
//   bare_reply_loop [PORT]     (default 666)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 666;
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (udp < 0 || ::bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bare_reply_loop: bind");
        return 1;
    }
    static constexpr char reply[] = "Answer:12\n";
    std::array<char, 1024> buff{};
    for (;;) {
        sockaddr_in client{};
        socklen_t client_size = sizeof client;
        const ssize_t got = ::recvfrom(udp, buff.data(), buff.size() - 1, 0,
                                       reinterpret_cast<sockaddr*>(&client), &client_size);
        if (got <= 0) continue;
        ::sendto(udp, reply, std::strlen(reply), 0, reinterpret_cast<const sockaddr*>(&client),
                 client_size);
    }
}
