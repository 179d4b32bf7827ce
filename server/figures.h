// The server's figures since start: what it received, answered, gave up and
// did not answer, whose names it found, and how long its replies took. Each
// serving thread counts its own as requests go; an operator sees the sum of
// every thread's on the service manager's status line, on SIGUSR1 (Linux)
// and at exit.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// One figure: only the thread that owns it adds to it, any thread may read
// it (for a sum) while it does. Relaxed, and no read-modify-write: as cheap
// as a plain count, and a read never sees a torn value.
class figure {
public:
    figure() = default;
    figure(const figure&) = delete;
    figure& operator=(const figure&) = delete;
    figure& operator=(std::uint64_t value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    figure& operator+=(std::uint64_t added) { return *this = get() + added; }
    figure& operator++() { return *this += 1; }
    std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }
    operator std::uint64_t() const { return get(); }

private:
    std::atomic<std::uint64_t> value_{0};
};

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
    std::array<figure, bucket_count> counts{};
    figure total;
};

void add_reply_time(reply_times& times, std::uint64_t microseconds);
// The reply time below which fraction (0 to 1) of the replies fall, by
// nearest rank: the middle of the bucket that rank falls in; 0 when none
// was counted.
std::uint64_t reply_time_at(const reply_times& times, double fraction);

struct server_figures {
    figure received;          // datagrams received
    figure answered;          // replies sent
    figure answered_with_error;  // of them, carrying the open error text
    figure given_up_stalled;  // the file gave no data for too long
    figure given_up_shared;   // the file system held its share
    figure given_up_unsent;   // its reply found no room to go for too long
    // Not answered, by reason.
    figure too_short;         // too short to hold a request
    figure from_service_port;
    figure to_group;          // sent to a broadcast or multicast address
    figure not_allowed;       // from a host outside --allow
    figure over_rate;         // over its reply rate (--reply-rate)
    figure receive_failures;  // receives that failed: no datagram
    // Senders of the requests answered, named or logged as "Unknown host".
    figure senders_named;
    figure senders_unnamed;
    // Notifications the service manager did not take at once, given up.
    figure notifications_dropped;
    reply_times times;
};

// Adds one thread's figures to sum.
void add_figures(server_figures& sum, const server_figures& one);

// Room for the figures' text with its terminating zero.
inline constexpr std::size_t figures_text_size = 640;
// Writes the figures as one line of text (without a line end), with the
// requests in progress now; returns text.
const char* figures_text(const server_figures& figures, std::size_t in_progress,
                         char (&text)[figures_text_size]);
