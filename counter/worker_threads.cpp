/*
 * Manages a bounded set of counting threads whose records and buffers are allocated once, one of
 * each per possible thread. claim_workers reserves records, start_claimed starts their threads,
 * and thread_ends frees a record for the next claim. In between, a thread waits in wait_for_work,
 * borrows a buffer in take_order and returns it in order_finished. The counters and the stack of
 * free buffers have no protection of their own, so callers must hold the shared lock;
 * start_claimed acquires it itself.
 */
#include "worker_threads.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "resident.h"

namespace counter {

namespace {

// The room of a name: a request's file name, zero-terminated, fits.
constexpr std::size_t name_room = sizeof(count_worker::file_name);

// A thread started beyond its lane's base ends after this long idle.
constexpr std::uint32_t idle_end_ms = 10000;

// Claims a free record for a thread of lane; nullptr when the bound is
// reached.
count_worker* claim_worker(worker_threads& threads, lane_kind lane) {
    if (threads.running >= threads.most) return nullptr;
    for (int i = 0; i < threads.most; ++i) {
        count_worker& one = threads.records[i];
        if (one.running) continue;
        one.lane = lane;
        one.busy = false;
        one.left_behind = false;
        one.pool = threads.pool;
        one.body = {threads.run, &one};
        // Set before the thread exists, so that the next claim passes over this record and the
        // bound already includes it.
        one.running = true;
        ++threads.running;
        return &one;
    }
    return nullptr;
}

}  // namespace

bool make_worker_threads(worker_threads& threads, int most, void (*run)(void*), count_workers& pool) {
    const auto count = static_cast<std::size_t>(most);
    threads.records = static_cast<count_worker*>(std::calloc(count, sizeof(count_worker)));
    // Left as they come: a block becomes resident as it is first counted with.
    threads.blocks = new (std::nothrow) block_buffer[count];
    threads.free_blocks = new (std::nothrow) std::size_t[count];
    if (threads.records == nullptr || threads.blocks == nullptr || threads.free_blocks == nullptr)
        return false;
    threads.most = most;
    threads.run = run;
    threads.pool = &pool;
    // calloc runs no constructors, so the atomic is constructed in place before a thread uses it.
    for (std::size_t i = 0; i < count; ++i) new (&threads.records[i].data_seen_ms) std::atomic<std::uint64_t>(0);
    // The first taken first.
    for (std::size_t i = 0; i < count; ++i) threads.free_blocks[i] = count - 1 - i;
    threads.free_block_count = count;
    // Used as threads start: resident from the start.
    platform::make_resident(threads.records, count * sizeof(count_worker));
    return true;
}

void claim_workers(worker_threads& threads, lane_kind lane, int wanted, claimed_workers& starting) {
    for (int i = 0; i < wanted && starting.count < claimed_workers::room; ++i) {
        count_worker* one = claim_worker(threads, lane);
        if (one == nullptr) return;
        starting.claimed[starting.count++] = one;
    }
}

int start_claimed(worker_threads& threads, platform::lock& held, const claimed_workers& starting,
                  std::uint64_t most_ms) {
    const std::uint64_t began_ms = most_ms > 0 ? platform::monotonic_milliseconds() : 0;
    std::size_t tried = 0;
    int started = 0;
    bool failed = false;
    for (; tried < starting.count; ++tried) {
        // The first start is tried however little time is allowed. With most_ms 50 and a first
        // start that takes 60 ms, the second is not tried.
        if (most_ms > 0 && tried > 0 && platform::monotonic_milliseconds() - began_ms >= most_ms) break;
        if (!platform::start_thread(starting.claimed[tried]->body)) {
            failed = true;
            break;
        }
        ++started;
    }
    if (!failed && tried == starting.count) return started;
    platform::acquire(held);
    // A failed start leaves tried at its own index, so that record is given back with the untried
    // ones.
    for (std::size_t i = tried; i < starting.count; ++i) thread_ends(threads, *starting.claimed[i]);
    platform::release(held);
    return started;
}

bool wait_for_work(worker_threads& threads, const count_worker& own, platform::wake_up& work,
                   platform::lock& held, int base) {
    int& idle = own.lane == lane_kind::small ? threads.idle_small : threads.idle_large;
    ++idle;
    // Only a wait that ran out with no call may end the thread: one that
    // took a call (however late) serves it.
    const bool called = platform::wait_for_wake_up(work, held, idle_end_ms);
    --idle;
    // lane_threads includes this thread: with base 2 and three in the lane, an uncalled wait
    // returns false. The lock must stay held from here to thread_ends, or two threads could both
    // see three and both end.
    return called || lane_threads(threads, own.lane) <= base;
}

void thread_ends(worker_threads& threads, count_worker& own) {
    // From here the record can be claimed again and rewritten, so the ending thread must be done
    // with it.
    own.running = false;
    --threads.running;
}

int lane_threads(const worker_threads& threads, lane_kind lane) {
    int count = 0;
    for (int i = 0; i < threads.most; ++i) {
        const count_worker& one = threads.records[i];
        // A thread left behind is not counted for its lane, yet still takes up a place in
        // threads.running.
        if (one.running && !one.left_behind && one.lane == lane) ++count;
    }
    return count;
}

int free_small_threads(const worker_threads& threads) {
    int count = 0;
    for (int i = 0; i < threads.most; ++i) {
        const count_worker& one = threads.records[i];
        if (one.running && !one.left_behind && !one.busy && one.lane == lane_kind::small) ++count;
    }
    return count;
}

bool every_small_thread_held(const worker_threads& threads, std::uint64_t now_ms, std::uint64_t hold_ms) {
    for (int i = 0; i < threads.most; ++i) {
        const count_worker& one = threads.records[i];
        if (!one.running || one.left_behind || one.lane != lane_kind::small) continue;
        // A thread that took its order after now_ms has not been held at all.
        if (!one.busy || now_ms < one.taken_ms || now_ms - one.taken_ms < hold_ms) return false;
    }
    // Also reached when the lane has no threads at all.
    return true;
}

bool gives_no_data(const count_worker& one, std::uint64_t now_ms, std::uint64_t stall_ms) {
    const std::uint64_t seen = one.data_seen_ms.load(std::memory_order_relaxed);
    // The stamp may be later than now_ms; without the first test the unsigned difference would
    // wrap to a huge stall.
    return now_ms >= seen && now_ms - seen >= stall_ms;
}

void take_order(worker_threads& threads, count_worker& own, const count_order& order) {
    own.busy = true;
    // The stack cannot run out while each record holds at most one block, as there are as many
    // blocks as records.
    own.block = &threads.blocks[threads.free_blocks[--threads.free_block_count]];
    own.order = order;
    own.taken_ms = platform::monotonic_milliseconds();
    // Stamped before any read, so a stall is measured from this order and not from the previous
    // order's last read.
    own.data_seen_ms.store(platform::monotonic_milliseconds(), std::memory_order_relaxed);
    if (own.lane == lane_kind::small) {
        std::strncpy(own.file_name, order.file_name, name_room - 1);
        own.file_name[name_room - 1] = '\0';
    }
}

void order_finished(worker_threads& threads, count_worker& own) {
    own.busy = false;
    // The distance from the first block is the index to push; the next order takes this same
    // block.
    threads.free_blocks[threads.free_block_count++] = static_cast<std::size_t>(own.block - threads.blocks);
    own.block = nullptr;
}

}  // namespace counter
