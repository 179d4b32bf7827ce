// The threads that find, open and count files for the serving threads, so
// that none of them waits on a file: a request is handed over, and its count
// is collected once done by the serving thread that handed it over. One pool
// serves every serving thread: each has its own side, where its counts come
// back and which wakes it. The policy lies apart: which order a thread takes
// next (count_lanes.h) and how much of the workers one file system may hold
// (file_system_shares.h). Here the threads live (their records:
// worker_threads.h): they start as the load asks for them and end once idle
// a while, and a count whose file gives no data for a while (a read or an
// open that never returns, on a dead network mount) is given up: its thread
// is left behind and another takes its place, within a fixed bound of
// threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "count_lanes.h"
#include "count_symbols.h"
#include "fixed_queue.h"
#include "parallel_count.h"
#include "platform.h"
#include "threads.h"
#include "worker_threads.h"

namespace platform {
struct waker;
}

namespace counter {

struct count_done {
    std::uint32_t request = 0;
    // The count was given up as stalled: result says nothing.
    bool given_up = false;
    count_result result;
};

struct count_workers_settings {
    // The small lane's own threads, kept besides a file system's share.
    int small_lane_threads = 4;
    int stretch_helpers = 1;
    // Every thread these may ever run at once, those left behind included.
    int most_threads = 60;
    // Orders waiting, of every serving thread together, at most.
    std::size_t most_orders = 4096;
    // The most orders one serving thread may have out at once (handed over
    // and not yet collected): room for that many counts done on its side.
    std::size_t done_per_serving = 4096;
    // A count whose file gave no data for this long is given up.
    std::uint64_t stall_ms = 10000;
    // An order that waited this long while every small-lane thread has been
    // on its order this long gets a thread of its own (within most_threads).
    std::uint64_t grow_after_ms = 10;
    // Where names are looked up (files.h); nullptr: as the process sees them.
    const platform::file_root* root = nullptr;
};

// One serving thread's side: its counts done, and what wakes it. On a
// cache line of its own, as each serving thread reads its count often and
// the workers write it.
struct alignas(64) serving_side {
    platform::waker* waker = nullptr;
    fixed_queue<count_done> done;  // done_per_serving of them, under held
    std::size_t out = 0;  // orders handed over, their counts not collected (under held)
    // Counts done, and those the serving thread has collected: whether any
    // waits is seen without a lock.
    std::atomic<std::uint64_t> counts_done{0};
    std::uint64_t counts_collected = 0;  // the serving thread's own
};

// Everything lives in allocations made at start; nothing per count.
struct count_workers {
    platform::lock held;
    platform::wake_up small_work;  // an order waits on the small lane
    platform::wake_up large_work;  // one on the large lane
    count_workers_settings settings;
    stretch_helpers helpers;
    // Under held.
    count_lanes lanes;
    worker_threads threads;
    // One for each serving thread, by its index; side_count of them in use.
    serving_side sides[platform::most_serving_sockets];
    std::size_t side_count = 0;
    // Batches of requests taken in, by every serving thread: large counts
    // whose lowered priority does nothing keep pace with them (count_pace.h).
    arrival_count arrivals{0};
};

// Starts the first thread of each lane, and the stretch helpers; the small
// lane's other threads start as orders come that no thread is free to take.
// False when not even one small-lane thread could be started (or the memory
// had, or serving names none or more than most_serving_sockets). serving
// holds one waker for each serving thread, by its index: it wakes that
// thread when one of its counts is done.
bool start_count_workers(count_workers& pool, const count_workers_settings& settings,
                         std::span<platform::waker* const> serving);

// Hands counts over, from any serving thread: each order names its own
// (count_order::serving), whose side gets its count. The outcome of each
// goes into outcomes (as many as orders): queue_full too when its serving
// thread has done_per_serving orders out (or is not one started with).
// Returns how many were taken. What found the files of those not taken
// stays the caller's to close. Orders that no thread is free to take
// get threads of their own, up to the small lane's own threads and a file
// system's share (started after the lock is let go).
std::size_t hand_over(count_workers& pool, std::span<const count_order> orders,
                      std::span<hand_over_outcome> outcomes);

// Tells the counting threads that a serving thread has taken in a batch of
// requests: where their lowered priority does nothing, they rest a while so
// that it keeps its processor. One relaxed addition; any serving thread.
void requests_arrived(count_workers& pool);

// Whether a count of serving thread serving's is done and waits to be
// collected. That thread's own call.
bool has_done(count_workers& pool, std::size_t serving);

// Serving thread serving's counts done since its last call, at most
// into.size() of them. That thread's own call.
std::size_t collect_done(count_workers& pool, std::size_t serving, std::span<count_done> into);

// Gives up the counts whose file has given no data for stall_ms at now_ms
// (monotonic clock), under way or waiting in vain (count_lanes.h): each goes
// to the side of the serving thread that handed it over, marked given_up,
// and wakes that thread as a count done does. Any serving thread may call
// it. Threads left behind are replaced while the bound allows. Returns how
// many were given up.
std::size_t give_up_stalled(count_workers& pool, std::uint64_t now_ms);

// Starts small-lane threads for orders that have waited grow_after_ms while
// every thread has been on one order as long. Returns whether orders wait
// that a thread could take, so that the caller looks again within
// grow_after_ms; orders held back by their file system's share do not count
// (every serving thread is woken once that share comes free). Any serving
// thread may call it.
bool keep_lanes_moving(count_workers& pool, std::uint64_t now_ms);

}  // namespace counter
