// The threads that find, open and count files for the serving thread, so
// that it never waits on a file: a request is handed over, and its count
// is collected once done. The policy lies apart: which order a thread takes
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
#include "threads.h"
#include "worker_threads.h"

namespace platform {
struct waker;
}

namespace counter {

struct count_done {
    std::uint32_t request = 0;
    count_result result;
};

struct count_workers_settings {
    // The small lane's own threads, kept besides a file system's share.
    int small_lane_threads = 4;
    int stretch_helpers = 1;
    // Every thread these may ever run at once, those left behind included.
    int most_threads = 60;
    // Orders waiting, and counts done but not yet collected, at most.
    std::size_t most_orders = 4096;
    // A count whose file gave no data for this long is given up.
    std::uint64_t stall_ms = 10000;
    // An order that waited this long while every small-lane thread has been
    // on its order this long gets a thread of its own (within most_threads).
    std::uint64_t grow_after_ms = 10;
    // Where names are looked up (files.h); nullptr: as the process sees them.
    const platform::file_root* root = nullptr;
};

// Everything lives in allocations made at start; nothing per count.
struct count_workers {
    platform::lock held;
    platform::wake_up small_work;  // an order waits on the small lane
    platform::wake_up large_work;  // one on the large lane
    platform::waker* serving = nullptr;
    count_workers_settings settings;
    stretch_helpers helpers;
    // Under held.
    count_lanes lanes;
    worker_threads threads;
    fixed_queue<count_done> done;  // most_orders of them
    // Counts done, and those the serving thread has collected: whether any
    // waits is seen without a lock.
    std::atomic<std::uint64_t> counts_done{0};
    std::uint64_t counts_collected = 0;  // the serving thread's own
    // The serving thread's batches of requests taken in: large counts whose
    // lowered priority does nothing keep pace with them (count_pace.h).
    arrival_count arrivals{0};
};

// Starts the first thread of each lane, and the stretch helpers; the small
// lane's other threads start as orders come that no thread is free to take.
// False when not even one small-lane thread could be started (or the memory
// had). The waker wakes the serving thread when a count is done.
bool start_count_workers(count_workers& pool, const count_workers_settings& settings,
                         platform::waker& serving);

// Hands counts over; the outcome of each goes into outcomes (as many as
// orders). Returns how many were taken. What found the files of those not
// taken stays the caller's to close. Orders that no thread is free to take
// get threads of their own, up to the small lane's own threads and a file
// system's share (started after the lock is let go).
std::size_t hand_over(count_workers& pool, std::span<const count_order> orders,
                      std::span<hand_over_outcome> outcomes);

// Tells the counting threads that the serving thread has taken in a batch
// of requests: where their lowered priority does nothing, they rest a while
// so that it keeps its processor. One relaxed store.
void requests_arrived(count_workers& pool);

// Whether a count is done and waits to be collected.
bool has_done(count_workers& pool);

// The counts done since the last call, at most into.size() of them.
std::size_t collect_done(count_workers& pool, std::span<count_done> into);

// Gives up the counts whose file has given no data for stall_ms at now_ms
// (monotonic clock), under way or waiting in vain (count_lanes.h): their
// request numbers go into given_up (at most its size; the rest next time).
// Threads left behind are replaced while the bound allows.
std::size_t give_up_stalled(count_workers& pool, std::uint64_t now_ms,
                            std::span<std::uint32_t> given_up);

// Starts small-lane threads for orders that have waited grow_after_ms while
// every thread has been on one order as long. Returns whether orders wait
// that a thread could take, so that the caller looks again within
// grow_after_ms; orders held back by their file system's share do not count
// (the serving thread is woken once that share comes free).
bool keep_lanes_moving(count_workers& pool, std::uint64_t now_ms);

}  // namespace counter
