#include "address_hash.h"

namespace platform {

namespace {

std::uint64_t rotate(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

void sip_round(std::uint64_t (&v)[4]) {
    v[0] += v[1]; v[1] = rotate(v[1], 13); v[1] ^= v[0]; v[0] = rotate(v[0], 32);
    v[2] += v[3]; v[3] = rotate(v[3], 16); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rotate(v[3], 21); v[3] ^= v[0];
    v[2] += v[1]; v[1] = rotate(v[1], 17); v[1] ^= v[2]; v[2] = rotate(v[2], 32);
}

// Two rounds per 8-byte word of the message.
void compress(std::uint64_t (&v)[4], std::uint64_t word) {
    v[3] ^= word;
    sip_round(v);
    sip_round(v);
    v[0] ^= word;
}

// The bytes as a little-endian word, whatever the processor's order.
std::uint64_t little_endian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = count; i-- > 0;) word = (word << 8) | bytes[i];
    return word;
}

}  // namespace

std::uint64_t sip_hash(const address_key& key, const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t v[4] = {key.low ^ 0x736f6d6570736575ULL, key.high ^ 0x646f72616e646f6dULL,
                          key.low ^ 0x6c7967656e657261ULL, key.high ^ 0x7465646279746573ULL};
    const std::size_t whole = length - length % 8;
    for (std::size_t at = 0; at < whole; at += 8) compress(v, little_endian(bytes + at, 8));
    // The last word: the bytes left, and the length's low byte on top.
    compress(v, little_endian(bytes + whole, length - whole) | (std::uint64_t{length & 0xff} << 56));
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t address_hash(const address_key& key, const ip_address& address) {
    std::uint8_t message[20];
    for (std::size_t i = 0; i < 16; ++i) message[i] = address.bytes[i];
    for (std::size_t i = 0; i < 4; ++i)
        message[16 + i] = static_cast<std::uint8_t>(address.zone >> (8 * i));
    return sip_hash(key, message, sizeof message);
}

}  // namespace platform
