#include "stretches.h"

#include <algorithm>

#include "text_count.h"
#include "threads.h"

namespace counter {

namespace {

constexpr auto block_length = static_cast<std::int64_t>(read_block_size);

// Lowers mark to at when at is earlier.
void note_end_mark(end_mark& mark, std::int64_t at) {
    std::int64_t seen = mark.earliest_block.load(std::memory_order_relaxed);
    while (at < seen &&
           !mark.earliest_block.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
}

bool ended_before(const end_mark& mark, std::int64_t start) {
    return mark.earliest_block.load(std::memory_order_relaxed) < start;
}

// Reads and counts the file from offset up to data_end, one block per read;
// offset ends where the reads stopped. A read may return fewer bytes than
// asked anywhere: only a read that returns none ends the file early (it
// shrank while being counted).
count_status count_data(platform::file_handle file, std::int64_t start, std::int64_t& offset,
                        std::int64_t data_end, block_buffer& block, text_count& state,
                        stretch_tally& tally, unsigned char symbol, end_mark& mark,
                        count_pace* pace) {
    while (offset < data_end && !state.ended) {
        if (ended_before(mark, start)) return count_status::counted;
        const auto wanted =
            static_cast<std::size_t>(std::min(data_end - offset, block_length));
        const long got = platform::read_at(file, offset, block.data(), wanted);
        if (got < 0) return count_status::failed_to_read;
        if (got == 0) break;
        if (mark.data_seen_ms != nullptr)
            mark.data_seen_ms->store(platform::monotonic_milliseconds(), std::memory_order_relaxed);
        if (offset == start) tally.starts_with_line_feed = block[0] == line_feed;
        tally.empty = false;
        count_block(state, {block.data(), static_cast<std::size_t>(got)}, symbol);
        if (state.ended) note_end_mark(mark, offset);
        offset += got;
        if (pace != nullptr) keep_pace(*pace);
    }
    return count_status::counted;
}

}  // namespace

stretch_tally count_stretch(platform::file_handle file, std::int64_t start, std::int64_t end,
                            bool look_for_holes, block_buffer& block, unsigned char symbol,
                            end_mark& mark, count_pace* pace) {
    stretch_tally tally;
    text_count state;
    std::int64_t offset = start;
    while (offset < end && !state.ended) {
        if (ended_before(mark, start)) break;
        std::int64_t data_end = end;
        if (look_for_holes) {
            const std::int64_t data = std::min(platform::next_data(file, offset), end);
            if (data > offset) {
                count_hole(state, data - offset, symbol);
                tally.empty = false;
                offset = data;
                continue;
            }
            const std::int64_t hole = platform::next_hole(file, offset);
            if (hole > offset) data_end = std::min(hole, end);
        }
        tally.status = count_data(file, start, offset, data_end, block, state, tally, symbol, mark,
                                  pace);
        if (tally.status != count_status::counted) return tally;
        if (offset < data_end && !state.ended) break;  // the file shrank
    }
    tally.cut_short = offset < end && !state.ended;
    tally.count = state.count;
    tally.ends_with_carriage_return = state.pending_carriage_return;
    tally.ended = state.ended;
    return tally;
}

count_result combine_tallies(std::span<const stretch_tally> tallies, unsigned char symbol) {
    std::int64_t count = 0;
    bool pending_carriage_return = false;
    for (const stretch_tally& tally : tallies) {
        if (tally.status != count_status::counted) return {tally.status, 0};
        // Nothing here: the file ended before this stretch.
        if (tally.empty) break;
        // A CR at the end of the last stretch is lone unless this one begins
        // with an LF (the pair reads as that LF, counted here).
        if (pending_carriage_return && symbol == carriage_return && !tally.starts_with_line_feed)
            ++count;
        count += tally.count;
        if (tally.ended) return {count_status::counted, count};
        pending_carriage_return = tally.ends_with_carriage_return;
        if (tally.cut_short) break;
    }
    // A CR as the file's last byte is lone.
    if (pending_carriage_return && symbol == carriage_return) ++count;
    return {count_status::counted, count};
}

}  // namespace counter
