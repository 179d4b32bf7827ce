// The benchmarks' load client: requests to a server on 127.0.0.1, sent and
// received in batches (one sendmmsg for up to 32 requests, one recvmmsg for
// the replies waiting), so that its own cost per request stays far below
// the cheapest loop it drives. One datagram per call would cap that loop at
// the client's speed instead of measuring it.
//
//   batch_client [OPTIONS] PORT FILE SYMBOL closed IN_FLIGHT TOTAL
//   batch_client [OPTIONS] PORT FILE SYMBOL one TOTAL
//   batch_client [OPTIONS] PORT FILE SYMBOL open RATE SECONDS
//
// closed: IN_FLIGHT requests kept in flight until TOTAL replies came or were
//   lost (none came for the timeout, 500 ms unless --timeout=MS: those in
//   flight count as lost and new ones go out). Prints requests= replies=
//   lost= seconds= rate=.
// one: one request in flight, each reply timed from its request. Prints
//   requests= replies= lost= median_us= p99_us=.
// open: requests sent at RATE per second for SECONDS whatever comes back
//   (every 100 us the ones now due, in one call), each reply matched to its
//   request (a server answers one sender in its order) and timed. Replies
//   still missing 1 s after the last request count as lost. Prints
//   requests= replies= lost= sent_rate= median_us= p99_us= max_us=.
//
// SYMBOL is one character, or a byte value in decimal (10 for LF). With
// --files=COUNT, FILE holds one %d and the requests name FILE with 0, 1, ...
// COUNT-1 in turn. --from=ADDRESS sends from that loopback address rather
// than 127.0.0.1; --timeout=MS is how long one and closed wait for a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "loopback.h"

namespace {

constexpr std::size_t batch = 32;
constexpr std::size_t reply_room = 1024;

std::uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

int parse_symbol(const char* text) {
    if (std::strlen(text) == 1) return static_cast<unsigned char>(text[0]);
    return std::atoi(text);
}

std::vector<std::string> make_requests(const char* file, char symbol, long file_count) {
    std::vector<std::string> requests;
    const auto add = [&](std::string name) {
        name += ' ';
        name += symbol;
        name += '\n';
        requests.push_back(std::move(name));
    };
    if (file_count == 0) {
        add(file);
        return requests;
    }
    for (long i = 0; i < file_count; ++i) {
        std::vector<char> name(std::strlen(file) + 24);
        std::snprintf(name.data(), name.size(), file, static_cast<int>(i));
        add(name.data());
    }
    return requests;
}

// The socket's batches: requests out, replies in.
struct batches {
    int udp = -1;
    const std::vector<std::string>* requests = nullptr;
    std::uint64_t next_request = 0;
    std::array<iovec, batch> out_vectors{};
    std::array<mmsghdr, batch> out{};
    std::array<std::array<char, reply_room>, batch> in_buffers{};
    std::array<iovec, batch> in_vectors{};
    std::array<mmsghdr, batch> in{};
};

// Sends count requests (at most batch) in one call where the socket takes
// them all; returns how many went.
std::size_t send_requests(batches& b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& r = (*b.requests)[(b.next_request + i) % b.requests->size()];
        b.out_vectors[i] = {const_cast<char*>(r.data()), r.size()};
        b.out[i] = {};
        b.out[i].msg_hdr.msg_iov = &b.out_vectors[i];
        b.out[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < count) {
        const int now = ::sendmmsg(b.udp, b.out.data() + sent, static_cast<unsigned>(count - sent), 0);
        if (now <= 0) break;
        sent += static_cast<std::size_t>(now);
    }
    b.next_request += sent;
    return sent;
}

// Takes every reply waiting, up to batch, without waiting; returns how many.
std::size_t receive_replies(batches& b) {
    for (std::size_t i = 0; i < batch; ++i) {
        b.in_vectors[i] = {b.in_buffers[i].data(), reply_room};
        b.in[i] = {};
        b.in[i].msg_hdr.msg_iov = &b.in_vectors[i];
        b.in[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(b.udp, b.in.data(), batch, MSG_DONTWAIT, nullptr);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool wait_readable(int udp, int timeout_ms) {
    pollfd item{udp, POLLIN, 0};
    return ::poll(&item, 1, timeout_ms) > 0;
}

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

int closed_loop(batches& b, long in_flight, long total, int timeout_ms) {
    long replies = 0, lost = 0, sent_all = 0, outstanding = 0;
    const std::uint64_t start = now_ns();
    while (replies + lost < total) {
        while (outstanding < in_flight && sent_all < total) {
            const auto want = static_cast<std::size_t>(
                std::min({in_flight - outstanding, total - sent_all, static_cast<long>(batch)}));
            const std::size_t sent = send_requests(b, want);
            if (sent == 0) break;
            outstanding += static_cast<long>(sent);
            sent_all += static_cast<long>(sent);
        }
        if (!wait_readable(b.udp, timeout_ms)) {
            lost += outstanding;
            outstanding = 0;
            continue;
        }
        for (std::size_t got; (got = receive_replies(b)) > 0;) {
            replies += static_cast<long>(got);
            outstanding -= static_cast<long>(got);
            if (got < batch) break;
        }
    }
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    std::printf("requests=%ld replies=%ld lost=%ld seconds=%.6f rate=%.0f\n", sent_all, replies, lost,
                seconds, static_cast<double>(replies) / seconds);
    return lost == 0 ? 0 : 1;
}

int one_in_flight(batches& b, long total, int timeout_ms) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(total));
    long lost = 0;
    for (long i = 0; i < total; ++i) {
        const std::uint64_t sent_at = now_ns();
        if (send_requests(b, 1) != 1 || !wait_readable(b.udp, timeout_ms) || receive_replies(b) == 0) {
            ++lost;
            continue;
        }
        times.push_back(static_cast<double>(now_ns() - sent_at) / 1e3);
    }
    const auto replies = static_cast<long>(times.size());
    const double median = percentile(times, 0.5);
    const double p99 = percentile(times, 0.99);
    std::printf("requests=%ld replies=%ld lost=%ld median_us=%.1f p99_us=%.1f\n", total, replies, lost,
                median, p99);
    return lost == 0 ? 0 : 1;
}

int open_loop(batches& b, double rate, double seconds) {
    const auto total = static_cast<std::uint64_t>(rate * seconds);
    std::vector<std::uint64_t> sent_at(total);
    std::vector<double> times;
    times.reserve(total);
    constexpr std::uint64_t tick_ns = 100000;
    std::uint64_t sent = 0, answered = 0;
    const std::uint64_t start = now_ns();
    std::uint64_t last_send = start;
    const auto take_replies = [&] {
        for (std::size_t got; (got = receive_replies(b)) > 0;) {
            const std::uint64_t at = now_ns();
            for (std::size_t i = 0; i < got && answered < sent; ++i, ++answered)
                times.push_back(static_cast<double>(at - sent_at[answered]) / 1e3);
            if (got < batch) break;
        }
    };
    while (sent < total) {
        const std::uint64_t now = now_ns();
        const auto due = std::min(total, static_cast<std::uint64_t>(
                                             static_cast<double>(now - start) * rate / 1e9) + 1);
        while (sent < due) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(due - sent, batch));
            for (std::size_t i = 0; i < want; ++i) sent_at[sent + i] = now;
            const std::size_t went = send_requests(b, want);
            // A request the socket would not take is not sent: never lost.
            if (went == 0) break;
            sent += went;
            last_send = now;
        }
        take_replies();
        // Sleeps until the next tick or a reply, whichever comes first.
        const std::uint64_t next = now + tick_ns;
        const std::uint64_t after = now_ns();
        if (after < next) {
            pollfd item{b.udp, POLLIN, 0};
            timespec wait{0, static_cast<long>(next - after)};
            ::ppoll(&item, 1, &wait, nullptr);
        }
    }
    while (answered < sent && now_ns() < last_send + 1000000000u) {
        if (wait_readable(b.udp, 100)) take_replies();
    }
    const double sent_seconds = static_cast<double>(last_send - start) / 1e9;
    const double median = percentile(times, 0.5);
    const double p99 = percentile(times, 0.99);
    const double most = times.empty() ? 0 : times.back();
    std::printf("requests=%llu replies=%llu lost=%llu sent_rate=%.0f median_us=%.1f p99_us=%.1f max_us=%.1f\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
                static_cast<unsigned long long>(sent - answered),
                sent_seconds > 0 ? static_cast<double>(sent) / sent_seconds : 0, median, p99, most);
    return sent == answered ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: batch_client [OPTIONS] PORT FILE SYMBOL closed IN_FLIGHT TOTAL\n"
                 "       batch_client [OPTIONS] PORT FILE SYMBOL one TOTAL\n"
                 "       batch_client [OPTIONS] PORT FILE SYMBOL open RATE SECONDS\n"
                 "options: --files=COUNT --from=ADDRESS --timeout=MS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long file_count = 0;
    const char* from = "127.0.0.1";
    int timeout_ms = 500;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0)
            file_count = std::atol(argv[i] + 8);
        else if (std::strncmp(argv[i], "--from=", 7) == 0)
            from = argv[i] + 7;
        else if (std::strncmp(argv[i], "--timeout=", 10) == 0)
            timeout_ms = std::atoi(argv[i] + 10);
        else
            args.push_back(argv[i]);
    }
    if (args.size() < 5) return usage();
    const std::vector<std::string> requests =
        make_requests(args[1], static_cast<char>(parse_symbol(args[2])), file_count);
    static batches b;
    b.requests = &requests;
    b.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in server = loopback_server(std::atoi(args[0]));
    // Room for every reply of a burst while the client is busy sending.
    const int buffer = 4 << 20;
    ::setsockopt(b.udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1) return usage();
    if (b.udp < 0 || ::bind(b.udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(b.udp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        std::perror("batch_client: socket");
        return 2;
    }
    const std::string mode = args[3];
    if (mode == "closed" && args.size() == 6)
        return closed_loop(b, std::atol(args[4]), std::atol(args[5]), timeout_ms);
    if (mode == "one" && args.size() == 5) return one_in_flight(b, std::atol(args[4]), timeout_ms);
    if (mode == "open" && args.size() == 6) return open_loop(b, std::atof(args[4]), std::atof(args[5]));
    return usage();
}
