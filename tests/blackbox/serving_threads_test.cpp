// Several serving threads on one port: each sender's replies and entries
// keep the order in which it asked, however the threads share the senders;
// the exit command is answered after every request that the other threads
// took in before it, then the process ends; the figures are those of every
// thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_name_server.h"
#include "harness.h"
#include "platform.h"
#include "stalling_mount.h"

using namespace blackbox;

namespace {

using ServingThreadsTest = private_network_test;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t threads = 2;

platform::ip_address ipv4_address(const std::string& text) {
    in_addr bytes{};
    inet_pton(AF_INET, text.c_str(), &bytes);
    return platform::ip_address{ntohl(bytes.s_addr)};
}

// Loopback addresses from 127.0.0.2 on that the kernel gives to each
// thread's socket: per_thread of each, by thread.
std::vector<std::vector<std::string>> addresses_by_thread(std::size_t per_thread) {
    std::vector<std::vector<std::string>> by_thread(threads);
    for (int last = 2; last < 255; ++last) {
        const std::string address = "127.0.0." + std::to_string(last);
        auto& own = by_thread[platform::steered_socket(ipv4_address(address), threads)];
        if (own.size() < per_thread) own.push_back(address);
    }
    return by_thread;
}

std::vector<std::string> server_arguments() { return {"--serving-threads", std::to_string(threads)}; }

// Each entry's sender ("[address:port]") and the request's character, in
// the order the log has them.
std::vector<std::pair<std::string, char>> entries_of(const std::string& log) {
    static const std::regex entry(R"(C=>S:[^\r\n]*:(.)\r?\n\+[^\[\r\n]*(\[[^\]]*\]))");
    std::vector<std::pair<std::string, char>> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), entry); it != std::sregex_iterator(); ++it)
        found.emplace_back((*it)[2].str(), (*it)[1].str()[0]);
    return found;
}

// The sender's text in the log: "[address:port]".
std::string sender_of(const udp_client& client) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(client.fd(), reinterpret_cast<sockaddr*>(&bound), &length);
    char local[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &bound.sin_addr, local, sizeof local);
    return "[" + std::string(local) + ":" + std::to_string(client.port()) + "]";
}

// Several senders on every thread, each with many requests in flight whose
// counts take very different times (a large file first, then a small one
// under names of every length): each gets its replies, and has its entries,
// in the order it asked.
TEST_F(ServingThreadsTest, EverySenderKeepsItsOrderAcrossThreads) {
    if (testing_windows_build()) GTEST_SKIP() << "Windows serves one port with one thread";
    ASSERT_TRUE(write_stored_file(dir.path / "large.txt", 48 << 20));
    // 'a' once, 'b' twice, ...: each request's reply tells which it answers.
    constexpr int small_requests = 24;
    std::string small;
    for (int i = 1; i <= small_requests; ++i) small += std::string(static_cast<std::size_t>(i), static_cast<char>('a' + i - 1));
    dir.write("s.txt", small);
    start(server_arguments());
    // The large file first (no 'Z' in it), then the small one.
    std::vector<std::pair<std::string, char>> asks = {{"large.txt", 'Z'}};
    std::vector<std::string> replies = {"Answer:0\n"};
    for (int i = 1; i <= small_requests; ++i) {
        std::string name = "s.txt";
        for (int j = 0; j < i % 6; ++j) name = "./" + name;
        asks.emplace_back(name, static_cast<char>('a' + i - 1));
        replies.push_back("Answer:" + std::to_string(i) + "\n");
    }
    std::vector<std::unique_ptr<udp_client>> clients;
    for (const auto& own : addresses_by_thread(3))
        for (const std::string& address : own)
            for (int port = 0; port < 2; ++port) clients.push_back(std::make_unique<udp_client>(address.c_str()));
    ASSERT_EQ(clients.size(), threads * 3 * 2);
    for (const auto& [name, symbol] : asks)
        for (const auto& client : clients) ASSERT_TRUE(client->send(request(name, symbol)));
    std::map<std::string, std::string> asked;
    for (const auto& client : clients) {
        const std::string sender = sender_of(*client);
        for (std::size_t i = 0; i < asks.size(); ++i) {
            ASSERT_EQ(client->receive(30s), replies[i]) << sender << ", reply " << i;
            asked[sender] += asks[i].second;
        }
    }
    const std::size_t total = clients.size() * asks.size();
    const auto deadline = clock_type::now() + 30s;
    std::vector<std::pair<std::string, char>> entries;
    while ((entries = entries_of(server->log())).size() < total && clock_type::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(entries.size(), total);
    std::map<std::string, std::string> logged;
    for (const auto& [sender, symbol] : entries) logged[sender] += symbol;
    EXPECT_EQ(logged, asked);
}

// The tests' stalling file system on dir/stalling, each read of slow.txt
// taking 2 s: a request for it stays in progress that long.
std::unique_ptr<stalling_mount> mount_slow_files(const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir / "stalling");
    stalling_fs_options options;
    options.slow_delay = 2s;
    return std::make_unique<stalling_mount>(dir / "stalling", options);
}

// Waits until the server has every one of files open (their requests taken
// in), or slow has its reply already, or 10 s have passed.
void wait_until_open(server_process& running, const std::vector<std::filesystem::path>& files,
                     const udp_client& slow) {
    const auto all_open = [&] {
        for (const auto& file : files)
            if (!running.has_open(file)) return false;
        return true;
    };
    const auto deadline = clock_type::now() + 10s;
    while (!all_open() && !slow.has_datagram_waiting() && clock_type::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

// The exit command comes to one thread while the other thread's request is
// still being counted (a file whose reads each take 2 s) and one of its own
// thread's too: it is answered only once both are, its entry is the last,
// and the process ends with its status.
TEST_F(ServingThreadsTest, TheExitCommandWaitsForTheRequestsOfEveryThread) {
    if (testing_windows_build()) GTEST_SKIP() << "Windows serves one port with one thread";
    auto stalling = mount_slow_files(dir.path);
    if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
    server_process& running = start(server_arguments());
    const auto by_thread = addresses_by_thread(2);
    // The slow file on thread 0; the large slow one, then the exit command,
    // on thread 1.
    udp_client slow(by_thread[0][0].c_str());
    udp_client large(by_thread[1][0].c_str());
    udp_client exiting(by_thread[1][1].c_str());
    ASSERT_TRUE(slow.send(request("stalling/slow.txt", 'a')));
    ASSERT_TRUE(large.send(request("stalling/big_slow.txt", 'a')));
    // Both taken in: their files are open.
    wait_until_open(running,
                    {stalling->file(stalling_fs_files::slow), stalling->file(stalling_fs_files::big_slow)},
                    slow);
    ASSERT_FALSE(slow.has_datagram_waiting()) << "the slow file was counted before the exit came";
    ASSERT_TRUE(exiting.send(request("exit", '7')));
    ASSERT_EQ(exiting.receive(30s), "Exiting...\n");
    // Sent before the exit command's reply, so already here.
    EXPECT_TRUE(slow.has_datagram_waiting()) << "the exit command did not wait for the other thread";
    EXPECT_TRUE(large.has_datagram_waiting()) << "the exit command did not wait for its own thread";
    EXPECT_EQ(running.wait_for_exit(20s), '7');
    const std::string log = running.log();
    const auto exit_entry = log.find("C=>S:exit:7");
    ASSERT_NE(exit_entry, std::string::npos) << log;
    EXPECT_LT(log.find("C=>S:stalling/slow.txt:a"), exit_entry) << log;
    EXPECT_LT(log.find("C=>S:stalling/big_slow.txt:a"), exit_entry) << log;
    EXPECT_EQ(log.find("Get ", exit_entry), std::string::npos) << "an entry after the exit command's:\n" << log;
    server.reset();
    stalling.reset();
}

// The users on-line are those of the whole server: a sender on one thread
// counts the request still in progress on the other.
TEST_F(ServingThreadsTest, TheUsersOnLineAreThoseOfEveryThread) {
    if (testing_windows_build()) GTEST_SKIP() << "Windows serves one port with one thread";
    auto stalling = mount_slow_files(dir.path);
    if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
    server_process& running = start(server_arguments());
    const auto by_thread = addresses_by_thread(1);
    udp_client slow(by_thread[0][0].c_str());
    udp_client quick(by_thread[1][0].c_str());
    ASSERT_TRUE(slow.send(request("stalling/slow.txt", 'a')));
    wait_until_open(running, {stalling->file(stalling_fs_files::slow)}, slow);
    ASSERT_FALSE(slow.has_datagram_waiting()) << "the slow file was counted at once";
    ASSERT_EQ(quick.ask(request("text.txt", 'e')), "Answer:3\n");
    ASSERT_TRUE(running.wait_for_log("C=>S:text.txt:e", 10s)) << running.log();
    ASSERT_TRUE(slow.receive(30s).has_value());
    ASSERT_TRUE(running.wait_for_log("C=>S:stalling/slow.txt:a", 10s)) << running.log();
    const std::string log = running.log();
    const std::string quick_entry = log.substr(log.find("C=>S:text.txt:e"));
    EXPECT_EQ(quick_entry.find(log_text("new DATAGRAM!\n2 user on-line\n")),
              quick_entry.find(log_text("new DATAGRAM!\n"))) << log;
    EXPECT_NE(quick_entry.find(log_text("-disconnect\n1 user on-line\n")), std::string::npos) << log;
    server.reset();
    stalling.reset();
}

// The exit command's entry is the last of every thread's: here another
// thread's entry still waits for its sender's name (a name server that
// never answers for it; a tenth of a second at most) when the exit
// command's reply has gone.
TEST_F(ServingThreadsTest, TheExitCommandsEntryIsTheLastOfEveryThread) {
    if (testing_windows_build()) GTEST_SKIP() << "Windows serves one port with one thread";
    constexpr const char* name_server_address = "127.0.0.53";
    fake_name_server names{name_server_address};
    if (!names.listening()) GTEST_SKIP() << "cannot listen on " << name_server_address << ":53";
    if (!use_name_service(dir.path, std::string("nameserver ") + name_server_address + "\n",
                          "127.0.0.1 localhost\n", "hosts: files dns\n"))
        GTEST_SKIP() << "no private mount namespace here";
    const auto by_thread = addresses_by_thread(1);
    names.behave(by_thread[0][0], {name_answer::silence});
    server_process& running = start(server_arguments());
    udp_client unnamed(by_thread[0][0].c_str());
    udp_client exiting(by_thread[1][0].c_str());
    ASSERT_EQ(unnamed.ask(request("text.txt", 'e')), "Answer:3\n");
    ASSERT_EQ(exiting.ask(request("exit", '3')), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(20s), '3');
    const std::string log = running.log();
    const auto exit_entry = log.find("C=>S:exit:3");
    ASSERT_NE(exit_entry, std::string::npos) << log;
    EXPECT_LT(log.find("C=>S:text.txt:e"), exit_entry) << log;
}

// The lines of standard error that carry figures, asked for or at exit.
std::vector<std::string> figures_lines(const std::filesystem::path& errors) {
    std::ifstream file(errors);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (line.rfind("charcount-server: figures", 0) == 0) lines.push_back(line);
    return lines;
}

long figure(const std::string& line, const std::string& pattern) {
    std::smatch found;
    if (!std::regex_search(line, found, std::regex(pattern))) return -1;
    return std::stol(found[1]);
}

// The figures on SIGUSR1 and at exit are those of both threads together,
// each thread having done different work.
TEST_F(ServingThreadsTest, TheFiguresAreThoseOfEveryThread) {
    if (testing_windows_build()) GTEST_SKIP() << "Windows serves one port with one thread";
    const auto errors = dir.path / "stderr";
    launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh"};
    server_process& running = start(server_arguments());
    const auto by_thread = addresses_by_thread(1);
    udp_client first(by_thread[0][0].c_str());
    udp_client second(by_thread[1][0].c_str());
    // Thread 0: 3 answered. Thread 1: 5 answered, 2 of them with the error
    // text, and 1 too short to answer.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(first.ask(request("text.txt", 'e')), "Answer:3\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(second.ask(request("text.txt", 'e')), "Answer:3\n");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(second.ask(request("missing.txt", 'e')), open_error("missing.txt"));
    ASSERT_TRUE(second.send("x"));
    ASSERT_TRUE(running.wait_for_log("Get 1 bytes", 10s)) << running.log();
    running.send_signal(SIGUSR1);
    const auto deadline = clock_type::now() + 10s;
    std::vector<std::string> lines;
    while ((lines = figures_lines(errors)).empty() && clock_type::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(figure(lines[0], "received (\\d+)"), 9) << lines[0];
    EXPECT_EQ(figure(lines[0], "answered (\\d+)"), 8) << lines[0];
    EXPECT_EQ(figure(lines[0], "\\((\\d+) with the error text"), 2) << lines[0];
    EXPECT_EQ(figure(lines[0], "\\((\\d+) too short"), 1) << lines[0];
    // The exit command on thread 0: its reply counts too.
    ASSERT_EQ(first.ask(request("exit", '0')), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(20s), '0');
    lines = figures_lines(errors);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(figure(lines[1], "at exit: received (\\d+)"), 10) << lines[1];
    EXPECT_EQ(figure(lines[1], "answered (\\d+)"), 9) << lines[1];
    EXPECT_EQ(figure(lines[1], "in progress (\\d+)"), 0) << lines[1];
}

}  // namespace
