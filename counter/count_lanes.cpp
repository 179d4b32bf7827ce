#include "count_lanes.h"

#include "resident.h"

namespace counter {

bool make_lanes(count_lanes& lanes, std::size_t most_orders, int most_threads) {
    if (!lanes.small.make(most_orders) || !lanes.large.make(most_orders)) return false;
    // The rings are used in turn all round: resident from the start.
    platform::make_resident(lanes.small.memory(), lanes.small.memory_size());
    platform::make_resident(lanes.large.memory(), lanes.large.memory_size());
    set_shares(lanes.shares, most_threads, most_orders);
    return true;
}

fixed_queue<count_order>& queue_of(count_lanes& lanes, lane_kind lane) {
    return lane == lane_kind::small ? lanes.small : lanes.large;
}

const fixed_queue<count_order>& queue_of(const count_lanes& lanes, lane_kind lane) {
    return lane == lane_kind::small ? lanes.small : lanes.large;
}

hand_over_outcome queue_order(count_lanes& lanes, count_order order) {
    // A place in the shares' table: fits.
    order.load = static_cast<std::int8_t>(place_of(lanes.shares, order.file_system));
    if (refuses_order(lanes.shares, order.load)) return hand_over_outcome::share_held;
    if (!lanes.small.push_back(order)) {
        forget_if_idle(lanes.shares, order.load);
        return hand_over_outcome::queue_full;
    }
    order_waits(lanes.shares, order.load);
    return hand_over_outcome::taken;
}

bool take_next(count_lanes& lanes, lane_kind lane, count_order& taken) {
    fixed_queue<count_order>& queue = queue_of(lanes, lane);
    for (std::size_t i = 0; i < queue.size(); ++i) {
        count_order& candidate = queue.at(i);
        if (holds_thread_share(lanes.shares, candidate.load)) continue;
        // The first order (held back, when it is not the one taken) takes
        // the place of the one taken: one copy, however many wait before it.
        taken = candidate;
        candidate = queue.front();
        queue.drop_front();
        order_taken(lanes.shares, taken.load);
        return true;
    }
    return false;
}

bool pass_to_large(count_lanes& lanes, count_order order, std::uint64_t now_ms) {
    order.handed_over_ms = now_ms;
    if (!lanes.large.push_back(order)) return false;
    // Waiting again before its thread is done with it, so that its file
    // system's place is not let go meanwhile.
    order_waits(lanes.shares, order.load);
    return true;
}

bool order_done(count_lanes& lanes, const count_order& order) {
    return thread_done(lanes.shares, order.load);
}

bool waits_in_vain(const count_lanes& lanes, const count_order& order, bool lane_has_thread,
                   std::uint64_t now_ms, std::uint64_t stall_ms) {
    if (now_ms < order.handed_over_ms || now_ms - order.handed_over_ms < stall_ms) return false;
    return !lane_has_thread || holds_thread_share(lanes.shares, order.load);
}

void order_dropped(count_lanes& lanes, const count_order& order) {
    order_leaves(lanes.shares, order.load);
}

int orders_new_threads_could_take(const count_lanes& lanes, int limit) {
    int more_threads[file_system_shares::room] = {};
    int found = 0;
    for (std::size_t i = 0; i < lanes.small.size() && found < limit; ++i) {
        const int place = lanes.small.at(i).load;
        if (!has_room_for(lanes.shares, place, place == no_place ? 0 : more_threads[place])) continue;
        if (place != no_place) ++more_threads[place];
        ++found;
    }
    return found;
}

}  // namespace counter
