#include "count_workers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "events.h"
#include "files.h"
#include "resident.h"

namespace counter {

enum class lane_kind : unsigned char { small, large };

// One thread of a lane, and what it holds while it counts.
struct count_worker {
    lane_kind lane;
    bool running;      // a thread runs it (under the pool's lock)
    bool busy;         // it has an order (under the pool's lock)
    bool left_behind;  // given up: it ends once its call returns
    count_order order;
    std::uint64_t taken_ms;  // when it took its order (under the pool's lock)
    std::atomic<std::uint64_t> data_seen_ms;
    char file_name[1024];  // its own copy, so that the request's may be reused
    platform::stored_mounts_seen mounts_seen;
    block_buffer block;
    platform::thread_body body;
    count_workers* pool;
};

namespace {

// The room of a name: a request's file name, zero-terminated, fits.
constexpr std::size_t name_room = sizeof(count_worker::file_name);

// A thread started beyond a lane's first ones ends after this long idle.
constexpr std::uint32_t idle_end_ms = 10000;

int lane_threads(const count_workers& pool, lane_kind lane);

bool take_order(count_order* queue, std::size_t capacity, std::size_t& first, std::size_t& count,
                count_order& taken) {
    if (count == 0) return false;
    taken = queue[first];
    first = (first + 1) % capacity;
    --count;
    return true;
}

bool put_order(count_order* queue, std::size_t capacity, std::size_t first, std::size_t& count,
               const count_order& order) {
    if (count == capacity) return false;
    queue[(first + count) % capacity] = order;
    ++count;
    return true;
}

void finish(count_workers& pool, std::uint32_t request, const count_result& result) {
    const std::size_t capacity = pool.settings.most_orders;
    // The done ring holds as many as may ever be handed over.
    pool.done[(pool.done_first + pool.done_count) % capacity] = {request, result};
    ++pool.done_count;
    // Sequentially consistent, as the serving thread's look: see wake_if_waiting.
    pool.counts_done.fetch_add(1, std::memory_order_seq_cst);
    platform::wake_if_waiting(*pool.serving);
}

// Opens the order's file; a large one goes on to the large lane (true),
// a small one is counted here into result.
bool open_and_count_small(count_worker& own, count_order& order, count_result& result) {
    order.file = order.found != platform::no_file
                     ? platform::open_found_file(order.found, own.mounts_seen)
                     : platform::open_regular_file(own.file_name, own.mounts_seen);
    order.found = platform::no_file;
    if (order.file.handle == platform::no_file) {
        result = {count_status::did_not_open, 0};
        return false;
    }
    if (is_large(order.file)) return true;
    count_tools tools{&own.block, nullptr, &own.data_seen_ms};
    result = count_opened(order.file, order.symbol, tools);
    platform::close_file(order.file.handle);
    return false;
}

void run_worker(void* argument) {
    count_worker& own = *static_cast<count_worker*>(argument);
    count_workers& pool = *own.pool;
    const std::size_t capacity = pool.settings.most_orders;
    const bool small = own.lane == lane_kind::small;
    platform::wake_up& work = small ? pool.small_work : pool.large_work;
    // The large lane counts large files only: it yields to the serving
    // thread.
    if (!small) platform::lower_own_priority();
    platform::acquire(pool.held);
    for (;;) {
        if (own.left_behind) {
            own.running = false;
            --pool.threads_running;
            platform::release(pool.held);
            return;
        }
        count_order order;
        const bool taken =
            small ? take_order(pool.small_queue, capacity, pool.small_first, pool.small_count, order)
                  : take_order(pool.large_queue, capacity, pool.large_first, pool.large_count, order);
        if (!taken) {
            // A thread started for a burst of slow files ends once it has
            // been idle a while; the lane keeps the threads it began with.
            int& idle = small ? pool.idle_small : pool.idle_large;
            ++idle;
            // Only a wait that ran out with no call may end the thread: one
            // that took a call (however late) serves it.
            const bool called = platform::wait_for_wake_up(work, pool.held, idle_end_ms);
            --idle;
            const bool timed_out = !called;
            const int base = small ? pool.settings.small_lane_threads : 1;
            if (timed_out && lane_threads(pool, own.lane) > base) own.left_behind = true;
            continue;
        }
        // More waiting: wake another thread of the lane for them.
        if ((small ? pool.small_count : pool.large_count) > 0) platform::send_wake_up(work);
        own.busy = true;
        own.order = order;
        own.taken_ms = platform::monotonic_milliseconds();
        own.data_seen_ms.store(platform::monotonic_milliseconds(), std::memory_order_relaxed);
        if (small) {
            std::strncpy(own.file_name, order.file_name, name_room - 1);
            own.file_name[name_room - 1] = '\0';
        }
        platform::release(pool.held);

        count_result result;
        bool to_large_lane = false;
        if (small) {
            to_large_lane = open_and_count_small(own, order, result);
        } else {
            count_tools tools{&own.block, &pool.helpers, &own.data_seen_ms};
            result = count_opened(order.file, order.symbol, tools);
            platform::close_file(order.file.handle);
        }

        platform::acquire(pool.held);
        own.busy = false;
        if (own.left_behind) {
            if (to_large_lane) platform::close_file(order.file.handle);
            continue;
        }
        if (to_large_lane) {
            // Its wait starts afresh: opening it gave data enough.
            order.handed_over_ms = platform::monotonic_milliseconds();
            if (put_order(pool.large_queue, capacity, pool.large_first, pool.large_count, order)) {
                platform::send_wake_up(pool.large_work);
                continue;
            }
            platform::close_file(order.file.handle);
            result = {count_status::failed_to_read, 0};
        }
        finish(pool, order.request, result);
    }
}

// Starts a thread for a free worker of lane; false when the bound is
// reached or no thread starts.
bool start_worker(count_workers& pool, lane_kind lane) {
    if (pool.threads_running >= pool.settings.most_threads) return false;
    for (int i = 0; i < pool.settings.most_threads; ++i) {
        count_worker& one = pool.workers[i];
        if (one.running) continue;
        one.lane = lane;
        one.busy = false;
        one.left_behind = false;
        one.pool = &pool;
        one.body = {run_worker, &one};
        one.running = true;
        if (!platform::start_thread(one.body)) {
            one.running = false;
            return false;
        }
        ++pool.threads_running;
        return true;
    }
    return false;
}

// How many threads of lane run and are not left behind (under the lock).
int lane_threads(const count_workers& pool, lane_kind lane) {
    int count = 0;
    for (int i = 0; i < pool.settings.most_threads; ++i) {
        const count_worker& one = pool.workers[i];
        if (one.running && !one.left_behind && one.lane == lane) ++count;
    }
    return count;
}

bool has_thread(const count_workers& pool, lane_kind lane) { return lane_threads(pool, lane) > 0; }

// Whether every small-lane thread has been on its present order for
// grow_after_ms: they are held by slow files. Threads merely busy (a
// machine short of processors) take order after order, and more of them
// would not help.
bool every_thread_held(const count_workers& pool, std::uint64_t now_ms) {
    for (int i = 0; i < pool.settings.most_threads; ++i) {
        const count_worker& one = pool.workers[i];
        if (!one.running || one.left_behind || one.lane != lane_kind::small) continue;
        // A thread that took its order after now_ms has not been held at all.
        if (!one.busy || now_ms < one.taken_ms || now_ms - one.taken_ms < pool.settings.grow_after_ms)
            return false;
    }
    return true;
}

}  // namespace

bool start_count_workers(count_workers& pool, const count_workers_settings& settings,
                         platform::waker& serving) {
    pool.settings = settings;
    pool.serving = &serving;
    const std::size_t orders = settings.most_orders;
    pool.small_queue = static_cast<count_order*>(std::calloc(orders, sizeof(count_order)));
    pool.large_queue = static_cast<count_order*>(std::calloc(orders, sizeof(count_order)));
    pool.done = static_cast<count_done*>(std::calloc(orders, sizeof(count_done)));
    pool.workers = static_cast<count_worker*>(
        std::calloc(static_cast<std::size_t>(settings.most_threads), sizeof(count_worker)));
    if (pool.small_queue == nullptr || pool.large_queue == nullptr || pool.done == nullptr ||
        pool.workers == nullptr)
        return false;
    for (int i = 0; i < settings.most_threads; ++i)
        new (&pool.workers[i].data_seen_ms) std::atomic<std::uint64_t>(0);
    // The rings are used in turn all round: resident from the start. (A
    // worker's buffer becomes resident when a thread first counts with it.)
    platform::make_resident(pool.small_queue, orders * sizeof(count_order));
    platform::make_resident(pool.large_queue, orders * sizeof(count_order));
    platform::make_resident(pool.done, orders * sizeof(count_done));
    platform::init_lock(pool.held);
    if (!platform::init_wake_up(pool.small_work) || !platform::init_wake_up(pool.large_work))
        return false;
    start_stretch_helpers(pool.helpers, settings.stretch_helpers);
    platform::acquire(pool.held);
    int small_started = 0;
    for (int i = 0; i < settings.small_lane_threads; ++i)
        if (start_worker(pool, lane_kind::small)) ++small_started;
    start_worker(pool, lane_kind::large);
    platform::release(pool.held);
    return small_started > 0;
}

std::size_t hand_over(count_workers& pool, std::span<const count_order> orders) {
    platform::acquire(pool.held);
    std::size_t put = 0;
    while (put < orders.size() && put_order(pool.small_queue, pool.settings.most_orders,
                                            pool.small_first, pool.small_count, orders[put]))
        ++put;
    // One thread woken; it wakes the next while orders are left.
    if (put > 0) platform::send_wake_up(pool.small_work);
    platform::release(pool.held);
    return put;
}

bool has_done(count_workers& pool) {
    // Sequentially consistent, as the workers' count: see wake_if_waiting.
    return pool.counts_done.load(std::memory_order_seq_cst) != pool.counts_collected;
}

std::size_t collect_done(count_workers& pool, std::span<count_done> into) {
    platform::acquire(pool.held);
    const std::size_t taken = std::min(into.size(), pool.done_count);
    for (std::size_t i = 0; i < taken; ++i) {
        into[i] = pool.done[pool.done_first];
        pool.done_first = (pool.done_first + 1) % pool.settings.most_orders;
    }
    pool.done_count -= taken;
    platform::release(pool.held);
    pool.counts_collected += taken;
    return taken;
}

std::size_t give_up_stalled(count_workers& pool, std::uint64_t now_ms,
                            std::span<std::uint32_t> given_up) {
    const std::uint64_t stall = pool.settings.stall_ms;
    const std::size_t capacity = pool.settings.most_orders;
    std::size_t count = 0;
    platform::acquire(pool.held);
    // An order waiting for its turn is not stalled by its file: it is given
    // up only when its lane has no thread left to take it (every one left
    // behind, and the bound reached), the oldest first.
    while (count < given_up.size() && pool.small_count > 0 && !has_thread(pool, lane_kind::small) &&
           now_ms - pool.small_queue[pool.small_first].handed_over_ms >= stall) {
        count_order order;
        take_order(pool.small_queue, capacity, pool.small_first, pool.small_count, order);
        if (order.found != platform::no_file) platform::close_file(order.found);
        given_up[count++] = order.request;
    }
    // A large-lane order is stamped by the worker that put it there, which
    // may be after now_ms.
    while (count < given_up.size() && pool.large_count > 0 && !has_thread(pool, lane_kind::large) &&
           now_ms >= pool.large_queue[pool.large_first].handed_over_ms &&
           now_ms - pool.large_queue[pool.large_first].handed_over_ms >= stall) {
        count_order order;
        take_order(pool.large_queue, capacity, pool.large_first, pool.large_count, order);
        platform::close_file(order.file.handle);
        given_up[count++] = order.request;
    }
    for (int i = 0; i < pool.settings.most_threads && count < given_up.size(); ++i) {
        count_worker& one = pool.workers[i];
        if (!one.running || !one.busy || one.left_behind) continue;
        const std::uint64_t seen = one.data_seen_ms.load(std::memory_order_relaxed);
        if (now_ms < seen || now_ms - seen < stall) continue;
        one.left_behind = true;
        given_up[count++] = one.order.request;
        // Its lane gets a thread in its place while the bound allows; the
        // one left behind still counts toward the bound until it ends.
        start_worker(pool, one.lane);
    }
    platform::release(pool.held);
    return count;
}

bool keep_lanes_moving(count_workers& pool, std::uint64_t now_ms) {
    platform::acquire(pool.held);
    // Orders wait with no thread free to take them: the threads are held by
    // files slow to open or read (or stuck). Another thread for each order
    // waiting, within the bound, so that a quick file always has a way.
    const bool waiting = pool.small_count > 0;
    if (waiting && pool.idle_small == 0 &&
        now_ms - pool.small_queue[pool.small_first].handed_over_ms >= pool.settings.grow_after_ms &&
        every_thread_held(pool, now_ms)) {
        for (std::size_t i = 0; i < pool.small_count; ++i)
            if (!start_worker(pool, lane_kind::small)) break;
    }
    platform::release(pool.held);
    return waiting;
}

}  // namespace counter
