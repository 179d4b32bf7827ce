// Counting one large file with every processor: the file is cut into
// stretches, which the counting threads (started once, kept for the whole
// run) and the calling thread take one after another until none is left;
// their tallies are then combined in the file's order. Each thread reads
// with positioned reads into a fixed buffer of its own, so memory does not
// grow with the file.
#pragma once

#include <cstdint>

#include "count_symbols.h"
#include "files.h"
#include "stretches.h"

namespace counter {

// The most stretches one file is cut into: their tallies live in a fixed
// table, so a larger file gets longer stretches.
inline constexpr std::int64_t most_stretches = 1024;

// The most counting threads started, beside the calling thread.
inline constexpr int most_helpers = 63;

// Starts the counting threads, one per processor beside the calling thread,
// once for the whole run; returns how many run. Until they run, and where
// none could be started, the calling thread counts every stretch.
int start_counting_threads();

// Counts the sized file in stretches of at least stretch_length bytes, on
// the counting threads when they run and on this thread, own_block being
// this thread's buffer. One file at a time: the calling thread is the
// serving thread.
count_result count_in_stretches(const platform::opened_file& file, unsigned char symbol,
                                std::int64_t stretch_length, block_buffer& own_block);

}  // namespace counter
