// The bound of replies per second to one address (--reply-rate N): a token
// bucket per address, filled at N a second up to N, one token a reply. An
// IPv6 sender's /64 counts as one address, since one host may take any of
// its addresses.
//
// The buckets live in a table made once at start and made resident then,
// never grown: a flood of forged sources takes no memory and no time beyond
// one set of the table each. The table is set-associative: a keyed hash (its key drawn at start,
// so that no sender can aim at a set) picks a set of ways, and an address
// not there takes the way whose bucket is fullest, its time of last use
// breaking ties. A full bucket says nothing a new one would not; a bucket
// drained by a real address is the last to go, so a forger must first drain
// a whole set's other buckets, N requests each, without knowing which set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "address_hash.h"
#include "ip_address.h"

struct rate_bucket;

// The sets of the server's table of buckets (a power of two), shared out
// among its serving threads.
inline constexpr std::size_t reply_rate_sets = 512;

struct reply_rates {
    rate_bucket* buckets = nullptr;
    std::size_t sets = 0;  // a power of two
    std::uint64_t per_second = 0;  // 0: no bound
    platform::address_key key;  // of the hash that picks a set
};

// The table of buckets for rate replies a second: sets sets of the ways
// each, picked by the hash of an address under key. False when memory is
// short. A rate of 0 makes no table and bounds nothing.
bool start_reply_rates(reply_rates& rates, std::uint32_t rate, const platform::address_key& key,
                       std::size_t sets = reply_rate_sets);

// Whether a reply may go to address now, taking its token if so.
bool take_reply_token(reply_rates& rates, const platform::ip_address& address,
                      std::uint64_t now_ms);
