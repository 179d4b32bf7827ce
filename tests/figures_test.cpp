// The reply-time histogram against the plain reference: the times sorted,
// the quantile by nearest rank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "figures.h"

namespace {

// Nearest rank counts from 1: for ten times, fraction 0.5 gives rank 5, the fifth smallest. The
// vector is taken by value so that sorting leaves the caller's order alone, and it must not be
// empty.
std::uint64_t reference_quantile(std::vector<std::uint64_t> times, double fraction) {
    std::sort(times.begin(), times.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(times.size())));
    return times[std::max<std::size_t>(rank, 1) - 1];
}

// Within the half-width of a bucket, 1/16 of the value (and exact below
// 2 us, where the buckets hold one whole number each).
void expect_near_quantile(const std::vector<std::uint64_t>& times, double fraction) {
    reply_times histogram;
    for (const std::uint64_t t : times) add_reply_time(histogram, t);
    const auto expected = static_cast<double>(reference_quantile(times, fraction));
    const auto found = static_cast<double>(reply_time_at(histogram, fraction));
    // The added 0.5 leaves room for rounding without excusing a wrong small value: at 7 the margin
    // is 0.9375, so a whole-number answer must be exact, while at 200 it is 13.
    EXPECT_LE(std::abs(found - expected), expected / 16 + 0.5)
        << "fraction " << fraction << " of " << times.size() << " times";
}

}  // namespace

TEST(ReplyTimes, QuantilesFallWithinABucketOfTheSortedTimes) {
    std::mt19937_64 random(28);
    // From microseconds to beyond a minute, spread over many doublings, and
    // a cluster with a long tail, as a loaded server's are.
    std::lognormal_distribution<double> spread(6.0, 3.0);
    // The distribution's median is e to the 6th, about 403 us, and the cast drops fractions, so
    // times under 1 us become 0.
    std::vector<std::uint64_t> wide;
    for (int i = 0; i < 5000; ++i) wide.push_back(static_cast<std::uint64_t>(spread(random)));
    // Of 1000 times, rank 990 is the last of the 200s, so the 0.99 quantile must stay at 200 and
    // only 1.0 may reach 900000. A rank off by one would show here.
    std::vector<std::uint64_t> tail(990, 200);
    tail.insert(tail.end(), 10, 900000);
    const std::vector<std::vector<std::uint64_t>> cases = {
        {0}, {1}, {7}, {0, 0, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, wide, tail};
    for (const auto& times : cases)
        for (const double fraction : {0.01, 0.5, 0.99, 1.0}) expect_near_quantile(times, fraction);
}

TEST(ReplyTimes, NoneCountedReadsZeroAndAnHourFallsInTheLastBucket) {
    reply_times histogram;
    // With nothing counted there is no rank to look up, and the answer is 0.
    EXPECT_EQ(reply_time_at(histogram, 0.5), 0u);
    add_reply_time(histogram, 3600ull * 1000 * 1000);
    EXPECT_EQ(histogram.counts.back(), 1u);
    // An hour is 3.6 billion us, well beyond 2 to the 29th, about 537 million. The last bucket has
    // no tight bound to check, so only this lower limit is asked for.
    EXPECT_GT(reply_time_at(histogram, 0.5), std::uint64_t{1} << 29);
}

// The line's totals are sums of the fields set here: given up 10 is 1 + 1 + 8, and not answered 17
// is 1 + 2 + 3 + 5 + 6. The 2 answered with an error are part of the 9 answered, not added to
// them. A new reason for either total has to go into both the sum and the expected text.
TEST(Figures, TheLineCarriesEveryFigure) {
    server_figures figures;
    figures.received = 12;
    figures.answered = 9;
    figures.answered_with_error = 2;
    figures.given_up_stalled = 1;
    figures.given_up_shared = 1;
    figures.too_short = 1;
    figures.from_service_port = 2;
    figures.to_group = 3;
    figures.not_allowed = 5;
    figures.over_rate = 6;
    figures.given_up_unsent = 8;
    figures.notifications_dropped = 10;
    figures.receive_failures = 4;
    figures.senders_named = 7;
    figures.senders_unnamed = 4;
    // With 99 times of 100 us and one of 5000, p99 is rank 99 of 100, still 100 us, so the slow
    // one stays out of the line.
    for (int i = 0; i < 99; ++i) add_reply_time(figures.times, 100);
    add_reply_time(figures.times, 5000);
    char text[figures_text_size];
    EXPECT_EQ(std::string(figures_text(figures, 5, text)),
              "received 12, answered 9 (2 with the error text), given up 10 (1 stalled, 1 share "
              "held, 8 not sent), not answered 17 (1 too short, 2 from a service port, 3 to a "
              "group, 5 not allowed, 6 over its reply rate), failed receives 4, in progress 5, "
              "senders named 7, unnamed 4, reply time median 100 us, p99 100 us, notifications "
              "dropped 10");
}
