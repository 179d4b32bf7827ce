/*
 * Decides whether a sender gets a reply: first by the allowed prefixes, then by its address's
 * reply rate.
 */
#include "host_rules.h"

namespace {

bool in_prefix(const host_prefix& prefix, const platform::ip_address& address) {
    const int whole = prefix.length / 8;
    for (int i = 0; i < whole; ++i)
        if (address.bytes[static_cast<std::size_t>(i)] != prefix.address.bytes[static_cast<std::size_t>(i)])
            return false;
    const int bits = prefix.length % 8;
    if (bits == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    const auto at = static_cast<std::size_t>(whole);
    return (address.bytes[at] & mask) == prefix.address.bytes[at];
}

}  // namespace

bool is_allowed(const host_rules& rules, const platform::ip_address& address) {
    if (rules.allowed_count == 0) return true;
    for (std::size_t i = 0; i < rules.allowed_count; ++i)
        if (in_prefix(rules.allowed[i], address)) return true;
    return false;
}

const char* why_refused(const host_rules& rules, reply_rates& rates,
                        const platform::ip_address& address, std::uint64_t now_ms) {
    // Tested first, so a host that is not allowed uses up no token.
    if (!is_allowed(rules, address)) return not_allowed_reason;
    if (!take_reply_token(rates, address, now_ms)) return over_rate_reason;
    return nullptr;
}
