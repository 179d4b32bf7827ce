// Counting a file in stretches that may be read in any order, on any thread,
// and combining their tallies into exactly what one reading from the start
// would give. Each stretch is counted on its own from a fresh text_count; what
// crosses a boundary (a CR at the end of one stretch and an LF at the start
// of the next, a Ctrl-Z that ends everything after it, a file that shrank
// within a stretch) is settled when the tallies are combined in file order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "count_pace.h"
#include "count_symbols.h"
#include "files.h"

namespace counter {

// What one stretch held, counted as if the file began there.
struct stretch_tally {
    count_status status = count_status::counted;
    std::int64_t count = 0;
    // The stretch's first byte was a line feed (a hole's first byte is zero).
    bool starts_with_line_feed = false;
    // Its last byte was a carriage return, lone unless the next byte is an LF.
    bool ends_with_carriage_return = false;
    // A Ctrl-Z was met: nothing after it counts.
    bool ended = false;
    // Reads stopped before the stretch's end: the file shrank while counted.
    bool cut_short = false;
    // Nothing was read at all (cut short at its start, or not counted
    // because a Ctrl-Z lies in an earlier stretch).
    bool empty = true;
};

// Where the earliest Ctrl-Z found so far lies, to a block: every stretch that
// begins after it can stop, as nothing there counts. Shared by the threads
// counting one file.
struct end_mark {
    std::atomic<std::int64_t> earliest_block{INT64_MAX};
    // When given, stamped with the monotonic clock after every read that
    // brought data, so that a count whose file gives none can be seen.
    std::atomic<std::uint64_t>* data_seen_ms = nullptr;
};

// Counts symbol in the file's bytes from start up to end. Holes are counted
// without being read when look_for_holes. Stops early once a Ctrl-Z lies
// before start (mark), and records in mark the block of a Ctrl-Z it meets.
// Keeps pace (when given) after every block read.
stretch_tally count_stretch(platform::file_handle file, std::int64_t start, std::int64_t end,
                            bool look_for_holes, block_buffer& block, unsigned char symbol,
                            end_mark& mark, count_pace* pace = nullptr);

// Combines tallies, in the file's order, into the count one reading gives:
// the first failed read before the end of the count fails it all.
count_result combine_tallies(std::span<const stretch_tally> tallies, unsigned char symbol);

}  // namespace counter
