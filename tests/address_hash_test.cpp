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

// The hash of an address is SipHash of its 16 bytes and its zone in
// little-endian order, for addresses of either family and any zone.
TEST(AddressHash, IsSipHashOfTheBytesThenTheZone) {
    const platform::address_key key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
    platform::ip_address link_local;
    link_local.bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    link_local.zone = 0x01020304u;
    for (const platform::ip_address& address :
         {platform::ip_address{0xC0000201u}, platform::ip_address{}, link_local}) {
        std::uint8_t message[20];
        for (std::size_t i = 0; i < 16; ++i) message[i] = address.bytes[i];
        for (std::size_t i = 0; i < 4; ++i)
            message[16 + i] = static_cast<std::uint8_t>(address.zone >> (8 * i));
        EXPECT_EQ(platform::address_hash(key, address), platform::sip_hash(key, message, sizeof message));
    }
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
