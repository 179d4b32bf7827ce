// Recent counts, so that a request repeated for a file that has not changed
// (a client's retry after a timeout, above all) is answered without reading
// the file again. An entry is found by the file's state as opened (device,
// file number, size, modification and change times) and the symbol; any
// write to the file, a rename over it, a truncation or an append gives
// another state, so a stale count is never found.
#pragma once

#include <array>
#include <cstdint>

#include "files.h"

namespace counter {

// How much older than the moment its count began a file's times must be for
// the count to be kept. A file time records a write only to its file
// system's step and from a clock that moves in ticks: FAT keeps the
// modification time in 2 s steps, several file systems in whole seconds,
// and Linux stamps from a clock that advances once per timer tick (up to 10
// ms). A write made after the count began, but stamped with the same time
// as the state counted, would go unseen; it can only be stamped at least
// this margin before the count began if the clock stepped back that far.
inline constexpr std::int64_t settled_margin = std::int64_t{3} * 1000 * 1000 * 1000;  // 3 s
// The same for a file whose file system stamps its times to the nanosecond
// from this machine's clock: that clock is read for file times once per
// timer tick, so a later write is stamped at most one tick (10 ms at the
// slowest tick Linux has) before the moment it was made; twice that is
// safely more.
inline constexpr std::int64_t fine_grained_settled_margin = std::int64_t{20} * 1000 * 1000;

// Whether a count of the file in state, begun at count_began (file clock),
// may be kept: the state is known, the file has a size (one that reports
// none may be made up as it is read), and both its times lie at least
// settled_margin (fine_grained_settled_margin for a file system that stamps
// to the nanosecond) before count_began.
bool may_keep(const platform::file_state& state, std::int64_t count_began);

struct result_cache {
    struct entry {
        platform::file_state state;  // state.known is false for an empty entry
        unsigned char symbol = 0;
        std::int64_t count = 0;
    };
    // A few files asked about again and again, or retried, fit; more would
    // only be searched in vain.
    static constexpr std::size_t entry_count = 16;
    std::array<entry, entry_count> entries{};
    std::size_t next_to_replace = 0;
};

// The count kept for symbol in the file in state; false when none is.
bool find_count(const result_cache& cache, const platform::file_state& state,
                unsigned char symbol, std::int64_t& count);

// Keeps count for symbol in the file in state, in place of the oldest entry.
void keep_count(result_cache& cache, const platform::file_state& state, unsigned char symbol,
                std::int64_t count);

}  // namespace counter
