// A UDP datagram to 127.0.0.1 from a forged IPv4 source, written whole (IP
// header included) for a raw socket (IPPROTO_RAW, root or CAP_NET_RAW):
// loopback delivers it as if the source had sent it. The kernel fills in
// the IP checksum; the UDP checksum is none, as IPv4 allows. Used by the
// tests and by bench/forged_flood.
#pragma once

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct forged_udp {
    unsigned char bytes[512] = {};
    std::size_t length = 0;
};

// Writes the datagram from source:source_port to port; false when the
// payload does not fit.
inline bool forge_udp(forged_udp& packet, std::uint32_t source, std::uint16_t source_port,
                      std::uint16_t port, std::string_view payload) {
    constexpr std::size_t headers = sizeof(iphdr) + sizeof(udphdr);
    if (payload.size() > sizeof packet.bytes - headers) return false;
    packet = {};
    packet.length = headers + payload.size();
    auto* ip = reinterpret_cast<iphdr*>(packet.bytes);
    auto* udp = reinterpret_cast<udphdr*>(packet.bytes + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.length));
    ip->saddr = htonl(source);
    ip->daddr = htonl(INADDR_LOOPBACK);
    udp->source = htons(source_port);
    udp->dest = htons(port);
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.bytes + headers, payload.data(), payload.size());
    return true;
}

// Gives the datagram another source address.
inline void set_forged_source(forged_udp& packet, std::uint32_t source) {
    reinterpret_cast<iphdr*>(packet.bytes)->saddr = htonl(source);
}

// Sends it on the raw socket fd; whether it went whole.
inline bool send_forged(int fd, const forged_udp& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, packet.bytes, packet.length, 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(packet.length);
}
