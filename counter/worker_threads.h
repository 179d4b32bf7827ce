// The count workers' threads, whatever they count: a fixed table of records,
// one for each thread the bound allows (those left behind included), and a
// counting block for each. A record is claimed under the workers' lock, so
// that no other start is made for the same need, and its thread is started
// once the lock is let go: a start can take milliseconds (several under
// Wine), and every worker that finishes a count takes the lock. A thread
// started beyond its lane's base ends once idle a while. Everything here
// but start_claimed is called under that lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "count_lanes.h"
#include "count_symbols.h"
#include "files.h"
#include "threads.h"
#include "wire.h"

namespace counter {

struct count_workers;

// One thread of a lane, and what it holds while it counts.
struct count_worker {
    lane_kind lane;
    bool running;      // a thread runs it, or is about to
    bool busy;         // it has an order
    bool left_behind;  // given up: it ends once its call returns
    count_order order;
    std::uint64_t taken_ms;  // when it took its order
    std::atomic<std::uint64_t> data_seen_ms;
    char file_name[wire::name_size];  // its own copy, so that the request's may be reused
    platform::stored_mounts_seen mounts_seen;
    block_buffer* block;  // the pool's, while it has an order
    platform::thread_body body;
    count_workers* pool;
};

struct worker_threads {
    count_worker* records = nullptr;  // most of them
    int most = 0;
    int running = 0;  // threads run or about to, those left behind included
    int idle_small = 0;  // threads waiting for an order
    int idle_large = 0;
    // What each thread runs, given its record.
    void (*run)(void*) = nullptr;
    count_workers* pool = nullptr;
    // The counting blocks: a thread takes one with its order and gives it
    // back once done (a thread left behind, once its call returns), the one
    // given back last taken first, so that only as many become resident as
    // counts ever ran at once.
    block_buffer* blocks = nullptr;
    std::size_t* free_blocks = nullptr;  // a stack of their indices
    std::size_t free_block_count = 0;
};

// Room for most records and blocks; the records resident from the start (a
// block becomes resident when a thread first counts with it). Each thread
// will run run(its record), the record naming pool. False when the memory
// cannot be had.
bool make_worker_threads(worker_threads& threads, int most, void (*run)(void*), count_workers& pool);

// The records claimed under the lock, to be started once it is let go.
struct claimed_workers {
    static constexpr std::size_t room = 64;
    count_worker* claimed[room];
    std::size_t count = 0;
};

// Claims up to wanted records for threads of lane, while the bound allows:
// from here on each counts as a thread of its lane.
void claim_workers(worker_threads& threads, lane_kind lane, int wanted, claimed_workers& starting);

// Starts the threads of the records claimed, holding no lock; those that do
// not start, and all that are left once most_ms has passed (0: no limit),
// are given back under held. Returns how many started.
int start_claimed(worker_threads& threads, platform::lock& held, const claimed_workers& starting,
                  std::uint64_t most_ms = 0);

// Waits for an order to come on work. False when the thread is no longer
// needed: no call came for a while, and its lane runs more threads than
// base (it was started for a burst of slow files).
bool wait_for_work(worker_threads& threads, const count_worker& own, platform::wake_up& work,
                   platform::lock& held, int base);

// A thread ends: its record is free for another.
void thread_ends(worker_threads& threads, count_worker& own);

// How many threads of lane run and are not left behind.
int lane_threads(const worker_threads& threads, lane_kind lane);
// How many small-lane threads are free to take an order: waiting for one,
// or started and not yet at their first.
int free_small_threads(const worker_threads& threads);
// Whether every small-lane thread has been on its present order for
// hold_ms at now_ms: they are held by slow files. Threads merely busy (a
// machine short of processors) take order after order, and more of them
// would not help.
bool every_small_thread_held(const worker_threads& threads, std::uint64_t now_ms, std::uint64_t hold_ms);
// Whether a thread's count has given no data for stall_ms at now_ms.
bool gives_no_data(const count_worker& one, std::uint64_t now_ms, std::uint64_t stall_ms);

// A thread takes its order: its counting block, and when it took it.
void take_order(worker_threads& threads, count_worker& own, const count_order& order);
// It is done with it: the block goes back.
void order_finished(worker_threads& threads, count_worker& own);

}  // namespace counter
