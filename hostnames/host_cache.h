// The cache of senders' host names: a fixed table, positive and negative
// entries, each expiring, the least recently used making room when it is
// full. No threads and no clock here: the caller passes the time, so the
// rules can be checked with any times.
//
// It is read for every request, so nothing here scans the table: an address
// is found through a hash index, and the entry that makes room is the head
// of a chain (the free entries, the settled ones in order of expiry, the
// settled ones in order of use).
//
// Names are kept in a store of fixed total size: each entry has room for a
// short name (most reverse names), and a few rooms of full length are shared
// by the longer ones. A request in progress holds the entry whose name its
// log entry shows: a held entry is never reused, nor its name changed,
// until it is let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "address_hash.h"
#include "ip_address.h"
#include "resolver.h"

namespace host_names {

// Room for any host name the reverse lookup can give.
inline constexpr std::size_t name_size = platform::host_name_size;
// Each entry's own room, terminating zero included; longer names take one
// of long_name_rooms rooms of name_size.
inline constexpr std::size_t short_name_size = 48;
inline constexpr std::size_t long_name_rooms = 64;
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

inline constexpr int no_entry = -1;

// An entry's place in a doubly linked chain of entries (by index).
struct entry_links {
    int before = no_entry;
    int after = no_entry;
};

struct chain {
    int first = no_entry;
    int last = no_entry;
};

struct cache_entry {
    platform::ip_address address;  // either family
    entry_state state = entry_state::empty;
    std::int16_t long_room = -1;  // its name's room among the long ones, or -1
    std::uint32_t holders = 0;    // requests in progress that show its name
    int next_in_bucket = no_entry;  // the hash index's chain
    std::uint64_t expires_at = 0;  // for named and no_name
    entry_links by_use;     // in the free chain (empty) or the use chain (settled, not held)
    entry_links by_expiry;  // in the expiry chain of its kind (settled)
};

struct cache {
    std::size_t size = 0;
    cache_entry* entries = nullptr;
    char (*short_names)[short_name_size] = nullptr;  // one per entry
    char (*long_names)[name_size] = nullptr;         // long_name_rooms of them
    int long_owners[long_name_rooms] = {};           // the entry in each room, or no_entry
    // The index: the first entry of each bucket. An address's bucket is the
    // low bucket_bits bits of its keyed hash (address_hash.h), whose key is
    // drawn at start so that no sender can choose addresses that share a
    // bucket.
    int* buckets = nullptr;
    unsigned bucket_bits = 0;
    platform::address_key key;
    chain free;            // empty entries
    chain used;            // settled entries, the most recently used first
    chain named_expiry;    // named entries, the soonest to expire first
    chain no_name_expiry;  // likewise the no_name entries
    // What the arrays above are in.
    std::unique_ptr<cache_entry[]> entry_storage;
    std::unique_ptr<char[][short_name_size]> short_name_storage;
    std::unique_ptr<char[][name_size]> long_name_storage;
    std::unique_ptr<int[]> bucket_storage;
};

// Makes table hold senders entries (at least 1), all of its memory taken
// here; key is the index's. False when the memory cannot be had.
bool init_cache(cache& table, std::size_t senders, const platform::address_key& key);

// The entry that answers for address at now: a pending one, or a settled one
// that has not expired (a held one never has); no_entry otherwise. A found
// entry counts as used.
int find_entry(cache& table, const platform::ip_address& address, std::uint64_t now);
// Makes an entry pending for address and returns it: the address's own
// expired entry, else an empty one, else an expired one, else the least
// recently used settled one, never a held one. no_entry when every entry is
// pending or held. (An address whose entry is pending already keeps it.)
int reserve_entry(cache& table, const platform::ip_address& address, std::uint64_t now);
// Ends the lookup of a pending entry at now: name, or no name when nullptr.
// A name longer than an entry's own room takes a long room; when every long
// room is held, it is cut to the entry's own room. Settling counts as a use.
void settle_entry(cache& table, int entry, const char* name, std::uint64_t now);

// The name of a named entry, zero-terminated.
const char* entry_name(const cache& table, int entry);

// A request in progress holds a named entry while its log entry may still
// show its name: the entry is neither reused nor expires meanwhile. Every
// hold is let go once.
void hold_entry(cache& table, int entry);
void let_go_entry(cache& table, int entry);

}  // namespace host_names
