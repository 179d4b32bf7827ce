// Counting one large file with every processor: the file is cut into
// stretches, which the stretch helpers (threads started once, kept for the
// whole run) and the calling thread take one after another until none is
// left; their tallies are then combined in the file's order. Each thread
// reads with positioned reads into a fixed buffer of its own, so memory
// does not grow with the file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "count_symbols.h"
#include "files.h"
#include "stretches.h"
#include "threads.h"

namespace counter {

// The most stretches one file is cut into: their tallies live in a fixed
// table, so a larger file gets longer stretches.
inline constexpr std::int64_t most_stretches = 1024;

// The most stretch helpers started, beside the calling thread.
inline constexpr int most_helpers = 63;

// The file being counted in stretches, shared with the helpers.
struct counting_job {
    platform::file_handle file = platform::no_file;
    std::int64_t size = 0;
    std::int64_t stretch_length = 0;
    std::int64_t stretch_count = 0;
    unsigned char symbol = 0;
    std::atomic<std::int64_t> next_stretch{0};
    end_mark mark;
    // The arrivals the helpers keep pace with (nullptr: they never rest).
    const arrival_count* arrivals = nullptr;
    std::array<stretch_tally, most_stretches> tallies;
};

struct stretch_helper;

// The helpers and the one job they share: one file at a time is counted
// with them; a count that finds them busy counts alone.
struct stretch_helpers {
    platform::lock held;
    platform::wake_up all_done;
    bool in_use = false;           // under held: a count has the helpers
    std::uint64_t jobs_given = 0;  // under held
    int busy = 0;                  // under held
    int count = 0;                 // helpers running; fixed once started
    stretch_helper* helpers = nullptr;
    counting_job job;
};

// Starts up to wanted helpers, once for the whole run; returns how many
// run. helpers must stay in place for the whole run.
int start_stretch_helpers(stretch_helpers& helpers, int wanted);

// Counts the sized file in stretches of at least stretch_length bytes on
// the helpers and on this thread, own_block being this thread's buffer,
// stamping data_seen_ms (when given) after every read. With a pace, this
// thread keeps it, and every helper whose lowered priority does nothing
// keeps one of its own with the same arrivals. Returns false, having
// counted nothing, when the helpers are counting another file or none run.
bool count_in_stretches(stretch_helpers& helpers, const platform::opened_file& file,
                        unsigned char symbol, std::int64_t stretch_length,
                        block_buffer& own_block, std::atomic<std::uint64_t>* data_seen_ms,
                        count_result& result, count_pace* pace = nullptr);

}  // namespace counter
