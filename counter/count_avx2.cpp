// The AVX2 counting loops: 128 bytes per round in four 32-byte vectors.
#include <immintrin.h>

#include <cstdint>

#include "count_kernels.h"

// Compiled for AVX2 in this file only; called only when the processor and
// the operating system support it.
#define COUNT_AVX2 __attribute__((target("avx2")))

namespace counter {

namespace {

constexpr std::size_t vector_size = 32;
constexpr std::size_t round_size = 4 * vector_size;
// Each byte counter gains at most 4 per round and must stay below 256.
constexpr std::size_t rounds_per_sum = 63;

// Takes an address of any alignment, which the callers need: data may start anywhere, and
// lone_carriage_returns loads from one byte further on.
COUNT_AVX2 __m256i load(const unsigned char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

COUNT_AVX2 std::size_t add_lanes(__m256i sums) {
    // _mm256_store_si256 needs a 32-byte aligned address, and an array of std::uint64_t alone does
    // not promise one.
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    return static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

// Counts whole rounds in byte counters, adds these up in 64-bit lanes, and lets
// finish_count_symbol go on from i, the first byte not yet counted.
COUNT_AVX2 block_tally count_symbol_avx2(const unsigned char* data, std::size_t size,
                                         unsigned char symbol) {
    const __m256i wanted = _mm256_set1_epi8(static_cast<char>(symbol));
    const __m256i mark = _mm256_set1_epi8(static_cast<char>(end_of_file_mark));
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero;
    std::size_t i = 0;
    bool mark_seen = false;
    while (!mark_seen && size - i >= round_size) {
        // With size 10000 this gives 78 rounds, cut to 63 (8064 bytes); the next turn does 15 more
        // (1920 bytes), and the last 16 bytes are left to the scalar loop.
        std::size_t rounds = (size - i) / round_size;
        if (rounds > rounds_per_sum) rounds = rounds_per_sum;
        __m256i counters = zero;
        for (; rounds > 0; --rounds, i += round_size) {
            const __m256i a = load(data + i);
            const __m256i b = load(data + i + vector_size);
            const __m256i c = load(data + i + 2 * vector_size);
            const __m256i d = load(data + i + 3 * vector_size);
            const __m256i marks = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(a, mark), _mm256_cmpeq_epi8(b, mark)),
                _mm256_or_si256(_mm256_cmpeq_epi8(c, mark), _mm256_cmpeq_epi8(d, mark)));
            // testz gives 1 when no bit is set, so this branch is taken when at least one of the
            // 128 bytes is the mark.
            if (!_mm256_testz_si256(marks, marks)) {
                // The break skips the step of i, so the scalar loop starts at this round and finds
                // the mark's exact place. Without the flag the outer loop would enter the same
                // round again without end.
                mark_seen = true;
                break;
            }
            // A match is all ones (-1): subtracting it adds one.
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(a, wanted));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(b, wanted));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(c, wanted));
            counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(d, wanted));
        }
        // Against zero, sad adds each group of eight byte counters into its 64-bit lane, at most 8
        // * 252 = 2016 a time. It also runs after a break, so the rounds before the mark are kept.
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(counters, zero));
    }
    return finish_count_symbol(data, size, i, add_lanes(sums), symbol);
}

COUNT_AVX2 __m256i lone_carriage_returns(const unsigned char* at, __m256i carriage_returns,
                                         __m256i line_feeds) {
    // andnot inverts its first operand: a byte is marked when it is a carriage return and the one
    // after it is not a line feed. In CR CR LF the first is marked, the second not.
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(load(at + 1), line_feeds),
                            _mm256_cmpeq_epi8(load(at), carriage_returns));
}

COUNT_AVX2 block_tally count_lone_carriage_returns_avx2(const unsigned char* data,
                                                        std::size_t size) {
    const __m256i carriage_returns = _mm256_set1_epi8(static_cast<char>(carriage_return));
    const __m256i line_feeds = _mm256_set1_epi8(static_cast<char>(line_feed));
    const __m256i mark = _mm256_set1_epi8(static_cast<char>(end_of_file_mark));
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero;
    std::size_t i = 0;
    bool mark_seen = false;
    // Each round also reads the byte after it, which must lie in the block.
    while (!mark_seen && size - i > round_size) {
        // The 1 taken off keeps the byte after the last round inside the block: 256 bytes give one
        // round, not two, as a second would read data[256].
        std::size_t rounds = (size - i - 1) / round_size;
        if (rounds > rounds_per_sum) rounds = rounds_per_sum;
        __m256i counters = zero;
        for (; rounds > 0; --rounds, i += round_size) {
            const unsigned char* at = data + i;
            const __m256i marks = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(load(at), mark),
                             _mm256_cmpeq_epi8(load(at + vector_size), mark)),
                _mm256_or_si256(_mm256_cmpeq_epi8(load(at + 2 * vector_size), mark),
                             _mm256_cmpeq_epi8(load(at + 3 * vector_size), mark)));
            if (!_mm256_testz_si256(marks, marks)) {
                mark_seen = true;
                break;
            }
            counters = _mm256_sub_epi8(counters, lone_carriage_returns(at, carriage_returns, line_feeds));
            counters = _mm256_sub_epi8(counters, lone_carriage_returns(at + vector_size, carriage_returns, line_feeds));
            counters = _mm256_sub_epi8(counters, lone_carriage_returns(at + 2 * vector_size, carriage_returns, line_feeds));
            counters = _mm256_sub_epi8(counters, lone_carriage_returns(at + 3 * vector_size, carriage_returns, line_feeds));
        }
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(counters, zero));
    }
    // At least one byte of a block that is not empty is left for this call, so a carriage return
    // at the block's end is judged by the scalar rule.
    return finish_count_lone_carriage_returns(data, size, i, add_lanes(sums));
}

}  // namespace

const count_path avx2_path{"avx2", count_symbol_avx2, count_lone_carriage_returns_avx2};

}  // namespace counter
