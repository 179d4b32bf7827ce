#include "host_names.h"

#include <cstring>

#include "host_cache.h"
#include "platform.h"
#include "threads.h"

namespace host_names {

namespace {

// One lookup in flight: its helper thread takes the address, looks it up
// without the lock, and settles the cache entry under it.
struct lookup_slot {
    platform::wake_up work;
    platform::thread_body body;
    bool started;
    bool busy;
    std::uint32_t address;
    int entry;
    char name[name_size];  // the helper's own while busy
};

// Everything lives here for the whole run: no allocation per request, and
// nothing to tear down while helpers may still be inside a lookup when the
// process ends.
struct shared_state {
    platform::lock lock;
    platform::wake_up settled;  // a helper settled an entry
    cache table;
    lookup_slot slots[lookup_slots];
    bool started;
};

shared_state names;

void run_slot(void* argument) {
    lookup_slot& slot = *static_cast<lookup_slot*>(argument);
    platform::acquire(names.lock);
    for (;;) {
        while (!slot.busy) platform::wait_for_wake_up(slot.work, names.lock);
        const std::uint32_t address = slot.address;
        platform::release(names.lock);
        const bool found = platform::reverse_lookup(address, slot.name, sizeof slot.name);
        const std::uint64_t now = platform::monotonic_milliseconds();
        platform::acquire(names.lock);
        settle_entry(names.table, slot.entry, found ? slot.name : nullptr, now);
        slot.busy = false;
        platform::send_wake_up(names.settled);
    }
}

// Starts the helpers on the first lookup. A slot whose thread cannot be
// started stays unused; with none, every sender is "Unknown host".
void start_slots() {
    names.started = true;
    platform::init_lock(names.lock);
    if (!platform::init_wake_up(names.settled)) return;
    for (lookup_slot& slot : names.slots) {
        if (!platform::init_wake_up(slot.work)) continue;
        slot.body = {run_slot, &slot};
        slot.started = platform::start_thread(slot.body);
    }
}

lookup_slot* free_slot() {
    for (lookup_slot& slot : names.slots)
        if (slot.started && !slot.busy) return &slot;
    return nullptr;
}

// The answer of a settled entry, or false while it is pending.
bool answer_of(int entry, char* host, std::size_t host_size) {
    if (names.table.entries[entry].state != entry_state::named || host_size == 0) return false;
    std::strncpy(host, names.table.names[entry], host_size - 1);
    host[host_size - 1] = '\0';
    return true;
}

}  // namespace

bool look_up(std::uint32_t address, char* host, std::size_t host_size, before_wait notice) {
    if (!names.started) start_slots();
    const std::uint64_t now = platform::monotonic_milliseconds();
    platform::acquire(names.lock);

    // Known, known to have no name, or still being looked up: no new wait.
    if (const int known = find_entry(names.table, address, now); known != no_entry) {
        const bool named = answer_of(known, host, host_size);
        platform::release(names.lock);
        return named;
    }

    lookup_slot* slot = free_slot();
    const int entry = slot != nullptr ? reserve_entry(names.table, address, now) : no_entry;
    if (entry == no_entry) {
        platform::release(names.lock);
        return false;
    }
    slot->address = address;
    slot->entry = entry;
    slot->busy = true;
    platform::send_wake_up(slot->work);
    if (notice.call != nullptr) {
        platform::release(names.lock);
        notice.call(notice.context);
        platform::acquire(names.lock);
    }

    const std::uint64_t deadline = now + wait_bound_ms;
    for (;;) {
        if (names.table.entries[entry].state != entry_state::pending) break;
        const std::uint64_t current = platform::monotonic_milliseconds();
        if (current >= deadline) break;
        platform::wait_for_wake_up(names.settled, names.lock,
                                   static_cast<std::uint32_t>(deadline - current));
    }
    const bool named = answer_of(entry, host, host_size);
    platform::release(names.lock);
    return named;
}

}  // namespace host_names
