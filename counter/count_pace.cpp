/*
 * Makes a counting thread sleep between blocks while requests keep coming in. start_pace notes
 * where the arrival counter stands; after a block, keep_pace reads counter and clock, asks
 * time_to_rest, and after a sleep has rested set the next stretch of counting. The pace itself has
 * no locking, so it must stay with one thread.
 */
#include "count_pace.h"

#include "threads.h"

namespace counter {

count_pace start_pace(const arrival_count* arrivals, std::uint64_t now_us) {
    count_pace pace;
    pace.arrivals = arrivals;
    if (arrivals != nullptr) pace.arrivals_seen = arrivals->load(std::memory_order_relaxed);
    pace.counting_since_us = now_us;
    return pace;
}

bool time_to_rest(count_pace& pace, std::uint64_t arrivals_now, std::uint64_t now_us) {
    if (arrivals_now != pace.arrivals_seen) {
        pace.arrivals_seen = arrivals_now;
        pace.arrived = true;
        pace.arrival_seen_us = now_us;
    }
    if (!pace.arrived || now_us - pace.arrival_seen_us > arrivals_window_us)
        return false;
    return now_us - pace.counting_since_us >= pace.may_count_us;
}

void rested(count_pace& pace, std::uint64_t rest_us, std::uint64_t now_us) {
    ++pace.rests;
    pace.counting_since_us = now_us;
    // A rest measured at 8000 us allows 1142 us of counting; a sleep that overruns allows more.
    pace.may_count_us = rest_us / rest_per_count_time;
}

void keep_pace(count_pace& pace) {
    if (pace.arrivals == nullptr) return;
    const std::uint64_t now_us = platform::monotonic_microseconds();
    if (!time_to_rest(pace, pace.arrivals->load(std::memory_order_relaxed), now_us)) return;
    platform::sleep_milliseconds(rest_ms);
    const std::uint64_t rested_until_us = platform::monotonic_microseconds();
    rested(pace, rested_until_us - now_us, rested_until_us);
}

}  // namespace counter
