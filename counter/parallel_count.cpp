#include "parallel_count.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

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

counting_job job;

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

}  // namespace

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

    take_stretches(job, own_block);

    return combine_tallies(
        std::span(job.tallies).first(static_cast<std::size_t>(job.stretch_count)), symbol);
}

}  // namespace counter
