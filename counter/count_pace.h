// How a thread that counts large files gives way to the serving thread
// where lowering its priority does nothing (Wine takes a Windows thread's
// priority but gives every thread the same share of Linux's processors; a
// sandbox may refuse the call). While requests keep arriving it rests
// between blocks, counting for at most an eighth of the time; alone, a
// count never rests and keeps its full speed. Each thread has a pace of
// its own for each count; the serving thread's only part is to count the
// batches it takes in (requests_arrived), which the pace reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace counter {

// The serving thread's batches of requests taken in, as the counting
// threads read them.
using arrival_count = std::atomic<std::uint64_t>;

// Requests that arrived within this long of now keep the counts resting.
inline constexpr std::uint64_t arrivals_window_us = 20000;
// A count may go on for this share of the time it rested: an eighth of the
// time counting, at most.
inline constexpr std::uint64_t rest_per_count_time = 7;
// One rest: long enough that the serving thread is seldom interrupted by a
// count coming back, short enough that the count keeps going.
inline constexpr std::uint32_t rest_ms = 8;

struct count_pace {
    // nullptr: this count never rests.
    const arrival_count* arrivals = nullptr;
    std::uint64_t arrivals_seen = 0;
    // Whether the arrivals moved since the count began, and when last.
    bool arrived = false;
    std::uint64_t arrival_seen_us = 0;
    // Counting since the last rest (or the count's start), and how long it
    // may go on before the next rest while requests arrive.
    std::uint64_t counting_since_us = 0;
    std::uint64_t may_count_us = 0;
    std::uint64_t rests = 0;
};

// The pace of a count starting at now_us; arrivals before it do not count.
count_pace start_pace(const arrival_count* arrivals, std::uint64_t now_us);

// Whether a count that has just read a block should rest now: requests
// arrived within arrivals_window_us and it has counted its share since its
// last rest. Notes the arrivals seen.
bool time_to_rest(count_pace& pace, std::uint64_t arrivals_now, std::uint64_t now_us);

// Notes a rest of rest_us that ended at now_us: the count may go on for a
// seventh of it.
void rested(count_pace& pace, std::uint64_t rest_us, std::uint64_t now_us);

// After each block read: rests for a moment when it is time to.
void keep_pace(count_pace& pace);

}  // namespace counter
