// The built server over real UDP, each test process in its own network
// namespace so that port 666 is free and nothing leaves loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "stalling_mount.h"
#include "wire.h"

using namespace blackbox;
using namespace std::string_literals;

namespace {

class ServerTest : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (IsSkipped()) return;
        dir.write("empty.txt", "");
        dir.write("mixed.bin",
                  "e\x00\xff\r\x1a"
                  "e"s);
        std::filesystem::create_directory(dir.path / "folder");
        // Open to a server that gave up root.
        ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    }
};

// The log of one ordinary request from client, as the server must write it;
// logged_symbol is the character as the log shows it (a control byte
// escaped).
std::string request_log(const std::string& datagram_name, const std::string& logged_symbol,
                        int received, const udp_client& client, const std::string& counted_line,
                        const std::string& reply) {
    return log_text(
        "Get " + std::to_string(received) + " bytes\n" + "C=>S:" + datagram_name + ":" + logged_symbol +
        "\n+" + host_text_for("127.0.0.1") + " [127.0.0.1:" + std::to_string(client.port()) +
        "] new DATAGRAM!\n1 user on-line\n" + counted_line + "Server:" + reply + "\nSent " +
        std::to_string(reply.size()) + " bytes\n-disconnect\nNo User on line\n");
}

TEST_F(ServerTest, LogsEveryStepOfARequestAndOfTheExitCommand) {
    auto& running = start();
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", '\n')), "Answer:3\n");
    EXPECT_EQ(client.ask(request("nofile.txt", 'e')), "(Function)Can't open nofile.txt!\n");
    EXPECT_EQ(client.ask("exit 0\n"), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(), 48);

    const std::string expected =
        log_text("UDP DEMO Server\n") +
        request_log("text.txt", "\\x0A", 11, client, "(Function): file:text.txt, symbols = 3\n",
                    "Answer:3\n") +
        request_log("nofile.txt", "e", 13, client, "", "(Function)Can't open nofile.txt!\n") +
        log_text("Get 7 bytes\nC=>S:exit:0\n+" + host_text_for("127.0.0.1") +
                 " [127.0.0.1:" + std::to_string(client.port()) +
                 "] new DATAGRAM!\n1 user on-line\nServer:Exiting...\n\nSent 11 bytes\n");
    EXPECT_EQ(running.log(), expected);
}

struct reply_case {
    const char* what;
    std::string datagram;
    std::string reply;
};

TEST_F(ServerTest, AnswersEachRequestAsCutByPosition) {
    const std::string long_name(1020, 'n');
    const std::vector<reply_case> cases = {
        {"count of a letter", request("text.txt", 'e'), "Answer:3\n"},
        {"CR LF read as LF", request("text.txt", '\n'), "Answer:3\n"},
        {"no lone CR", request("text.txt", '\r'), "Answer:0\n"},
        {"no occurrence", request("text.txt", 'z'), "Answer:0\n"},
        {"empty file", request("empty.txt", 'e'), "Answer:0\n"},
        {"Ctrl-Z ends the file", request("mixed.bin", 'e'), "Answer:1\n"},
        {"Ctrl-Z never counted", request("mixed.bin", '\x1a'), "Answer:0\n"},
        {"zero byte symbol", request("mixed.bin", '\0'), "Answer:1\n"},
        {"0xFF symbol", request("mixed.bin", '\xff'), "Answer:1\n"},
        {"CR before Ctrl-Z", request("mixed.bin", '\r'), "Answer:1\n"},
        {"three-byte request", "  e", "(Function)Can't open !\n"},
        {"name cut at a zero byte", "text.txt\0garbage e\n"s, "Answer:3\n"},
        {"other capitalisation", request("eXit", '0'), "(Function)Can't open eXit!\n"},
        {"exit as a prefix", request("exit.txt", '0'), "(Function)Can't open exit.txt!\n"},
        {"directory", request("folder", 'e'), "(Function)Can't open folder!\n"},
        {"name of 237 bytes", request(std::string(237, 'a'), 'e'),
         "(Function)Can't open " + std::string(237, 'a') + "!\n"},
        {"name of 238 bytes cut", request(std::string(238, 'a'), 'e'),
         "(Function)Can't open " + std::string(237, 'a') + "!\n"},
        {"name of 1020 bytes cut", request(long_name, 'e'),
         "(Function)Can't open " + std::string(237, 'n') + "!\n"},
        {"absolute name", request((dir.path / "text.txt").string(), 'o'), "Answer:2\n"},
    };
    // Files that are no disk files must never be read: they could block the
    // one-thread server or never end.
    const std::vector<reply_case> unix_cases = {
        {"CR LF request ending", "text.txt e\r\n", "(Function)Can't open text.txt !\n"},
        {"FIFO without a writer", request("fifo", 'e'), "(Function)Can't open fifo!\n"},
    };
    const std::vector<reply_case> windows_cases = {
        {"null device", request("NUL", 'e'), "(Function)Can't open NUL!\n"},
        {"console", request("CON", 'e'), "(Function)Can't open CON!\n"},
        {"serial port", request("COM1", 'e'), "(Function)Can't open COM1!\n"},
        {"device in a directory", request("folder\\nul", 'e'),
         "(Function)Can't open folder\\nul!\n"},
        // Windows drops a blank at the end of a path, so "text.txt " opens.
        {"CR LF request ending", "text.txt e\r\n", "Answer:0\n"},
        {"pipe name", request("\\\\.\\pipe\\charcount", 'e'),
         "(Function)Can't open \\\\.\\pipe\\charcount!\n"},
        {"Windows separators", request("folder\\..\\text.txt", 'e'), "Answer:3\n"},
    };
    start();
    udp_client client;
    for (const auto& c : cases) EXPECT_EQ(client.ask(c.datagram), c.reply) << c.what;
    for (const auto& c : testing_windows_build() ? windows_cases : unix_cases)
        EXPECT_EQ(client.ask(c.datagram), c.reply) << c.what;
}

struct exit_case {
    std::string datagram;
    int status;
};

TEST_F(ServerTest, ExitCommandEndsWithItsCharacterAsStatus) {
    const std::vector<exit_case> cases = {
        {"exit 0\n", 48},         {"Exit \xff\n", 255}, {"EXIT \x01\n", 1},
        {"exit\0junk e\n"s, 'e'}, {"exit-x\n", 'x'},  // the separator is never looked at
    };
    for (const auto& c : cases) {
        auto& running = start();
        udp_client client;
        EXPECT_EQ(client.ask(c.datagram), "Exiting...\n");
        EXPECT_EQ(running.wait_for_exit(), c.status);
        EXPECT_EQ(running.log().find("-disconnect"), std::string::npos);
    }
}

TEST_F(ServerTest, DatagramsWithoutARequestGetNoReplyAndServingGoesOn) {
    auto& running = start();
    udp_client client;
    for (const std::string& datagram :
         {""s, "a"s, "ab"s, std::string(1024, 'x'), std::string(65507, 'x')}) {
        ASSERT_TRUE(client.send(datagram)) << datagram.size();
        EXPECT_EQ(client.receive(300ms), std::nullopt) << datagram.size();
    }
    // The largest request that is received whole is still served.
    std::string largest(1020, 'x');
    largest += " e\n";
    EXPECT_EQ(client.ask(largest), "(Function)Can't open " + std::string(237, 'x') + "!\n");
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");

    // The log follows its replies.
    ASSERT_TRUE(running.wait_for_log("symbols = 3"));
    const std::string& log = running.log();
    EXPECT_NE(log.find(log_text("UDP DEMO Server\nGet 1 bytes\nGet 2 bytes\nrecvfrom error: ")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(log_text("Get 1023 bytes\n")), std::string::npos);
    EXPECT_EQ(log.find("Get 0 bytes"), std::string::npos);
}

TEST_F(ServerTest, ClientGoneBeforeItsReplyDoesNotStopServing) {
    auto& running = start();
    {
        udp_client gone;
        ASSERT_TRUE(gone.send(request("text.txt", 'e')));
        ASSERT_TRUE(running.wait_for_log(log_text("Sent 9 bytes\n")));
    }
    // The reply to the closed socket draws a port-unreachable report; on
    // Windows the next receive fails for it, and serving goes on.
    for (int i = 0; i < 2; ++i) {
        udp_client client;
        EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    }
}

TEST_F(ServerTest, SecondInstanceFailsToBind) {
    start();
    server_process second(dir.path);
    EXPECT_EQ(second.wait_for_exit(), 255);
    const std::string& log = second.log();
    EXPECT_EQ(log.rfind(log_text("UDP DEMO Server\nbind error: "), 0), 0u) << log;
    EXPECT_EQ(log.find(log_text("bind error: 0\n")), std::string::npos) << log;
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
}

TEST_F(ServerTest, SenderWithoutReverseNameIsUnknownHost) {
    auto& running = start();
    ASSERT_EQ(host_text_for("127.0.0.3"), "Unknown host");
    udp_client client("127.0.0.3");
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(log_text(
        "+Unknown host [127.0.0.3:" + std::to_string(client.port()) + "] new DATAGRAM!\n")))
        << running.log();
}

// Whether process pid is stopped, as its status line in /proc shows it.
bool is_stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.rfind(") ");
    return state != std::string::npos && line.substr(state + 2, 1) == "T";
}

TEST_F(ServerTest, ABurstFromManySendersIsAnsweredAndLoggedOncePerRequest) {
    // Requests from sockets on loopback addresses of their own, each a new
    // sender whose name is looked up, queued while the server is stopped so
    // that it takes them together. Each names a file of 1020 bytes, mostly
    // control bytes, whose log line is four times as long: a few dozen such
    // requests log more than a server may hold at once. Whatever makes the
    // server send some replies of a batch before the others (a full log, a
    // wait for a name), each request is answered once and logged once.
    constexpr std::size_t senders = 8;
    constexpr std::size_t per_sender = 5;
    constexpr std::size_t total = senders * per_sender;
    auto& running = start();
    std::vector<std::unique_ptr<udp_client>> clients;
    for (std::size_t s = 0; s < senders; ++s)
        clients.push_back(
            std::make_unique<udp_client>(("127.0.3." + std::to_string(s + 1)).c_str()));

    // Each request's name starts with a prefix of its own, which its reply
    // carries too; failures show the prefixes, not the whole replies.
    std::vector<std::vector<std::string>> expected(senders);
    std::map<std::string, std::string> prefix_of_reply;
    std::vector<std::string> prefixes, request_lines;
    running.send_signal(SIGSTOP);
    for (int tries = 0; !is_stopped(running.pid()) && tries < 100; ++tries)
        std::this_thread::sleep_for(10ms);
    for (std::size_t r = 0; r < per_sender; ++r)
        for (std::size_t s = 0; s < senders; ++s) {
            const std::string prefix = "burst-" + std::to_string(s) + "-" + std::to_string(r) + "-";
            const std::size_t fill = wire::longest_name - prefix.size();
            const std::string name = prefix + std::string(fill, '\x01');
            std::string logged = prefix;
            for (std::size_t i = 0; i < fill; ++i) logged += "\\x01";
            EXPECT_TRUE(clients[s]->send(request(name, 'e')));
            expected[s].push_back(prefix);
            prefix_of_reply[open_error(name)] = prefix;
            prefixes.push_back(prefix);
            request_lines.push_back(log_text("C=>S:" + logged + ":e\n"));
        }
    running.send_signal(SIGCONT);

    // The replies, and any that come after them, while the log is read: the
    // burst's log is more than a pipe holds, and a server whose log cannot
    // be written waits.
    std::vector<std::vector<std::string>> received(senders);
    std::size_t replies = 0;
    const auto collect = [&](std::chrono::steady_clock::time_point until, bool all_expected) {
        while (std::chrono::steady_clock::now() < until && !(all_expected && replies == total)) {
            for (std::size_t s = 0; s < senders; ++s)
                while (auto reply = clients[s]->receive(1ms)) {
                    const auto known = prefix_of_reply.find(*reply);
                    received[s].push_back(known != prefix_of_reply.end()
                                              ? known->second
                                              : "a reply of " + std::to_string(reply->size()) +
                                                    " bytes: " +
                                                    ::testing::PrintToString(reply->substr(0, 16)));
                    ++replies;
                }
            running.log();
        }
    };
    collect(std::chrono::steady_clock::now() + 10s, true);
    // A reply sent twice would arrive right after the first one.
    collect(std::chrono::steady_clock::now() + 300ms, false);
    for (std::size_t s = 0; s < senders; ++s) {
        std::ranges::sort(received[s]);
        EXPECT_EQ(received[s], expected[s]) << "sender " << s;
    }

    for (int tries = 0; occurrences(running.log(), "-disconnect") < total && tries < 500; ++tries)
        std::this_thread::sleep_for(20ms);
    const std::string& log = running.log();
    EXPECT_EQ(occurrences(log, log_text("Get 1023 bytes\n")), total);
    EXPECT_EQ(occurrences(log, "C=>S:"), total);
    EXPECT_EQ(occurrences(log, log_text("Sent 260 bytes\n")), total);
    EXPECT_EQ(occurrences(log, "Sent "), total);
    EXPECT_EQ(occurrences(log, log_text("-disconnect\n")), total);
    for (std::size_t i = 0; i < total; ++i) {
        EXPECT_EQ(occurrences(log, request_lines[i]), 1u) << prefixes[i];
        // Once in the request's line, once in its reply's.
        EXPECT_EQ(occurrences(log, prefixes[i]), 2u) << prefixes[i];
    }
}

TEST_F(ServerTest, ServedRequestsAreLoggedBeforeAnInterrupt) {
    auto& running = start();
    udp_client client;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    auto served = [&running] { return occurrences(running.log(), "No User on line"); };
    // The reply goes out before the request's last log lines are printed:
    // wait for them. They reach the pipe only through the flush at the end
    // of the request, while the server waits for the next datagram.
    for (int tries = 0; served() < 3 && tries < 500; ++tries) std::this_thread::sleep_for(20ms);
    running.send_signal(SIGINT);
    ASSERT_TRUE(running.wait_for_exit().has_value());
    EXPECT_EQ(served(), 3u) << running.log();
}

TEST_F(ServerTest, AnInterruptDoesNotWaitForALargeCount) {
    if (testing_windows_build())
        GTEST_SKIP() << "the Windows build holds no signal: an interrupt ends it the console's way";
    // A large file whose every read waits 5 s: its count lasts that long at
    // least, however loaded the machine.
    std::filesystem::create_directory(dir.path / "stalling");
    stalling_fs_options slow_reads;
    slow_reads.big_delay = 5s;
    slow_reads.big_size = 4 << 20;
    const stalling_mount stalling(dir.path / "stalling", slow_reads);
    if (!stalling.mounted()) GTEST_SKIP() << stalling.failure();
    auto& running = start();
    udp_client client;
    ASSERT_TRUE(client.send(request("stalling/big_slow.txt", 'a')));
    // The interrupt comes once the count is under way (its file open), and
    // ends the server before any reply.
    const auto large = stalling.file(stalling_fs_files::big_slow);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // (Seen open once is enough: the serving thread holds it a moment to
    // learn it does not read such files itself, before a worker opens it.)
    bool seen_open = false;
    while (!(seen_open = running.has_open(large)) && !client.has_datagram_waiting() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen_open) << "the count did not start, or ended at once";
    running.send_signal(SIGINT);
    EXPECT_EQ(running.wait_for_exit(), 128 + SIGINT);
    EXPECT_EQ(client.receive(0ms), std::nullopt) << "the count was answered before the end";
}

}  // namespace
