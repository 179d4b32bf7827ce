// Files whose reads or opens never return (a dead network mount, here the
// tests' own stalling file system): other clients are answered meanwhile, a
// request whose file gives no data for 10 s is given up and logged so, the
// server's threads stay bounded, and the exit command still ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

    struct victim_record {
        std::chrono::milliseconds longest{0};  // the longest wait for a reply
        std::size_t small_asked = 0;           // requests for text.txt
        std::size_t large_asked = 0;           // requests for large.txt
    };

    // The victim asks, in turn, for text.txt (small: the serving thread
    // reads it itself) and for large.txt (1 MiB: a worker reads it), every
    // 10 ms for length: every reply must come long before a stuck request
    // could be given up (10 s).
    victim_record victim_waits(std::chrono::milliseconds length) {
        EXPECT_TRUE(write_stored_file(dir.path / "large.txt", large_size));
        victim_record record;
        udp_client victim;
        const auto end = clock_type::now() + length;
        for (bool small = true; clock_type::now() < end; small = !small) {
            const auto asked = clock_type::now();
            if (small) {
                EXPECT_EQ(victim.ask(request("text.txt", 'e'), 5s), "Answer:3\n");
                ++record.small_asked;
            } else {
                EXPECT_EQ(victim.ask(request("large.txt", 'x'), 5s), large_answer());
                ++record.large_asked;
            }
            record.longest = std::max(
                record.longest,
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - asked));
            std::this_thread::sleep_for(10ms);
        }
        return record;
    }

    static constexpr std::int64_t large_size = 1 << 20;
    static std::string large_answer() { return "Answer:" + std::to_string(large_size) + "\n"; }
};

TEST_F(StuckFilesTest, OthersAreAnsweredWhileReadsAndOpensNeverReturnAndTheStuckAreGivenUp) {
    // Wine opens files in its wineserver, one process for every thread of
    // the program: an open that never returns stops them all.
    if (testing_windows_build()) GTEST_SKIP() << "an open that never returns stops Wine itself";
    const auto stalling = mount();
    if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
    server_process& running = start();
    udp_client attacker;
    for (int i = 0; i < 10; ++i) {
        attacker.send(request("stalling/stuck.txt", 'a'));
        attacker.send(request("stalling/stuck_open.txt", 'a'));
    }
    const auto victim = victim_waits(3s);
    RecordProperty("victim_longest_wait_ms", std::to_string(victim.longest.count()));
    EXPECT_LT(status_figure(running.pid(), "Threads"), 65);

    // Given up after 10 s without data: no reply, and a log entry that says so.
    EXPECT_FALSE(attacker.receive(12s)) << "a stuck request was answered";
    const std::string given_up = "Not answered: [127.0.0.1:" + std::to_string(attacker.port()) +
                                 "] the file gave no data for 10 s";
    // And the victim's entries, held behind them in arrival order, follow.
    const std::string small_counted = "(Function): file:text.txt, symbols = 3";
    const std::string large_counted =
        "(Function): file:large.txt, symbols = " + std::to_string(large_size);
    const auto victim_logged = [&] {
        return occurrences(running.log(), small_counted) >= victim.small_asked &&
               occurrences(running.log(), large_counted) >= victim.large_asked;
    };
    for (int tries = 0; tries < 200 && !victim_logged(); ++tries) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(running.log(), given_up), 20u) << running.log();
    EXPECT_EQ(occurrences(running.log(), small_counted), victim.small_asked);
    EXPECT_EQ(occurrences(running.log(), large_counted), victim.large_asked);
    EXPECT_EQ(udp_client().ask(request("text.txt", 'e')), "Answer:3\n");
}

// A request whose file gives no data is given up once the file has given
// none for 10 s: not before, and well before twice that (the server looks
// every half second). It gets no reply; its entry says why, and counts it
// off the users on line like a reply would.
TEST_F(StuckFilesTest, AStuckRequestIsGivenUpAfterTenSecondsAndLoggedWhole) {
    const auto stalling = mount();
    if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
    server_process& running = start();
    running.take_log();  // the banner
    udp_client stuck;
    const std::string question = request("stalling/stuck.txt", 'a');
    const auto asked = clock_type::now();
    ASSERT_TRUE(stuck.send(question));
    const std::string sender = "127.0.0.1:" + std::to_string(stuck.port());
    const std::string given_up =
        log_text("Not answered: [" + sender + "] the file gave no data for 10 s\n");
    ASSERT_TRUE(running.wait_for_log(given_up, 40s)) << running.log();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - asked);
    RecordProperty("given_up_after_ms", std::to_string(waited.count()));
    EXPECT_GE(waited, 9500ms) << "given up before its file had 10 s";
    EXPECT_LT(waited, 18s) << "given up long after its file had 10 s";
    EXPECT_FALSE(stuck.has_datagram_waiting()) << "a stuck request was answered";

    // Nothing else was under way: on line once it came, nobody once it went.
    const std::string entry = log_text(
        "Get " + std::to_string(question.size()) + " bytes\nC=>S:stalling/stuck.txt:a\n+" +
        host_text_for("127.0.0.1") + " [" + sender + "] new DATAGRAM!\n1 user on-line\n") +
        given_up + log_text("-disconnect\nNo User on line\n");
    EXPECT_TRUE(running.wait_for_log(entry, 5s)) << running.log();
    EXPECT_EQ(running.take_log(), entry);
    // And the next request finds nobody else on line.
    EXPECT_EQ(stuck.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(log_text("-disconnect\nNo User on line\n"))) << running.log();
    EXPECT_EQ(occurrences(running.log(), log_text("\n1 user on-line\n")), 1u) << running.log();
}

// A file under another process's write lease opens only once the lease is
// given up: the server's open waits for it (the kernel asks the holder to
// let go), and the count comes then, never the error text at once.
TEST_F(StuckFilesTest, AFileUnderAnotherProcesssLeaseIsCountedOnceTheLeaseIsGivenUp) {
    if (testing_windows_build()) GTEST_SKIP() << "file leases are Linux's";
    dir.write("leased.txt", "eee");
    server_process& running = start();
    // The kernel tells the holder with SIGIO that its lease is to be broken;
    // this test looks for the break itself.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGIO, &ignore, &before), 0);
    const descriptor leased{::open((dir.path / "leased.txt").c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(leased.fd, 0);
    if (::fcntl(leased.fd, F_SETLEASE, F_WRLCK) != 0) {
        ::sigaction(SIGIO, &before, nullptr);
        GTEST_SKIP() << "no write lease here: " << std::strerror(errno);
    }
    udp_client client;
    ASSERT_TRUE(client.send(request("leased.txt", 'e')));
    // While the break is under way the lease reads as the one it is to
    // become.
    const auto asked = clock_type::now();
    while (::fcntl(leased.fd, F_GETLEASE) == F_WRLCK && clock_type::now() - asked < 20s)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(::fcntl(leased.fd, F_GETLEASE), F_WRLCK) << "the server never opened the file";
    ::fcntl(leased.fd, F_SETLEASE, F_UNLCK);
    ::sigaction(SIGIO, &before, nullptr);
    EXPECT_EQ(client.receive(), "Answer:3\n") << running.log();
}

TEST_F(StuckFilesTest, ThreadsStayBoundedAndTheExitCommandEndsTheServer) {
    // Wine opens files in its wineserver, one process for every thread of
    // the program: an open that never returns stops them all.
    if (testing_windows_build()) GTEST_SKIP() << "an open that never returns stops Wine itself";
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
