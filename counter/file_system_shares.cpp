/*
 * Tallies, per file system key, the threads on its orders and the orders waiting. An order passes
 * from order_waits to order_leaves, or to order_taken and then thread_done; the counts are lowered
 * unchecked, so that sequence must hold. A place is a plain index, good until both counts reach
 * zero and its entry is cleared for another key.
 */
#include "file_system_shares.h"

#include <algorithm>

namespace counter {

void set_shares(file_system_shares& shares, int most_threads, std::size_t most_orders) {
    shares.thread_share = std::max(1, most_threads / 4);
    shares.order_share = std::max<std::size_t>(1, most_orders / 4);
    for (file_system_load& one : shares.loads) one = {};
}

int place_of(file_system_shares& shares, std::uint64_t key) {
    if (key == 0) return no_place;
    // The search goes on past a free place: the key may lie further on, and a second entry would
    // split its counts.
    int free_place = no_place;
    for (std::size_t i = 0; i < file_system_shares::room; ++i) {
        if (shares.loads[i].key == key) return static_cast<int>(i);
        if (shares.loads[i].key == 0 && free_place == no_place) free_place = static_cast<int>(i);
    }
    if (free_place != no_place) shares.loads[free_place] = {key, 0, 0};
    return free_place;
}

void forget_if_idle(file_system_shares& shares, int place) {
    if (place == no_place) return;
    file_system_load& one = shares.loads[place];
    if (one.threads == 0 && one.waiting == 0) one = {};
}

bool holds_thread_share(const file_system_shares& shares, int place) {
    return place != no_place && shares.loads[place].threads >= shares.thread_share;
}

bool refuses_order(const file_system_shares& shares, int place) {
    if (!holds_thread_share(shares, place)) return false;
    const file_system_load& one = shares.loads[place];
    // With 60 threads and 4096 orders the shares are 15 and 1024: 15 threads and 1009 waiting
    // refuse the next.
    return static_cast<std::size_t>(one.threads) + one.waiting >= shares.order_share;
}

bool has_room_for(const file_system_shares& shares, int place, int more_threads) {
    // Strictly less leaves room for one thread beyond more_threads: of a share of 15 with 13 held,
    // 1 passes, 2 does not.
    return place == no_place || shares.loads[place].threads + more_threads < shares.thread_share;
}

void order_waits(file_system_shares& shares, int place) {
    if (place != no_place) ++shares.loads[place].waiting;
}

void order_leaves(file_system_shares& shares, int place) {
    if (place == no_place) return;
    --shares.loads[place].waiting;
    forget_if_idle(shares, place);
}

void order_taken(file_system_shares& shares, int place) {
    if (place == no_place) return;
    --shares.loads[place].waiting;
    ++shares.loads[place].threads;
}

bool thread_done(file_system_shares& shares, int place) {
    if (place == no_place) return false;
    // Read before the count drops, which may also clear the entry.
    const bool had_share = holds_thread_share(shares, place);
    --shares.loads[place].threads;
    forget_if_idle(shares, place);
    return had_share;
}

}  // namespace counter
