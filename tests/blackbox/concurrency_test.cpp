// Each request waits only for its own work: a sender asking for a small
// file is answered promptly while another's large files are counted; each
// sender gets its replies in the order it asked; the log is in arrival order
// with every entry whole; an ending signal ends the server even when the
// log's reader has stopped reading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stalling_mount.h"

using namespace blackbox;

namespace {

using clock_type = std::chrono::steady_clock;

class ConcurrencyTest : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        dir.write("small.txt", "one\r\ntwo\r\nthree\r\n");
    }
};

// A victim asking for small.txt every 10 ms while attack runs; returns its
// waits, in milliseconds (a lost reply counts as 10 s).
std::vector<long> victim_waits_during(const std::function<void()>& attack,
                                      std::chrono::milliseconds length) {
    std::vector<long> waits;
    std::thread attacker(attack);
    udp_client victim;
    const auto end = clock_type::now() + length;
    while (clock_type::now() < end) {
        const auto asked = clock_type::now();
        const auto reply = victim.ask(request("small.txt", 'e'), 10s);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - asked).count();
        EXPECT_EQ(reply, "Answer:3\n");
        waits.push_back(reply ? static_cast<long>(waited) : 10000);
        std::this_thread::sleep_for(10ms);
    }
    attacker.join();
    return waits;
}

TEST_F(ConcurrencyTest, ASmallRequestIsAnsweredWhileLargeFilesAreCounted) {
    // 64 MiB, counted for 40 characters in one burst: seconds of counting in
    // all, under the sanitizers.
    ASSERT_TRUE(write_stored_file(dir.path / "large.txt", std::int64_t{64} << 20));
    start();
    udp_client attacker;
    const std::string symbols = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const auto waits = victim_waits_during(
        [&] {
            for (const char symbol : symbols) attacker.send(request("large.txt", symbol));
        },
        2s);
    ASSERT_FALSE(waits.empty());
    EXPECT_LT(*std::max_element(waits.begin(), waits.end()), 1000)
        << "the victim waited behind the large files";
    // Every large request answered, exactly.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const auto reply = attacker.receive(60s);
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_TRUE(*reply == "Answer:0\n" || *reply == "Answer:" + std::to_string(64 << 20) + "\n")
            << *reply;
    }
}

// One sender's replies come in the order it asked, even when its first
// request takes far longer than the next; another sender's small request
// does not wait for either. The log is in the order requests end, each
// entry whole, each sender's entries in the order it asked: the other
// sender's entry does not wait for the large count either.
TEST_F(ConcurrencyTest, RepliesAndEntriesKeepEachSendersOrderAndWaitForNoOtherSender) {
    // A file whose every read waits 1.5 s: its count takes that long at
    // least, however loaded the machine and however many processors read it.
    std::filesystem::create_directory(dir.path / "stalling");
    stalling_fs_options slow;
    slow.big_delay = 1500ms;
    slow.big_size = 4 << 20;
    const stalling_mount stalling(dir.path / "stalling", slow);
    if (!stalling.mounted()) GTEST_SKIP() << stalling.failure();
    const std::string large = "stalling/" + std::string(stalling_fs_files::big_slow);
    const std::string content = stalling_fs_content(slow.big_size);
    const std::string large_answer =
        "Answer:" + std::to_string(std::count(content.begin(), content.end(), 'a')) + "\n";
    server_process& running = start();
    running.take_log();  // the banner
    udp_client slow_sender;
    udp_client other_sender;
    slow_sender.send(request(large, 'a'));
    std::this_thread::sleep_for(20ms);
    slow_sender.send(request("small.txt", 'e'));
    std::this_thread::sleep_for(20ms);
    const auto asked = clock_type::now();
    EXPECT_EQ(other_sender.ask(request("small.txt", '\n'), 10s), "Answer:3\n");
    const auto other_wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - asked);
    RecordProperty("other_wait_ms", std::to_string(other_wait.count()));
    // The large count is still under way: the other sender did not wait for
    // it, and the slow sender's small request waits behind it.
    EXPECT_FALSE(slow_sender.has_datagram_waiting())
        << "the other sender's reply waited for the large count, or the small request's reply "
           "came before its sender's earlier one";
    EXPECT_EQ(slow_sender.receive(60s), large_answer);
    EXPECT_EQ(slow_sender.receive(10s), "Answer:3\n");

    for (int waited = 0; waited < 500 && occurrences(running.log(), "-disconnect") < 3; ++waited)
        std::this_thread::sleep_for(20ms);
    // The other sender's entry first (its request ended while the large
    // file was still being read), then the large file's, then the slow
    // sender's small one; each entry's lines together.
    const std::string& log = running.log();
    const auto large_at = log.find("C=>S:" + large + ":a");
    const auto slow_small_at = log.find("C=>S:small.txt:e");
    const auto other_at = log.find(log_text("C=>S:small.txt:\\x0A\n"));
    ASSERT_NE(large_at, std::string::npos) << log;
    ASSERT_NE(slow_small_at, std::string::npos) << log;
    ASSERT_NE(other_at, std::string::npos) << log;
    EXPECT_LT(other_at, large_at) << "the other sender's entry waited for the large count: " << log;
    EXPECT_LT(large_at, slow_small_at) << log;
    EXPECT_EQ(occurrences(log.substr(other_at, large_at - other_at), "C=>S:"), 1u) << log;
    const std::string large_entry = log.substr(large_at, slow_small_at - large_at);
    EXPECT_NE(large_entry.find("(Function): file:" + large + ", symbols = " +
                               large_answer.substr(7, large_answer.size() - 8)),
              std::string::npos)
        << large_entry;
    EXPECT_EQ(occurrences(large_entry, "C=>S:"), 1u) << "another entry inside it: " << large_entry;
    // users_online counts the requests under way at each arrival.
    EXPECT_NE(log.find(log_text("C=>S:small.txt:e\n")), std::string::npos);
    EXPECT_NE(log.substr(slow_small_at).find("2 user on-line"), std::string::npos) << log;
}

// An ending signal waits for the log of the replies already sent, but no
// longer than a few seconds when the log's reader has stopped reading.
TEST_F(ConcurrencyTest, AnEndingSignalEndsTheServerWhoseLogIsNotRead) {
    if (testing_windows_build()) GTEST_SKIP() << "Windows ends the program the platform's way";
    server_process& running = start();
    udp_client client;
    // Far more log than a pipe holds, none of it read.
    for (int burst = 0; burst < 60; ++burst) {
        for (int i = 0; i < 50; ++i) client.send(request("small.txt", 'e'));
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.receive(10s)) << "burst " << burst;
    }
    running.send_signal(SIGTERM);
    const auto status = running.wait_for_exit(15s);
    ASSERT_TRUE(status.has_value()) << "the server did not end";
}

// A burst far larger than a socket's default buffer, sent while the server
// is stopped, waits in its socket and is answered whole once it goes on.
TEST_F(ConcurrencyTest, ABurstWaitsInTheSocketRatherThanBeingDropped) {
    if (testing_windows_build()) GTEST_SKIP() << "SIGSTOP is a signal of the Linux host";
    server_process& running = start();
    constexpr int senders = 40, each = 50;
    std::vector<std::unique_ptr<udp_client>> clients;
    for (int i = 0; i < senders; ++i) clients.push_back(std::make_unique<udp_client>());
    running.send_signal(SIGSTOP);
    for (const auto& client : clients)
        for (int i = 0; i < each; ++i) ASSERT_TRUE(client->send(request("small.txt", 'e')));
    running.send_signal(SIGCONT);
    int answered = 0, missing = 0;
    for (const auto& client : clients)
        for (int i = 0; i < each; ++i) {
            // Once one is missing, the rest are looked for briefly.
            const bool came = client->receive(missing > 0 ? 50ms : 10s).has_value();
            answered += came ? 1 : 0;
            missing += came ? 0 : 1;
        }
    EXPECT_EQ(answered, senders * each) << "requests dropped by the server's socket";
    for (int waited = 0; waited < 500 && occurrences(running.take_log(), "-disconnect") == 0; ++waited)
        std::this_thread::sleep_for(10ms);
}

// The exit command is answered after every request that came before it.
TEST_F(ConcurrencyTest, TheExitCommandIsAnsweredAfterEveryEarlierRequest) {
    ASSERT_TRUE(write_stored_file(dir.path / "large.txt", std::int64_t{128} << 20));
    server_process& running = start();
    udp_client counting;
    udp_client stopping;
    counting.send(request("large.txt", 'x'));
    std::this_thread::sleep_for(20ms);
    stopping.send(request("exit", '7'));
    EXPECT_EQ(counting.receive(60s), "Answer:" + std::to_string(128 << 20) + "\n");
    EXPECT_EQ(stopping.receive(10s), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(20s), 55);
    const std::string& log = running.log();
    const auto count_at = log.find("C=>S:large.txt");
    const auto exit_at = log.find("C=>S:exit");
    ASSERT_NE(count_at, std::string::npos) << log;
    ASSERT_NE(exit_at, std::string::npos) << log;
    EXPECT_LT(count_at, exit_at) << log;
}

// However long the earlier count takes (here each read of its file waits
// 3 s), the exit command's reply goes out after that count's reply; the
// exit command's entry is the last of the log.
TEST_F(ConcurrencyTest, TheExitReplyWaitsForAnEarlierSlowCount) {
    std::filesystem::create_directory(dir.path / "stalling");
    stalling_fs_options slow_reads;
    slow_reads.slow_delay = 3s;
    const stalling_mount stalling(dir.path / "stalling", slow_reads);
    if (!stalling.mounted()) GTEST_SKIP() << stalling.failure();
    const std::string content = stalling_fs_content(stalling_fs_files::small_size);
    const std::string count_answer =
        "Answer:" + std::to_string(std::count(content.begin(), content.end(), 'a')) + "\n";
    server_process& running = start();
    udp_client counting;
    udp_client stopping;
    ASSERT_TRUE(counting.send(request("stalling/slow.txt", 'a')));
    // The exit command is sent once the count is under way (its file open),
    // so that it certainly came after the count's request.
    const auto slow_file = stalling.file(stalling_fs_files::slow);
    const auto deadline = clock_type::now() + 20s;
    // (Seen open once is enough: the serving thread holds it a moment to
    // learn it does not read such files itself, before a worker opens it.)
    bool seen_open = false;
    while (!(seen_open = running.has_open(slow_file)) && !counting.has_datagram_waiting() &&
           clock_type::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen_open) << "the count did not start, or ended at once";
    ASSERT_TRUE(stopping.send(request("exit", '7')));
    EXPECT_EQ(stopping.receive(30s), "Exiting...\n");
    // Sent before the exit command's reply, so here already or at once; a
    // reply sent after the slow count's next read would be seconds late.
    EXPECT_EQ(counting.receive(1s), count_answer)
        << "the exit command was answered before the earlier request";
    EXPECT_EQ(running.wait_for_exit(20s), 55);
    const std::string& log = running.log();
    const auto count_at = log.find("C=>S:stalling/slow.txt:a");
    const auto exit_at = log.find("C=>S:exit:7");
    ASSERT_NE(count_at, std::string::npos) << log;
    ASSERT_NE(exit_at, std::string::npos) << log;
    EXPECT_LT(count_at, exit_at) << log;
    EXPECT_TRUE(log.ends_with(log_text("Server:Exiting...\n\nSent 11 bytes\n"))) << log;
}

}  // namespace
