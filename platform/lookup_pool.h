// Reverse lookups through a lookup that blocks (the system's own, on
// Windows), run on a few threads of their own so that the serving thread
// never waits for one: a fixed queue of addresses to look up, a fixed ring
// of answers, and a call when an answer is ready. Everything is made at
// start, and the threads run for the rest of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "resolver.h"

namespace platform {

struct lookup_pool;

struct lookup_pool_settings {
    // Lookups queued, running, or answered but not taken, at once.
    int most_in_flight = 64;
    int threads = 4;
    // The blocking lookup: writes the name of address (zero-terminated,
    // cut to host_size) and returns true, or returns false when it has none.
    bool (*look_up)(void* context, const ip_address& address, char* host,
                    std::size_t host_size) = nullptr;
    // Called on a pool thread, without the pool's lock, after each answer.
    void (*answer_ready)(void* context) = nullptr;
    // Given to both.
    void* context = nullptr;
};

// nullptr when the memory cannot be had or no thread can be started.
lookup_pool* start_lookup_pool(const lookup_pool_settings& settings);

// Queues address; false when most_in_flight lookups are in flight.
bool begin_pool_lookup(lookup_pool& pool, const ip_address& address);

// The answers ready, oldest first, at most into.size(); never waits for a
// lookup (only, briefly, for the lock a pool thread holds to queue its answer).
std::size_t take_pool_answers(lookup_pool& pool, std::span<reverse_answer> into);

}  // namespace platform
