#include "host_cache.h"

#include "resident.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace host_names {

namespace {

using links_of = entry_links cache_entry::*;

void unlink(cache& table, chain& from, links_of links, int entry) {
    entry_links& own = table.entries[entry].*links;
    if (own.before != no_entry)
        (table.entries[own.before].*links).after = own.after;
    else
        from.first = own.after;
    if (own.after != no_entry)
        (table.entries[own.after].*links).before = own.before;
    else
        from.last = own.before;
    own = {};
}

void push_front(cache& table, chain& to, links_of links, int entry) {
    entry_links& own = table.entries[entry].*links;
    own = {no_entry, to.first};
    if (to.first != no_entry)
        (table.entries[to.first].*links).before = entry;
    else
        to.last = entry;
    to.first = entry;
}

void push_back(cache& table, chain& to, links_of links, int entry) {
    entry_links& own = table.entries[entry].*links;
    own = {to.last, no_entry};
    if (to.last != no_entry)
        (table.entries[to.last].*links).after = entry;
    else
        to.first = entry;
    to.last = entry;
}

chain& expiry_chain(cache& table, entry_state state) {
    return state == entry_state::named ? table.named_expiry : table.no_name_expiry;
}

bool settled(const cache_entry& entry) {
    return entry.state == entry_state::named || entry.state == entry_state::no_name;
}

bool expired(const cache_entry& entry, std::uint64_t now) {
    return settled(entry) && entry.holders == 0 && now >= entry.expires_at;
}

std::size_t bucket_of(const cache& table, const platform::ip_address& address) {
    const std::uint64_t hash = platform::address_hash(table.key, address);
    return static_cast<std::size_t>(hash & ((std::uint64_t{1} << table.bucket_bits) - 1));
}

// The entry indexed under address, in any state but empty; no_entry if none.
int indexed_entry(const cache& table, const platform::ip_address& address) {
    for (int entry = table.buckets[bucket_of(table, address)]; entry != no_entry;
         entry = table.entries[entry].next_in_bucket)
        if (table.entries[entry].address == address) return entry;
    return no_entry;
}

void add_to_index(cache& table, int entry) {
    int& first = table.buckets[bucket_of(table, table.entries[entry].address)];
    table.entries[entry].next_in_bucket = first;
    first = entry;
}

void remove_from_index(cache& table, int entry) {
    int* link = &table.buckets[bucket_of(table, table.entries[entry].address)];
    while (*link != entry) link = &table.entries[*link].next_in_bucket;
    *link = table.entries[entry].next_in_bucket;
    table.entries[entry].next_in_bucket = no_entry;
}

// Takes entry (not held) out of the chains its state puts it in.
void leave_chains(cache& table, int entry) {
    const entry_state state = table.entries[entry].state;
    if (state == entry_state::empty) {
        unlink(table, table.free, &cache_entry::by_use, entry);
    } else if (settled(table.entries[entry])) {
        unlink(table, table.used, &cache_entry::by_use, entry);
        unlink(table, expiry_chain(table, state), &cache_entry::by_expiry, entry);
    }
}

// Gives back the long room of entry's name, if it has one.
void free_long_room(cache& table, int entry) {
    std::int16_t& room = table.entries[entry].long_room;
    if (room < 0) return;
    table.long_owners[room] = no_entry;
    room = -1;
}

// A long room for entry's name: a free one, else that of a settled entry no
// request holds, which is emptied. -1 when every one is held.
int take_long_room(cache& table, int entry) {
    int emptied = -1;
    for (std::size_t i = 0; i < long_name_rooms; ++i) {
        const int owner = table.long_owners[i];
        if (owner == no_entry) {
            emptied = static_cast<int>(i);
            break;
        }
        if (emptied < 0 && table.entries[owner].holders == 0 && settled(table.entries[owner]))
            emptied = static_cast<int>(i);
    }
    if (emptied < 0) return -1;
    if (const int owner = table.long_owners[emptied]; owner != no_entry) {
        leave_chains(table, owner);
        remove_from_index(table, owner);
        table.entries[owner].state = entry_state::empty;
        table.entries[owner].long_room = -1;
        push_back(table, table.free, &cache_entry::by_use, owner);
    }
    table.long_owners[emptied] = entry;
    table.entries[entry].long_room = static_cast<std::int16_t>(emptied);
    return emptied;
}

// The entry that makes room for a new address: an empty one, else the one
// expired longest ago, else the least recently used; never a pending or a
// held one (a held one is in no chain of use, and never expires).
int entry_to_reuse(const cache& table, std::uint64_t now) {
    if (table.free.first != no_entry) return table.free.first;
    int oldest_expired = no_entry;
    for (const int candidate : {table.named_expiry.first, table.no_name_expiry.first}) {
        if (candidate == no_entry || !expired(table.entries[candidate], now)) continue;
        if (oldest_expired == no_entry ||
            table.entries[candidate].expires_at < table.entries[oldest_expired].expires_at)
            oldest_expired = candidate;
    }
    if (oldest_expired != no_entry) return oldest_expired;
    return table.used.last;
}

}  // namespace

bool init_cache(cache& table, std::size_t senders, const platform::address_key& key) {
    if (senders == 0) senders = 1;
    // Twice as many buckets as entries, a power of two: short chains.
    unsigned bits = 1;
    while ((std::size_t{1} << bits) < 2 * senders) ++bits;
    table.entry_storage.reset(new (std::nothrow) cache_entry[senders]);
    // Zeroed here, so that the memory is the process's from the start
    // rather than growing with the senders seen.
    table.short_name_storage.reset(new (std::nothrow) char[senders][short_name_size]());
    table.long_name_storage.reset(new (std::nothrow) char[long_name_rooms][name_size]());
    table.bucket_storage.reset(new (std::nothrow) int[std::size_t{1} << bits]);
    if (!table.entry_storage || !table.short_name_storage || !table.long_name_storage ||
        !table.bucket_storage)
        return false;
    platform::make_resident(table.short_name_storage.get(), senders * short_name_size);
    platform::make_resident(table.long_name_storage.get(), long_name_rooms * name_size);
    table.entries = table.entry_storage.get();
    table.short_names = table.short_name_storage.get();
    table.long_names = table.long_name_storage.get();
    for (int& owner : table.long_owners) owner = no_entry;
    table.buckets = table.bucket_storage.get();
    table.size = senders;
    table.bucket_bits = bits;
    table.key = key;
    for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) table.buckets[i] = no_entry;
    table.free = table.used = table.named_expiry = table.no_name_expiry = {};
    for (std::size_t i = 0; i < senders; ++i)
        push_back(table, table.free, &cache_entry::by_use, static_cast<int>(i));
    return true;
}

int find_entry(cache& table, const platform::ip_address& address, std::uint64_t now) {
    const int entry = indexed_entry(table, address);
    if (entry == no_entry) return no_entry;
    if (table.entries[entry].state == entry_state::pending) return entry;
    if (expired(table.entries[entry], now)) return no_entry;
    // A held entry is in no chain of use: it is put first once let go.
    if (table.entries[entry].holders > 0) return entry;
    unlink(table, table.used, &cache_entry::by_use, entry);
    push_front(table, table.used, &cache_entry::by_use, entry);
    return entry;
}

int reserve_entry(cache& table, const platform::ip_address& address, std::uint64_t now) {
    // The address's own entry, in any state, is the one reused: an address
    // never has two.
    int entry = indexed_entry(table, address);
    if (entry == no_entry) {
        entry = entry_to_reuse(table, now);
        if (entry == no_entry) return no_entry;
        if (table.entries[entry].state != entry_state::empty) remove_from_index(table, entry);
        leave_chains(table, entry);
        table.entries[entry].address = address;
        add_to_index(table, entry);
    } else {
        // Its name stays while a request shows it.
        if (table.entries[entry].holders > 0) return no_entry;
        leave_chains(table, entry);
    }
    free_long_room(table, entry);
    table.entries[entry].state = entry_state::pending;
    table.entries[entry].expires_at = 0;
    table.short_names[entry][0] = '\0';
    return entry;
}

void settle_entry(cache& table, int entry, const char* name, std::uint64_t now) {
    cache_entry& settling = table.entries[entry];
    if (settling.state != entry_state::pending) return;
    if (name != nullptr) {
        const std::size_t length = ::strnlen(name, name_size - 1);
        char* room = table.short_names[entry];
        std::size_t room_size = short_name_size;
        if (length >= short_name_size) {
            if (const int long_room = take_long_room(table, entry); long_room >= 0) {
                room = table.long_names[long_room];
                room_size = name_size;
            }
        }
        const std::size_t kept = std::min(length, room_size - 1);
        std::memcpy(room, name, kept);
        room[kept] = '\0';
        settling.state = entry_state::named;
        settling.expires_at = now + name_lifetime_ms;
    } else {
        settling.state = entry_state::no_name;
        settling.expires_at = now + no_name_lifetime_ms;
    }
    if (settling.holders == 0) push_front(table, table.used, &cache_entry::by_use, entry);
    // Each kind has one lifetime, and now only goes forward: appending keeps
    // the chain in order of expiry.
    push_back(table, expiry_chain(table, settling.state), &cache_entry::by_expiry, entry);
}

const char* entry_name(const cache& table, int entry) {
    const std::int16_t room = table.entries[entry].long_room;
    return room >= 0 ? table.long_names[room] : table.short_names[entry];
}

void hold_entry(cache& table, int entry) {
    cache_entry& held = table.entries[entry];
    if (held.holders++ == 0 && settled(held)) unlink(table, table.used, &cache_entry::by_use, entry);
}

void let_go_entry(cache& table, int entry) {
    cache_entry& held = table.entries[entry];
    if (--held.holders == 0 && settled(held)) push_front(table, table.used, &cache_entry::by_use, entry);
}

}  // namespace host_names
