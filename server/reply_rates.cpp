#include "reply_rates.h"

#include <cstdlib>
#include <cstring>

#include "address_hash.h"
#include "resident.h"

namespace {

// One way of a set: the address (an IPv6 one cut to its /64), the tokens
// it holds in thousandths, and when they were last counted.
constexpr std::size_t ways = 8;
constexpr std::uint64_t milli = 1000;

}  // namespace

struct rate_bucket {
    std::uint8_t address[16];
    std::uint64_t tokens_milli;
    std::uint64_t counted_ms;  // 0: the way is free
};

namespace {

// The tokens the bucket holds now, refilled since it was last counted.
std::uint64_t tokens_now(const reply_rates& rates, const rate_bucket& bucket, std::uint64_t now_ms) {
    const std::uint64_t full = rates.per_second * milli;
    const std::uint64_t elapsed = now_ms > bucket.counted_ms ? now_ms - bucket.counted_ms : 0;
    // Each millisecond refills per_second thousandths; a second or more, all.
    if (elapsed >= milli) return full;
    const std::uint64_t refilled = bucket.tokens_milli + elapsed * rates.per_second;
    return refilled < full ? refilled : full;
}

// The set of the address bytes (an IPv6 sender's /64, whatever its zone).
std::size_t set_of(const reply_rates& rates, const std::uint8_t (&bytes)[16]) {
    platform::ip_address counted;
    std::memcpy(counted.bytes.data(), bytes, sizeof bytes);
    return static_cast<std::size_t>(platform::address_hash(rates.key, counted) & (rates.sets - 1));
}

}  // namespace

bool start_reply_rates(reply_rates& rates, std::uint32_t rate, const platform::address_key& key,
                       std::size_t sets) {
    rates = {};
    if (rate == 0) return true;
    std::size_t power = 1;
    while (power < sets) power <<= 1;
    rates.buckets = static_cast<rate_bucket*>(std::calloc(power * ways, sizeof(rate_bucket)));
    if (rates.buckets == nullptr) return false;
    platform::make_resident(rates.buckets, power * ways * sizeof(rate_bucket));
    rates.sets = power;
    rates.per_second = rate;
    rates.key = key;
    return true;
}

bool take_reply_token(reply_rates& rates, const platform::ip_address& address,
                      std::uint64_t now_ms) {
    if (rates.per_second == 0) return true;
    // The clock starts above 0, which marks a free way.
    now_ms += 1;
    std::uint8_t key[16];
    std::memcpy(key, address.bytes.data(), sizeof key);
    const bool ipv4 = platform::is_ipv4(address);
    if (!ipv4) std::memset(key + 8, 0, 8);  // its /64
    rate_bucket* set = rates.buckets + set_of(rates, key) * ways;
    rate_bucket* found = nullptr;
    rate_bucket* replaced = set;
    std::uint64_t replaced_tokens = 0;
    for (std::size_t i = 0; i < ways; ++i) {
        rate_bucket& way = set[i];
        if (way.counted_ms != 0 && std::memcmp(way.address, key, sizeof key) == 0) {
            found = &way;
            break;
        }
        // The way to give up: a free one, else the fullest, else the stalest.
        const std::uint64_t tokens =
            way.counted_ms == 0 ? UINT64_MAX : tokens_now(rates, way, now_ms);
        if (i == 0 || tokens > replaced_tokens ||
            (tokens == replaced_tokens && way.counted_ms < replaced->counted_ms)) {
            replaced = &way;
            replaced_tokens = tokens;
        }
    }
    if (found == nullptr) {
        found = replaced;
        std::memcpy(found->address, key, sizeof key);
        found->tokens_milli = rates.per_second * milli;
        found->counted_ms = now_ms;
    }
    const std::uint64_t tokens = tokens_now(rates, *found, now_ms);
    found->counted_ms = now_ms;
    if (tokens < milli) {
        found->tokens_milli = tokens;
        return false;
    }
    found->tokens_milli = tokens - milli;
    return true;
}
