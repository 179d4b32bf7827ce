#include "lookup_pool.h"

#include <algorithm>
#include <new>

#include "fixed_queue.h"
#include "resolver_answers.h"
#include "threads.h"

namespace platform {

namespace {

struct worker {
    lookup_pool* pool = nullptr;
    wake_up work;
    thread_body body{};
    bool started = false;
    bool idle = false;  // waiting for work, and not yet called
    char name[host_name_size] = {};  // the worker's own
};

}  // namespace

struct lookup_pool {
    lookup_pool_settings settings;
    lock guard;  // over everything below
    // Addresses waiting for a worker, most_in_flight at most.
    fixed_queue<ip_address> queue;
    // Lookups queued, running, or answered and not taken: at most
    // most_in_flight, so that neither the queue nor the answers overflow.
    int in_flight = 0;
    answer_ring answers;
    worker* workers = nullptr;
};

namespace {

void run_worker(void* argument) {
    worker& own = *static_cast<worker*>(argument);
    lookup_pool& pool = *own.pool;
    acquire(pool.guard);
    for (;;) {
        ip_address address;
        while (!pool.queue.pop_front(address)) {
            own.idle = true;
            wait_for_wake_up(own.work, pool.guard);
        }
        own.idle = false;
        release(pool.guard);

        const bool found = pool.settings.look_up(pool.settings.context, address, own.name,
                                                   sizeof own.name);

        acquire(pool.guard);
        push_answer(pool.answers, address, found ? own.name : nullptr);
        release(pool.guard);
        if (pool.settings.answer_ready != nullptr) pool.settings.answer_ready(pool.settings.context);
        acquire(pool.guard);
    }
}

}  // namespace

lookup_pool* start_lookup_pool(const lookup_pool_settings& settings) {
    if (settings.most_in_flight <= 0 || settings.threads <= 0 || settings.look_up == nullptr)
        return nullptr;
    auto* pool = new (std::nothrow) lookup_pool;
    if (pool == nullptr) return nullptr;
    pool->settings = settings;
    const auto room = static_cast<std::size_t>(settings.most_in_flight);
    const int threads = std::min(settings.threads, settings.most_in_flight);
    pool->workers = new (std::nothrow) worker[static_cast<std::size_t>(threads)];
    if (!pool->queue.make(room) || pool->workers == nullptr || !init_answer_ring(pool->answers, room) ||
        !init_lock(pool->guard))
        return nullptr;
    int started = 0;
    for (int i = 0; i < threads; ++i) {
        worker& one = pool->workers[i];
        one.pool = pool;
        if (!init_wake_up(one.work)) continue;
        one.body = {run_worker, &one};
        one.started = start_thread(one.body);
        if (one.started) ++started;
    }
    // Nothing is freed on failure: a started thread may already use it.
    return started > 0 ? pool : nullptr;
}

bool begin_pool_lookup(lookup_pool& pool, const ip_address& address) {
    acquire(pool.guard);
    if (pool.in_flight >= pool.settings.most_in_flight) {
        release(pool.guard);
        return false;
    }
    // Never full: in_flight counts every address queued.
    pool.queue.push_back(address);
    ++pool.in_flight;
    // One idle worker is called; the busy ones take the queue's rest as they
    // finish.
    const int threads = std::min(pool.settings.threads, pool.settings.most_in_flight);
    for (int i = 0; i < threads; ++i) {
        worker& one = pool.workers[i];
        if (!one.started || !one.idle) continue;
        one.idle = false;
        send_wake_up(one.work);
        break;
    }
    release(pool.guard);
    return true;
}

std::size_t take_pool_answers(lookup_pool& pool, std::span<reverse_answer> into) {
    acquire(pool.guard);
    const std::size_t taken = take_from_ring(pool.answers, into);
    pool.in_flight -= static_cast<int>(taken);
    release(pool.guard);
    return taken;
}

}  // namespace platform
