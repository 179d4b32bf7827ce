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

struct sip_state {
    std::uint64_t v[4];

    explicit sip_state(const address_key& key)
        : v{key.low ^ 0x736f6d6570736575ULL, key.high ^ 0x646f72616e646f6dULL,
            key.low ^ 0x6c7967656e657261ULL, key.high ^ 0x7465646279746573ULL} {}

    // Two rounds per 8-byte word of the message.
    void compress(std::uint64_t word) {
        v[3] ^= word;
        sip_round(v);
        sip_round(v);
        v[0] ^= word;
    }

    // The last word (the bytes left, the message's length on top), then
    // four rounds.
    std::uint64_t finish(std::uint64_t last_word) {
        compress(last_word);
        v[2] ^= 0xff;
        for (int i = 0; i < 4; ++i) sip_round(v);
        return v[0] ^ v[1] ^ v[2] ^ v[3];
    }
};

// count bytes (8 at most) as a little-endian word, whatever the processor's
// order.
std::uint64_t little_endian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = count; i-- > 0;) word = (word << 8) | bytes[i];
    return word;
}

std::uint64_t word_at(const std::uint8_t* bytes) { return little_endian(bytes, 8); }

std::uint64_t length_on_top(std::size_t length) { return std::uint64_t{length & 0xff} << 56; }

}  // namespace

std::uint64_t sip_hash(const address_key& key, const std::uint8_t* bytes, std::size_t length) {
    sip_state state(key);
    const std::size_t whole = length - length % 8;
    for (std::size_t at = 0; at < whole; at += 8) state.compress(word_at(bytes + at));
    return state.finish(little_endian(bytes + whole, length - whole) | length_on_top(length));
}

std::uint64_t address_hash(const address_key& key, const ip_address& address) {
    // The message: the 16 bytes, then the zone's 4 in little-endian order.
    sip_state state(key);
    state.compress(word_at(address.bytes.data()));
    state.compress(word_at(address.bytes.data() + 8));
    return state.finish(std::uint64_t{address.zone} | length_on_top(20));
}

}  // namespace platform
