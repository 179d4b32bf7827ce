#include "parallel_count.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <span>

#include "threads.h"

namespace counter {

namespace {

// The file being counted now, shared with the counting threads.
struct counting_job {
    platform::file_handle file = platform::no_file;
    std::int64_t size = 0;
    std::int64_t stretch_length = 0;
    std::int64_t stretch_count = 0;
    unsigned char symbol = 0;
    std::atomic<std::int64_t> next_stretch{0};
    end_mark mark;
    std::array<stretch_tally, most_stretches> tallies;
};

// One counting thread: its buffer, and the call that gives it a job.
struct helper {
    block_buffer block;
    platform::wake_up call;
    platform::thread_body body;
    std::uint64_t jobs_taken;  // under the pool's lock
};

// The counting threads, each of which the serving thread wakes for a job and
// waits for until it is done: only then may the file be closed and the job
// replaced.
struct helper_pool {
    platform::lock held;
    platform::wake_up all_done;
    std::uint64_t jobs_given = 0;  // under held
    int busy = 0;                  // under held
    int count = 0;                 // helpers running; fixed once started
    helper* helpers = nullptr;
};

counting_job job;
helper_pool pool;

// Takes the job's stretches one after another until none is left.
void take_stretches(counting_job& shared, block_buffer& block) {
    for (;;) {
        const std::int64_t index = shared.next_stretch.fetch_add(1, std::memory_order_relaxed);
        if (index >= shared.stretch_count) return;
        const std::int64_t start = index * shared.stretch_length;
        const std::int64_t end = std::min(start + shared.stretch_length, shared.size);
        shared.tallies[static_cast<std::size_t>(index)] =
            count_stretch(shared.file, start, end, true, block, shared.symbol, shared.mark);
    }
}

// A counting thread's life: wait for a job, take stretches until none is
// left, say so, wait again.
void help(void* argument) {
    helper& own = *static_cast<helper*>(argument);
    platform::acquire(pool.held);
    for (;;) {
        while (own.jobs_taken == pool.jobs_given) platform::wait_for_wake_up(own.call, pool.held);
        own.jobs_taken = pool.jobs_given;
        platform::release(pool.held);
        take_stretches(job, own.block);
        platform::acquire(pool.held);
        if (--pool.busy == 0) platform::send_wake_up(pool.all_done);
    }
}

}  // namespace

int start_counting_threads() {
    if (pool.helpers != nullptr) return pool.count;
    // The serving thread counts too: one helper fewer than processors.
    const int wanted = std::min(platform::processor_count() - 1, most_helpers);
    if (wanted <= 0) return 0;
    platform::init_lock(pool.held);
    if (!platform::init_wake_up(pool.all_done)) return 0;
    // The helpers and their buffers, fixed for the whole run.
    pool.helpers = static_cast<helper*>(std::calloc(static_cast<std::size_t>(wanted), sizeof(helper)));
    if (pool.helpers == nullptr) return 0;
    for (int i = 0; i < wanted; ++i) {
        helper& one = pool.helpers[i];
        if (!platform::init_wake_up(one.call)) break;
        one.body = {help, &one};
        if (!platform::start_thread(one.body)) break;
        pool.count = i + 1;
    }
    return pool.count;
}

count_result count_in_stretches(const platform::opened_file& file, unsigned char symbol,
                                std::int64_t stretch_length, block_buffer& own_block) {
    const std::int64_t shortest = (file.size + most_stretches - 1) / most_stretches;
    job.file = file.handle;
    job.size = file.size;
    job.stretch_length = std::max({stretch_length, shortest, std::int64_t{1}});
    job.stretch_count = (file.size + job.stretch_length - 1) / job.stretch_length;
    job.symbol = symbol;
    job.next_stretch.store(0, std::memory_order_relaxed);
    job.mark.earliest_block.store(INT64_MAX, std::memory_order_relaxed);

    const bool with_helpers = pool.count > 0 && job.stretch_count > 1;
    if (with_helpers) {
        platform::acquire(pool.held);
        ++pool.jobs_given;
        pool.busy = pool.count;
        for (int i = 0; i < pool.count; ++i) platform::send_wake_up(pool.helpers[i].call);
        platform::release(pool.held);
    }
    take_stretches(job, own_block);
    if (with_helpers) {
        platform::acquire(pool.held);
        while (pool.busy > 0) platform::wait_for_wake_up(pool.all_done, pool.held);
        platform::release(pool.held);
    }

    return combine_tallies(
        std::span(job.tallies).first(static_cast<std::size_t>(job.stretch_count)), symbol);
}

}  // namespace counter
