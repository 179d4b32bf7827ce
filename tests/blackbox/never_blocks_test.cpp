// What the serving thread writes never holds it: a service manager that
// stops reading its notifications, a standard error nobody reads, a send
// buffer that stays full. In each, other clients keep their replies and an
// ending signal ends the server within its bound. Also: the figures count
// every reason apart, and what one request costs the serving thread in
// system calls is bounded.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <regex>
#include <thread>

#include "fake_name_server.h"
#include "harness.h"

namespace blackbox {
namespace {

using clock_type = std::chrono::steady_clock;

// How long an ending signal may take, with a log and a standard error that
// nobody reads: the log's 5 s, standard error's moment, and room for a
// loaded machine.
constexpr auto ending_bound = 15s;

class NeverBlocksTest : public private_network_test {
protected:
    // For the cases that exist on Linux alone (a service manager, SIGUSR1,
    // strace): whether this run tests the Windows build.
    bool linux_only() {
        if (!testing_windows_build()) return false;
        return true;
    }
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A service manager's notification socket, bound to a path or an abstract
// name, that the test reads or leaves full.
class notify_listener {
public:
    notify_listener(const std::filesystem::path& path, bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length;
        if (abstract) {
            name_ = "@charcount-blocking-" + std::to_string(::getpid());
            std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            name_ = path.string();
            std::memcpy(address.sun_path, name_.data(), name_.size());
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
        }
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
        // Open to the user the server becomes.
        if (!abstract) ::chmod(name_.c_str(), 0777);
        filler_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        filled_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~notify_listener() {
        ::close(fd_);
        ::close(filler_);
    }
    bool bound() const { return bound_ && filled_; }
    std::string variable() const { return "NOTIFY_SOCKET=" + name_; }
    // Fills the socket's queue until it takes no more: whatever the server
    // sends next would wait.
    void fill() const {
        while (::send(filler_, "X", 1, MSG_DONTWAIT) == 1) {
        }
    }
    // Every message waiting, oldest first, the filler's left out.
    std::vector<std::string> drain(std::chrono::milliseconds first_wait) const {
        std::vector<std::string> messages;
        for (auto wait = first_wait;; wait = 0ms) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return messages;
            char text[4096];
            const ssize_t got = ::recv(fd_, text, sizeof text, 0);
            if (got <= 0) return messages;
            if (got == 1 && text[0] == 'X') continue;
            messages.emplace_back(text, static_cast<std::size_t>(got));
        }
    }

private:
    std::string name_;
    int fd_ = -1;
    int filler_ = -1;
    bool bound_ = false;
    bool filled_ = false;
};

// A client that asks for text.txt over and over, each reply awaited, until
// stopped; counts its replies and the longest wait for one.
class steady_client {
public:
    steady_client() {
        thread_ = std::thread([this] {
            udp_client client("127.0.0.9");
            while (!stop_) {
                const auto asked = clock_type::now();
                if (client.ask(request("text.txt", 'e'), 5s) != "Answer:3\n") {
                    ++lost_;
                    continue;
                }
                const auto waited = clock_type::now() - asked;
                ++replies_;
                if (waited > longest_.load()) longest_ = waited;
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~steady_client() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long replies() const { return replies_; }
    long lost() const { return lost_; }
    clock_type::duration longest() const { return longest_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> replies_{0}, lost_{0};
    std::atomic<clock_type::duration> longest_{clock_type::duration::zero()};
    std::thread thread_;
};

// Sends an ending signal and checks that the server ends by it in time.
void expect_ends_by_signal(server_process& running) {
    const auto sent = clock_type::now();
    running.send_signal(SIGTERM);
    EXPECT_EQ(running.wait_for_exit(ending_bound + 5s), 128 + SIGTERM);
    EXPECT_LT(clock_type::now() - sent, ending_bound);
}

// --- The service manager stops reading --------------------------------------------

// With its notification socket full, status lines are dropped and counted,
// the requests go on being answered, and SIGTERM ends the server; a path
// and an abstract name alike.
TEST_F(NeverBlocksTest, ANotificationReaderThatStopsReadingHoldsNobody) {
    if (linux_only()) GTEST_SKIP() << "no such case on Windows";
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract name" : "path");
        const notify_listener listener(dir.path / "notify", abstract);
        ASSERT_TRUE(listener.bound());
        const auto errors = dir.path / "stderr";
        launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh", "env",
                    listener.variable()};
        server_process& running = start();
        ASSERT_FALSE(listener.drain(10s).empty());
        listener.fill();
        // A status line a second: three of them find the queue full.
        steady_client steady;
        std::this_thread::sleep_for(3500ms);
        const long before = steady.replies();
        std::this_thread::sleep_for(500ms);
        EXPECT_GT(steady.replies(), before) << "answers stopped";
        steady.stop();
        EXPECT_EQ(steady.lost(), 0);
        expect_ends_by_signal(running);
        const std::string said = read_text(errors);
        std::smatch dropped;
        ASSERT_TRUE(std::regex_search(said, dropped, std::regex("at exit: .*notifications dropped (\\d+)")))
            << said;
        // Those sent while full, and STOPPING=1.
        EXPECT_GE(std::stol(dropped[1]), 3) << said;
        server.reset();
        std::filesystem::remove(dir.path / "notify");
    }
}

// READY=1 that finds the queue full is tried again, and goes once the
// service manager reads.
TEST_F(NeverBlocksTest, ReadinessHeldBackGoesOnceTheManagerReads) {
    if (linux_only()) GTEST_SKIP() << "no such case on Windows";
    const notify_listener listener(dir.path / "notify", true);
    ASSERT_TRUE(listener.bound());
    listener.fill();
    launcher = {"env", listener.variable()};
    start();
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e'), 5s), "Answer:3\n");
    std::vector<std::string> messages;
    const auto deadline = clock_type::now() + 10s;
    while (messages.empty() && clock_type::now() < deadline) messages = listener.drain(1s);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].rfind("READY=1\nSTATUS=Serving 0.0.0.0:666; ", 0), 0u) << messages[0];
}

// --- Standard error nobody reads ------------------------------------------------------

// Standard error is a pipe that nobody reads, and SIGUSR1 comes a thousand
// times under load, then the log's reader goes: every request is still
// answered, and SIGTERM ends the server.
TEST_F(NeverBlocksTest, AStandardErrorNobodyReadsHoldsNobody) {
    if (linux_only()) GTEST_SKIP() << "no such case on Windows";
    const auto fifo = dir.path / "stderr.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Held open for reading, never read: the server's writes fill it.
    descriptor held{::open(fifo.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(held.fd, 0);
    launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + fifo.string(), "sh"};
    server_process& running = start();
    // Full from the start: every write of the server's there would wait.
    ::fcntl(held.fd, F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(held.fd, filler.data(), filler.size()) > 0) {
    }
    steady_client steady;
    for (int i = 0; i < 1000; ++i) {
        running.send_signal(SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    long before = steady.replies();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(steady.replies(), before) << "answers stopped";
    // The log's reader goes too: the log's writer says so on standard
    // error, which must not hold the log's lock meanwhile.
    running.close_log();
    std::this_thread::sleep_for(500ms);
    before = steady.replies();
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(steady.replies(), before) << "answers stopped once the log failed";
    steady.stop();
    EXPECT_EQ(steady.lost(), 0);
    expect_ends_by_signal(running);
}

// --- A send buffer that stays full ---------------------------------------------------

// Runs a command of the tc tool; true when it succeeded.
bool traffic_control(const std::string& arguments) {
    const std::string command = "tc " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Holds every datagram to one port of the loopback in a queue that sends
// about a byte a second, so that the server's replies to it stay in its
// send buffer; false when the qdiscs are missing.
bool hold_datagrams_to(std::uint16_t port) {
    return traffic_control("qdisc add dev lo root handle 1: htb default 10") &&
           traffic_control("class add dev lo parent 1: classid 1:10 htb rate 10gbit") &&
           traffic_control("class add dev lo parent 1: classid 1:20 htb rate 8bit ceil 8bit") &&
           traffic_control("qdisc add dev lo parent 1:20 handle 20: pfifo limit 100000") &&
           traffic_control("filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " +
                           std::to_string(port) + " 0xffff flowid 1:20");
}

// The figures line that SIGUSR1 writes next to errors, within a bound.
std::string next_figures_line(server_process& running, const std::filesystem::path& errors,
                              std::size_t seen) {
    running.send_signal(SIGUSR1);
    const auto deadline = clock_type::now() + 5s;
    while (clock_type::now() < deadline) {
        const std::string said = read_text(errors);
        if (occurrences(said, "figures: received") > seen) {
            const std::size_t at = said.rfind("figures: received");
            return said.substr(at, said.find('\n', at) - at);
        }
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

// A receiver whose replies the network holds fills the server's send
// buffer: the server goes on taking requests and signals, keeps the
// replies it cannot send, sends them once there is room, gives up those
// that found none for 10 s (logged), and ends on SIGTERM.
// On Windows (no SIGUSR1), the same but for the signals.
TEST_F(NeverBlocksTest, ASendBufferThatStaysFullHoldsNobody) {
    const bool signals = !testing_windows_build();
    const auto errors = dir.path / "stderr";
    launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh"};
    // One serving thread, so that both senders' replies share its socket's
    // send buffer (with more, each thread's socket has its own).
    server_process& running = start({"--serving-threads", "1"});
    udp_client held("127.0.0.7");
    if (!hold_datagrams_to(held.port())) GTEST_SKIP() << "no htb qdisc or u32 filter here";
    // Far more replies than the send buffer holds.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(held.send(request("text.txt", 'e')));
    std::this_thread::sleep_for(500ms);
    udp_client victim("127.0.0.8");
    ASSERT_TRUE(victim.send(request("text.txt", 'e')));
    std::this_thread::sleep_for(300ms);
    // Its reply waits for room, but the server takes its signals.
    if (signals) {
        const std::string line = next_figures_line(running, errors, 0);
        ASSERT_FALSE(line.empty()) << "SIGUSR1 went unanswered";
        EXPECT_NE(line.find("received 601,"), std::string::npos) << line;
        std::smatch in_progress;
        ASSERT_TRUE(std::regex_search(line, in_progress, std::regex("in progress (\\d+)")))
            << line;
        EXPECT_GT(std::stol(in_progress[1]), 0) << line;
    }
    EXPECT_FALSE(victim.has_datagram_waiting());
    // Room comes: the replies kept go, the victim's among them.
    ASSERT_TRUE(traffic_control("qdisc del dev lo root"));
    EXPECT_EQ(victim.receive(5s), "Answer:3\n");

    // Full again, for longer than the bound: the replies waiting are given
    // up and logged.
    ASSERT_TRUE(hold_datagrams_to(held.port()));
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(held.send(request("text.txt", 'e')));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(victim.send(request("text.txt", 'e')));
    EXPECT_TRUE(running.wait_for_log(log_text("] its reply found no room to go for 10 s\n"), 30s));
    EXPECT_TRUE(running.wait_for_log(log_text("Not answered: [" +
                                              sender_text("127.0.0.8", victim.port()) +
                                              "] its reply found no room to go for 10 s\n"),
                                     10s));
    if (signals) {
        const std::string after = next_figures_line(running, errors, 1);
        std::smatch not_sent;
        ASSERT_TRUE(std::regex_search(after, not_sent, std::regex("(\\d+) not sent"))) << after;
        EXPECT_GT(std::stol(not_sent[1]), 0) << after;
        expect_ends_by_signal(running);
    }
    traffic_control("qdisc del dev lo root");
}

// --- True figures ------------------------------------------------------------------------

// Strips what a run cannot fix beforehand: the reply times.
std::string without_times(const std::string& line) {
    return std::regex_replace(line, std::regex("median \\d+ us, p99 \\d+ us"), "median T, p99 T");
}

// A known mix of requests, and every field of the figures as SIGUSR1, the
// status line and the line at exit give them.
TEST_F(NeverBlocksTest, TheFiguresCountEveryReasonApart) {
    if (linux_only()) GTEST_SKIP() << "no such case on Windows";
    const notify_listener listener(dir.path / "notify", true);
    ASSERT_TRUE(listener.bound());
    const auto errors = dir.path / "stderr";
    launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh", "env",
                listener.variable()};
    server_process& running =
        start({"--allow", "127.0.0.1", "--allow", "127.0.0.2", "--reply-rate", "1"});
    udp_client answered;                 // 127.0.0.1
    udp_client rated("127.0.0.2");
    udp_client outside("127.0.0.3");
    udp_client service("127.0.0.1", 1000);
    if (service.port() != 1000) GTEST_SKIP() << "cannot bind port 1000 here";
    // Answered: one with the count, one with the error text (a second apart,
    // within the rate).
    EXPECT_EQ(answered.ask(request("text.txt", 'e')), "Answer:3\n");
    // Over the rate: a burst of one, then three more at once.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rated.send(request("text.txt", 'e')));
    EXPECT_EQ(rated.receive(), "Answer:3\n");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(outside.send(request("text.txt", 'e')));
    ASSERT_TRUE(service.send(request("text.txt", 'e')));
    ASSERT_TRUE(answered.send("x"));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(answered.ask(request("missing.txt", 'e')), open_error("missing.txt"));
    ASSERT_TRUE(running.wait_for_log("Get 1 bytes\n", 5s));
    // 127.0.0.1 twice, 127.0.0.2 once, named as the machine's hosts say.
    int named = 0;
    for (const char* address : {"127.0.0.1", "127.0.0.1", "127.0.0.2"})
        named += host_text_for(address) != "Unknown host" ? 1 : 0;
    const std::string expected =
        "received 10, answered 3 (1 with the error text), given up 0 (0 stalled, 0 share held, 0 "
        "not sent), not answered 7 (1 too short, 1 from a service port, 0 to a group, 2 not "
        "allowed, 3 over its reply rate), failed receives 0, in progress 0, senders named " +
        std::to_string(named) + ", unnamed " + std::to_string(3 - named) +
        ", reply time median T, p99 T, notifications dropped 0";
    // Every entry written: nothing in progress.
    std::this_thread::sleep_for(300ms);
    const std::string line = next_figures_line(running, errors, 0);
    EXPECT_EQ(without_times(line), "figures: " + expected);
    std::vector<std::string> statuses;
    const auto deadline = clock_type::now() + 3s;
    while (clock_type::now() < deadline)
        for (const std::string& message : listener.drain(500ms)) statuses.push_back(message);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(without_times(statuses.back()), "STATUS=Serving 0.0.0.0:666; " + expected);
    running.send_signal(SIGTERM);
    EXPECT_EQ(running.wait_for_exit(), 128 + SIGTERM);
    const std::string said = read_text(errors);
    const std::size_t at = said.find("figures at exit: ");
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(without_times(said.substr(at, said.find('\n', at) - at)),
              "figures at exit: " + expected);
}

// --- The exit command's entry is the last ----------------------------------------------

// A request whose sender's name comes late, then the exit command from a
// sender already named: the exit's entry waits for the other's, and is
// the log's last.
TEST_F(NeverBlocksTest, TheExitEntryIsWrittenAfterEveryEarlierOne) {
    fake_name_server names{"127.0.0.53"};
    if (!names.listening() ||
        !use_name_service(dir.path, "nameserver 127.0.0.53\n", "127.0.0.1 localhost\n",
                          "hosts: files dns\n"))
        GTEST_SKIP() << "no name server of the test's own here";
    names.behave("127.0.0.2", {name_answer::name, 60ms});
    server_process& running = start();
    udp_client stopper;
    // Its name known before the exit command comes.
    ASSERT_EQ(stopper.ask(request("text.txt", 'e')), "Answer:3\n");
    ASSERT_TRUE(running.wait_for_log(log_text("No User on line\n")));
    udp_client late("127.0.0.2");
    ASSERT_TRUE(late.send(request("text.txt", 'e')));
    ASSERT_EQ(late.receive(), "Answer:3\n");
    EXPECT_EQ(stopper.ask(request("exit", 'A')), "Exiting...\n");
    EXPECT_EQ(running.wait_for_exit(), 'A');
    const std::string& log = running.log();
    const std::string exit_entry = log_text("Server:Exiting...\n\nSent 11 bytes\n");
    ASSERT_GE(log.size(), exit_entry.size()) << log;
    EXPECT_EQ(log.substr(log.size() - exit_entry.size()), exit_entry) << log;
    EXPECT_NE(log.find("+" + fake_name_server::name_of("127.0.0.2") + " ["), std::string::npos)
        << log;
}

// --- What one request costs the serving thread ---------------------------------------

// The serving thread's system calls while batches of requests are served,
// traced with strace on that thread alone (the process's first) from
// before serve runs until after; -1 when strace cannot trace it here.
long serving_thread_calls(server_process& running, const std::function<void()>& serve) {
    const std::string trace = "/tmp/charcount-calls-" + std::to_string(::getpid());
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        ::execlp("strace", "strace", "-qq", "-o", trace.c_str(), "-p",
                 std::to_string(running.pid()).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Attached once the trace has its first call: a SIGUSR1 makes one.
    const auto deadline = clock_type::now() + 10s;
    bool attached = false;
    while (!attached && clock_type::now() < deadline) {
        running.send_signal(SIGUSR1);
        std::this_thread::sleep_for(100ms);
        std::ifstream file(trace);
        attached = file.good() && file.peek() != std::ifstream::traits_type::eof();
    }
    if (!attached) {
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
        return -1;
    }
    serve();
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    // Every call traced, those of the attaching signals too (a few).
    const std::size_t calls = occurrences(read_text(trace), "\n");
    std::filesystem::remove(trace);
    return static_cast<long>(calls);
}

// A name of as many folders as a request holds: "a/a/.../a", none there.
std::string deep_missing_name() {
    std::string name = "a";
    while (name.size() + 2 <= 1019) name += "/a";
    return name;
}

// Batches of 32 requests, their replies awaited: the calls per request stay
// within a small budget, whether the name is a deep missing one (with and
// without --root) or every request comes from a new sender.
TEST_F(NeverBlocksTest, TheServingThreadsCallsPerRequestAreBounded) {
    if (linux_only()) GTEST_SKIP() << "no such case on Windows";
    if (::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace here";
    // The new senders' names come from a name server of the test's own, at
    // once.
    fake_name_server names{"127.0.0.53"};
    if (!names.listening() ||
        !use_name_service(dir.path, "nameserver 127.0.0.53\n", "127.0.0.1 localhost\n",
                          "hosts: files dns\n"))
        GTEST_SKIP() << "no name server of the test's own here";
    constexpr int batches = 8;
    constexpr int batch = 32;
    // A walk of each folder of a deep name cost hundreds of calls per
    // request. Today a deep missing name costs about 5 (4.5 reading files
    // through io_uring, 5.4 on plain calls); a new sender about 5 more (the
    // resolver reads /etc/hosts for each lookup: 5 calls, and the query and
    // its answer: 2), 9.8 and 13.6.
    const std::string deep = deep_missing_name();
    struct case_of_load {
        const char* what;
        std::vector<std::string> arguments;
        bool new_senders;
        double budget;  // calls per request
    };
    std::filesystem::create_directory(dir.path / "served");
    const std::vector<case_of_load> cases = {
        {"deep missing name", {}, false, 8},
        {"deep missing name under --root", {"--root", (dir.path / "served").string()}, false, 8},
        {"new senders", {}, true, 16},
    };
    for (const case_of_load& load : cases) {
        SCOPED_TRACE(load.what);
        server_process& running = start(load.arguments);
        udp_client client;
        // The client's name is known before the count starts.
        ASSERT_TRUE(client.ask(request("text.txt", 'e')).has_value());
        int next_sender = 1;
        long replies = 0;
        const long calls = serving_thread_calls(running, [&] {
            for (int b = 0; b < batches; ++b) {
                std::vector<std::unique_ptr<udp_client>> senders;
                for (int i = 0; i < batch; ++i) {
                    if (load.new_senders) {
                        const std::string address =
                            "127.0.2." + std::to_string(next_sender++);
                        senders.push_back(std::make_unique<udp_client>(address.c_str()));
                        senders.back()->send(request("text.txt", 'e'));
                    } else {
                        client.send(request(deep, 'e'));
                    }
                }
                for (int i = 0; i < batch; ++i)
                    if ((load.new_senders ? senders[static_cast<std::size_t>(i)]->receive(10s)
                                          : client.receive(10s))
                            .has_value())
                        ++replies;
            }
        });
        if (calls < 0) GTEST_SKIP() << "strace cannot trace the server here";
        EXPECT_EQ(replies, batches * batch);
        const double per_request = static_cast<double>(calls) / (batches * batch);
        EXPECT_LE(per_request, load.budget) << calls << " calls for " << batches * batch << " requests";
        std::printf("%s: %.1f calls per request\n", load.what, per_request);
    }
}

}  // namespace
}  // namespace blackbox
