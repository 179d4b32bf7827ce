// The keyed hash of senders' addresses: SipHash-2-4 itself, and what of an
// address it covers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "address_hash.h"

namespace {

// The reference key 00 01 .. 0f and messages 00 01 .. (length - 1), with
// the hashes the algorithm's authors give for them: lengths on either side
// of a whole word, so that the last word's bytes and length are checked.
TEST(AddressHash, SipHashGivesTheReferenceValues) {
    const platform::address_key key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
    struct reference {
        std::size_t length;
        std::uint64_t hash;
    };
    const reference cases[] = {
        {0, 0x726fdb47dd0e0e31u},  {1, 0x74f839c593dc67fdu}, {7, 0xab0200f58b01d137u},
        {8, 0x93f5f5799a932462u}, {15, 0xa129ca6149be45e5u},
    };
    std::vector<std::uint8_t> message(16);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    for (const reference& c : cases)
        EXPECT_EQ(platform::sip_hash(key, message.data(), c.length), c.hash) << c.length;
}

TEST(AddressHash, EveryByteTheZoneAndTheKeyCount) {
    const platform::address_key key{1, 2};
    platform::ip_address address;
    address.bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint64_t hash = platform::address_hash(key, address);
    for (std::size_t byte = 0; byte < 16; ++byte) {
        platform::ip_address other = address;
        other.bytes[byte] ^= 0x80;
        EXPECT_NE(platform::address_hash(key, other), hash) << byte;
    }
    platform::ip_address on_another_link = address;
    on_another_link.zone = 2;
    EXPECT_NE(platform::address_hash(key, on_another_link), hash);
    EXPECT_NE(platform::address_hash({1, 3}, address), hash);
    EXPECT_NE(platform::address_hash({3, 2}, address), hash);
    EXPECT_EQ(platform::address_hash({1, 2}, address), hash);
}

}  // namespace
