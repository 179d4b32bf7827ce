// The count workers' lanes, and which order a thread takes next. Two lanes:
// the small lane opens every file and counts the small ones; a file found
// large goes on to the large lane, which counts it in stretches with the
// stretch helpers (every processor), one at a time, so that large files
// never take every thread and a small request always has a way through.
// A thread takes the first order of its lane whose file system holds less
// than its share of threads (file_system_shares.h), so that a file system
// that stops answering holds up no other one's orders.
//
// Plain queues and counts, kept under the workers' lock; the threads that
// take the orders, and when they start and end, are the workers' own
// (count_workers.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "file_system_shares.h"
#include "files.h"
#include "fixed_queue.h"

namespace counter {

// One count handed over: the request it answers (its serving thread's own
// number), the serving thread that handed it over, its file's name (which
// must stay in place until the count is collected or given up) and its
// character. When the serving thread has already found the file, what found
// it comes along (the workers' to close): the name is then not looked up
// again. (The small fields first: the queues hold thousands.)
struct count_order {
    std::uint32_t request = 0;
    // The lanes' own: its file system's place in the shares, or no_place.
    std::int8_t load = no_place;
    char symbol = 0;
    // The serving thread whose side gets its count.
    std::uint16_t serving = 0;
    platform::file_handle found = platform::no_file;
    const char* file_name = nullptr;
    std::uint64_t handed_over_ms = 0;
    platform::opened_file file;  // once opened, on the large lane
    // The file system its file lies on, as the serving thread found it
    // (platform::quick_read::file_system); 0: not known, no share.
    std::uint64_t file_system = 0;
};

static_assert(file_system_shares::room <= 127, "every place in the shares fits in count_order::load");
// Small enough that the serving thread's index takes no room of its own.
static_assert(sizeof(count_order) <= 56);

enum class lane_kind : unsigned char { small, large };

// Whether an order handed over was taken.
enum class hand_over_outcome : unsigned char {
    taken,
    share_held,  // refused: its file system holds its share of threads and orders
    // refused: most_orders are waiting, or its serving thread has as many
    // out as its side holds (count_workers.h)
    queue_full,
};

struct count_lanes {
    fixed_queue<count_order> small;
    fixed_queue<count_order> large;
    file_system_shares shares;
};

// Room for most_orders on each lane, resident from the start, and shares
// of most_threads and most_orders. False when the memory cannot be had.
bool make_lanes(count_lanes& lanes, std::size_t most_orders, int most_threads);

fixed_queue<count_order>& queue_of(count_lanes& lanes, lane_kind lane);
const fixed_queue<count_order>& queue_of(const count_lanes& lanes, lane_kind lane);

// Puts a new order on the small lane, unless its file system holds its
// share or the lane is full.
hand_over_outcome queue_order(count_lanes& lanes, count_order order);

// Takes the lane's first order whose file system holds less than its share
// of threads; false when none may be taken. The order is then the taking
// thread's until order_done.
bool take_next(count_lanes& lanes, lane_kind lane, count_order& taken);

// A small-lane thread found the order's file large: it waits on the large
// lane, its wait starting afresh at now_ms (opening it gave data enough).
// False when the large lane is full. Either way the thread is then done
// with it (order_done).
bool pass_to_large(count_lanes& lanes, count_order order, std::uint64_t now_ms);

// A thread is done with its order. True when that gives its file system
// room again: threads look again for its orders held back.
bool order_done(count_lanes& lanes, const count_order& order);

// Whether a waiting order waits in vain: it has waited stall_ms at now_ms
// and nothing takes it, as its lane has no thread (every one left behind,
// and the bound reached) or its file system holds its share of threads,
// none of which comes free before its calls return. A large-lane order is
// stamped by the worker that put it there, which may be after now_ms.
bool waits_in_vain(const count_lanes& lanes, const count_order& order, bool lane_has_thread,
                   std::uint64_t now_ms, std::uint64_t stall_ms);
// A waiting order taken out of its queue without a thread (given up).
void order_dropped(count_lanes& lanes, const count_order& order);

// How many of the small lane's waiting orders new threads could take, at
// most limit: those whose file system would still hold less than its share
// of threads, each new thread counted against its order's file system.
int orders_new_threads_could_take(const count_lanes& lanes, int limit);

}  // namespace counter
