// How the server ends: the exit command and an ending signal end it within
// a few seconds whatever its log's reader is doing, with every entry of a
// reply sent that did not reach the log counted on standard error (its
// sender's name still sought or not); and its port is let go at the exit
// command's reply, so that a new server binds it even while the old one
// writes its log or its reads are stuck.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_name_server.h"
#include "harness.h"
#include "stalling_mount.h"

using namespace blackbox;

namespace {

using clock_type = std::chrono::steady_clock;
using EndingTest = private_network_test;

// The number that "charcount-server: N log entries could not be written"
// says in text, or 0 when no such line is there.
long entries_not_written(const std::string& text) {
    constexpr std::string_view prefix = "charcount-server: ";
    constexpr std::string_view suffix = " log entries could not be written";
    const auto end = text.find(suffix);
    if (end == std::string::npos) return 0;
    const auto begin = text.rfind(prefix, end);
    return begin == std::string::npos ? -1 : std::stol(text.substr(begin + prefix.size()));
}

// Whole entries in the log: each ends with its "-disconnect" line and the
// line of users on-line after it (an exit command's entry, with its
// "Sent 11 bytes" line).
std::size_t whole_entries(const std::string& log) {
    const std::string disconnect = log_text("\n-disconnect\n");
    std::size_t whole = 0;
    for (std::size_t at = 0; (at = log.find(disconnect, at)) != std::string::npos; ++at)
        if (log.find('\n', at + disconnect.size()) != std::string::npos) ++whole;
    return whole + occurrences(log, log_text("Server:Exiting...\n\n\nSent 11 bytes\n"));
}

// With its log's reader stopped and far more entries waiting than its log
// holds, the server still ends at the exit command (within 5 s of its
// reply) and at SIGTERM, and says how many entries did not reach the log:
// every one of a reply sent that the log does not hold whole. (The Windows
// build ends by the exit command only; its C runtime's writes tell nothing
// of a pipe's room, so its count may hold entries that did reach the log.)
TEST_F(EndingTest, ItEndsWhateverItsLogDoesAndCountsWhatDidNotReachIt) {
    for (const bool by_signal : {false, true}) {
        if (by_signal && testing_windows_build()) continue;
        SCOPED_TRACE(by_signal ? "SIGTERM" : "exit command");
        const auto errors = dir.path / "stderr";
        launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh"};
        server_process& running = start();
        udp_client client;
        // About 2 KiB of log each, 3 MiB in all: more than a pipe and the
        // server's own log hold, none of it read.
        const std::string name(1000, 'n');
        constexpr int requests = 1500;
        for (int sent = 0; sent < requests; sent += 50) {
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.send(request(name, 'e')));
            for (int i = 0; i < 50; ++i) ASSERT_EQ(client.receive(), open_error(name)) << sent + i;
        }
        int replies = requests;
        const auto asked = clock_type::now();
        if (by_signal) {
            running.send_signal(SIGTERM);
        } else {
            ASSERT_TRUE(client.send(request("exit", '5')));
            ASSERT_EQ(client.receive(), "Exiting...\n");
            ++replies;
        }
        // 5 s is what it guarantees; the rest is slack for a busy machine.
        const auto status = running.wait_for_exit(20s);
        ASSERT_TRUE(status.has_value()) << "the server did not end";
        EXPECT_EQ(*status, by_signal ? 128 + SIGTERM : '5');
        EXPECT_LT(clock_type::now() - asked, 20s);
        std::ifstream said(errors);
        const std::string text((std::istreambuf_iterator<char>(said)), {});
        const std::size_t logged = whole_entries(running.log());
        EXPECT_GT(logged, 0u);
        if (testing_windows_build())
            EXPECT_GE(entries_not_written(text), replies - static_cast<long>(logged)) << text;
        else
            EXPECT_EQ(entries_not_written(text), replies - static_cast<long>(logged)) << text;
    }
}

// The log's reader stops reading and the log fills: the port is let go as
// the exit command's reply goes out, not when the process ends (the exit
// entry waits 2 s for room first), and the process ends within the 5 s of
// its reply that it guarantees, the log given up. Each bound is a second
// or more from what the code does, either way.
TEST_F(EndingTest, AtTheExitReplyThePortIsLetGoAndTheEndComesWithinFiveSeconds) {
    server_process& running = start();
    udp_client client;
    // About 2 KiB of log each, 600 KiB in all: more than a pipe and the
    // server's own log hold, none of it read.
    const std::string name(1000, 'n');
    for (int sent = 0; sent < 300; sent += 50) {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(client.send(request(name, 'e')));
        for (int i = 0; i < 50; ++i) ASSERT_EQ(client.receive(), open_error(name)) << sent + i;
    }
    ASSERT_TRUE(client.send(request("exit", '5')));
    ASSERT_EQ(client.receive(), "Exiting...\n");
    const auto replied = clock_type::now();
    // The server's socket is closed just after the send that the reply
    // came by: a bind may come between the two, and is tried again.
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(666);
    port.sin_addr.s_addr = htonl(INADDR_ANY);
    const descriptor taker{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ASSERT_GE(taker.fd, 0);
    const auto bind_port = [&] {
        return ::bind(taker.fd, reinterpret_cast<const sockaddr*>(&port), sizeof port) == 0;
    };
    bool bound = false;
    while (!(bound = bind_port()) && clock_type::now() - replied < 1s)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(bound) << "the port was still held 1 s after the exit reply";
    const auto status = running.wait_for_exit(20s);
    const auto ended = clock_type::now();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_EQ(*status, '5');
    EXPECT_LT(ended - replied, 5s)
        << "ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended - replied).count()
        << " ms after the exit reply";
}

// At an ending signal, the entries of replies sent whose senders' names
// are still sought (a name server that never answers; an entry waits a
// tenth of a second for one) are written with what is known, or counted
// as not written: none is lost. Senders come from new addresses all along,
// so that some lookup is under way whenever the signal comes.
TEST_F(EndingTest, AtASignalTheEntriesWhoseNamesAreStillSoughtAreNotLost) {
    if (testing_windows_build()) GTEST_SKIP() << "the Windows build ends by the exit command only";
    constexpr const char* name_server_address = "127.0.0.53";
    fake_name_server names(name_server_address);
    if (!names.listening()) GTEST_SKIP() << "cannot listen on " << name_server_address << ":53";
    names.behave_by_default({name_answer::silence, 0ms});
    if (!use_name_service(dir.path, std::string("nameserver ") + name_server_address + "\n",
                          "127.0.0.1 localhost\n", "hosts: files dns\n"))
        GTEST_SKIP() << "no private mount namespace here";
    const auto errors = dir.path / "stderr";
    launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh"};
    server_process& running = start();
    std::atomic<bool> asking{true};
    long replies = 0;
    // Every sender's socket stays open to the end: a reply that comes after
    // its wait is still counted.
    std::vector<std::unique_ptr<udp_client>> clients;
    std::thread senders([&] {
        // 20 requests from each new sender, then the next: 127.0.1.1 on.
        for (int sender = 0; asking.load(); ++sender) {
            const std::string address = "127.0.1." + std::to_string(sender % 250 + 1);
            clients.push_back(std::make_unique<udp_client>(address.c_str()));
            for (int i = 0; i < 20 && asking.load(); ++i)
                if (clients.back()->ask(request("text.txt", 'e'), 1s)) ++replies;
        }
    });
    std::this_thread::sleep_for(300ms);
    running.send_signal(SIGTERM);
    std::optional<int> status;
    for (int tries = 0; tries < 2000 && !(status = running.wait_for_exit(0ms)); ++tries) {
        running.log();  // a reader that keeps up
        std::this_thread::sleep_for(10ms);
    }
    asking = false;
    senders.join();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_EQ(*status, 128 + SIGTERM);
    for (const auto& client : clients)
        while (client->receive(0ms)) ++replies;
    std::ifstream said(errors);
    const std::string text((std::istreambuf_iterator<char>(said)), {});
    EXPECT_GT(replies, 0);
    EXPECT_EQ(static_cast<long>(whole_entries(running.log())) + entries_not_written(text), replies)
        << text;
}

// A flood that keeps every receive's batch full (far more requests waiting
// than the server answers) still lets an ending signal in: the server ends
// within seconds while the flood goes on.
TEST_F(EndingTest, ItEndsAtASignalWhileAFloodFillsEveryReceive) {
    if (testing_windows_build()) GTEST_SKIP() << "the Windows build ends by the exit command only";
    // A log reader that never falls behind (a full log would stop the
    // receives, and let the signal in another way); the banner stands in
    // for the server's, which goes there too.
    launcher = {"/bin/sh", "-c", "printf 'UDP DEMO Server\\n'; exec \"$@\" >/dev/null", "sh"};
    server_process& running = start();
    udp_client asking;
    std::optional<std::string> answer;
    for (int tries = 0; tries < 100 && !answer; ++tries) answer = asking.ask(request("text.txt", 'e'), 100ms);
    ASSERT_EQ(answer, "Answer:3\n");
    // Each request reads a file of 48 KiB (still read on the serving
    // thread), and three senders keep the server's socket full: its queue
    // holds a fair part of a second of work, more than any pause of the
    // senders on a busy machine.
    dir.write("flood.txt", std::string(48 * 1024, 'e'));
    std::array<udp_client, 3> flooders;
    for (const udp_client& flooder : flooders) ASSERT_NE(flooder.port(), 0);
    std::atomic<bool> flooding{true};
    const auto flood = [&](const udp_client& flooder) {
        const std::string asked = request("flood.txt", 'e');
        sockaddr_in to_server{};
        to_server.sin_family = AF_INET;
        to_server.sin_port = htons(666);
        to_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::array<iovec, 64> texts{};
        std::array<mmsghdr, 64> messages{};
        for (std::size_t i = 0; i < messages.size(); ++i) {
            texts[i] = {const_cast<char*>(asked.data()), asked.size()};
            messages[i].msg_hdr.msg_name = &to_server;
            messages[i].msg_hdr.msg_namelen = sizeof to_server;
            messages[i].msg_hdr.msg_iov = &texts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // Many times what the server answers: what its socket cannot hold
        // is dropped, and the replies that do not fit the flooder's.
        while (flooding.load())
            ::sendmmsg(flooder.fd(), messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT);
    };
    std::array<std::thread, 3> floods;
    for (std::size_t i = 0; i < floods.size(); ++i) floods[i] = std::thread(flood, std::cref(flooders[i]));
    std::this_thread::sleep_for(500ms);
    const auto signalled = clock_type::now();
    running.send_signal(SIGTERM);
    // The flood goes on until the server ends, or for 30 s.
    std::optional<int> status;
    while (!(status = running.wait_for_exit(0ms)) && clock_type::now() - signalled < 30s)
        std::this_thread::sleep_for(10ms);
    const auto took = clock_type::now() - signalled;
    flooding = false;
    for (std::thread& running_flood : floods) running_flood.join();
    ASSERT_TRUE(status.has_value()) << "the server did not end";
    EXPECT_EQ(*status, 128 + SIGTERM);
    // It sees the signal within a few receives; then its log gets at most
    // 5 s and standard error's last lines half a second. A flood that kept
    // the signal out would hold it for good; 15 s leaves room for a
    // sanitized build on a machine whose cores are taken many times over.
    EXPECT_LT(took, 15s);
}

// A server whose reads never return (a file system that ignores even
// SIGKILL) cannot end until they do; but it lets its port go at the exit
// command, and a new server binds it at once and serves.
TEST_F(EndingTest, ANewServerBindsThePortWhileTheOldOnesReadsAreStuck) {
    std::filesystem::create_directory(dir.path / "stalling");
    stalling_fs_options options;
    options.uninterruptible = true;
    auto stalling = std::make_unique<stalling_mount>(dir.path / "stalling", options);
    if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
    server_process& old_server = start();
    udp_client client;
    ASSERT_TRUE(client.send(request("stalling/stuck.txt", 'a')));
    ASSERT_TRUE(client.send(request("exit", '5')));
    // After the stuck request is given up (10 s).
    ASSERT_EQ(client.receive(60s), "Exiting...\n");
    {
        // The port is let go as the reply goes out; a start that comes
        // between the two is tried again, for a few seconds.
        std::optional<server_process> new_server;
        const auto deadline = clock_type::now() + 5s;
        do {
            new_server.reset();
            new_server.emplace(dir.path);
            if (new_server->wait_until_serving() && new_server->log().find("bind error") == std::string::npos)
                break;
            std::this_thread::sleep_for(100ms);
        } while (clock_type::now() < deadline);
        EXPECT_EQ(new_server->log().find("bind error"), std::string::npos) << new_server->log();
        EXPECT_EQ(udp_client().ask(request("text.txt", 'e')), "Answer:3\n") << new_server->log();
    }
    // The old server ends once its stuck read returns: with the file system.
    stalling->unmount();
    EXPECT_EQ(old_server.wait_for_exit(30s), '5');
}

}  // namespace
