// Senders' host names for the log, without ever holding up the serving
// thread: a new sender's lookup is begun on the resolver (resolver.h) and
// its answer settles a cache of names (and of "no name") that later
// requests read. The serving thread asks what is known now, and asks again
// later while the answer is pending; how long a log entry waits for a name
// is the server's choice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "address_hash.h"
#include "ip_address.h"

namespace platform {
struct resolver;
}

namespace host_names {

// Senders remembered at once, in a table made at start.
inline constexpr std::size_t remembered_senders = 4096;

// The cache and the resolver it asks; made once in main.
struct names;

// Makes the cache for remembered senders (at least as many as requests
// may be in progress at once, each holding its sender's), all of it
// allocated here, its index keyed by key;
// resolver may be nullptr (every sender is then without a name). nullptr
// when the memory cannot be had.
names* start_names(platform::resolver* resolver, const platform::address_key& key,
                   std::size_t remembered = remembered_senders);

enum class known_name {
    named,    // the name is in host
    no_name,  // the sender has none, or none can be looked up now
    pending,  // its lookup is under way: ask again later
};

// A sender's name held for a request in progress: it stays as it is until
// let go, however many other senders come meanwhile.
struct held_name {
    int entry = -1;  // -1: none held
};

// What is known now of the name of address (either family) at now_ms
// (monotonic clock), without waiting. A sender not known, or whose
// entry has expired, has its lookup begun and is pending; when no lookup
// can be begun now it is no_name for this time. When named, held holds the
// name (name_text reads it) until let_go.
known_name name_of(names& table, const platform::ip_address& address, std::uint64_t now_ms,
                   held_name& held);
// The name held, zero-terminated.
const char* name_text(const names& table, held_name held);
// Lets a held name go (none held: nothing happens).
void let_go(names& table, held_name& held);

// Settles the entries whose answers have come. Call after every wait.
// Returns whether any answer came.
bool settle_answers(names& table, std::uint64_t now_ms);

}  // namespace host_names
