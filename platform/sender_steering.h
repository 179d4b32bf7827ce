// The choice of socket by the sender's address, which the kernel makes with
// a small classic BPF program (linux/shared_port.cpp) and steered_socket
// makes in C++: both are built from these steps, so that they agree.
#pragma once

#include <cstdint>

namespace platform::steering {

// The multipliers of the mix: odd, with their bits spread, so that
// addresses that differ in one low bit land far apart.
inline constexpr std::uint32_t first_multiplier = 0x7FEB352Du;
inline constexpr std::uint32_t second_multiplier = 0x846CA68Bu;
// The shifts of the mix, each folding high bits into low ones.
inline constexpr std::uint32_t first_shift = 16;
inline constexpr std::uint32_t second_shift = 15;
inline constexpr std::uint32_t third_shift = 16;

// Spreads the bits of a 32-bit word: three folds and two multiplications,
// each one instruction or two of classic BPF.
constexpr std::uint32_t mix(std::uint32_t word) {
    word ^= word >> first_shift;
    word *= first_multiplier;
    word ^= word >> second_shift;
    word *= second_multiplier;
    word ^= word >> third_shift;
    return word;
}

// An IPv4 sender (in host byte order): its whole address.
constexpr std::uint32_t ipv4_hash(std::uint32_t address) { return mix(address); }

// An IPv6 sender: its first 64 bits (the network of a /64, which the
// reply-rate table counts as one address), as two words in host order.
constexpr std::uint32_t ipv6_hash(std::uint32_t first_word, std::uint32_t second_word) {
    return mix(mix(first_word) ^ second_word);
}

}  // namespace platform::steering
