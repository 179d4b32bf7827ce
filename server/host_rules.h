// Which senders the server answers, as the command line chose: the hosts
// allowed (--allow), and how many replies one address may draw in a second
// (--reply-rate). A reply can be sent to a forged source: the rate keeps the
// server from being turned on a host that never asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ip_address.h"
#include "reply_rates.h"

// An address prefix: the first length bits of address, counted on the
// 128-bit form the program holds every address in (an IPv4 prefix /n is
// ::ffff:a.b.c.d/(96+n)), so that an IPv4 sender matches IPv4 prefixes on
// either socket.
struct host_prefix {
    platform::ip_address address;
    int length = 128;
};

struct host_rules {
    // Empty: every host is allowed.
    static constexpr std::size_t most_prefixes = 64;
    host_prefix allowed[most_prefixes];
    std::size_t allowed_count = 0;
    // Replies per second to one address (an IPv6 sender's /64 as one),
    // with a burst of as many; 0: no bound.
    std::uint32_t reply_rate = 0;
};

// Whether address lies in one of the allowed prefixes (or none is given).
bool is_allowed(const host_rules& rules, const platform::ip_address& address);

// The reasons why_refused gives, as these very texts.
inline constexpr char not_allowed_reason[] = "not an allowed host";
inline constexpr char over_rate_reason[] = "over its reply rate";

// Why a request from address gets no reply under the rules: not an allowed
// host, or over its reply rate (its token taken otherwise); nullptr when
// it is answered.
const char* why_refused(const host_rules& rules, reply_rates& rates,
                        const platform::ip_address& address, std::uint64_t now_ms);
