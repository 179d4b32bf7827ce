// Senders' host names: the server under test resolves them through a name
// server of the test's own (behind a private /etc/resolv.conf, /etc/hosts and
// /etc/nsswitch.conf), which answers at once, late, "no such name", or never,
// and counts the queries. Clients send from other loopback addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_name_server.h"
#include "harness.h"
#include "host_names.h"
#include "parallel_count.h"
#include "threads.h"

using namespace blackbox;

namespace {

// The most threads the server runs, all told.
long most_server_threads() { return 64; }

constexpr const char* name_server_address = "127.0.0.53";

// Whether the server under test runs under valgrind (tests/valgrind.sh).
bool server_slowed_down() {
    const char* command = std::getenv("CHARCOUNT_SERVER");
    return command != nullptr && std::string(command).find("valgrind") != std::string::npos;
}

int milliseconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

// How long the lookup of a name that never comes lasts at least: a reply
// that waited for a silent sender's name could come no sooner. The server's
// own resolver gives a name server one try of a second; the Windows build
// asks the system's lookup, which under Wine is the C library's resolver,
// whose first try alone waits 5 s (and which runs a few lookups at a time).
std::chrono::milliseconds silent_lookup_lasts() { return testing_windows_build() ? 5s : 1s; }

// The next datagram of client if it comes before deadline.
std::optional<std::string> receive_by(const udp_client& client,
                                      std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return client.receive(std::max(left, 0ms));
}

// The log line of a request from client.
std::string sender_line(const std::string& host, const char* address, const udp_client& client) {
    return log_text("+" + host + " [" + sender_text(address, client.port()) + "] new DATAGRAM!\n");
}

struct name_case {
    const char* what;
    const char* sender;
    name_behaviour behaviour;
    std::string first_host;  // logged for the first request
    std::string later_host;  // logged for a request soon after
    int queries;
};

class NamesTest : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (IsSkipped()) return;
        if (!names.listening()) GTEST_SKIP() << "cannot listen on " << name_server_address << ":53";
        if (!use_name_service(dir.path, std::string("nameserver ") + name_server_address + "\n",
                              "127.0.0.1 localhost\n::1 ip6-localhost\n", "hosts: files dns\n"))
            GTEST_SKIP() << "no private mount namespace here";
    }

    // Asks from client and waits until the request's log is complete.
    std::optional<std::string> ask_and_log(const udp_client& client,
                                           std::chrono::milliseconds timeout = 10s) {
        auto reply = client.ask(request("text.txt", 'e'), timeout);
        ++requests;
        EXPECT_TRUE(wait_until_logged()) << server->log();
        return reply;
    }

    // One lookup through the name server, not measured: the resolver's
    // first use costs more than the rest (under valgrind, many times more).
    void warm_up() {
        names.behave("127.0.0.99", {name_answer::name, 0ms});
        udp_client first("127.0.0.99");
        EXPECT_EQ(ask_and_log(first), "Answer:3\n");
        server->take_log();
        requests = 0;
    }

    bool wait_until_logged() {
        for (int tries = 0; tries < 500; ++tries) {
            if (occurrences(server->log(), log_text("-disconnect\n")) >= requests) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Each case's sender asks until its later name is logged: its first
    // request is logged with first_host, and the name server is asked as
    // many times as the case says.
    void check_names_logged_and_asked_once(const std::vector<name_case>& cases) {
        for (const auto& test : cases) {
            SCOPED_TRACE(test.what);
            udp_client client(test.sender);
            EXPECT_EQ(ask_and_log(client), "Answer:3\n");
            // Under valgrind the server runs many times slower, and even a
            // name at once may miss the bound.
            const bool in_time =
                occurrences(server->log(), sender_line(test.first_host, test.sender, client)) == 1;
            const bool late_under_valgrind =
                server_slowed_down() &&
                occurrences(server->log(), sender_line("Unknown host", test.sender, client)) == 1;
            EXPECT_TRUE(in_time || late_under_valgrind) << server->log();
            // A late name serves the requests after it arrives.
            const std::string later = sender_line(test.later_host, test.sender, client);
            for (int tries = 0; tries < 40 && occurrences(server->log(), later) < 2; ++tries) {
                EXPECT_EQ(ask_and_log(client), "Answer:3\n");
                if (occurrences(server->log(), later) == 0) std::this_thread::sleep_for(50ms);
            }
            EXPECT_GE(occurrences(server->log(), later),
                      test.first_host == test.later_host ? 2u : 1u)
                << server->log();
            EXPECT_EQ(names.queries_for(test.sender), test.queries);
        }
    }

    fake_name_server names{name_server_address};
    std::size_t requests = 0;
};

// Reverse names may come late or never: no reply waits for one, and a log
// entry waits for its sender's at most a tenth of a second.
TEST_F(NamesTest, NoReplyWaitsForASendersName) {
    names.behave_by_default({name_answer::silence});
    auto& running = start();
    warm_up();
    udp_client silent("127.0.0.2");
    udp_client local("127.0.0.1");

    // A sender whose name never comes, and localhost right after it: both
    // answered before the silent name's lookup could have given up;
    // localhost named from the hosts file.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent.send(request("text.txt", 'e')));
    ASSERT_TRUE(local.send(request("text.txt", 'e')));
    EXPECT_EQ(receive_by(silent, asked + silent_lookup_lasts()), "Answer:3\n");
    EXPECT_EQ(receive_by(local, asked + silent_lookup_lasts()), "Answer:3\n");
    RecordProperty("both_answered_ms", milliseconds_since(asked));
    requests += 2;
    ASSERT_TRUE(wait_until_logged()) << running.log();
    EXPECT_EQ(occurrences(running.log(), sender_line("Unknown host", "127.0.0.2", silent)), 1u);
    EXPECT_EQ(occurrences(running.log(), sender_line("localhost", "127.0.0.1", local)), 1u);

    // Its further requests ask the name server nothing new: one lookup, one
    // try of one second, then "no name" is kept.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask_and_log(silent, 500ms), "Answer:3\n");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(ask_and_log(silent, 500ms), "Answer:3\n");
    EXPECT_EQ(occurrences(running.log(), sender_line("Unknown host", "127.0.0.2", silent)), 5u);
    EXPECT_EQ(names.queries_for("127.0.0.2"), 1);
    EXPECT_EQ(names.queries_for("127.0.0.1"), 0);

    // Bursts of new senders, silent ones and ones whose names come after
    // 90 ms, each with localhost right behind: localhost is answered before
    // any lookup of a silent burst could have given up, every time, and the
    // threads stay within their bound.
    int next_sender = 10;
    for (const auto& [burst, behaviour] :
         {std::pair{8, name_behaviour{name_answer::silence}},
          std::pair{100, name_behaviour{name_answer::silence}},
          std::pair{100, name_behaviour{name_answer::name, 90ms}}}) {
        names.behave_by_default(behaviour);
        std::vector<std::unique_ptr<udp_client>> senders;
        for (int i = 0; i < burst; ++i) {
            const std::string address = "127.0.1." + std::to_string(next_sender++);
            senders.push_back(std::make_unique<udp_client>(address.c_str()));
        }
        asked = std::chrono::steady_clock::now();
        for (const auto& sender : senders) ASSERT_TRUE(sender->send(request("text.txt", 'e')));
        ASSERT_TRUE(local.send(request("text.txt", 'e')));
        EXPECT_EQ(receive_by(local, asked + silent_lookup_lasts()), "Answer:3\n")
            << burst << " new senders";
        RecordProperty("localhost_ms_after_" + std::to_string(burst) + "_new_senders",
                       milliseconds_since(asked));
        for (const auto& sender : senders) EXPECT_EQ(sender->receive(2s), "Answer:3\n");
        requests += senders.size() + 1;
        ASSERT_TRUE(wait_until_logged()) << running.log();
        running.take_log();
        requests = 0;
        if (!testing_windows_build()) {
            EXPECT_LE(status_figure(running.pid(), "Threads"), most_server_threads());
        }
    }
    RecordProperty("threads", std::to_string(status_figure(running.pid(), "Threads")));
    // Once the silent lookups have ended, a working name is found again. (The
    // Windows build's system lookup keeps its own, longer, timeouts on its
    // few threads.)
    if (testing_windows_build()) return;
    std::this_thread::sleep_for(1200ms);
    names.behave("127.0.0.7", {name_answer::name, 0ms});
    udp_client named("127.0.0.7");
    EXPECT_EQ(ask_and_log(named), "Answer:3\n");
    EXPECT_EQ(occurrences(running.log(), sender_line("host-127-0-0-7.test", "127.0.0.7", named)), 1u)
        << running.log();
}

TEST_F(NamesTest, NamesAreLoggedAndAskedForOnce) {
    const std::vector<name_case> cases = {
        {"a name at once",
         "127.0.0.2",
         {name_answer::name, 0ms},
         "host-127-0-0-2.test",
         "host-127-0-0-2.test",
         1},
        {"a name in 1 ms",
         "127.0.0.3",
         {name_answer::name, 1ms},
         "host-127-0-0-3.test",
         "host-127-0-0-3.test",
         1},
        {"a name after the bound",
         "127.0.0.4",
         {name_answer::name, 400ms},
         "Unknown host",
         "host-127-0-0-4.test",
         1},
        {"no such name",
         "127.0.0.5",
         {name_answer::no_such_name, 0ms},
         "Unknown host",
         "Unknown host",
         1},
        {"the hosts file", "127.0.0.1", {name_answer::silence, 0ms}, "localhost", "localhost", 0},
    };
    for (const auto& test : cases) names.behave(test.sender, test.behaviour);
    start();
    warm_up();
    check_names_logged_and_asked_once(cases);
}

// IPv6 senders, on addresses of the loopback, named under ip6.arpa by the
// same name server and cache, with the same bounds; and IPv4 ones through
// the same socket, named as ever.
TEST_F(NamesTest, IPv6SendersAreNamedAndAskedForOnceAsIPv4Ones) {
    if (!has_ipv6()) GTEST_SKIP() << "no IPv6 in the private network (::1 is not there)";
    const std::vector<name_case> cases = {
        {"a name at once",
         "2001:db8::2",
         {name_answer::name, 0ms},
         "host-2001-db8--2.test",
         "host-2001-db8--2.test",
         1},
        {"a name after the bound",
         "2001:db8:1:2:3:4:5:6",
         {name_answer::name, 400ms},
         "Unknown host",
         "host-2001-db8-1-2-3-4-5-6.test",
         1},
        {"no such name",
         "2001:db8::5",
         {name_answer::no_such_name, 0ms},
         "Unknown host",
         "Unknown host",
         1},
        {"the hosts file", "::1", {name_answer::silence, 0ms}, "ip6-localhost", "ip6-localhost", 0},
        {"IPv4 beside them",
         "127.0.0.2",
         {name_answer::name, 0ms},
         "host-127-0-0-2.test",
         "host-127-0-0-2.test",
         1},
    };
    for (const auto& test : cases) {
        names.behave(test.sender, test.behaviour);
        if (std::string_view(test.sender).find(':') != std::string_view::npos) {
            ASSERT_TRUE(add_loopback_address(test.sender)) << test.sender;
        }
    }
    start({"--bind", "::"});
    warm_up();
    check_names_logged_and_asked_once(cases);
}

TEST_F(NamesTest, ManyNewSendersKeepThreadsAndMemoryFlat) {
    auto& running = start();
    const auto address_of = [](int i) {
        return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    };
    // Each sender asks once; the log is read as it comes, so that the pipe
    // never fills.
    const auto ask_from = [&](int first, int end) {
        std::string log;
        for (int i = first; i < end; ++i) {
            const std::string address = address_of(i);
            udp_client client(address.c_str());
            ASSERT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n") << address;
            log += running.take_log();
        }
        for (int tries = 0; tries < 500; ++tries) {
            log += running.take_log();
            if (occurrences(log, log_text("-disconnect\n")) >=
                static_cast<std::size_t>(end - first))
                break;
            std::this_thread::sleep_for(10ms);
        }
        // Each is logged, by name when it came within the bound (on a busy
        // machine a few may not).
        EXPECT_EQ(occurrences(log, log_text("] new DATAGRAM!\n")),
                  static_cast<std::size_t>(end - first));
        EXPECT_GT(occurrences(log, log_text("+host-127-1-")), 0u);
    };
    // Past the 4096 senders the cache holds, the least recently seen go.
    constexpr int senders = 4500;
    ask_from(0, 300);
    const long threads = status_figure(running.pid(), "Threads");
    const long resident_kib = status_figure(running.pid(), "VmRSS");
    ask_from(300, senders);
    EXPECT_EQ(status_figure(running.pid(), "Threads"), threads);
    if (!testing_windows_build()) {
        EXPECT_LE(threads, most_server_threads());
    }
    const long grown_kib = status_figure(running.pid(), "VmRSS") - resident_kib;
    RecordProperty("resident_kib_after_300_senders", std::to_string(resident_kib));
    RecordProperty("resident_kib_grown_over_4200_more", std::to_string(grown_kib));
    // Compared for the plain binary only: the sanitizers' allocator, and
    // valgrind's, hold freed memory back on purpose.
    const char* wrapper = std::getenv("CHARCOUNT_SERVER");
    if (!CHARCOUNT_SANITIZED && (wrapper == nullptr || *wrapper == '\0')) {
        EXPECT_LE(grown_kib, 256) << "resident memory grew with the number of senders";
    }
    // The cache keeps the recent senders and lets the oldest go.
    for (const int i : {0, senders - 1}) {
        const std::string address = address_of(i);
        udp_client client(address.c_str());
        EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    }
    // No reply waits for its sender's name: the oldest sender's new lookup
    // may still be on its way when its reply comes, behind the lookups of
    // the senders before it, seconds later on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (names.queries_for(address_of(0)) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(names.queries_for(address_of(0)), 2);
    EXPECT_EQ(names.queries_for(address_of(senders - 1)), 1);
}

}  // namespace
