// Reverse lookups of senders' addresses that never block the caller: a
// lookup is begun, and its answer taken later, once the serving thread's
// wait (events.h) has seen it come. Linux: an asynchronous resolver (c-ares)
// driven by that wait, reading /etc/hosts, resolv.conf and nsswitch.conf,
// with the server's own timeout and one try. Windows: the system's lookup
// on a few threads of its own, which wake the serving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ip_address.h"

namespace platform {

struct waker;
struct resolver;

// Long enough for any host name a lookup can give, with its terminating zero.
inline constexpr std::size_t host_name_size = 1025;

struct resolver_settings {
    // Lookups under way at once; a further one is refused until one ends.
    int most_in_flight = 64;
    // How long one lookup may take, one try: a silent name server costs
    // each lookup this, then it ends with no name.
    std::uint32_t timeout_ms = 1000;
};

// Made once at start (everything it needs is allocated there); nullptr when
// no resolver can be had (every sender is then without a name).
resolver* start_resolver(const resolver_settings& settings, waker& serving);

// Begins the reverse lookup of an address of either family (an IPv4 one
// under in-addr.arpa, an IPv6 one under ip6.arpa); false when as many as
// most_in_flight are under way.
bool begin_reverse_lookup(resolver& names, const ip_address& address);

struct reverse_answer {
    ip_address address;
    bool found = false;
    char name[host_name_size] = {};  // zero-terminated, cut to fit
};

// The answers that have come since the last call, at most into.size() of
// them (the rest wait for the next call); never waits.
std::size_t take_answers(resolver& names, std::span<reverse_answer> into);

}  // namespace platform
