// An IP address of either family as the whole program knows it: the 16 bytes
// of an IPv6 address in network byte order, an IPv4 address held in its
// IPv4-mapped form (::ffff:a.b.c.d). So a sender is one value whether it came
// in on an IPv4 socket or, as a mapped address, on a dual-stack IPv6 one.
// Plain bytes, no socket structure: the platform sources convert
// (socket_address.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

struct ip_address {
    std::array<std::uint8_t, 16> bytes{};  // :: unless set
    // The interface a link-local IPv6 address belongs to (its zone, as in
    // fe80::1%2): the same address on two links is two hosts. 0 otherwise.
    std::uint32_t zone = 0;

    constexpr ip_address() = default;
    // An IPv4 address in host byte order, as the program held it before it
    // knew IPv6, stands for its mapped form: the conversion is implicit, so
    // that a number still reads as the IPv4 address it always was.
    constexpr ip_address(std::uint32_t ipv4) {
        bytes[10] = bytes[11] = 0xFF;
        for (std::size_t i = 0; i < 4; ++i)
            bytes[12 + i] = static_cast<std::uint8_t>(ipv4 >> (24 - 8 * i));
    }

    friend constexpr bool operator==(const ip_address&, const ip_address&) = default;
};

// Whether address is an IPv4 one (held mapped).
constexpr bool is_ipv4(const ip_address& address) {
    for (std::size_t i = 0; i < 10; ++i)
        if (address.bytes[i] != 0) return false;
    return address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
}

// The IPv4 address in host byte order; for an IPv4 address only.
constexpr std::uint32_t ipv4_of(const ip_address& address) {
    return std::uint32_t{address.bytes[12]} << 24 | std::uint32_t{address.bytes[13]} << 16 |
           std::uint32_t{address.bytes[14]} << 8 | address.bytes[15];
}

// Every local address of the family: 0.0.0.0 (mapped) or ::.
constexpr bool is_unspecified(const ip_address& address) {
    return address == ip_address{} || address == ip_address{0u};
}

inline constexpr ip_address any_ipv4{0u};

}  // namespace platform
