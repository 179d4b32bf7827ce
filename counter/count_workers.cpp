#include "count_workers.h"

#include <algorithm>

#include "events.h"
#include "files.h"
#include "resident.h"

namespace counter {

namespace {

// A serving thread starts new threads for at most this long per call (one
// more start may end past it): a start can take milliseconds, several under
// Wine, and every request of that thread waits meanwhile. The rest start on later calls.
constexpr std::uint64_t most_starting_ms = 2;

// The threads a lane starts as soon as orders wait for them, and keeps once
// started, however long idle. The large lane: one. The small lane: its own,
// and a file system's share besides, so that one file system that stops
// answering, holding its share, still leaves the lane its own threads, with
// none to start at that moment once the load has asked for them (a start
// can take milliseconds, and a serving thread makes it).
int lane_base(const count_workers& pool, lane_kind lane) {
    if (lane == lane_kind::large) return 1;
    return pool.settings.small_lane_threads + pool.lanes.shares.thread_share;
}

platform::wake_up& work_of(count_workers& pool, lane_kind lane) {
    return lane == lane_kind::small ? pool.small_work : pool.large_work;
}

// A thread is done with its order (under the lock). If that gives its file
// system room again, threads of both lanes look for its orders, and every
// serving thread looks whether the lanes need more (keep_lanes_moving): the
// orders held back may be any thread's, and each looks only when it knows
// orders wait.
void done_with(count_workers& pool, const count_order& order) {
    if (!order_done(pool.lanes, order)) return;
    platform::send_wake_up(pool.small_work);
    platform::send_wake_up(pool.large_work);
    for (std::size_t i = 0; i < pool.side_count; ++i) platform::wake(*pool.sides[i].waker);
}

// A count is done, or given up (under the lock): it goes to the side of the
// serving thread that handed its order over, and wakes it.
void deliver(count_workers& pool, std::size_t serving, const count_done& done) {
    serving_side& side = pool.sides[serving];
    // A side holds as many as its thread may have out (hand_over): never full.
    side.done.push_back(done);
    // Sequentially consistent, as the serving thread's look: see wake_if_waiting.
    side.counts_done.fetch_add(1, std::memory_order_seq_cst);
    platform::wake_if_waiting(*side.waker);
}

void finish(count_workers& pool, const count_order& order, const count_result& result) {
    count_done done;
    done.request = order.request;
    done.result = result;
    deliver(pool, order.serving, done);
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
    // The large lane counts large files only: it yields to the serving
    // threads, by its priority or, where that is refused or does nothing,
    // by keeping pace with the requests that arrive.
    const bool keeps_pace = !small && !platform::lower_own_priority();
    platform::acquire(pool.held);
    for (;;) {
        if (own.left_behind) {
            thread_ends(pool.threads, own);
            platform::release(pool.held);
            return;
        }
        count_order order;
        if (!take_next(pool.lanes, own.lane, order)) {
            if (!wait_for_work(pool.threads, own, work_of(pool, own.lane), pool.held, lane_base(pool, own.lane)))
                own.left_behind = true;
            continue;
        }
        // More waiting: wake another thread of the lane for them.
        if (!queue_of(pool.lanes, own.lane).empty()) platform::send_wake_up(work_of(pool, own.lane));
        take_order(pool.threads, own, order);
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
        order_finished(pool.threads, own);
        if (own.left_behind) {
            done_with(pool, order);
            if (to_large_lane) platform::close_file(order.file.handle);
            continue;
        }
        if (to_large_lane) {
            if (pass_to_large(pool.lanes, order, platform::monotonic_milliseconds())) {
                done_with(pool, order);
                platform::send_wake_up(pool.large_work);
                continue;
            }
            platform::close_file(order.file.handle);
            result = {count_status::failed_to_read, 0};
        }
        done_with(pool, order);
        finish(pool, order, result);
    }
}

// Gives up one count (under the lock), wherever it is: it goes to its
// serving thread's side, marked given up. An order still waiting has been
// taken out of its queue: its files are closed, and its file system holds it
// no more. A worker on
// it is left behind: the thread ends once its call returns (the files are
// its own until then, and it holds its file system's share meanwhile), and
// its lane gets a thread in its place while the bound allows (the one left
// behind still counts toward the bound until it ends).
void give_up(count_workers& pool, const count_order& order, count_worker* under_way,
             claimed_workers& starting) {
    count_done done;
    done.request = order.request;
    done.given_up = true;
    deliver(pool, order.serving, done);
    if (under_way != nullptr) {
        under_way->left_behind = true;
        claim_workers(pool.threads, under_way->lane, 1, starting);
        return;
    }
    if (order.found != platform::no_file) platform::close_file(order.found);
    if (order.file.handle != platform::no_file) platform::close_file(order.file.handle);
    order_dropped(pool.lanes, order);
}

// Gives up the lane's orders that wait in vain (under the lock); returns
// how many.
std::size_t give_up_waiting(count_workers& pool, lane_kind lane, std::uint64_t now_ms,
                            claimed_workers& starting) {
    const bool lane_has_thread = lane_threads(pool.threads, lane) > 0;
    fixed_queue<count_order>& queue = queue_of(pool.lanes, lane);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const count_order order = queue.at(i);
        if (!waits_in_vain(pool.lanes, order, lane_has_thread, now_ms, pool.settings.stall_ms)) {
            queue.at(kept++) = order;
            continue;
        }
        give_up(pool, order, nullptr, starting);
    }
    const std::size_t given_up = queue.size() - kept;
    queue.keep_first(kept);
    return given_up;
}

}  // namespace

bool start_count_workers(count_workers& pool, const count_workers_settings& settings,
                         std::span<platform::waker* const> serving) {
    if (serving.empty() || serving.size() > platform::most_serving_sockets) return false;
    pool.settings = settings;
    pool.side_count = serving.size();
    for (std::size_t i = 0; i < serving.size(); ++i) {
        serving_side& side = pool.sides[i];
        side.waker = serving[i];
        if (!side.done.make(settings.done_per_serving)) return false;
        platform::make_resident(side.done.memory(), side.done.memory_size());
    }
    if (!make_lanes(pool.lanes, settings.most_orders, settings.most_threads) ||
        !make_worker_threads(pool.threads, settings.most_threads, run_worker, pool))
        return false;
    if (!platform::init_lock(pool.held) || !platform::init_wake_up(pool.small_work) || !platform::init_wake_up(pool.large_work))
        return false;
    start_stretch_helpers(pool.helpers, settings.stretch_helpers);
    claimed_workers small;
    claimed_workers large;
    platform::acquire(pool.held);
    claim_workers(pool.threads, lane_kind::small, 1, small);
    claim_workers(pool.threads, lane_kind::large, 1, large);
    platform::release(pool.held);
    start_claimed(pool.threads, pool.held, large);
    return start_claimed(pool.threads, pool.held, small) > 0;
}

std::size_t hand_over(count_workers& pool, std::span<const count_order> orders,
                      std::span<hand_over_outcome> outcomes) {
    platform::acquire(pool.held);
    std::size_t put = 0;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const std::size_t serving = orders[i].serving;
        // Its side has room for the counts of done_per_serving orders out.
        if (serving >= pool.side_count || pool.sides[serving].out >= pool.settings.done_per_serving) {
            outcomes[i] = hand_over_outcome::queue_full;
            continue;
        }
        outcomes[i] = queue_order(pool.lanes, orders[i]);
        if (outcomes[i] != hand_over_outcome::taken) continue;
        ++pool.sides[serving].out;
        ++put;
    }
    // One thread woken; it wakes the next while orders are left.
    if (put > 0) platform::send_wake_up(pool.small_work);
    // Orders that no thread is free to take get threads of their own, up to
    // the lane's base.
    claimed_workers starting;
    if (put > 0) {
        const int base = lane_base(pool, lane_kind::small);
        const int room = base - lane_threads(pool.threads, lane_kind::small);
        const int short_of = orders_new_threads_could_take(pool.lanes, base) - free_small_threads(pool.threads);
        claim_workers(pool.threads, lane_kind::small, std::min(room, short_of), starting);
    }
    platform::release(pool.held);
    start_claimed(pool.threads, pool.held, starting);
    return put;
}

void requests_arrived(count_workers& pool) {
    // Every serving thread adds: only that the count moves matters.
    pool.arrivals.fetch_add(1, std::memory_order_relaxed);
}

bool has_done(count_workers& pool, std::size_t serving) {
    const serving_side& side = pool.sides[serving];
    // Sequentially consistent, as the workers' count: see wake_if_waiting.
    return side.counts_done.load(std::memory_order_seq_cst) != side.counts_collected;
}

std::size_t collect_done(count_workers& pool, std::size_t serving, std::span<count_done> into) {
    serving_side& side = pool.sides[serving];
    platform::acquire(pool.held);
    std::size_t taken = 0;
    while (taken < into.size() && side.done.pop_front(into[taken])) ++taken;
    side.out -= taken;
    platform::release(pool.held);
    side.counts_collected += taken;
    return taken;
}

std::size_t give_up_stalled(count_workers& pool, std::uint64_t now_ms) {
    claimed_workers starting;
    platform::acquire(pool.held);
    std::size_t given_up = give_up_waiting(pool, lane_kind::small, now_ms, starting) +
                           give_up_waiting(pool, lane_kind::large, now_ms, starting);
    for (int i = 0; i < pool.threads.most; ++i) {
        count_worker& one = pool.threads.records[i];
        if (!one.running || !one.busy || one.left_behind) continue;
        if (!gives_no_data(one, now_ms, pool.settings.stall_ms)) continue;
        give_up(pool, one.order, &one, starting);
        ++given_up;
    }
    platform::release(pool.held);
    start_claimed(pool.threads, pool.held, starting);
    return given_up;
}

bool keep_lanes_moving(count_workers& pool, std::uint64_t now_ms) {
    platform::acquire(pool.held);
    // Orders wait with no thread free to take them: the threads are held by
    // files slow to open or read (or stuck). Another thread for each order
    // waiting that a thread could take, within the bound, so that a quick
    // file always has a way; none for orders of a file system that holds its
    // share of threads, which no new thread may take. Such orders do not
    // keep the caller looking either: a thread of that file system that
    // comes free takes them, and wakes the serving threads (done_with).
    const bool waiting = orders_new_threads_could_take(pool.lanes, 1) > 0;
    const std::uint64_t grow_after = pool.settings.grow_after_ms;
    // The first order may have been handed over by another serving thread
    // after the caller read its clock: it has not waited at all.
    const std::uint64_t first_handed_over_ms = waiting ? pool.lanes.small.front().handed_over_ms : now_ms;
    claimed_workers starting;
    if (waiting && pool.threads.idle_small == 0 && now_ms >= first_handed_over_ms &&
        now_ms - first_handed_over_ms >= grow_after &&
        every_small_thread_held(pool.threads, now_ms, grow_after))
        claim_workers(pool.threads, lane_kind::small,
                      orders_new_threads_could_take(pool.lanes, pool.settings.most_threads), starting);
    platform::release(pool.held);
    start_claimed(pool.threads, pool.held, starting, most_starting_ms);
    return waiting;
}

}  // namespace counter
