#include "parallel_count.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <span>

namespace counter {

// One helper: its buffer, and the call that gives it a job.
struct stretch_helper {
    block_buffer block;  // on a cache-line boundary, left as it comes
    platform::wake_up call;
    platform::thread_body body;
    stretch_helpers* all = nullptr;
    std::uint64_t jobs_taken = 0;   // under the helpers' lock
    bool priority_lowered = false;  // its own, set once it runs
};

namespace {

// Takes the job's stretches one after another until none is left.
void take_stretches(counting_job& shared, block_buffer& block, count_pace* pace) {
    for (;;) {
        const std::int64_t index = shared.next_stretch.fetch_add(1, std::memory_order_relaxed);
        if (index >= shared.stretch_count) return;
        const std::int64_t start = index * shared.stretch_length;
        const std::int64_t end = std::min(start + shared.stretch_length, shared.size);
        shared.tallies[static_cast<std::size_t>(index)] =
            count_stretch(shared.file, start, end, true, block, shared.symbol, shared.mark, pace);
    }
}

// A helper's life: wait for a job, take stretches until none is left, say
// so, wait again.
void help(void* argument) {
    stretch_helper& own = *static_cast<stretch_helper*>(argument);
    stretch_helpers& pool = *own.all;
    // It counts large files only. Where the lower priority is refused or
    // does nothing, it keeps pace with the arriving requests instead.
    own.priority_lowered = platform::lower_own_priority();
    platform::acquire(pool.held);
    for (;;) {
        while (own.jobs_taken == pool.jobs_given) platform::wait_for_wake_up(own.call, pool.held);
        own.jobs_taken = pool.jobs_given;
        platform::release(pool.held);
        count_pace pace = start_pace(own.priority_lowered ? nullptr : pool.job.arrivals,
                                     platform::monotonic_microseconds());
        take_stretches(pool.job, own.block, &pace);
        platform::acquire(pool.held);
        if (--pool.busy == 0) platform::send_wake_up(pool.all_done);
    }
}

}  // namespace

int start_stretch_helpers(stretch_helpers& pool, int wanted) {
    wanted = std::min(wanted, most_helpers);
    if (pool.helpers != nullptr || wanted <= 0) return pool.count;
    if (!platform::init_lock(pool.held) || !platform::init_wake_up(pool.all_done)) return 0;
    // The helpers and their buffers, fixed for the whole run.
    pool.helpers = new (std::nothrow) stretch_helper[static_cast<std::size_t>(wanted)];
    if (pool.helpers == nullptr) return 0;
    for (int i = 0; i < wanted; ++i) {
        stretch_helper& one = pool.helpers[i];
        one.all = &pool;
        if (!platform::init_wake_up(one.call)) break;
        one.body = {help, &one};
        if (!platform::start_thread(one.body)) break;
        pool.count = i + 1;
    }
    return pool.count;
}

bool count_in_stretches(stretch_helpers& pool, const platform::opened_file& file,
                        unsigned char symbol, std::int64_t stretch_length,
                        block_buffer& own_block, std::atomic<std::uint64_t>* data_seen_ms,
                        count_result& result, count_pace* pace) {
    if (pool.count == 0) return false;
    platform::acquire(pool.held);
    // Helpers still busy with an earlier file (one whose reads never
    // returned) are not waited for.
    const bool free = !pool.in_use && pool.busy == 0;
    if (free) pool.in_use = true;
    platform::release(pool.held);
    if (!free) return false;

    counting_job& job = pool.job;
    const std::int64_t shortest = (file.size + most_stretches - 1) / most_stretches;
    job.file = file.handle;
    job.size = file.size;
    job.stretch_length = std::max({stretch_length, shortest, std::int64_t{1}});
    job.stretch_count = (file.size + job.stretch_length - 1) / job.stretch_length;
    job.symbol = symbol;
    job.next_stretch.store(0, std::memory_order_relaxed);
    job.mark.earliest_block.store(INT64_MAX, std::memory_order_relaxed);
    job.mark.data_seen_ms = data_seen_ms;
    job.arrivals = pace != nullptr ? pace->arrivals : nullptr;

    platform::acquire(pool.held);
    ++pool.jobs_given;
    pool.busy = pool.count;
    for (int i = 0; i < pool.count; ++i) platform::send_wake_up(pool.helpers[i].call);
    platform::release(pool.held);
    take_stretches(job, own_block, pace);
    platform::acquire(pool.held);
    while (pool.busy > 0) platform::wait_for_wake_up(pool.all_done, pool.held);
    platform::release(pool.held);

    result = combine_tallies(
        std::span(job.tallies).first(static_cast<std::size_t>(job.stretch_count)), symbol);
    platform::acquire(pool.held);
    pool.in_use = false;
    platform::release(pool.held);
    return true;
}

}  // namespace counter
