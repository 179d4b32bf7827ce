// Load and soak: a burst of well-formed requests from many source ports,
// interleaved with random garbage datagrams from many more, against the
// built server in a private network namespace. Checks that every request the
// server's socket accepted gets its correct reply, that the server stays up,
// that its log accounts for every datagram, that its open descriptors are the
// same throughout as after the first thousand requests, and, with
// --check-memory, that its resident memory does not grow the way a leak
// makes it grow (see judge_memory).
//
//   soak <requests> [--check-memory]
//
// Exit status: 0 passed, 1 failed, 2 usage, 77 skipped (no private network
// namespace here).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "text_count.h"
#include "harness.h"

using namespace blackbox;

namespace {

constexpr std::size_t clients = 24;          // well-formed requests in flight at once
constexpr std::size_t garbage_senders = 64;  // source ports of the garbage
constexpr long first_sample = 1000;          // requests answered before the first sample

// Resident memory is sampled with the server idle: after the first thousand
// requests, when its buffers, caches and threads are all in use, then at
// even steps to the end. A leak grows it beyond a tolerance over the run, or
// at every one of the last steps however little it leaks per request; a
// page or two gained once (a code path first taken, the heap's top moving)
// does neither.
constexpr long memory_steps = 16;
constexpr std::size_t rising_steps = 8;
constexpr long memory_tolerance_kib = 256;

struct known_request {
    std::string datagram;
    std::string reply;
};

struct server_figures {
    long resident_kib = -1;
    long open_descriptors = -1;
};

server_figures measure(pid_t pid) {
    server_figures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) figures.resident_kib = std::atol(line.c_str() + 6);
    figures.open_descriptors = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd"))
        ++figures.open_descriptors;
    return figures;
}

struct memory_verdict {
    long growth_kib = 0;     // the last sample less the first
    std::size_t rising = 0;  // how many of the last rising_steps steps grew
    bool leak = false;
};

memory_verdict judge_memory(const std::vector<server_figures>& samples) {
    memory_verdict verdict;
    verdict.growth_kib = samples.back().resident_kib - samples.front().resident_kib;
    const std::size_t steps = std::min(rising_steps, samples.size() - 1);
    for (std::size_t i = samples.size() - steps; i < samples.size(); ++i)
        if (samples[i].resident_kib > samples[i - 1].resident_kib) ++verdict.rising;
    verdict.leak = verdict.growth_kib > memory_tolerance_kib ||
                   (steps == rising_steps && verdict.rising == rising_steps);
    return verdict;
}

// Datagrams the kernel dropped at the server's port (666) for want of room.
long drops_at_server_port() {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != ":029A") continue;
        std::string last;
        for (std::string field; fields >> field;) last = field;
        return std::atol(last.c_str());
    }
    return -1;
}

// Counts of the log lines that account for datagrams, kept across pieces of
// the log that may split a line.
struct log_tally {
    std::string tail;
    std::size_t served = 0;
    std::size_t failed_receives = 0;
    void add(std::string piece) {
        tail += piece;
        const auto cut = tail.rfind('\n');
        if (cut == std::string::npos) return;
        const std::string whole = tail.substr(0, cut + 1);
        served += occurrences(whole, "\n-disconnect\n");
        failed_receives += occurrences(whole, "\nrecvfrom error: ");
        tail.erase(0, cut);  // keeps the line feed that starts the next line
    }
};

// large: whether the garbage may be longer than the 1023 bytes the server
// takes (up to 65507), which costs much of its socket's receive buffer.
std::string random_garbage(std::mt19937_64& random, bool large) {
    std::uniform_int_distribution<int> kind(0, 999);
    std::uniform_int_distribution<int> byte(0, 255);
    int pick = kind(random);
    if (!large && pick < 2) pick = 500;
    std::size_t size;
    if (pick < 2)  // rare, and one at a time: each fills much of the socket's buffer
        size = std::uniform_int_distribution<std::size_t>(1024, 65507)(random);
    else if (pick < 200)  // around the edges: nothing, too short, just fits, too long
        size = std::array<std::size_t, 8>{0, 1, 2, 3, 1022, 1023, 1024, 1025}[static_cast<std::size_t>(pick % 8)];
    else
        size = std::uniform_int_distribution<std::size_t>(0, 1023)(random);
    for (;;) {
        std::string garbage(size, '\0');
        for (auto& c : garbage) c = static_cast<char>(byte(random));
        // Never the exit command, which would end the run.
        if (size >= 3) {
            const std::string name(garbage.c_str(), strnlen(garbage.c_str(), size - 3));
            if (name == "exit" || name == "Exit" || name == "EXIT") continue;
        }
        return garbage;
    }
}

std::vector<known_request> make_requests(const temp_dir& dir, std::mt19937_64& random) {
    std::vector<known_request> requests;
    std::uniform_int_distribution<int> byte(0, 255);
    for (int file = 0; file < 8; ++file) {
        std::string content(static_cast<std::size_t>(1) << (4 + file), '\0');
        for (auto& c : content) c = static_cast<char>(std::array{'e', '\r', '\n', 'x', '\x1a'}[
            static_cast<std::size_t>(byte(random)) % (file == 7 ? 5 : 4)]);
        const std::string name = "file" + std::to_string(file) + ".txt";
        dir.write(name, content);
        const std::span<const unsigned char> bytes(
            reinterpret_cast<const unsigned char*>(content.data()), content.size());
        for (const char symbol : {'e', '\r', '\n', 'x', '\x1a', '\0'})
            requests.push_back({request(name, symbol),
                                "Answer:" +
                                    std::to_string(counter::reference_count(
                                        bytes, static_cast<unsigned char>(symbol))) +
                                    "\n"});
    }
    requests.push_back({request("missing.txt", 'e'), "(Function)Can't open missing.txt!\n"});
    requests.push_back({request(std::string(300, 'm'), 'e'),
                        "(Function)Can't open " + std::string(237, 'm') + "!\n"});
    return requests;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <requests> [--check-memory]\n", argv[0]);
        return 2;
    }
    const long total = std::atol(argv[1]);
    const bool check_memory = argc > 2 && std::string_view(argv[2]) == "--check-memory";
    if (check_memory && total <= first_sample) {
        std::fprintf(stderr, "soak: memory is judged only after the first %ld requests\n",
                     first_sample);
        return 2;
    }
    if (!enter_private_network()) {
        // 77: CTest's and the scripts' mark for a check that cannot run here.
        std::printf("soak: SKIPPED, no private network namespace here\n");
        return 77;
    }

    std::mt19937_64 random(20261215);
    temp_dir dir;
    const std::vector<known_request> requests = make_requests(dir, random);
    server_process server(dir.path);
    if (!server.wait_until_serving()) {
        std::fprintf(stderr, "soak: server did not start\n%s", server.log().c_str());
        return 1;
    }

    std::vector<std::unique_ptr<udp_client>> well_formed, garbage;
    for (std::size_t i = 0; i < clients; ++i) well_formed.push_back(std::make_unique<udp_client>());
    for (std::size_t i = 0; i < garbage_senders; ++i) garbage.push_back(std::make_unique<udp_client>());

    std::vector<const known_request*> outstanding(clients, nullptr);
    // The client whose request follows the one large garbage datagram in
    // flight: once it is answered, the server has taken the garbage too. This
    // keeps the server's socket buffer from overflowing, so no datagram is
    // dropped and every request must be answered.
    std::optional<std::size_t> behind_large;
    std::vector<std::chrono::steady_clock::time_point> sent_at(clients);
    std::uniform_int_distribution<std::size_t> pick_request(0, requests.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_garbage(0, garbage_senders - 1);
    long sent = 0, answered = 0, wrong = 0, unanswered = 0, garbage_sent = 0;
    long garbage_served = 0, garbage_refused = 0;
    log_tally tally;
    // Sending stops for each sample, so that it is taken while the server
    // waits for a datagram rather than in the middle of one.
    std::vector<server_figures> samples;
    std::vector<long> sampled_after;
    long next_sample = first_sample;
    long samples_in_run = 0;  // the last one is taken after the run
    const long sample_step = std::max(1L, (total - first_sample) / memory_steps);
    bool sampling = false;
    const auto send_next = [&](std::size_t client) {
        outstanding[client] = nullptr;
        if (behind_large == client) behind_large.reset();
        if (sent == total || sampling) return;
        const known_request& next = requests[pick_request(random)];
        // One garbage datagram ahead of every request, from a random port.
        const std::string junk = random_garbage(random, !behind_large);
        if (junk.size() > 1023) behind_large = client;
        if (garbage[pick_garbage(random)]->send(junk)) {
            ++garbage_sent;
            if (junk.size() >= 3 && junk.size() <= 1023) ++garbage_served;
            if (junk.size() > 1023) ++garbage_refused;
        }
        if (!well_formed[client]->send(next.datagram)) return;
        ++sent;
        outstanding[client] = &next;
        sent_at[client] = std::chrono::steady_clock::now();
    };

    // Waits until the log accounts for every datagram sent so far (plus
    // extra ones served), i.e. the server is idle.
    const auto settle = [&](long extra) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            tally.add(server.take_log());
        } while ((tally.served < static_cast<std::size_t>(answered + garbage_served + extra) ||
                  tally.failed_receives < static_cast<std::size_t>(garbage_refused)) &&
                 std::chrono::steady_clock::now() < deadline);
    };

    const auto started = std::chrono::steady_clock::now();
    for (std::size_t client = 0; client < clients; ++client) send_next(client);
    std::vector<pollfd> ready;
    for (const auto& c : well_formed) ready.push_back({c->fd(), POLLIN, 0});
    for (const auto& g : garbage) ready.push_back({g->fd(), POLLIN, 0});
    std::array<char, 65536> datagram;
    for (;;) {
        bool waiting = false;
        for (const auto* r : outstanding) waiting = waiting || r != nullptr;
        if (!waiting && sampling) {
            settle(0);
            samples.push_back(measure(server.pid()));
            sampled_after.push_back(answered);
            sampling = false;
            for (std::size_t client = 0; client < clients; ++client) send_next(client);
            continue;
        }
        if (!waiting) break;
        if (::poll(ready.data(), ready.size(), 100) < 0) return 1;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if (!(ready[i].revents & POLLIN)) continue;
            const ssize_t got = ::recv(ready[i].fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (i >= clients || got < 0 || !outstanding[i]) continue;  // garbage's replies
            if (std::string_view(datagram.data(), static_cast<std::size_t>(got)) !=
                outstanding[i]->reply) {
                if (++wrong <= 5)
                    std::fprintf(stderr, "soak: wrong reply to %s",
                                 outstanding[i]->datagram.c_str());
            }
            ++answered;
            if (answered == next_sample && samples_in_run < memory_steps) {
                sampling = true;
                ++samples_in_run;
                next_sample += sample_step;
            }
            send_next(i);
        }
        // A request with no reply in 10 s is unanswered; its client goes on.
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t client = 0; client < clients; ++client)
            if (outstanding[client] && now - sent_at[client] > 10s) {
                ++unanswered;
                send_next(client);
            }
        tally.add(server.take_log());  // a full log pipe would stop the server
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Let the server work through the garbage still queued, then take stock.
    udp_client last;
    const bool still_serving = last.ask(requests[0].datagram) == requests[0].reply;
    settle(1);
    samples.push_back(measure(server.pid()));
    sampled_after.push_back(answered);
    const long drops = drops_at_server_port();
    const bool exited = last.ask("exit 0\n") == "Exiting...\n" && server.wait_for_exit() == 48;

    std::printf("soak: %ld requests in %.1f s (%.0f per second), %ld garbage datagrams "
                "from %zu ports (%ld of 3-1023 bytes, %ld too long)\n",
                sent, seconds, static_cast<double>(sent) / seconds, garbage_sent,
                garbage_senders, garbage_served, garbage_refused);
    std::printf("soak: answered %ld, wrong %ld, unanswered %ld, dropped by the kernel %ld\n",
                answered, wrong, unanswered, drops);
    std::printf("soak: log served %zu of %ld, failed receives %zu of %ld\n", tally.served,
                answered + garbage_served + 1, tally.failed_receives, garbage_refused);
    bool same_descriptors = true;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::printf("soak: after %ld requests: %ld KiB resident, %ld descriptors open\n",
                    sampled_after[i], samples[i].resident_kib, samples[i].open_descriptors);
        same_descriptors = same_descriptors &&
                           samples[i].open_descriptors == samples.front().open_descriptors;
    }

    bool ok = still_serving && exited && wrong == 0 && unanswered <= std::max(drops, 0L) &&
              same_descriptors;
    if (drops == 0)
        ok = ok && tally.served == static_cast<std::size_t>(answered + garbage_served + 1) &&
             tally.failed_receives == static_cast<std::size_t>(garbage_refused);
    if (check_memory) {
        const memory_verdict memory = judge_memory(samples);
        std::printf("soak: resident memory %+ld KiB since the first sample (a leak: more than "
                    "%ld KiB), grew at %zu of the last %zu steps (a leak: every one): %s\n",
                    memory.growth_kib, memory_tolerance_kib, memory.rising,
                    std::min(rising_steps, samples.size() - 1),
                    memory.leak ? "LEAKING" : "no leak");
        ok = ok && !memory.leak;
    }
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
