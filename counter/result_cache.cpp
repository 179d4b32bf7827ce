/*
 * Holds recent counts in a small ring: find_count searches all of it for an equal state and
 * symbol, and keep_count overwrites one slot without asking may_keep, so the caller must ask
 * first.
 */
#include "result_cache.h"

namespace counter {

namespace {

bool same_state(const platform::file_state& a, const platform::file_state& b) {
    // Two unknown states never match, so an empty entry is never found.
    return a.known && b.known && a.device == b.device && a.file_number == b.file_number &&
           a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

}  // namespace

bool may_keep(const platform::file_state& state, std::int64_t count_began) {
    const std::int64_t settled_before =
        count_began - (state.fine_grained_times ? fine_grained_settled_margin : settled_margin);
    // Strict on both times: with the 3 s margin, a file changed exactly 3 s before count_began is
    // refused.
    return state.known && state.size > 0 && state.modified < settled_before &&
           state.changed < settled_before;
}

bool find_count(const result_cache& cache, const platform::file_state& state,
                unsigned char symbol, std::int64_t& count) {
    for (const result_cache::entry& kept : cache.entries) {
        if (kept.symbol == symbol && same_state(kept.state, state)) {
            count = kept.count;
            return true;
        }
    }
    return false;
}

void keep_count(result_cache& cache, const platform::file_state& state, unsigned char symbol,
                std::int64_t count) {
    cache.entries[cache.next_to_replace] = {state, symbol, count};
    // After slot 15 comes slot 0.
    cache.next_to_replace = (cache.next_to_replace + 1) % result_cache::entry_count;
}

}  // namespace counter
