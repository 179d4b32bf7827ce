// Linux: several sockets on one address and port (SO_REUSEPORT), one for
// each serving thread, and the classic BPF program that makes the kernel
// hand each datagram to the socket its sender's address picks.
#include "platform.h"
#include "sender_steering.h"
#include "socket_address.h"

#include <cerrno>
#include <cstddef>

#include <linux/filter.h>
#include <sys/socket.h>

namespace platform {

namespace {

// The port a bound socket holds, or 0.
std::uint16_t bound_port(socket_handle udp_socket) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(static_cast<int>(udp_socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return endpoint_of(bound).port;
}

// The program's loads: from the network header (SKF_NET_OFF), as the
// kernel runs the program with its data at the UDP payload.
constexpr std::uint32_t network_header(std::int32_t offset) {
    return static_cast<std::uint32_t>(SKF_NET_OFF + offset);
}
constexpr std::int32_t ipv4_source = 12;  // in the IPv4 header
constexpr std::int32_t ipv6_source = 8;   // in the IPv6 header

// The instructions of steering::mix on the accumulator, X as scratch.
constexpr std::size_t mix_length = 11;
sock_filter* append_mix(sock_filter* at) {
    const auto fold = [&](std::uint32_t shift) {
        *at++ = BPF_STMT(BPF_MISC | BPF_TAX, 0);
        *at++ = BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, shift);
        *at++ = BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0);
    };
    fold(steering::first_shift);
    *at++ = BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, steering::first_multiplier);
    fold(steering::second_shift);
    *at++ = BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, steering::second_multiplier);
    fold(steering::third_shift);
    return at;
}

// Where each part of the program starts.
constexpr std::size_t ipv6_start = 4;
constexpr std::size_t ipv4_start = ipv6_start + 1 + mix_length + 4;
constexpr std::size_t common_mix = ipv4_start + 1;
constexpr std::size_t other_start = common_mix + mix_length + 2;
constexpr std::size_t program_length = other_start + 1;

constexpr std::uint8_t jump_from(std::size_t at, std::size_t to) {
    return static_cast<std::uint8_t>(to - at - 1);
}

}  // namespace

int bind_shared_sockets(std::span<const socket_handle> sockets, const endpoint& local) {
    if (sockets.empty()) return errno = EINVAL;
    // A socket that does not share the port can bind it only where nobody
    // holds it: neither a plain socket nor another group of shared ones
    // (another server), which the sockets below would otherwise join. It
    // also picks the port when local asks for any (0), so that every
    // socket binds the same one.
    const socket_handle probe = open_udp_socket(local.address, false);
    if (probe == invalid_socket) return errno;
    endpoint shared = local;
    int failure = bind_socket(probe, local) == 0 ? 0 : errno;
    if (failure == 0) shared.port = bound_port(probe);
    close_socket(probe);
    if (failure == 0 && shared.port == 0) failure = EADDRNOTAVAIL;
    if (failure != 0) return errno = failure;
    for (const socket_handle member : sockets)
        if (bind_socket(member, shared) != 0) return errno;
    return 0;
}

bool steer_by_sender_address(socket_handle member, std::uint32_t sockets) {
    if (sockets == 0) {
        errno = EINVAL;
        return false;
    }
    sock_filter program[program_length];
    sock_filter* at = program;
    // The IP version, from the first byte of the network header: a socket
    // that takes both families gets IPv4 datagrams with IPv4 headers.
    *at++ = BPF_STMT(BPF_LD | BPF_B | BPF_ABS, network_header(0));
    *at++ = BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4);
    *at++ = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, jump_from(2, ipv4_start), 0);
    *at++ = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, jump_from(3, other_start));
    // IPv6: the first 64 bits of the source, as steering::ipv6_hash.
    *at++ = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, network_header(ipv6_source));
    at = append_mix(at);
    *at++ = BPF_STMT(BPF_MISC | BPF_TAX, 0);
    *at++ = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, network_header(ipv6_source + 4));
    *at++ = BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0);
    *at++ = BPF_STMT(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(common_mix - ipv4_start));
    // IPv4: the whole source address, as steering::ipv4_hash.
    *at++ = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, network_header(ipv4_source));
    at = append_mix(at);
    *at++ = BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, sockets);
    *at++ = BPF_STMT(BPF_RET | BPF_A, 0);
    // Neither: a socket beyond the group, for which the kernel picks by
    // its own hash.
    *at++ = BPF_STMT(BPF_RET | BPF_K, ~0u);
    if (at != program + program_length) {
        errno = EINVAL;
        return false;
    }
    const sock_fprog whole{static_cast<unsigned short>(program_length), program};
    return ::setsockopt(static_cast<int>(member), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &whole,
                        sizeof whole) == 0;
}

}  // namespace platform
