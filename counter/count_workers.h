// The threads that find, open and count files for the serving thread, so
// that it never waits on a file: a request is handed over, and its count
// is collected once done. Two lanes: the small lane opens every file and
// counts the small ones; a file found large goes to the large lane, which
// counts it in stretches with the stretch helpers (every processor), one
// at a time, so that large files never take every thread and a small
// request always has a way through. A count whose file gives no data for a
// while (a read or an open that never returns, on a dead network mount) is
// given up: its thread is left behind and another takes its place, within
// a fixed bound of threads.
//
// Shares, not queues: each order carries the file system its file lies on
// (a key the serving thread learnt without waiting; 0 when unknown). A file
// system holds at most a quarter of the threads at once, those left behind
// in its calls included until their calls return: a thread never takes an
// order whose file system holds its share while others wait, it takes the
// first that has room. Once a file system holds its share of threads, its
// orders under way and waiting may reach a quarter of the orders; beyond
// that hand_over refuses them at once. So a file system that stops answering
// (its reads, its opens or its lookups) holds at most a quarter of the
// threads and of the orders, and files elsewhere are counted as usual. Key 0
// holds no share and is never refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "count_symbols.h"
#include "fixed_queue.h"
#include "parallel_count.h"
#include "threads.h"

namespace platform {
struct waker;
}

namespace counter {

struct count_worker;

// One count handed over: the request it answers (the serving thread's own
// number), its file's name (which must stay in place until the count is
// collected or given up) and its character. When the serving thread has
// already found the file, what found it comes along (the workers' to close):
// the name is then not looked up again. (The small fields first: the
// queues hold thousands.)
struct count_order {
    std::uint32_t request = 0;
    // The workers' own: its file system's place among file_system_loads,
    // or -1 (key 0, or no place left).
    std::int16_t load = -1;
    char symbol = 0;
    platform::file_handle found = platform::no_file;
    const char* file_name = nullptr;
    std::uint64_t handed_over_ms = 0;
    platform::opened_file file;  // once opened, on the large lane
    // The file system its file lies on, as the serving thread found it
    // (platform::quick_read::file_system); 0: not known, no share.
    std::uint64_t file_system = 0;
};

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

// What one file system holds of the workers (under their lock): a place of
// a small fixed table, free again once it holds nothing.
struct file_system_load {
    std::uint64_t key = 0;  // 0: the place is free
    int threads = 0;        // threads on its orders, those left behind included
    std::size_t waiting = 0;  // its orders in the queues of either lane
};

// Everything lives in one allocation made at start; nothing per count.
struct count_workers {
    platform::lock held;
    platform::wake_up small_work;  // an order waits on the small lane
    platform::wake_up large_work;  // one on the large lane
    platform::waker* serving = nullptr;
    count_workers_settings settings;
    stretch_helpers helpers;
    // Under held, each of most_orders.
    fixed_queue<count_order> small_queue;
    fixed_queue<count_order> large_queue;
    fixed_queue<count_done> done;
    count_worker* workers = nullptr;  // most_threads of them
    // The counting blocks, one for each thread the bound allows: a thread
    // takes one with its order and gives it back once done (a thread left
    // behind, once its call returns), the one given back last taken first,
    // so that only as many become resident as counts ever ran at once.
    block_buffer* blocks = nullptr;
    std::size_t* free_blocks = nullptr;  // a stack of their indices
    std::size_t free_block_count = 0;
    int threads_running = 0;          // the workers' threads, left behind included
    int idle_small = 0;               // threads waiting for an order
    int idle_large = 0;
    // The file systems that hold threads or orders now. Beyond this many at
    // once, the orders of another one hold no share (as key 0 does).
    static constexpr std::size_t load_room = 64;
    file_system_load loads[load_room];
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

// Whether an order handed over was taken.
enum class hand_over_outcome : unsigned char {
    taken,
    share_held,  // refused: its file system holds its share of threads and orders
    queue_full,  // refused: most_orders are waiting
};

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
// (monotonic clock), waiting or under way (an order that has waited stall_ms
// while its file system holds its share of threads counts as one whose
// file gave no data): their request numbers go into
// given_up (at most its size; the rest next time). Threads left behind
// are replaced while the bound allows.
std::size_t give_up_stalled(count_workers& pool, std::uint64_t now_ms,
                            std::span<std::uint32_t> given_up);

// Starts small-lane threads for orders that have waited grow_after_ms while
// every thread has been on one order as long. Returns whether orders wait
// that a thread could take, so that the caller looks again within
// grow_after_ms; orders held back by their file system's share do not count
// (the serving thread is woken once that share comes free).
bool keep_lanes_moving(count_workers& pool, std::uint64_t now_ms);

}  // namespace counter
