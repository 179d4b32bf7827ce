#include "count_symbols.h"

#include "files.h"
#include "parallel_count.h"
#include "stretches.h"

namespace {

// A file that reports no size (a user-space file system with direct I/O
// does) is read until a read returns nothing, but no further than this.
// Stored files report their size; what reads on without one is made up as
// it is read and may never end. 64 MiB is far more than any such text,
// yet no more than 512 reads of a block (16 778 at 4 000 bytes per read).
constexpr std::int64_t unsized_file_limit = std::int64_t{64} << 20;

constexpr auto block_length = static_cast<std::int64_t>(counter::read_block_size);

// From this size on a file is counted in stretches on every processor;
// smaller ones are counted on the calling thread, where waking the others
// would cost more than it saves. Measured with bench/parallel_bench on two
// cached cores: at 1 MiB splitting gained nothing (92 us against 88), at
// 2 MiB it took 0.87 of the time, at 4 MiB 0.71, at 8 MiB 0.60.
constexpr std::int64_t parallel_threshold = std::int64_t{2} << 20;
// The length of one stretch (a file of more than 1024 of them gets longer
// ones): long enough that a stretch's own costs (asking where holes are,
// taking the next one) vanish beside reading it, short enough that a
// processor slowed by other work leaves little for the others to wait on.
// 512 KiB was fastest or within the noise of it from 2 MiB to 256 MiB
// files; stretches of 4 MiB and more leave a 4 to 8 MiB file to one thread.
constexpr std::int64_t stretch_length = std::int64_t{512} << 10;

// Counts a file as it stood when opened: no further than its size then,
// even if it grows meanwhile. Holes are counted without being read, so a
// sparse file costs what its stored data costs.
count_result count_sized(const platform::opened_file& file, counter::count_tools& tools,
                         unsigned char symbol) {
    count_result in_stretches;
    if (tools.helpers != nullptr && counter::is_large(file) &&
        counter::count_in_stretches(*tools.helpers, file, symbol, stretch_length, *tools.block,
                                    tools.data_seen_ms, in_stretches, tools.pace))
        return in_stretches;
    counter::end_mark mark;
    mark.data_seen_ms = tools.data_seen_ms;
    // A file of one block at most is read at once: asking where its holes
    // are would cost more than reading them.
    const counter::stretch_tally whole = counter::count_stretch(
        file.handle, 0, file.size, file.size > block_length, *tools.block, symbol, mark, tools.pace);
    return counter::combine_tallies({&whole, 1}, symbol);
}

// Counts a file that reports no size: up to a read that returns nothing,
// and past unsized_file_limit no count is given.
count_result count_unsized(const platform::opened_file& file, counter::count_tools& tools,
                           unsigned char symbol) {
    counter::end_mark mark;
    mark.data_seen_ms = tools.data_seen_ms;
    const counter::stretch_tally whole = counter::count_stretch(
        file.handle, 0, unsized_file_limit + 1, false, *tools.block, symbol, mark, tools.pace);
    const bool ends_in_bound = whole.cut_short || whole.ended;
    if (whole.status == count_status::counted && !ends_in_bound)
        return {count_status::failed_to_read, 0};
    return counter::combine_tallies({&whole, 1}, symbol);
}

}  // namespace

bool counter::is_large(const platform::opened_file& file) { return file.size >= parallel_threshold; }

count_result count_opened(const platform::opened_file& file, char symbol,
                          counter::count_tools& tools) {
    const auto wanted = static_cast<unsigned char>(symbol);
    // A read that fails part way gives no count: a partial one would be a
    // failure reported as success.
    return file.size > 0 ? count_sized(file, tools, wanted) : count_unsized(file, tools, wanted);
}
