// The built charcount client, run as a child process, against the real server
// and against sockets of the test's own, each test process in its own network
// namespace so that port 666 is free and nothing leaves loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_name_server.h"
#include "harness.h"

#ifndef CHARCOUNT_CLIENT_PATH
#error "CHARCOUNT_CLIENT_PATH must name the client binary"
#endif

using namespace blackbox;
using namespace std::string_literals;

namespace {

// Gives this process (and the clients it starts) a resolver configuration of
// its own that names only 127.0.0.1, where the test's own name server answers
// when a test runs one and nothing answers otherwise: no lookup ever leaves
// loopback.
bool use_loopback_resolver() {
    char path[] = "/tmp/charcount-resolv-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return false;
    const std::string config = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const bool written =
        ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
    ::close(fd);
    const bool mounted = written && ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);
    return mounted;
}

// Whether name lookups of this process and its children go to 127.0.0.1 only.
bool loopback_resolver() {
    static const bool confined = in_private_network() && use_loopback_resolver();
    return confined;
}

// The client under test: CHARCOUNT_CLIENT, or the binary that was built.
std::vector<std::string> client_command() {
    return command_words("CHARCOUNT_CLIENT", CHARCOUNT_CLIENT_PATH);
}

struct client_result {
    int status = -1;  // exit status, or -1 when it did not end in time
    std::string out;
    std::string err;
};

// The client started with arguments; finish() collects what it printed and
// its exit status. Starting and finishing apart lets a test play the server
// in between.
class client_process {
public:
    explicit client_process(const std::vector<std::string>& arguments) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        std::vector<std::string> words = client_command();
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }
    ~client_process() {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    client_process(const client_process&) = delete;
    client_process& operator=(const client_process&) = delete;

    client_result finish(std::chrono::milliseconds timeout = 20s) {
        client_result result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::array<pollfd, 2> pipes{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
        std::array<std::string*, 2> into{&result.out, &result.err};
        while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(pipes.data(), 2, static_cast<int>(left.count())) <= 0)
                return result;
            for (std::size_t i = 0; i < pipes.size(); ++i) {
                if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
                char chunk[4096];
                const ssize_t got = ::read(pipes[i].fd, chunk, sizeof chunk);
                if (got > 0)
                    into[i]->append(chunk, static_cast<std::size_t>(got));
                else
                    pipes[i].fd = -1;
            }
        }
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        finished_ = true;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return result;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool finished_ = false;
};

client_result run_client(const std::vector<std::string>& arguments) {
    return client_process(arguments).finish();
}

// A UDP socket of the test's own on a loopback address and a free port: it
// plays a server that answers only when told to.
class fake_server {
public:
    explicit fake_server(const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~fake_server() { ::close(fd_); }
    fake_server(const fake_server&) = delete;
    fake_server& operator=(const fake_server&) = delete;

    std::string port() const { return std::to_string(port_); }

    // The next datagram, or nullopt after timeout; remembers its sender.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char datagram[2048];
        sender_size_ = sizeof sender_;
        const ssize_t got = ::recvfrom(fd_, datagram, sizeof datagram, 0,
                                       reinterpret_cast<sockaddr*>(&sender_), &sender_size_);
        if (got < 0) return std::nullopt;
        return std::string(datagram, static_cast<std::size_t>(got));
    }
    void reply(std::string_view text) const {
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&sender_),
                 sender_size_);
    }
    // How many datagrams are waiting or arrive within the window.
    int count_arrivals(std::chrono::milliseconds window) {
        int arrived = 0;
        const auto deadline = std::chrono::steady_clock::now() + window;
        for (;;) {
            const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now()));
            if (!receive(left)) return arrived;
            ++arrived;
        }
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in sender_{};
    socklen_t sender_size_ = sizeof sender_;
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_network()) GTEST_SKIP() << "no private network namespace here";
    }
};

class ClientAndServerTest : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (IsSkipped()) return;
        // Each escape's byte occurs a different number of times: \t once,
        // \0 twice, a lone \r three times, \n four times (two of them after
        // a \r), a backslash five times, 0xFF six times, A seven times.
        dir.write("bytes.bin",
                  "\t"
                  "\0\0"s
                  "\rx\rx\rx"
                  "\r\n\r\n\n\n"
                  "\\\\\\\\\\"
                  "\xff\xff\xff\xff\xff\xff"
                  "AAAAAAA");
        start();
    }
};

struct reply_case {
    std::vector<std::string> arguments;
    std::string reply;
    int status;
};

TEST_F(ClientAndServerTest, PrintsTheReplyAndExitsWithItsStatus) {
    const std::string long_name(1020, 'n');
    const std::vector<reply_case> cases = {
        {{"text.txt", "e"}, "Answer:3\n", 0},
        {{"text.txt", "z"}, "Answer:0\n", 0},
        {{"--host", "127.0.0.1", "--port", "666", "text.txt", "o"}, "Answer:2\n", 0},
        {{"--host=localhost", "--port=666", "--timeout=1", "--retries=0", "text.txt", "t"},
         "Answer:2\n",
         0},
        {{(dir.path / "text.txt").string(), "\\n"}, "Answer:3\n", 0},
        {{"--", "-", "-"}, "(Function)Can't open -!\n", 1},
        {{"nofile.txt", "e"}, "(Function)Can't open nofile.txt!\n", 1},
        {{"./exit", "e"}, "(Function)Can't open ./exit!\n", 1},
        // The longest name a request holds; the error text carries its first
        // 237 bytes.
        {{long_name, "e"}, "(Function)Can't open " + long_name.substr(0, 237) + "!\n", 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.back() + " in " + test.arguments[test.arguments.size() - 2]);
        const client_result result = run_client(test.arguments);
        EXPECT_EQ(result.out, test.reply);
        EXPECT_EQ(result.status, test.status) << result.err;
        EXPECT_EQ(result.err, "");
    }
    // One datagram per question when the reply comes at once (the log
    // follows the replies by a few milliseconds).
    for (int waited = 0; waited < 200 && occurrences(server->log(), "-disconnect") < cases.size();
         ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(occurrences(server->log(), "Get "), cases.size()) << server->log();
}

// IPv6 by address and by name, and a name's addresses asked in turn until
// one answers: its hosts file gives both.test both loopback addresses.
TEST_F(ClientAndServerTest, AsksOverIPv6AndTriesEachAddressOfANameInTurn) {
    if (!has_ipv6()) GTEST_SKIP() << "no IPv6 in the private network (::1 is not there)";
    if (!use_name_service(dir.path, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
                          "127.0.0.1 four.test\n::1 six.test\n::1 both.test\n127.0.0.1 both.test\n",
                          "hosts: files\n"))
        GTEST_SKIP() << "no private mount namespace here";
    struct ipv6_case {
        std::vector<std::string> server_arguments;
        std::vector<std::string> client_arguments;
        std::string out;
        int status;
        std::string err;
    };
    const std::string refused = " port 666 (its host refused the request)\n";
    const std::vector<ipv6_case> cases = {
        // A server of IPv6 alone.
        {{"--bind", "::1"}, {"--host", "::1"}, "Answer:3\n", 0, ""},
        {{"--bind", "::1"}, {"--host=0:0:0::1"}, "Answer:3\n", 0, ""},
        {{"--bind", "::1"}, {"--host", "six.test"}, "Answer:3\n", 0, ""},
        {{"--bind", "::1"}, {"--host", "both.test"}, "Answer:3\n", 0, ""},
        {{"--bind", "::1"},
         {"--host", "four.test"},
         "",
         3,
         "charcount: nothing listens on four.test (127.0.0.1)" + refused},
        // A server of IPv4 alone: an address is never an unknown host.
        {{}, {"--host", "both.test"}, "Answer:3\n", 0, ""},
        {{}, {"--host", "::1"}, "", 3, "charcount: nothing listens on ::1" + refused},
        {{},
         {"--host", "six.test"},
         "",
         3,
         "charcount: nothing listens on six.test (::1)" + refused},
        // One socket for both.
        {{"--bind", "::"}, {"--host", "::1"}, "Answer:3\n", 0, ""},
        {{"--bind", "::"}, {"--host", "four.test"}, "Answer:3\n", 0, ""},
    };
    for (const auto& test : cases) {
        const std::string shown = ::testing::PrintToString(test.server_arguments) + " " +
                                  ::testing::PrintToString(test.client_arguments);
        SCOPED_TRACE(shown);
        start(test.server_arguments);
        std::vector<std::string> arguments = {"--timeout", "60"};
        arguments.insert(arguments.end(), test.client_arguments.begin(),
                         test.client_arguments.end());
        arguments.insert(arguments.end(), {"text.txt", "e"});
        const client_result result = run_client(arguments);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.status, test.status) << result.err;
        EXPECT_EQ(result.err, test.err);
    }
    // Where no address answers, each one's failure is told, in turn.
    const client_result result =
        run_client({"--host", "both.test", "--port", "7", "text.txt", "e"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("charcount: nothing listens on both.test (::1) port 7 (its host "
                              "refused the request)\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("charcount: nothing listens on both.test (127.0.0.1) port 7 (its "
                              "host refused the request)\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
}

TEST_F(ClientTest, SendsTheRequestLayoutWithTheByteAsked) {
    // Bytes that a careless client would mangle on their way from the
    // command line to the datagram: the zero byte, line ends, Ctrl-Z, blanks
    // and quotes, the backslash, DEL and bytes above 127. (How each escape
    // decodes is the command line's unit tests' business; raw bytes above
    // 127 are left to them too: how they reach a program's arguments depends
    // on the platform's code page.)
    const std::vector<std::pair<std::string, char>> cases = {
        {"\\x00", '\0'},   {"\\x01", '\x01'}, {"\\x09", '\t'},   {"\\x0a", '\n'}, {"\\x0D", '\r'},
        {"\\x1a", '\x1a'}, {"\\x20", ' '},    {"\\x22", '"'},    {"\\x5c", '\\'}, {"\\x7f", '\x7f'},
        {"\\x80", '\x80'}, {"\\xc3", '\xc3'}, {"\\xFF", '\xff'}, {" ", ' '},
    };
    fake_server fake;
    for (const auto& [escape, byte] : cases) {
        SCOPED_TRACE(escape);
        client_process client({"--port", fake.port(), "some file.txt", escape});
        const std::optional<std::string> datagram = fake.receive();
        EXPECT_EQ(datagram, "some file.txt "s + byte + "\n");
        fake.reply("Answer:42\n");
        const client_result result = client.finish();
        EXPECT_EQ(result.out, "Answer:42\n");
        EXPECT_EQ(result.status, 0) << result.err;
    }
}

TEST_F(ClientAndServerTest, StopEndsTheServerWithTheCharAsItsStatus) {
    struct stop_case {
        std::vector<std::string> arguments;
        int server_status;
    };
    const std::vector<stop_case> cases = {
        {{"--stop"}, 48},
        {{"--stop", "5"}, 53},
        {{"--port", "666", "--stop", "\\xff"}, 255},
        {{"--stop", "\\0"}, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.back());
        const client_result result = run_client(test.arguments);
        EXPECT_EQ(result.out, "Exiting...\n");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(server->wait_for_exit(), test.server_status);
        server.reset();
        start();
    }
}

TEST_F(ClientTest, WaitsTheTimeoutAndRetriesThenGivesUp) {
    for (const int retries : {0, 2}) {
        SCOPED_TRACE(retries);
        fake_server silent;
        client_process client({"--port", silent.port(), "--timeout", "0.2", "--retries",
                               std::to_string(retries), "text.txt", "e"});
        const auto started = std::chrono::steady_clock::now();
        const client_result result = client.finish();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("no reply"), std::string::npos) << result.err;
        // Each request waited its timeout before the next went out.
        EXPECT_GE(took, (retries + 1) * 200ms);
        EXPECT_EQ(silent.count_arrivals(0ms), retries + 1);
    }
}

TEST_F(ClientTest, ARetryGetsTheReplyThatTheFirstRequestDidNot) {
    fake_server late;
    client_process client(
        {"--port", late.port(), "--timeout", "0.3", "--retries", "2", "text.txt", "e"});
    const std::optional<std::string> first = late.receive();
    const std::optional<std::string> second = late.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "text.txt e\n");
    EXPECT_EQ(*second, *first);
    late.reply("(Function)Can't open text.txt!\n");
    const client_result result = client.finish();
    EXPECT_EQ(result.out, "(Function)Can't open text.txt!\n");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(late.count_arrivals(0ms), 0);
}

TEST_F(ClientTest, AUsageErrorSaysWhyAndSendsNothing) {
    // One of each kind: an operand, an option's value, an unknown option.
    // (Every message is checked by the command line's unit tests.)
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{std::string(1021, 'n'), "e"}, "FILE is 1021 bytes long; a request holds at most 1020"},
        {{"--timeout", "0x1", "text.txt", "e"}, "the timeout '0x1' is not a number of seconds"},
        {{"--frobnicate", "text.txt", "e"}, "unknown option '--frobnicate'"},
    };
    fake_server watcher;
    for (const auto& [words, message] : cases) {
        SCOPED_TRACE(message);
        std::vector<std::string> arguments = {"--port=" + watcher.port()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const client_result result = run_client(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("charcount: " + message, 0), 0u) << result.err;
        EXPECT_TRUE(result.err.ends_with("\nTry 'charcount --help' for more information.\n"))
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    }
    EXPECT_EQ(watcher.count_arrivals(100ms), 0);
}

// Each way the server cannot be asked: the message says which, the status
// says whether it was the user's mistake (2) or not (3), and the client
// gives up at once: with a timeout of a minute, each must end well within the
// 20 s that finish() waits.
TEST_F(ClientTest, SaysWhyTheServerCannotBeAskedAndGivesUpAtOnce) {
    enum class lookup { none, answered, unanswered };
    struct failure_case {
        std::vector<std::string> arguments;
        std::string message;
        int status;
        lookup name;
    };
    fake_server watcher;  // 127.0.0.1: nothing may arrive here
    const std::vector<failure_case> cases = {
        // Only loopback exists in the namespace: no route leads to 10.x, and
        // connecting a UDP socket sends nothing.
        {{"--host", "10.66.66.66", "text.txt", "e"},
         "charcount: no route to 10.66.66.66 port 666: ",
         3,
         lookup::none},
        // 127.0.0.3 is loopback too, but nothing listens on the watcher's
        // port there: the host refuses the first request.
        {{"--host", "127.0.0.3", "--port", watcher.port(), "text.txt", "e"},
         "charcount: nothing listens on 127.0.0.3 port " + watcher.port() +
             " (its host refused the request)\n",
         3,
         lookup::none},
        // The test's name server says the name does not exist.
        {{"--host", "no-such-host.test", "--port", watcher.port(), "text.txt", "e"},
         "charcount: unknown host 'no-such-host.test': ",
         2,
         lookup::answered},
        // The test's name server fails for now.
        {{"--host", "flaky.test", "--port", watcher.port(), "text.txt", "e"},
         "charcount: cannot look up 'flaky.test' now: ",
         3,
         lookup::answered},
        // No name server answers at all, as on a machine that is offline.
        {{"--host", "offline.test", "--port", watcher.port(), "text.txt", "e"},
         "charcount: cannot look up 'offline.test' now: ",
         3,
         lookup::unanswered},
    };
    bool lookups_skipped = false;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.message);
        if (test.name != lookup::none && !loopback_resolver()) {
            lookups_skipped = true;
            continue;
        }
        // The name server the resolver configuration above names: it says
        // that flaky.test cannot be looked up for now and that every other
        // name does not exist.
        std::optional<fake_name_server> name_server;
        if (test.name == lookup::answered) {
            name_server.emplace("127.0.0.1");
            ASSERT_TRUE(name_server->listening()) << "port 53 of 127.0.0.1 is taken";
            name_server->behave_by_default({name_answer::no_such_name});
            name_server->behave("flaky.test", {name_answer::server_failure});
        }
        std::vector<std::string> arguments = {"--timeout", "60", "--retries", "2"};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        const client_result result = run_client(arguments);
        EXPECT_EQ(result.status, test.status) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(test.message, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_EQ(watcher.count_arrivals(100ms), 0);
    if (lookups_skipped)
        GTEST_SKIP() << "name lookups cannot be confined to loopback here (no private mount "
                        "namespace): the three lookup cases did not run";
}

TEST_F(ClientTest, HelpAndVersion) {
    for (const std::string option : {"--help", "-h"}) {
        const client_result help = run_client({option});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: charcount [OPTION]... FILE CHAR\n", 0), 0u) << help.out;
        for (const char* mentioned : {"--host", "--port", "--timeout", "--retries", "--stop",
                                      "-h, --help", "--version", "\\xHH", "Exit status"})
            EXPECT_NE(help.out.find(mentioned), std::string::npos) << mentioned;
    }
    const client_result version = run_client({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "charcount " CHARCOUNT_VERSION "\n");
}

}  // namespace
