// Where counting in stretches on every processor starts to pay, and how long
// a stretch should be: for the first SIZE bytes of a cached file, the median
// time of counting them on the calling thread alone beside counting them in
// stretches of several lengths on the counting threads and the calling one.
//
//   parallel_bench FILE [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "files.h"
#include "parallel_count.h"
#include "stretches.h"

namespace {

using clock_type = std::chrono::steady_clock;

template <typename Count>
double median_microseconds(int rounds, Count count) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto began = clock_type::now();
        count();
        times.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - began).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: parallel_bench FILE [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 31;
    const platform::opened_file whole = platform::open_regular_file(argv[1]);
    if (whole.handle == platform::no_file) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    static counter::stretch_helpers helpers;
    std::printf("stretch helpers: %d beside this thread; median of %d rounds, microseconds\n",
                counter::start_stretch_helpers(helpers, platform::processor_count() - 1), rounds);
    const std::int64_t stretch_lengths[] = {256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 8 << 20};
    std::printf("%10s %10s", "size (KiB)", "one");
    for (const std::int64_t length : stretch_lengths)
        std::printf(" %9lldK", static_cast<long long>(length >> 10));
    std::printf("\n");
    static counter::block_buffer block;
    for (std::int64_t size = 256 << 10; size <= std::min<std::int64_t>(whole.size, 256 << 20); size *= 2) {
        platform::opened_file part = whole;
        part.size = size;
        const double alone = median_microseconds(rounds, [&] {
            counter::end_mark mark;
            counter::count_stretch(part.handle, 0, size, true, block, 'e', mark);
        });
        std::printf("%10lld %10.0f", static_cast<long long>(size >> 10), alone);
        for (const std::int64_t length : stretch_lengths) {
            const double split = median_microseconds(
                rounds, [&] {
                    count_result result;
                    counter::count_in_stretches(helpers, part, 'e', length, block, nullptr, result);
                });
            std::printf(" %10.0f", split);
        }
        std::printf("\n");
    }
    platform::close_file(whole.handle);
    return 0;
}
