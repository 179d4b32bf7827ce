// Files whose reads or opens never return (a dead network mount, here the
// tests' own stalling file system): other clients are answered meanwhile, a
// request whose file gives no data for 10 s is given up and logged so, the
// server's threads stay bounded, and the exit command still ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stalling_mount.h"

using namespace blackbox;

namespace {

using clock_type = std::chrono::steady_clock;

class StuckFilesTest : public private_network_test {
protected:
    // Mounts the stalling file system on dir/stalling, or says why not.
    std::unique_ptr<stalling_mount> mount() {
        std::filesystem::create_directory(dir.path / "stalling");
        return std::make_unique<stalling_mount>(dir.path / "stalling");
    }

    // The victim asks for text.txt every 10 ms for length: every reply must
    // come within 1 s. Returns the longest wait.
    std::chrono::milliseconds victim_waits(std::chrono::milliseconds length) {
        udp_client victim;
        std::chrono::milliseconds longest{0};
        const auto end = clock_type::now() + length;
        while (clock_type::now() < end) {
            const auto asked = clock_type::now();
            EXPECT_EQ(victim.ask(request("text.txt", 'e'), 1s), "Answer:3\n");
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            clock_type::now() - asked));
            std::this_thread::sleep_for(10ms);
        }
        return longest;
    }
};

TEST_F(StuckFilesTest, OthersAreAnsweredWhileReadsAndOpensNeverReturnAndTheStuckAreGivenUp) {
    if (testing_windows_build()) GTEST_SKIP() << "a FUSE file system of the Linux host";
    const auto stalling = mount();
    if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
    server_process& running = start();
    udp_client attacker;
    for (int i = 0; i < 10; ++i) {
        attacker.send(request("stalling/stuck.txt", 'a'));
        attacker.send(request("stalling/stuck_open.txt", 'a'));
    }
    const auto longest = victim_waits(3s);
    RecordProperty("victim_longest_wait_ms", std::to_string(longest.count()));
    EXPECT_LT(status_figure(running.pid(), "Threads"), 65);

    // Given up after 10 s without data: no reply, and a log entry that says so.
    EXPECT_FALSE(attacker.receive(12s)) << "a stuck request was answered";
    const std::string given_up = "Not answered: [127.0.0.1:" + std::to_string(attacker.port()) +
                                 "] the file gave no data for 10 s";
    for (int tries = 0; tries < 200 && occurrences(running.log(), given_up) < 20; ++tries)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(running.log(), given_up), 20u) << running.log();
    // And the victim's entries, held behind them in arrival order, follow.
    EXPECT_GT(occurrences(running.log(), "symbols = 3"), 100u);
    EXPECT_EQ(udp_client().ask(request("text.txt", 'e')), "Answer:3\n");
}

TEST_F(StuckFilesTest, ThreadsStayBoundedAndTheExitCommandEndsTheServer) {
    if (testing_windows_build()) GTEST_SKIP() << "a FUSE file system of the Linux host";
    const auto stalling = mount();
    if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
    server_process& running = start();
    // Far more stuck requests than threads may ever run.
    std::vector<std::unique_ptr<udp_client>> attackers;
    for (int i = 0; i < 10; ++i) {
        attackers.push_back(std::make_unique<udp_client>());
        for (int j = 0; j < 12; ++j)
            attackers.back()->send(request(j % 2 ? "stalling/stuck.txt" : "stalling/stuck_open.txt", 'a'));
    }
    // Time for every thread the server will start on them, and some.
    long most_threads = 0;
    for (int i = 0; i < 40; ++i) {
        most_threads = std::max(most_threads, status_figure(running.pid(), "Threads"));
        std::this_thread::sleep_for(50ms);
    }
    RecordProperty("threads", std::to_string(most_threads));
    EXPECT_LE(most_threads, 64);

    udp_client stopping;
    const auto asked = clock_type::now();
    ASSERT_TRUE(stopping.send(request("exit", '5')));
    EXPECT_EQ(stopping.receive(30s), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(30s), 53);
    EXPECT_LT(clock_type::now() - asked, 30s);
    EXPECT_LE(most_threads, 64);
}

}  // namespace
