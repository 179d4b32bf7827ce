// steered_socket: the kernel's choice of socket by the sender's address
// (steer_by_sender_address), made here, the same on every platform.
#include "platform.h"
#include "sender_steering.h"

namespace platform {

namespace {

std::uint32_t big_endian_word(const ip_address& address, std::size_t at) {
    return std::uint32_t{address.bytes[at]} << 24 | std::uint32_t{address.bytes[at + 1]} << 16 |
           std::uint32_t{address.bytes[at + 2]} << 8 | address.bytes[at + 3];
}

}  // namespace

std::uint32_t steered_socket(const ip_address& sender, std::uint32_t sockets) {
    if (sockets == 0) return 0;
    // A mapped address is an IPv4 datagram, with an IPv4 header, on a
    // socket that takes both families.
    const std::uint32_t hash =
        is_ipv4(sender) ? steering::ipv4_hash(ipv4_of(sender))
                        : steering::ipv6_hash(big_endian_word(sender, 0), big_endian_word(sender, 4));
    return hash % sockets;
}

}  // namespace platform
