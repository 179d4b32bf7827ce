// Nothing one request does stops the others: a request holds only its own
// slot in the table of requests, so that a file whose reads never return,
// asked for again and again beside a flood of ordinary requests, holds
// nobody else's reply or entry.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "harness.h"
#include "stalling_mount.h"

using namespace blackbox;

namespace {

using clock_type = std::chrono::steady_clock;
using SharesTest = private_network_test;

// Sends requests at about per_second from one socket and takes whatever
// replies come, until stopped.
class flood {
public:
    flood(std::string datagram, int per_second)
        : datagram_(std::move(datagram)), per_second_(per_second), thread_([this] { run(); }) {}
    ~flood() {
        stop_ = true;
        thread_.join();
    }
    long replies() const { return replies_; }

private:
    void run() {
        const auto step = std::chrono::microseconds(1000000 / per_second_);
        auto next = clock_type::now();
        char reply[2048];
        while (!stop_) {
            client_.send(datagram_);
            while (::recv(client_.fd(), reply, sizeof reply, MSG_DONTWAIT) > 0) ++replies_;
            next += step;
            std::this_thread::sleep_until(next);
        }
    }
    std::string datagram_;
    int per_second_;
    udp_client client_;
    std::atomic<bool> stop_{false};
    std::atomic<long> replies_{0};
    std::thread thread_;
};

// A stuck file asked for every 0.5 s (each held 10 s before it is given
// up) and 1 000 requests a second from another sender fill far more than
// the table in 15 s; a third sender is still answered throughout, from the
// serving thread's own reads and from the workers'. (Under Wine, whose
// sockets go through its own server, the flood is 250 a second for 25 s:
// as far past the table, within what Wine serves on a loaded machine.)
TEST_F(SharesTest, AVictimIsAnsweredBesideAStuckFileAskedAgainAndAFlood) {
    const auto stalling_dir = dir.path / "stalling";
    std::filesystem::create_directory(stalling_dir);
    const stalling_mount stalling(stalling_dir);
    if (!stalling.mounted()) GTEST_SKIP() << stalling.failure();
    ASSERT_TRUE(write_stored_file(dir.path / "large.txt", 1 << 20));
    server_process& running = start();
    udp_client stuck_sender;
    udp_client victim;
    const bool wine = testing_windows_build();
    const flood others(request("text.txt", 'e'), wine ? 250 : 1000);
    const auto end = clock_type::now() + (wine ? 25s : 15s);
    auto next_stuck = clock_type::now();
    int asked = 0, answered = 0;
    std::chrono::milliseconds longest{0};
    while (clock_type::now() < end) {
        if (clock_type::now() >= next_stuck) {
            ASSERT_TRUE(stuck_sender.send(request("stalling/stuck.txt", 'a')));
            next_stuck += 500ms;
        }
        for (const auto& [name, reply] : {std::pair{"text.txt", "Answer:3\n"},
                                          std::pair{"large.txt", "Answer:1048576\n"}}) {
            const auto sent = clock_type::now();
            ++asked;
            // A reply takes milliseconds; 5 s is slack for a loaded machine,
            // half the time a stuck request holds its slot.
            if (victim.ask(request(name, 'x'), 5s) == (std::string_view(name) == "text.txt" ? "Answer:0\n" : reply))
                ++answered;
            longest = std::max(longest,
                               std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent));
        }
        // The log is read as it comes, so that its reader holds nothing.
        running.take_log();
        std::this_thread::sleep_for(20ms);
    }
    RecordProperty("victim_longest_wait_ms", std::to_string(longest.count()));
    RecordProperty("flood_replies", std::to_string(others.replies()));
    EXPECT_EQ(answered, asked) << "longest wait " << longest.count() << " ms";
    EXPECT_GT(others.replies(), 4096) << "the flood was not answered beyond the table's room";
}

// A sender's entries keep the order in which it asked, even when a later
// datagram of its own (one too short to answer) is whole long before its
// slow request ends; another sender's does not wait.
TEST_F(SharesTest, ASendersEntriesKeepItsOrderAndNoOtherSendersWait) {
    const auto stalling_dir = dir.path / "stalling";
    std::filesystem::create_directory(stalling_dir);
    const stalling_mount stalling(stalling_dir);
    if (!stalling.mounted()) GTEST_SKIP() << stalling.failure();
    server_process& running = start();
    udp_client slow_sender;
    udp_client other_sender;
    ASSERT_TRUE(slow_sender.send(request("stalling/slow.txt", 'a')));
    ASSERT_TRUE(slow_sender.send("xy"));
    ASSERT_TRUE(other_sender.send("zz"));
    ASSERT_TRUE(slow_sender.receive(60s).has_value());
    for (int waited = 0; waited < 500 && occurrences(running.log(), "Get 2 bytes") < 2; ++waited)
        std::this_thread::sleep_for(20ms);
    const std::string& log = running.log();
    const auto slow_at = log.find("C=>S:stalling/slow.txt");
    const auto first_short = log.find("Get 2 bytes");
    const auto second_short = log.find("Get 2 bytes", first_short + 1);
    ASSERT_NE(slow_at, std::string::npos) << log;
    ASSERT_NE(second_short, std::string::npos) << log;
    // The other sender's short datagram first: it waits for nobody; the
    // slow sender's after its slow request's entry.
    EXPECT_LT(first_short, slow_at) << log;
    EXPECT_GT(second_short, slow_at) << log;
}

// The threads that count large files only (the large lane, and the
// helpers that read stretches of one file on every processor) yield the
// processor to the serving thread: a flood of small requests keeps its
// share of a machine with few processors while large files are counted.
TEST_F(SharesTest, ThreadsThatCountLargeFilesYieldToTheServingThread) {
    if (testing_windows_build()) GTEST_SKIP() << "thread priorities are read from Linux's /proc";
    server_process& running = start();
    const auto task_dir = "/proc/" + std::to_string(running.pid()) + "/task";
    // The nice value: the 19th field of a thread's stat, counted after the
    // command's closing parenthesis (3rd field onward).
    const auto nice_of = [](const std::filesystem::path& task) {
        std::ifstream stat(task / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {}
        return std::stol(field);
    };
    // The large lane's thread and a stretch helper for each processor but
    // one (at least one, at most 24), once they have begun to run.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
    const long expected = 1 + std::clamp(CPU_COUNT(&usable) - 1, 1, 24);
    long yielding = 0;
    for (int tries = 0; tries < 100 && yielding != expected; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(50ms);
        yielding = 0;
        for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
            const long nice = nice_of(task.path());
            if (task.path().filename() == std::to_string(running.pid()))
                EXPECT_EQ(nice, 0) << "the serving thread";
            else if (nice > 0)
                ++yielding;
        }
    }
    EXPECT_EQ(yielding, expected);
}

// Where a thread's lower priority is refused (a sandbox; Wine takes it but
// gives every thread the same share), the threads that count large files
// give way by resting while requests arrive: seen as a thread of the
// server asleep in nanosleep (the only call it sleeps in on purpose) while
// a large file is counted beside a stream of small requests.
TEST_F(SharesTest, WhereTheLowerPriorityIsRefusedLargeCountsRestWhileRequestsArrive) {
    if (testing_windows_build()) GTEST_SKIP() << "threads' calls are read from Linux's /proc";
    launcher = without_setpriority();
    if (launcher.empty()) GTEST_SKIP() << "refuse_calls is not built for this machine";
    ASSERT_TRUE(write_stored_file(dir.path / "large.txt", 128 << 20));
    server_process& running = start();
    const auto task_dir = "/proc/" + std::to_string(running.pid()) + "/task";
    // The threads in nanosleep now: the first field of a thread's syscall
    // file is the number of the call it is blocked in.
    const auto look = [&](std::set<std::string>& seen) {
        for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
            std::ifstream call(task.path() / "syscall");
            long number = -1;
            if (call >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep))
                seen.insert(task.path().filename());
        }
    };
    const flood others(request("text.txt", 'e'), 500);
    // Threads that sleep so with no large count under way (the log's
    // writer, gathering entries) are not counted.
    std::set<std::string> sleeping_anyway;
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(1ms)) look(sleeping_anyway);
    std::set<std::string> resting;
    const auto look_for_rests = [&] {
        std::set<std::string> now;
        look(now);
        for (const std::string& thread : now)
            if (!sleeping_anyway.contains(thread)) resting.insert(thread);
    };
    udp_client counting;
    // Counts one after another, the threads looked at every millisecond,
    // until both that count each file (the large lane's and a stretch
    // helper) are seen resting; each rests many times a count.
    for (int count = 0; count < 20 && resting.size() < 2; ++count) {
        ASSERT_TRUE(counting.send(request("large.txt", 'x')));
        char reply[64];
        const auto given_up = clock_type::now() + 60s;
        while (::recv(counting.fd(), reply, sizeof reply, MSG_DONTWAIT) <= 0) {
            ASSERT_LT(clock_type::now(), given_up) << "no reply to count " << count;
            look_for_rests();
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_GE(resting.size(), 2u);
}

}  // namespace
