// The server's figures since start: what it received, answered, gave up and
// did not answer, whose names it found, and how long its replies took. The
// serving thread counts them as requests go; an operator sees them on the
// service manager's status line, on SIGUSR1 (Linux) and at exit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Reply times in microseconds, counted in log-spaced buckets fixed in size:
// eight to each doubling from 1 us up to 2^30 us (about 18 minutes), the
// last one taking everything longer. A quantile read from it is within
// 1/16 of the true one.
struct reply_times {
    static constexpr int per_doubling = 8;
    static constexpr int doublings = 30;
    // Bucket 0 holds 0 us; bucket 1 + e * 8 + s holds 2^e * (1 + s/8) up to
    // 2^e * (1 + (s+1)/8).
    static constexpr std::size_t bucket_count = 1 + doublings * per_doubling;
    std::array<std::uint64_t, bucket_count> counts{};
    std::uint64_t total = 0;
};

void add_reply_time(reply_times& times, std::uint64_t microseconds);
// The reply time below which fraction (0 to 1) of the replies fall, by
// nearest rank: the middle of the bucket that rank falls in; 0 when none
// was counted.
std::uint64_t reply_time_at(const reply_times& times, double fraction);

struct server_figures {
    std::uint64_t received = 0;          // datagrams received
    std::uint64_t answered = 0;          // replies sent
    std::uint64_t answered_with_error = 0;  // of them, carrying the open error text
    std::uint64_t given_up_stalled = 0;  // the file gave no data for too long
    std::uint64_t given_up_shared = 0;   // the file system held its share
    std::uint64_t given_up_unsent = 0;   // its reply found no room to go for too long
    // Not answered, by reason.
    std::uint64_t too_short = 0;         // too short to hold a request
    std::uint64_t from_service_port = 0;
    std::uint64_t to_group = 0;          // sent to a broadcast or multicast address
    std::uint64_t not_allowed = 0;       // from a host outside --allow
    std::uint64_t over_rate = 0;         // over its reply rate (--reply-rate)
    std::uint64_t receive_failures = 0;  // receives that failed: no datagram
    // Senders of the requests answered, named or logged as "Unknown host".
    std::uint64_t senders_named = 0;
    std::uint64_t senders_unnamed = 0;
    // Notifications the service manager did not take at once, given up.
    std::uint64_t notifications_dropped = 0;
    reply_times times;
};

// Room for the figures' text with its terminating zero.
inline constexpr std::size_t figures_text_size = 640;
// Writes the figures as one line of text (without a line end), with the
// requests in progress now; returns text.
const char* figures_text(const server_figures& figures, std::size_t in_progress,
                         char (&text)[figures_text_size]);
