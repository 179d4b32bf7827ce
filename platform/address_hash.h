// One keyed hash of an IP address, for every table indexed by senders (the
// cache of their names, the buckets of their reply rates): SipHash-2-4 under
// a key drawn at start (platform::random_number) and handed to each table,
// so that no sender can choose addresses that share a slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ip_address.h"

namespace platform {

// SipHash's 128-bit key, as its two 64-bit halves.
struct address_key {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

// SipHash-2-4 of length bytes under key.
std::uint64_t sip_hash(const address_key& key, const std::uint8_t* bytes, std::size_t length);

// The hash of address: its 16 bytes and its zone (the same link-local
// address on two links is two senders).
std::uint64_t address_hash(const address_key& key, const ip_address& address);

}  // namespace platform
