// The cache of senders' host names: a fixed table, positive and negative
// entries, each expiring, the least recently used making room when it is
// full. No threads and no clock here: the caller holds the lock and passes
// the time, so the rules can be checked with any times.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host_names {

// Long enough for any host name the reverse lookup can give.
inline constexpr std::size_t name_size = 1025;
// Senders remembered at once. Far more than the hosts that talk to one
// server on a network; past that the least recently seen is looked up again.
inline constexpr std::size_t cache_size = 256;
// How long a name, and the knowledge that there is none, is believed: a
// changed record shows after this. "No name" is kept shorter, as it is more
// often the trace of a name server that was briefly out of reach.
inline constexpr std::uint64_t name_lifetime_ms = 5 * 60 * 1000;
inline constexpr std::uint64_t no_name_lifetime_ms = 60 * 1000;

enum class entry_state : unsigned char {
    empty,    // never used
    pending,  // its lookup is under way
    named,
    no_name,
};

struct cache_entry {
    std::uint32_t address;
    entry_state state;
    std::uint64_t expires_at;  // for named and no_name
    std::uint64_t last_used;
};

struct cache {
    cache_entry entries[cache_size];
    char names[cache_size][name_size];
};

inline constexpr int no_entry = -1;

// The entry that answers for address at now: a pending one, or a settled one
// that has not expired; no_entry otherwise. A found entry counts as used.
int find_entry(cache& table, std::uint32_t address, std::uint64_t now);
// Makes an entry pending for address and returns it: the address's own
// expired entry, else an empty one, else an expired one, else the least
// recently used settled one. no_entry when every entry is pending.
int reserve_entry(cache& table, std::uint32_t address, std::uint64_t now);
// Ends the lookup of a pending entry at now: name, or no name when nullptr
// (a name longer than the entry holds is cut).
void settle_entry(cache& table, int entry, const char* name, std::uint64_t now);

}  // namespace host_names
