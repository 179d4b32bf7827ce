/*
 * Counts reply times in log-spaced buckets, estimates quantiles from them, and turns a set of
 * figures into one line of text. add_reply_time files each time under bucket_of; reply_time_at
 * walks the counts up to the wanted rank and answers with bucket_middle, the inverse of that
 * mapping. add_figures sums bucket by bucket, so quantiles of a sum cover the replies of every set
 * added to it.
 */
#include "figures.h"

#include <bit>
#include <cinttypes>
#include <cstdio>

namespace {

// 1000 us has bit width 10, so doubling 9 (512 to 1023); 8000 >> 9 is 15, less 8 gives eighth 7,
// and the bucket is 1 + 72 + 7 = 80. bucket_middle(80) gives back 512 * 1.9375 = 992.
std::size_t bucket_of(std::uint64_t microseconds) {
    if (microseconds == 0) return 0;
    const auto doubling = static_cast<int>(std::bit_width(microseconds)) - 1;
    // Keeps the index inside counts, and the shift below from overflowing. These times share the
    // last bucket with the top eighth of doubling 29, so they read back as about 1040 seconds.
    if (doubling >= reply_times::doublings) return reply_times::bucket_count - 1;
    // The eighth of the doubling it falls in: the three bits after the top one.
    const auto eighth = static_cast<std::size_t>(
        ((microseconds << 3) >> doubling) - static_cast<std::uint64_t>(reply_times::per_doubling));
    return 1 + static_cast<std::size_t>(doubling) * reply_times::per_doubling + eighth;
}

// The middle of a bucket, in microseconds.
double bucket_middle(std::size_t bucket) {
    if (bucket == 0) return 0;
    const std::size_t doubling = (bucket - 1) / reply_times::per_doubling;
    const double eighth = static_cast<double>((bucket - 1) % reply_times::per_doubling);
    const double base = static_cast<double>(std::uint64_t{1} << doubling);
    return base * (1 + (eighth + 0.5) / reply_times::per_doubling);
}

}  // namespace

void add_reply_time(reply_times& times, std::uint64_t microseconds) {
    ++times.counts[bucket_of(microseconds)];
    ++times.total;
}

std::uint64_t reply_time_at(const reply_times& times, double fraction) {
    if (times.total == 0) return 0;
    // The rank, from 1, of the reply wanted.
    auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(times.total));
    // Rounds the rank up: for 10 replies and 0.99 the product 9.9 is cut to 9, then raised to 10,
    // the slowest reply.
    if (static_cast<double>(rank) < fraction * static_cast<double>(times.total)) ++rank;
    if (rank == 0) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < times.counts.size(); ++bucket) {
        seen += times.counts[bucket];
        if (seen >= rank) return static_cast<std::uint64_t>(bucket_middle(bucket));
    }
    // Reached when the buckets add up to less than the rank, as they can in a sum taken while a
    // thread counts: add_figures reads total after the buckets.
    return static_cast<std::uint64_t>(bucket_middle(times.counts.size() - 1));
}

void add_figures(server_figures& sum, const server_figures& one) {
    for (std::size_t i = 0; i < sum.times.counts.size(); ++i) sum.times.counts[i] += one.times.counts[i];
    sum.times.total += one.times.total;
    // A figure added to server_figures must be listed here too, or sums leave it out.
    static constexpr figure server_figures::*counted[] = {
        &server_figures::received,          &server_figures::answered,
        &server_figures::answered_with_error, &server_figures::given_up_stalled,
        &server_figures::given_up_shared,   &server_figures::given_up_unsent,
        &server_figures::too_short,         &server_figures::from_service_port,
        &server_figures::to_group,          &server_figures::not_allowed,
        &server_figures::over_rate,         &server_figures::receive_failures,
        &server_figures::senders_named,     &server_figures::senders_unnamed,
        &server_figures::notifications_dropped};
    for (figure server_figures::*each : counted) sum.*each += one.*each;
}

const char* figures_text(const server_figures& f, std::size_t in_progress,
                         char (&text)[figures_text_size]) {
    const std::uint64_t not_answered =
        f.too_short + f.from_service_port + f.to_group + f.not_allowed + f.over_rate;
    // The arguments follow the order of the format. get() is needed because a figure cannot be
    // copied into a variadic call; the sums are plain integers already.
    std::snprintf(text, figures_text_size,
                  "received %" PRIu64 ", answered %" PRIu64 " (%" PRIu64
                  " with the error text), given up %" PRIu64 " (%" PRIu64 " stalled, %" PRIu64
                  " share held, %" PRIu64 " not sent), not answered %" PRIu64 " (%" PRIu64
                  " too short, %" PRIu64 " from a service port, %" PRIu64 " to a group, %" PRIu64
                  " not allowed, %" PRIu64 " over its reply rate), failed receives %" PRIu64
                  ", in progress %" PRIu64 ", senders named %" PRIu64 ", unnamed %" PRIu64
                  ", reply time median %" PRIu64 " us, p99 %" PRIu64
                  " us, notifications dropped %" PRIu64,
                  f.received.get(), f.answered.get(), f.answered_with_error.get(),
                  f.given_up_stalled + f.given_up_shared + f.given_up_unsent,
                  f.given_up_stalled.get(), f.given_up_shared.get(), f.given_up_unsent.get(),
                  not_answered, f.too_short.get(), f.from_service_port.get(), f.to_group.get(),
                  f.not_allowed.get(), f.over_rate.get(), f.receive_failures.get(),
                  static_cast<std::uint64_t>(in_progress), f.senders_named.get(),
                  f.senders_unnamed.get(), reply_time_at(f.times, 0.5), reply_time_at(f.times, 0.99),
                  f.notifications_dropped.get());
    return text;
}
