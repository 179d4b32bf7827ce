// The victim of bench/attacks.sh: an ordinary client on 127.0.0.1 that asks
// for a small file every 10 ms, each request from a socket of its own (a
// client program started again and again), on a fixed schedule whether or
// not the earlier replies have come. Prints how long its replies took.
//
//   victim PORT FILE DURATION_MS [GRACE_MS]
//
// Asks for the symbol e in FILE for DURATION_MS, then waits up to GRACE_MS
// (default 1000) for the replies still due; a request with no reply by then
// is lost. Output, one line, the waits over the replies that came:
//   requests=.. replies=.. lost=.. median_ms=.. p99_ms=.. worst_ms=..
// (a dash for each wait when no reply came).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loopback.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto interval = std::chrono::milliseconds(10);
// Requests still waiting for their reply, each holding a socket; beyond
// this the oldest is counted lost, so that a stalled server cannot use up
// the victim's descriptors.
constexpr std::size_t most_waiting = 900;

struct waiting_request {
    int socket;
    clock_type::time_point sent;
};

double milliseconds(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The wait of nearest rank for fraction of the sorted waits.
double rank(const std::vector<double>& sorted, double fraction) {
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<std::size_t>(index, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s PORT FILE DURATION_MS [GRACE_MS]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string request = std::string(argv[2]) + " e\n";
    const long duration_ms = std::atol(argv[3]);
    const long grace_ms = argc > 4 ? std::atol(argv[4]) : 1000;
    if (port <= 0 || port > 65535 || duration_ms <= 0 || grace_ms < 0) {
        std::fprintf(stderr, "victim: bad arguments\n");
        return 2;
    }
    const sockaddr_in server = loopback_server(port);

    std::vector<waiting_request> waiting;
    std::vector<double> waits;
    long sent = 0;
    long lost = 0;
    const auto start = clock_type::now();
    const auto last_send = start + std::chrono::milliseconds(duration_ms);
    const auto end = last_send + std::chrono::milliseconds(grace_ms);
    auto next_send = start;
    std::vector<pollfd> ready;
    for (;;) {
        auto now = clock_type::now();
        if (now >= end) break;
        if (next_send < last_send && now >= next_send) {
            if (waiting.size() >= most_waiting) {
                ::close(waiting.front().socket);
                waiting.erase(waiting.begin());
                ++lost;
            }
            const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (udp < 0 || ::connect(udp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
                std::perror("victim: socket");
                return 1;
            }
            ++sent;
            if (::send(udp, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
                ::close(udp);
                ++lost;
            } else {
                waiting.push_back({udp, now});
            }
            next_send += interval;
            continue;
        }
        if (next_send >= last_send && waiting.empty()) break;
        const auto until = next_send < last_send ? next_send : end;
        const int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        ready.clear();
        for (const waiting_request& w : waiting) ready.push_back({w.socket, POLLIN, 0});
        if (::poll(ready.data(), ready.size(), std::max(timeout, 0)) <= 0) continue;
        now = clock_type::now();
        std::vector<waiting_request> still;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if ((ready[i].revents & (POLLIN | POLLERR)) == 0) {
                still.push_back(waiting[i]);
                continue;
            }
            std::array<char, 2048> reply;
            // A refused send (no server on the port) ends the request too:
            // it is lost.
            if (::recv(waiting[i].socket, reply.data(), reply.size(), 0) > 0)
                waits.push_back(milliseconds(now - waiting[i].sent));
            else
                ++lost;
            ::close(waiting[i].socket);
        }
        waiting.swap(still);
    }
    lost += static_cast<long>(waiting.size());

    std::sort(waits.begin(), waits.end());
    std::printf("requests=%ld replies=%zu lost=%ld", sent, waits.size(), lost);
    if (waits.empty())
        std::printf(" median_ms=- p99_ms=- worst_ms=-\n");
    else
        std::printf(" median_ms=%.1f p99_ms=%.1f worst_ms=%.1f\n", rank(waits, 0.5), rank(waits, 0.99),
                    waits.back());
    return 0;
}
