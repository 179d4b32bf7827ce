// Baseline for the load benchmark: the least a UDP server can do per
// request. It receives datagrams and sends back a fixed reply of the size
// of a count's reply, with no lookup, no file and no log.
//
//   bare_reply_loop [PORT] [--batched]     (default 666)
//
// Plain: one recvfrom and one sendto per request. Batched: one recvmmsg
// takes every datagram waiting (up to 32; it waits for the first only) and
// one sendmmsg replies to each sender, as a server that batches its system
// calls does; the ceiling of the socket path itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char reply[] = "Answer:12\n";
constexpr std::size_t reply_size = sizeof reply - 1;

[[noreturn]] void reply_one_at_a_time(int udp) {
    std::array<char, 1024> buff{};
    for (;;) {
        sockaddr_in client{};
        socklen_t client_size = sizeof client;
        const ssize_t got = ::recvfrom(udp, buff.data(), buff.size() - 1, 0,
                                       reinterpret_cast<sockaddr*>(&client), &client_size);
        if (got <= 0) continue;
        ::sendto(udp, reply, reply_size, 0, reinterpret_cast<const sockaddr*>(&client), client_size);
    }
}

[[noreturn]] void reply_in_batches(int udp) {
    constexpr std::size_t batch = 32;
    static std::array<std::array<char, 1024>, batch> buffs{};
    std::array<sockaddr_in, batch> clients{};
    std::array<iovec, batch> in_vectors{};
    std::array<iovec, batch> out_vectors{};
    std::array<mmsghdr, batch> in{};
    std::array<mmsghdr, batch> out{};
    for (std::size_t i = 0; i < batch; ++i) {
        in_vectors[i] = {buffs[i].data(), buffs[i].size()};
        out_vectors[i] = {const_cast<char*>(reply), reply_size};
    }
    for (;;) {
        for (std::size_t i = 0; i < batch; ++i) {
            in[i] = {};
            in[i].msg_hdr.msg_name = &clients[i];
            in[i].msg_hdr.msg_namelen = sizeof clients[i];
            in[i].msg_hdr.msg_iov = &in_vectors[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        const int received = ::recvmmsg(udp, in.data(), batch, MSG_WAITFORONE, nullptr);
        if (received <= 0) continue;
        const auto got = static_cast<std::size_t>(received);
        for (std::size_t i = 0; i < got; ++i) {
            out[i] = {};
            out[i].msg_hdr.msg_name = &clients[i];
            out[i].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
            out[i].msg_hdr.msg_iov = &out_vectors[i];
            out[i].msg_hdr.msg_iovlen = 1;
        }
        // A send that takes only part of the batch is followed by the rest;
        // a reply whose send fails is passed over, as the plain loop does.
        for (std::size_t sent = 0; sent < got;) {
            const int now = ::sendmmsg(udp, out.data() + sent, static_cast<unsigned>(got - sent), 0);
            sent += now > 0 ? static_cast<std::size_t>(now) : 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 666;
    bool batched = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batched") == 0)
            batched = true;
        else
            port = std::atoi(argv[i]);
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (port <= 0 || udp < 0 ||
        ::bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bare_reply_loop: bind");
        return 1;
    }
    if (batched) reply_in_batches(udp);
    reply_one_at_a_time(udp);
}
