#include "host_cache.h"

#include <cstring>

namespace host_names {

namespace {

bool expired(const cache_entry& entry, std::uint64_t now) {
    return (entry.state == entry_state::named || entry.state == entry_state::no_name) &&
           now >= entry.expires_at;
}

// Preference for reuse: lower is better; pending entries are never reused.
int reuse_rank(const cache_entry& entry, std::uint64_t now) {
    if (entry.state == entry_state::empty) return 0;
    if (expired(entry, now)) return 1;
    return 2;
}

}  // namespace

int find_entry(cache& table, std::uint32_t address, std::uint64_t now) {
    for (std::size_t i = 0; i < cache_size; ++i) {
        cache_entry& entry = table.entries[i];
        if (entry.state == entry_state::empty || entry.address != address) continue;
        if (expired(entry, now)) return no_entry;
        entry.last_used = now;
        return static_cast<int>(i);
    }
    return no_entry;
}

int reserve_entry(cache& table, std::uint32_t address, std::uint64_t now) {
    int chosen = no_entry;
    for (std::size_t i = 0; i < cache_size; ++i) {
        const cache_entry& entry = table.entries[i];
        if (entry.state == entry_state::pending) continue;
        if (entry.state != entry_state::empty && entry.address == address) {
            chosen = static_cast<int>(i);
            break;
        }
        if (chosen == no_entry) {
            chosen = static_cast<int>(i);
            continue;
        }
        const cache_entry& best = table.entries[chosen];
        const int rank = reuse_rank(entry, now);
        const int best_rank = reuse_rank(best, now);
        if (rank < best_rank || (rank == best_rank && rank == 2 && entry.last_used < best.last_used))
            chosen = static_cast<int>(i);
    }
    if (chosen == no_entry) return no_entry;
    table.entries[chosen] = {address, entry_state::pending, 0, now};
    table.names[chosen][0] = '\0';
    return chosen;
}

void settle_entry(cache& table, int entry, const char* name, std::uint64_t now) {
    cache_entry& settled = table.entries[entry];
    if (name != nullptr) {
        std::strncpy(table.names[entry], name, name_size - 1);
        table.names[entry][name_size - 1] = '\0';
        settled.state = entry_state::named;
        settled.expires_at = now + name_lifetime_ms;
    } else {
        settled.state = entry_state::no_name;
        settled.expires_at = now + no_name_lifetime_ms;
    }
}

}  // namespace host_names
