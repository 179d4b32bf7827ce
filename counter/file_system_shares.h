// The share rule of the count workers: what one file system may hold.
//
// Shares, not queues: each order carries the file system its file lies on
// (a key the serving thread learnt without waiting; 0 when unknown). A file
// system holds at most a quarter of the threads at once, those left behind
// in its calls included until their calls return. Once it holds them, its
// orders under way and waiting may reach a quarter of the orders, and a new
// one beyond that is refused at once. So a file system that stops answering
// (its reads, its opens or its lookups) holds at most a quarter of the
// threads and of the orders, and files elsewhere are counted as usual. Key 0
// holds no share and is never refused.
//
// Plain counts in a fixed table, kept under the workers' lock: which order a
// thread takes, and when threads start, is for the lanes and the workers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace counter {

// What one file system holds: a place of the table, free again once it
// holds nothing.
struct file_system_load {
    std::uint64_t key = 0;    // 0: the place is free
    int threads = 0;          // threads on its orders, those left behind included
    std::size_t waiting = 0;  // its orders waiting for a thread
};

// A place in the table; no_place holds no share (key 0, or no place left).
inline constexpr int no_place = -1;

struct file_system_shares {
    // The file systems that hold threads or orders now. Beyond this many at
    // once, the orders of another one hold no share (as key 0 does).
    static constexpr std::size_t room = 64;
    int thread_share = 1;         // threads one file system may hold
    std::size_t order_share = 1;  // its orders under way and waiting, once it holds them
    file_system_load loads[room];
};

// Shares of a quarter of the threads and of the orders (at least one each),
// and nothing held.
void set_shares(file_system_shares& shares, int most_threads, std::size_t most_orders);

// The place of key, taken if need be: no_place for key 0, or when every
// place holds another file system. A place taken for an order that is then
// not queued is let go with forget_if_idle.
int place_of(file_system_shares& shares, std::uint64_t key);
void forget_if_idle(file_system_shares& shares, int place);

// Whether the file system holds its share of threads: no thread may take
// another of its orders.
bool holds_thread_share(const file_system_shares& shares, int place);
// Whether a new order of it is refused: it holds its share of threads, and
// its orders under way and waiting fill its share of orders.
bool refuses_order(const file_system_shares& shares, int place);
// Whether more threads than it holds now may take its orders.
bool has_room_for(const file_system_shares& shares, int place, int more_threads);

// An order of it waits for a thread; leaves the queue without one; is taken
// by a thread.
void order_waits(file_system_shares& shares, int place);
void order_leaves(file_system_shares& shares, int place);
void order_taken(file_system_shares& shares, int place);
// A thread is done with an order of it (counted, passed on, or its call
// returned at last after it was left behind). True when the file system
// held its share of threads until then: its orders held back may be taken
// again.
bool thread_done(file_system_shares& shares, int place);

}  // namespace counter
