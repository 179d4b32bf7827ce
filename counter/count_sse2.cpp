// The SSE2 counting loops: 64 bytes per round in four 16-byte vectors.
#include <emmintrin.h>

#include <cstdint>

#include "count_kernels.h"

// Compiled for SSE2 whatever the default target (32-bit x86 has no SSE2 by
// default); called only when the processor has it.
#define COUNT_SSE2 __attribute__((target("sse2")))

namespace counter {

namespace {

constexpr std::size_t vector_size = 16;
constexpr std::size_t round_size = 4 * vector_size;
// Each byte counter gains at most 4 per round and must stay below 256.
constexpr std::size_t rounds_per_sum = 63;

// The unaligned load is needed even for an aligned block, since lone_carriage_returns also loads
// from at + 1.
COUNT_SSE2 __m128i load(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

COUNT_SSE2 std::size_t add_lanes(__m128i sums) {
    // The aligned store below needs a 16-byte boundary, which the element type alone does not
    // give.
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
    return static_cast<std::size_t>(lanes[0] + lanes[1]);
}

// Works on two levels: byte counters for up to 63 rounds, then 64-bit sums. What is left after the
// last whole round, or from the round with the mark on, goes to finish_count_symbol together with
// the count so far.
COUNT_SSE2 block_tally count_symbol_sse2(const unsigned char* data, std::size_t size,
                                         unsigned char symbol) {
    // The cast only suits the intrinsic's signed parameter: the compare is for equal bits, so
    // symbols above 127 match as well.
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(symbol));
    const __m128i mark = _mm_set1_epi8(static_cast<char>(end_of_file_mark));
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    std::size_t i = 0;
    bool mark_seen = false;
    while (!mark_seen && size - i >= round_size) {
        std::size_t rounds = (size - i) / round_size;
        // 63 rounds bring a byte counter to at most 252; a 64th could bring it to 256, which wraps
        // to 0 and loses the matches.
        if (rounds > rounds_per_sum) rounds = rounds_per_sum;
        __m128i counters = zero;
        for (; rounds > 0; --rounds, i += round_size) {
            const __m128i a = load(data + i);
            const __m128i b = load(data + i + vector_size);
            const __m128i c = load(data + i + 2 * vector_size);
            const __m128i d = load(data + i + 3 * vector_size);
            const __m128i marks = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(a, mark), _mm_cmpeq_epi8(b, mark)),
                _mm_or_si128(_mm_cmpeq_epi8(c, mark), _mm_cmpeq_epi8(d, mark)));
            // movemask gathers the top bit of each of the 16 bytes, so it is not zero as soon as
            // one of the four vectors held the mark.
            if (_mm_movemask_epi8(marks) != 0) {
                mark_seen = true;
                // Leaves before this round is counted and before i moves on, so the scalar loop
                // counts these 64 bytes afresh, up to the mark, and none twice.
                break;
            }
            // A match is all ones (-1): subtracting it adds one.
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(a, wanted));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(b, wanted));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(c, wanted));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(d, wanted));
        }
        // sad adds the 16 byte counters up as two groups of eight, one in each 64-bit lane. This
        // must happen before counters is set to zero for the next turn.
        sums = _mm_add_epi64(sums, _mm_sad_epu8(counters, zero));
    }
    return finish_count_symbol(data, size, i, add_lanes(sums), symbol);
}

COUNT_SSE2 __m128i lone_carriage_returns(const unsigned char* at, __m128i carriage_returns,
                                         __m128i line_feeds) {
    // The two loads overlap, one byte apart, so each byte is compared along with its successor,
    // even across the edge between two vectors.
    return _mm_andnot_si128(_mm_cmpeq_epi8(load(at + 1), line_feeds),
                            _mm_cmpeq_epi8(load(at), carriage_returns));
}

COUNT_SSE2 block_tally count_lone_carriage_returns_sse2(const unsigned char* data,
                                                        std::size_t size) {
    const __m128i carriage_returns = _mm_set1_epi8(static_cast<char>(carriage_return));
    const __m128i line_feeds = _mm_set1_epi8(static_cast<char>(line_feed));
    const __m128i mark = _mm_set1_epi8(static_cast<char>(end_of_file_mark));
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    std::size_t i = 0;
    bool mark_seen = false;
    // Each round also reads the byte after it, which must lie in the block.
    while (!mark_seen && size - i > round_size) {
        // A block of 64 bytes goes to the scalar loop whole, 65 bytes give one round, and 128
        // still give one, as the second would need a byte past the end.
        std::size_t rounds = (size - i - 1) / round_size;
        if (rounds > rounds_per_sum) rounds = rounds_per_sum;
        __m128i counters = zero;
        for (; rounds > 0; --rounds, i += round_size) {
            const unsigned char* at = data + i;
            const __m128i marks = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(load(at), mark),
                             _mm_cmpeq_epi8(load(at + vector_size), mark)),
                _mm_or_si128(_mm_cmpeq_epi8(load(at + 2 * vector_size), mark),
                             _mm_cmpeq_epi8(load(at + 3 * vector_size), mark)));
            // The test covers the round's own 64 bytes, not the byte after them. If that byte is
            // the mark, a carriage return just before it is counted, as in the scalar loop.
            if (_mm_movemask_epi8(marks) != 0) {
                mark_seen = true;
                break;
            }
            counters = _mm_sub_epi8(counters, lone_carriage_returns(at, carriage_returns, line_feeds));
            counters = _mm_sub_epi8(counters, lone_carriage_returns(at + vector_size, carriage_returns, line_feeds));
            counters = _mm_sub_epi8(counters, lone_carriage_returns(at + 2 * vector_size, carriage_returns, line_feeds));
            counters = _mm_sub_epi8(counters, lone_carriage_returns(at + 3 * vector_size, carriage_returns, line_feeds));
        }
        sums = _mm_add_epi64(sums, _mm_sad_epu8(counters, zero));
    }
    return finish_count_lone_carriage_returns(data, size, i, add_lanes(sums));
}

}  // namespace

// The two functions have different signatures and stand in the order of count_path's members. The
// extern declaration in count_kernels.h lets other files see this const object.
const count_path sse2_path{"sse2", count_symbol_sse2, count_lone_carriage_returns_sse2};

}  // namespace counter
