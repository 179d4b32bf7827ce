/*
 * Answers name queries from the cache and turns a miss into a lookup on the resolver. A query that
 * finds no usable entry begins the lookup, reserves a pending entry, and takes in whatever answers
 * have already come. Later calls to settle_answers match answers to pending entries by address. A
 * named result carries a hold, which the caller gives back through let_go.
 */
#include "host_names.h"

#include <cstring>
#include <new>

#include "host_cache.h"
#include "resolver.h"

namespace host_names {

struct names {
    cache table;
    platform::resolver* resolver = nullptr;
    // Where the resolver's answers are taken into, a few at a time.
    platform::reverse_answer answers[16];
};

namespace {

// Overwrites held without letting go of what it held, so the caller must pass one that holds
// nothing, or that earlier hold is never given back.
known_name what_is_known(names& table, int entry, held_name& held) {
    switch (table.table.entries[entry].state) {
        case entry_state::pending:
            return known_name::pending;
        case entry_state::named:
            hold_entry(table.table, entry);
            held.entry = entry;
            return known_name::named;
        default:
            return known_name::no_name;
    }
}

}  // namespace

names* start_names(platform::resolver* resolver, const platform::address_key& key,
                   std::size_t remembered) {
    auto* made = new (std::nothrow) names;
    if (made == nullptr) return nullptr;
    if (!init_cache(made->table, remembered, key)) {
        delete made;
        return nullptr;
    }
    made->resolver = resolver;
    return made;
}

known_name name_of(names& table, const platform::ip_address& address, std::uint64_t now_ms,
                   held_name& held) {
    if (const int known = find_entry(table.table, address, now_ms); known != no_entry)
        return what_is_known(table, known, held);
    // Begun before an entry is reserved, so a refusal leaves nothing to undo and the next query
    // tries again.
    if (table.resolver == nullptr || !platform::begin_reverse_lookup(*table.resolver, address))
        return known_name::no_name;
    // No entry for an answer is impossible while fewer lookups are under
    // way than the cache has entries; the answer would then be dropped.
    const int entry = reserve_entry(table.table, address, now_ms);
    if (entry == no_entry) return known_name::no_name;
    // A name from the hosts file may have come at once.
    settle_answers(table, now_ms);
    return what_is_known(table, entry, held);
}

// held must come from a named result: its entry is used as an index unchecked.
const char* name_text(const names& table, held_name held) { return entry_name(table.table, held.entry); }

void let_go(names& table, held_name& held) {
    if (held.entry < 0) return;
    let_go_entry(table.table, held.entry);
    // Makes a second call do nothing, so the holder count drops once per hold.
    held.entry = -1;
}

bool settle_answers(names& table, std::uint64_t now_ms) {
    if (table.resolver == nullptr) return false;
    bool came = false;
    for (;;) {
        const std::size_t taken = platform::take_answers(*table.resolver, table.answers);
        came = came || taken > 0;
        for (std::size_t i = 0; i < taken; ++i) {
            const platform::reverse_answer& answer = table.answers[i];
            const int entry = find_entry(table.table, answer.address, now_ms);
            // Only a pending entry takes an answer; settling twice would link it into the chains
            // twice.
            if (entry == no_entry || table.table.entries[entry].state != entry_state::pending)
                continue;
            settle_entry(table.table, entry, answer.found ? answer.name : nullptr, now_ms);
        }
        // A full batch may leave more waiting: after 16 the loop goes round, after 4 it ends.
        if (taken < std::size(table.answers)) return came;
    }
}

}  // namespace host_names
