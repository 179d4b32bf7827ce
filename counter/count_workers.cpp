#include "count_workers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "events.h"
#include "files.h"
#include "resident.h"
#include "wire.h"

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
    char file_name[wire::name_size];  // its own copy, so that the request's may be reused
    platform::stored_mounts_seen mounts_seen;
    block_buffer* block;  // the pool's, while it has an order (under the pool's lock)
    platform::thread_body body;
    count_workers* pool;
};

namespace {

// The room of a name: a request's file name, zero-terminated, fits.
constexpr std::size_t name_room = sizeof(count_worker::file_name);

// A thread started beyond a lane's first ones ends after this long idle.
constexpr std::uint32_t idle_end_ms = 10000;

int lane_threads(const count_workers& pool, lane_kind lane);
int orders_with_room(const count_workers& pool, int limit);

// --- Shares of the file systems -------------------------------------------

// The threads one file system may hold, and the orders it may hold once it
// holds those threads: a quarter of each.
int thread_share(const count_workers& pool) { return std::max(1, pool.settings.most_threads / 4); }
// The small lane's threads started as soon as orders wait for them, and
// kept once started, however long idle: its own, and a file system's share
// besides, so that one file system that stops answering, holding its share,
// still leaves the lane its own threads, with none to start at that moment
// once the load has asked for them (a start can take milliseconds, and the
// serving thread makes it).
int small_lane_base(const count_workers& pool) {
    return pool.settings.small_lane_threads + thread_share(pool);
}
std::size_t order_share(const count_workers& pool) {
    return std::max<std::size_t>(1, pool.settings.most_orders / 4);
}

// The place of key among the loads, taken if need be: -1 for key 0, or
// when every place holds another file system.
int load_of(count_workers& pool, std::uint64_t key) {
    if (key == 0) return -1;
    int free_place = -1;
    for (std::size_t i = 0; i < count_workers::load_room; ++i) {
        if (pool.loads[i].key == key) return static_cast<int>(i);
        if (pool.loads[i].key == 0 && free_place < 0) free_place = static_cast<int>(i);
    }
    if (free_place >= 0) pool.loads[free_place] = {key, 0, 0};
    return free_place;
}

// A place that holds nothing any more is free for another file system.
void free_if_empty(count_workers& pool, int load) {
    if (load < 0) return;
    file_system_load& one = pool.loads[load];
    if (one.threads == 0 && one.waiting == 0) one = {};
}

bool holds_thread_share(const count_workers& pool, int load) {
    return load >= 0 && pool.loads[load].threads >= thread_share(pool);
}

// Whether a new order of the file system is refused: it holds its share of
// threads, and its orders under way and waiting fill its share of orders.
bool holds_share(const count_workers& pool, int load) {
    if (!holds_thread_share(pool, load)) return false;
    const file_system_load& one = pool.loads[load];
    return static_cast<std::size_t>(one.threads) + one.waiting >= order_share(pool);
}

// An order leaves a queue without a thread taking it.
void left_queue(count_workers& pool, const count_order& order) {
    if (order.load < 0) return;
    --pool.loads[order.load].waiting;
    free_if_empty(pool, order.load);
}

// A thread is done with its order (counted, gone on to the large lane, or
// its call returned at last after it was left behind): its file system
// holds one thread fewer. If that gives it room again, threads of both lanes
// look for its orders.
void left_thread(count_workers& pool, const count_order& order) {
    if (order.load < 0) return;
    const bool had_share = holds_thread_share(pool, order.load);
    --pool.loads[order.load].threads;
    free_if_empty(pool, order.load);
    if (had_share) {
        platform::send_wake_up(pool.small_work);
        platform::send_wake_up(pool.large_work);
        // Its held-back orders wait for a thread again: the serving thread
        // looks whether the lanes need more (keep_lanes_moving).
        platform::wake(*pool.serving);
    }
}

// A counting block for a thread that took an order, and back once it is done
// with it. Never short: there is one for every thread the bound allows.
block_buffer* take_block(count_workers& pool) {
    return &pool.blocks[pool.free_blocks[--pool.free_block_count]];
}
void give_back_block(count_workers& pool, count_worker& own) {
    pool.free_blocks[pool.free_block_count++] = static_cast<std::size_t>(own.block - pool.blocks);
    own.block = nullptr;
}

// Takes the lane's first order whose file system holds less than its share
// of threads, so that a file system that stops answering holds up no other
// one's orders. The first order (held back, when it is not the one taken)
// takes the place of the one taken: one copy, however many wait before it.
// False when none may be taken.
bool take_order_with_room(count_workers& pool, lane_kind lane, count_order& taken) {
    fixed_queue<count_order>& queue = lane == lane_kind::small ? pool.small_queue : pool.large_queue;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        count_order& candidate = queue.at(i);
        if (holds_thread_share(pool, candidate.load)) continue;
        taken = candidate;
        candidate = queue.front();
        queue.drop_front();
        if (taken.load >= 0) {
            --pool.loads[taken.load].waiting;
            ++pool.loads[taken.load].threads;
        }
        return true;
    }
    return false;
}

// Gives up the orders of the lane that have waited stall_ms while their file
// system holds its share of threads: its threads are in calls that give no
// data, and none of them comes free before those return. Their request
// numbers go into given_up from count on; returns the new count.
std::size_t give_up_held_back(count_workers& pool, lane_kind lane, std::uint64_t now_ms,
                              std::span<std::uint32_t> given_up, std::size_t count) {
    fixed_queue<count_order>& queue = lane == lane_kind::small ? pool.small_queue : pool.large_queue;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const count_order order = queue.at(i);
        const bool held_back = count < given_up.size() && holds_thread_share(pool, order.load) &&
                               now_ms >= order.handed_over_ms &&
                               now_ms - order.handed_over_ms >= pool.settings.stall_ms;
        if (!held_back) {
            queue.at(kept++) = order;
            continue;
        }
        if (order.found != platform::no_file) platform::close_file(order.found);
        if (order.file.handle != platform::no_file) platform::close_file(order.file.handle);
        left_queue(pool, order);
        given_up[count++] = order.request;
    }
    queue.keep_first(kept);
    return count;
}

void finish(count_workers& pool, std::uint32_t request, const count_result& result) {
    // The counts done hold as many as may ever be handed over: never full.
    pool.done.push_back({request, result});
    // Sequentially consistent, as the serving thread's look: see wake_if_waiting.
    pool.counts_done.fetch_add(1, std::memory_order_seq_cst);
    platform::wake_if_waiting(*pool.serving);
}

// Where the workers look names up.
const platform::file_root& root_of(const count_workers& pool) {
    static constexpr platform::file_root as_the_process_sees = {};
    return pool.settings.root != nullptr ? *pool.settings.root : as_the_process_sees;
}

// Opens the order's file; a large one goes on to the large lane (true),
// a small one is counted here into result.
bool open_and_count_small(count_worker& own, count_order& order, count_result& result) {
    order.file = order.found != platform::no_file
                     ? platform::open_found_file(order.found, root_of(*own.pool), own.mounts_seen)
                     : platform::open_regular_file(own.file_name, root_of(*own.pool), own.mounts_seen);
    order.found = platform::no_file;
    if (order.file.handle == platform::no_file) {
        result = {count_status::did_not_open, 0};
        return false;
    }
    if (is_large(order.file)) return true;
    count_tools tools{own.block, nullptr, &own.data_seen_ms};
    result = count_opened(order.file, order.symbol, tools);
    platform::close_file(order.file.handle);
    return false;
}

void run_worker(void* argument) {
    count_worker& own = *static_cast<count_worker*>(argument);
    count_workers& pool = *own.pool;
    const bool small = own.lane == lane_kind::small;
    platform::wake_up& work = small ? pool.small_work : pool.large_work;
    // The large lane counts large files only: it yields to the serving
    // thread, by its priority or, where that is refused or does nothing,
    // by keeping pace with the requests that arrive.
    const bool keeps_pace = !small && !platform::lower_own_priority();
    platform::acquire(pool.held);
    for (;;) {
        if (own.left_behind) {
            own.running = false;
            --pool.threads_running;
            platform::release(pool.held);
            return;
        }
        count_order order;
        const bool taken = take_order_with_room(pool, own.lane, order);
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
            const int base = small ? small_lane_base(pool) : 1;
            if (timed_out && lane_threads(pool, own.lane) > base) own.left_behind = true;
            continue;
        }
        // More waiting: wake another thread of the lane for them.
        if (!(small ? pool.small_queue : pool.large_queue).empty()) platform::send_wake_up(work);
        own.busy = true;
        own.block = take_block(pool);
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
            count_pace pace = start_pace(keeps_pace ? &pool.arrivals : nullptr,
                                         platform::monotonic_microseconds());
            count_tools tools{own.block, &pool.helpers, &own.data_seen_ms, &pace};
            result = count_opened(order.file, order.symbol, tools);
            platform::close_file(order.file.handle);
        }

        platform::acquire(pool.held);
        own.busy = false;
        give_back_block(pool, own);
        if (own.left_behind) {
            left_thread(pool, order);
            if (to_large_lane) platform::close_file(order.file.handle);
            continue;
        }
        if (to_large_lane) {
            // Its wait starts afresh: opening it gave data enough.
            order.handed_over_ms = platform::monotonic_milliseconds();
            if (pool.large_queue.push_back(order)) {
                // Waiting again, before its file system's place could be freed.
                if (order.load >= 0) ++pool.loads[order.load].waiting;
                left_thread(pool, order);
                platform::send_wake_up(pool.large_work);
                continue;
            }
            platform::close_file(order.file.handle);
            result = {count_status::failed_to_read, 0};
        }
        left_thread(pool, order);
        finish(pool, order.request, result);
    }
}

// Claims a free worker of lane for a thread (under the lock): from here on
// it counts as a thread of its lane, so that no other start is made for the
// same need. nullptr when the bound is reached.
count_worker* claim_worker(count_workers& pool, lane_kind lane) {
    if (pool.threads_running >= pool.settings.most_threads) return nullptr;
    for (int i = 0; i < pool.settings.most_threads; ++i) {
        count_worker& one = pool.workers[i];
        if (one.running) continue;
        one.lane = lane;
        one.busy = false;
        one.left_behind = false;
        one.pool = &pool;
        one.body = {run_worker, &one};
        one.running = true;
        ++pool.threads_running;
        return &one;
    }
    return nullptr;
}

// Gives back a claimed worker whose thread did not start (under the lock).
void give_back_claim(count_workers& pool, count_worker& one) {
    one.running = false;
    --pool.threads_running;
}

// The workers claimed under the lock, started once it is let go: a start can
// take milliseconds, and a worker that finishes a count takes the lock.
struct claimed_workers {
    static constexpr std::size_t room = 64;
    count_worker* claimed[room];
    std::size_t count = 0;
};

// Claims up to wanted workers of lane into starting (under the lock).
void claim_workers(count_workers& pool, lane_kind lane, int wanted, claimed_workers& starting) {
    for (int i = 0; i < wanted && starting.count < claimed_workers::room; ++i) {
        count_worker* one = claim_worker(pool, lane);
        if (one == nullptr) return;
        starting.claimed[starting.count++] = one;
    }
}

// Starts the threads of the workers claimed, outside the lock; those that
// do not start, and all that are left once most_ms has passed (0: no
// limit), are given back. Returns how many started.
int start_claimed(count_workers& pool, const claimed_workers& starting, std::uint64_t most_ms = 0) {
    const std::uint64_t began_ms = most_ms > 0 ? platform::monotonic_milliseconds() : 0;
    std::size_t tried = 0;
    int started = 0;
    bool failed = false;
    for (; tried < starting.count; ++tried) {
        if (most_ms > 0 && tried > 0 && platform::monotonic_milliseconds() - began_ms >= most_ms) break;
        if (!platform::start_thread(starting.claimed[tried]->body)) {
            failed = true;
            break;
        }
        ++started;
    }
    if (!failed && tried == starting.count) return started;
    platform::acquire(pool.held);
    for (std::size_t i = tried; i < starting.count; ++i) give_back_claim(pool, *starting.claimed[i]);
    platform::release(pool.held);
    return started;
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

// How many small-lane threads are free to take an order (under the lock):
// waiting for one, or started and not yet at their first.
int free_small_threads(const count_workers& pool) {
    int count = 0;
    for (int i = 0; i < pool.settings.most_threads; ++i) {
        const count_worker& one = pool.workers[i];
        if (one.running && !one.left_behind && !one.busy && one.lane == lane_kind::small) ++count;
    }
    return count;
}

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
    pool.workers = static_cast<count_worker*>(
        std::calloc(static_cast<std::size_t>(settings.most_threads), sizeof(count_worker)));
    // Left as they come: a block becomes resident as it is first counted with.
    const auto block_count = static_cast<std::size_t>(settings.most_threads);
    pool.blocks = new (std::nothrow) block_buffer[block_count];
    pool.free_blocks = new (std::nothrow) std::size_t[block_count];
    if (!pool.small_queue.make(orders) || !pool.large_queue.make(orders) || !pool.done.make(orders) ||
        pool.workers == nullptr || pool.blocks == nullptr || pool.free_blocks == nullptr)
        return false;
    for (int i = 0; i < settings.most_threads; ++i)
        new (&pool.workers[i].data_seen_ms) std::atomic<std::uint64_t>(0);
    // The first taken first.
    for (std::size_t i = 0; i < block_count; ++i) pool.free_blocks[i] = block_count - 1 - i;
    pool.free_block_count = block_count;
    // The rings are used in turn all round, and the workers' records as
    // threads start: resident from the start. (A counting block becomes
    // resident when a thread first counts with it.)
    platform::make_resident(pool.workers, block_count * sizeof(count_worker));
    platform::make_resident(pool.small_queue.memory(), pool.small_queue.memory_size());
    platform::make_resident(pool.large_queue.memory(), pool.large_queue.memory_size());
    platform::make_resident(pool.done.memory(), pool.done.memory_size());
    if (!platform::init_lock(pool.held) || !platform::init_wake_up(pool.small_work) || !platform::init_wake_up(pool.large_work))
        return false;
    start_stretch_helpers(pool.helpers, settings.stretch_helpers);
    claimed_workers small;
    claimed_workers large;
    platform::acquire(pool.held);
    claim_workers(pool, lane_kind::small, 1, small);
    claim_workers(pool, lane_kind::large, 1, large);
    platform::release(pool.held);
    start_claimed(pool, large);
    return start_claimed(pool, small) > 0;
}

std::size_t hand_over(count_workers& pool, std::span<const count_order> orders,
                      std::span<hand_over_outcome> outcomes) {
    platform::acquire(pool.held);
    std::size_t put = 0;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        count_order order = orders[i];
        // A place among load_room: fits.
        order.load = static_cast<std::int16_t>(load_of(pool, order.file_system));
        if (holds_share(pool, order.load)) {
            outcomes[i] = hand_over_outcome::share_held;
            continue;
        }
        if (!pool.small_queue.push_back(order)) {
            outcomes[i] = hand_over_outcome::queue_full;
            free_if_empty(pool, order.load);
            continue;
        }
        if (order.load >= 0) ++pool.loads[order.load].waiting;
        outcomes[i] = hand_over_outcome::taken;
        ++put;
    }
    // One thread woken; it wakes the next while orders are left.
    if (put > 0) platform::send_wake_up(pool.small_work);
    // Orders that no thread is free to take get threads of their own, up to
    // the lane's base.
    claimed_workers starting;
    if (put > 0) {
        const int base = small_lane_base(pool);
        const int room = base - lane_threads(pool, lane_kind::small);
        const int short_of = orders_with_room(pool, base) - free_small_threads(pool);
        claim_workers(pool, lane_kind::small, std::min(room, short_of), starting);
    }
    platform::release(pool.held);
    start_claimed(pool, starting);
    return put;
}

void requests_arrived(count_workers& pool) {
    // The serving thread alone writes it: no read-modify-write needed.
    pool.arrivals.store(pool.arrivals.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool has_done(count_workers& pool) {
    // Sequentially consistent, as the workers' count: see wake_if_waiting.
    return pool.counts_done.load(std::memory_order_seq_cst) != pool.counts_collected;
}

std::size_t collect_done(count_workers& pool, std::span<count_done> into) {
    platform::acquire(pool.held);
    std::size_t taken = 0;
    while (taken < into.size() && pool.done.pop_front(into[taken])) ++taken;
    platform::release(pool.held);
    pool.counts_collected += taken;
    return taken;
}

std::size_t give_up_stalled(count_workers& pool, std::uint64_t now_ms,
                            std::span<std::uint32_t> given_up) {
    const std::uint64_t stall = pool.settings.stall_ms;
    std::size_t count = 0;
    platform::acquire(pool.held);
    // An order waiting for its turn is not stalled by its file: it is given
    // up only when its lane has no thread left to take it (every one left
    // behind, and the bound reached), the oldest first.
    while (count < given_up.size() && !pool.small_queue.empty() && !has_thread(pool, lane_kind::small) &&
           now_ms - pool.small_queue.front().handed_over_ms >= stall) {
        count_order order;
        pool.small_queue.pop_front(order);
        left_queue(pool, order);
        if (order.found != platform::no_file) platform::close_file(order.found);
        given_up[count++] = order.request;
    }
    // A large-lane order is stamped by the worker that put it there, which
    // may be after now_ms.
    while (count < given_up.size() && !pool.large_queue.empty() && !has_thread(pool, lane_kind::large) &&
           now_ms >= pool.large_queue.front().handed_over_ms &&
           now_ms - pool.large_queue.front().handed_over_ms >= stall) {
        count_order order;
        pool.large_queue.pop_front(order);
        left_queue(pool, order);
        platform::close_file(order.file.handle);
        given_up[count++] = order.request;
    }
    count = give_up_held_back(pool, lane_kind::small, now_ms, given_up, count);
    count = give_up_held_back(pool, lane_kind::large, now_ms, given_up, count);
    claimed_workers starting;
    for (int i = 0; i < pool.settings.most_threads && count < given_up.size(); ++i) {
        count_worker& one = pool.workers[i];
        if (!one.running || !one.busy || one.left_behind) continue;
        const std::uint64_t seen = one.data_seen_ms.load(std::memory_order_relaxed);
        if (now_ms < seen || now_ms - seen < stall) continue;
        one.left_behind = true;
        given_up[count++] = one.order.request;
        // Its lane gets a thread in its place while the bound allows; the
        // one left behind still counts toward the bound until it ends.
        claim_workers(pool, one.lane, 1, starting);
    }
    platform::release(pool.held);
    start_claimed(pool, starting);
    return count;
}

namespace {

// How many of the small lane's waiting orders new threads could take, at
// most limit: those whose file system would still hold less than its share
// of threads, each new thread counted against its order's file system.
int orders_with_room(const count_workers& pool, int limit) {
    int more_threads[count_workers::load_room] = {};
    int found = 0;
    for (std::size_t i = 0; i < pool.small_queue.size() && found < limit; ++i) {
        const int load = pool.small_queue.at(i).load;
        if (load >= 0) {
            if (pool.loads[load].threads + more_threads[load] >= thread_share(pool)) continue;
            ++more_threads[load];
        }
        ++found;
    }
    return found;
}

// The serving thread starts new threads for at most this long per call
// (one more start may end past it): a start can take milliseconds, several
// under Wine, and every request waits meanwhile. The rest start on later calls.
constexpr std::uint64_t most_starting_ms = 2;

}  // namespace

bool keep_lanes_moving(count_workers& pool, std::uint64_t now_ms) {
    platform::acquire(pool.held);
    // Orders wait with no thread free to take them: the threads are held by
    // files slow to open or read (or stuck). Another thread for each order
    // waiting that a thread could take, within the bound, so that a quick
    // file always has a way; none for orders of a file system that holds its
    // share of threads, which no new thread may take. Such orders do not
    // keep the caller looking either: a thread of that file system that
    // comes free takes them, and wakes the serving thread (left_thread).
    const bool waiting = orders_with_room(pool, 1) > 0;
    claimed_workers starting;
    if (waiting && pool.idle_small == 0 &&
        now_ms - pool.small_queue.front().handed_over_ms >= pool.settings.grow_after_ms &&
        every_thread_held(pool, now_ms))
        claim_workers(pool, lane_kind::small, orders_with_room(pool, pool.settings.most_threads),
                      starting);
    platform::release(pool.held);
    start_claimed(pool, starting, most_starting_ms);
    return waiting;
}

}  // namespace counter
