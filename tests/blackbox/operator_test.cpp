// What the operator sees of the built server, over real UDP in a private
// network namespace: a log that no datagram can forge, the command line, and
// the user a server started as root serves as.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

#ifndef CHARCOUNT_SERVER_PATH
#error "CHARCOUNT_SERVER_PATH must name the server binary"
#endif
#ifndef CHARCOUNT_VERSION
#error "CHARCOUNT_VERSION must give the project's version"
#endif
#ifndef CHARCOUNT_FAKE_ROOT_REGAIN
#error "CHARCOUNT_FAKE_ROOT_REGAIN must name the library that fakes a way back to root"
#endif

using namespace blackbox;
using namespace std::string_literals;

namespace {

constexpr std::string_view usage_line =
    "Usage: charcount-server [--port N] [--bind ADDRESS] [--user NAME]\n"
    "                        [--root DIR] [--allow PREFIX]... [--reply-rate N]\n"
    "                        [--serving-threads N]\n";

// All of --help, as the operator reads it: the usage, the options and their
// help in one column, the notes.
constexpr std::string_view help_after_usage =
    "       charcount-server -h | --help | --version\n"
    "Answer requests over UDP: how many times a character occurs in a file\n"
    "(relative names are taken from the working directory); log every request\n"
    "on standard output. With no options it serves UDP port 666 on every IPv4\n"
    "address of the host.\n"
    "\n"
    "  --port N        serve UDP port N, 1 to 65535 (default 666)\n"
    "  --bind ADDRESS  serve only the address ADDRESS: IPv4 in dotted decimal\n"
    "                  such as 127.0.0.1, or IPv6 such as ::1 (a link-local one\n"
    "                  with its interface, fe80::1%eth0); :: serves every IPv6\n"
    "                  address and, where the system allows, every IPv4 one\n"
    "                  (default: every IPv4 address)\n"
    "  --user NAME     the user to serve as when started as root (default\n"
    "                  nobody)\n"
    "  --root DIR      serve the files under DIR alone: every name is taken as\n"
    "                  if DIR were /, and neither .., an absolute name nor a\n"
    "                  symbolic link leads out of it\n"
    "  --allow PREFIX  answer only hosts in PREFIX: an address or a prefix\n"
    "                  such as 10.0.0.0/8 or 2001:db8::/32; may be repeated\n"
    "                  (default: every host)\n"
    "  --reply-rate N  at most N replies a second to one address (an IPv6\n"
    "                  /64 counting as one), N at once at most; requests\n"
    "                  beyond it get no reply (default: no bound)\n"
    "  --serving-threads N\n"
    "                  serve the port with N threads, each its own socket,\n"
    "                  each sender always served by the same one (default:\n"
    "                  one for each processor, 16 at most; one on Windows)\n"
    "  -h, --help      show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "Started as root on Linux, the server binds its port, then becomes NAME\n"
    "(its user and group, no supplementary groups) before serving, and ends\n"
    "with status 255 if it cannot. Not started as root, or on Windows, it never\n"
    "changes user and --user has no effect. With --root where the kernel\n"
    "cannot look names up beneath DIR (openat2, Linux 5.6), the server confines\n"
    "its own reads to DIR with Landlock (Linux 5.13), as any user; with neither\n"
    "it refuses to start.\n"
    "\n"
    "Exit status: the stop command's character as a byte (48 for '0');\n"
    "255 when start-up fails; 2 for a usage error; 0 after -h, --help or\n"
    "--version.\n";

using OperatorTest = private_network_test;

// A server run that ends by itself: its status, standard output and error.
struct finished_run {
    int status = -1;  // -1: it did not end within the time allowed, and was killed
    std::string out;
    std::string err;
};

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

finished_run run_to_end(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = command_words("CHARCOUNT_SERVER", CHARCOUNT_SERVER_PATH);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    finished_run run;
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid, &raw, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            raw = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (raw != -1) run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.out = read_all(out[0]);
    run.err = read_all(err[0]);
    return run;
}

// --- How files are read ------------------------------------------------------

// Where io_uring is refused (unknown to the kernel, or turned off), the
// server says so once on standard error, at start, and answers the same
// with plain system calls.
TEST_F(OperatorTest, WhereIoUringIsRefusedItSaysSoOnceAndAnswersTheSame) {
    if (testing_windows_build()) GTEST_SKIP() << "io_uring is Linux's";
    if (without_io_uring().empty()) GTEST_SKIP() << "refuse_calls is not built for this machine";
    struct refusal_case {
        std::string_view error;
        std::string_view text;
    };
    for (const refusal_case refusal : {refusal_case{"ENOSYS", "Function not implemented"},
                                       refusal_case{"EPERM", "Operation not permitted"}}) {
        SCOPED_TRACE(refusal.error);
        const auto errors = dir.path / ("stderr-" + std::string(refusal.error));
        launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh"};
        for (const std::string& word : without_io_uring(refusal.error)) launcher.push_back(word);
        start();
        udp_client client;
        EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
        EXPECT_EQ(client.ask(request("no-such-file", 'e')), open_error("no-such-file"));
        EXPECT_EQ(client.ask(request("text.txt", '\n')), "Answer:3\n");
        std::ifstream said(errors);
        const std::string text((std::istreambuf_iterator<char>(said)), {});
        EXPECT_EQ(text, "charcount-server: io_uring refused (" + std::string(refusal.text) +
                            "): files are read with plain system calls\n");
    }
    // Where it is allowed, nothing is said.
    const char* reads = std::getenv("CHARCOUNT_FILE_READS");
    if (reads != nullptr && std::string_view(reads) == "plain") return;
    const auto errors = dir.path / "stderr-allowed";
    launcher = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors.string(), "sh"};
    start();
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_EQ(std::filesystem::file_size(errors), 0U);
}

// --- The log ---------------------------------------------------------------

struct escape_case {
    const char* what;
    std::string name;
    char symbol;
    bool file_exists;   // on Linux the file holds "e\ne\xff e": the count is known
    int count;
    std::string logged;         // the name as the log must show it
    std::string logged_symbol;  // the character as the log must show it
};

TEST_F(OperatorTest, LogWritesControlBytesOfNamesAsEscapesAndRepliesCarryTheNameAsSent) {
    const std::vector<escape_case> cases = {
        {"a line feed that would forge a sender line",
         "nothing\n+evil.example [203.0.113.9:666] new DATAGRAM!", 'e', false, 0,
         "nothing\\x0A+evil.example [203.0.113.9:666] new DATAGRAM!", "e"},
        {"a terminal escape", "\x1b[2J clear", 'e', true, 3, "\\x1B[2J clear", "e"},
        {"a tab, and a line feed as the character", "tab\there", '\n', true, 1, "tab\\x09here",
         "\\x0A"},
        {"a delete", "del\x7f", 'e', false, 0, "del\\x7F", "e"},
        {"bytes of 128 and above stay raw", "caf\xc3\xa9 \xff", '\xff', true, 1,
         "caf\xc3\xa9 \xff", "\xff"},
        {"a terminal escape as the character", "esc.txt", '\x1b', true, 0, "esc.txt", "\\x1B"},
        {"a zero byte as the character", "zero.txt", '\0', true, 0, "zero.txt", "\\x00"},
        {"a delete as the character", "del.txt", '\x7f', true, 0, "del.txt", "\\x7F"},
        {"a printable character stays", "tilde.txt", '~', true, 0, "tilde.txt", "~"},
    };
    // A Windows name holds no control byte, and its bytes of 128 and above
    // pass through the code page: there every case gets the error text.
    const bool files = !testing_windows_build();
    for (const auto& c : cases)
        if (files && c.file_exists) dir.write(c.name, "e\ne\xff e");
    auto& running = start();
    udp_client client;
    const std::string sender = host_text_for("127.0.0.1") + " [127.0.0.1:" +
                               std::to_string(client.port()) + "] new DATAGRAM!\n";
    for (const auto& c : cases) {
        const bool counted = files && c.file_exists;
        const std::string datagram = request(c.name, c.symbol);
        const std::string reply =
            counted ? "Answer:" + std::to_string(c.count) + "\n"
                          : "(Function)Can't open " + c.name + "!\n";
        const std::string logged_reply =
            counted ? reply : "(Function)Can't open " + c.logged + "!\n";
        running.take_log();
        EXPECT_EQ(client.ask(datagram), reply) << c.what;
        const std::string expected = log_text(
            "Get " + std::to_string(datagram.size()) + " bytes\nC=>S:" + c.logged + ":" +
            c.logged_symbol + "\n+" + sender + "1 user on-line\n" +
            (counted ? "(Function): file:" + c.logged + ", symbols = " +
                                 std::to_string(c.count) + "\n"
                           : "") +
            "Server:" + logged_reply + "\nSent " + std::to_string(reply.size()) +
            " bytes\n-disconnect\nNo User on line\n");
        EXPECT_TRUE(running.wait_for_log(expected, 5s)) << c.what;
        EXPECT_EQ(running.take_log(), expected) << c.what;
    }
}

TEST_F(OperatorTest, LogWritesControlBytesOfTheSendersHostNameAsEscapes) {
    // A host table of this test's own, in a private mount namespace, names
    // 127.0.0.2 with bytes a terminal would act on.
    const temp_dir hosts_dir;
    hosts_dir.write("hosts", "127.0.0.1 localhost\n127.0.0.2 evil\x1b[2J\x7f.example\n");
    ::chmod((hosts_dir.path / "hosts").c_str(), 0644);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((hosts_dir.path / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace for a host table of the test's own";
    if (host_text_for("127.0.0.2") != "evil\x1b[2J\x7f.example") {
        ::umount("/etc/hosts");
        GTEST_SKIP() << "name lookups here do not read /etc/hosts first";
    }
    auto& running = start();
    const udp_client client("127.0.0.2");
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    EXPECT_TRUE(running.wait_for_log(log_text("+evil\\x1B[2J\\x7F.example [127.0.0.2:" +
                                              std::to_string(client.port()) +
                                              "] new DATAGRAM!\n")))
        << running.log();
    ::umount("/etc/hosts");
}

// --- The command line ------------------------------------------------------

TEST_F(OperatorTest, HelpAndVersionArePrintedBeforeAnythingElseAndEndWithStatusZero) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--port", "0", "--help"}, {"--version", "--help"}}) {
        const finished_run run = run_to_end(arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, log_text(std::string(usage_line) + std::string(help_after_usage)));
        EXPECT_EQ(run.err, "");
    }
    const finished_run version = run_to_end({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, log_text("charcount-server "s + CHARCOUNT_VERSION + "\n"));
    EXPECT_EQ(version.err, "");
}

TEST_F(OperatorTest, AnythingUnknownGetsTheUsageLineAndStatusTwoBeforeTheBanner) {
    struct refused_case {
        std::vector<std::string> arguments;
        std::string problem;
    };
    const std::vector<refused_case> cases = {
        {{"--frobnicate"}, "unknown argument: '--frobnicate'"},
        {{"7777"}, "unknown argument: '7777'"},
        {{"--port", "0"}, "not a port from 1 to 65535: '0'"},
        {{"--port", "0x1"}, "not a port from 1 to 65535: '0x1'"},
        {{"--bind", "localhost"}, "not an IPv4 or IPv6 address: 'localhost'"},
        {{"--port"}, "missing value after: '--port'"},
    };
    for (const auto& c : cases) {
        const finished_run run = run_to_end(c.arguments);
        const std::string shown = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(run.status, 2) << shown;
        // No banner: it stopped before the socket was even made.
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err,
                  log_text("charcount-server: " + c.problem + "\n" + std::string(usage_line)))
            << shown;
    }
}

TEST_F(OperatorTest, PortAndBindChooseWhereItServes) {
    struct where_case {
        std::vector<std::string> arguments;
        const char* served_address;
        std::uint16_t served_port;
        const char* silent_address;
        std::uint16_t silent_port;
    };
    const std::vector<where_case> cases = {
        {{"--port", "7777"}, "127.0.0.1", 7777, "127.0.0.1", 666},
        {{"--bind", "127.0.0.2"}, "127.0.0.2", 666, "127.0.0.1", 666},
        {{"--bind=127.0.0.3", "--port=1"}, "127.0.0.3", 1, "127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        const std::string shown = ::testing::PrintToString(c.arguments);
        auto& running = start(c.arguments);
        udp_client client;
        ASSERT_TRUE(client.send_to(request("text.txt", 'e'), c.served_address, c.served_port));
        EXPECT_EQ(client.receive(), "Answer:3\n") << shown;
        // Wine binds a UDP socket to the interface that holds the address
        // (so that it gets broadcasts), not to the address: there the other
        // loopback addresses reach it too.
        if (testing_windows_build() && std::string_view(c.silent_address) != c.served_address)
            continue;
        ASSERT_TRUE(client.send_to(request("text.txt", 'e'), c.silent_address, c.silent_port));
        EXPECT_EQ(client.receive(300ms), std::nullopt) << shown;
        EXPECT_EQ(running.log().find("Get"), running.log().rfind("Get")) << running.log();
    }
}

// --- The user it serves as --------------------------------------------------

// The real, effective, saved and file-system ids of a process, and its
// supplementary groups, as its status shows them.
struct process_ids {
    std::string uids, gids, groups;
};

process_ids ids_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    process_ids ids;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) ids.uids = line.substr(4);
        if (line.starts_with("Gid:")) ids.gids = line.substr(4);
        if (line.starts_with("Groups:")) ids.groups = line.substr(7);
    }
    return ids;
}

std::string four_times(unsigned id) {
    const std::string one = std::to_string(id);
    return "\t" + one + "\t" + one + "\t" + one + "\t" + one;
}

TEST_F(OperatorTest, StartedAsRootItServesAsTheUserItIsGivenAndRootOnlyFilesGetTheErrorText) {
    if (!really_root()) GTEST_SKIP() << "not root here, or the Windows build: no root to give up";
    // Any user may enter the folder and read public.txt; only root may read
    // secret.txt, and only root and the group root group.txt. The server
    // inherits the group root as a supplementary group, which it must give up.
    std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    for (const auto& [name, mode] : {std::pair{"public.txt", 0644}, {"secret.txt", 0600},
                                     {"group.txt", 0640}}) {
        dir.write(name, "eee");
        ASSERT_EQ(::chown((dir.path / name).c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod((dir.path / name).c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_TRUE(std::ifstream(dir.path / "secret.txt").good()) << "root reads it";
    const gid_t root_group = 0;
    ASSERT_EQ(::setgroups(1, &root_group), 0);

    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--user", "daemon"}}) {
        const char* user_name = arguments.empty() ? "nobody" : arguments[1].c_str();
        const passwd* user = ::getpwnam(user_name);
        if (user == nullptr) {
            ADD_FAILURE() << "no user " << user_name << " on this machine";
            continue;
        }
        const unsigned uid = user->pw_uid, gid = user->pw_gid;
        auto& running = start(arguments);
        const process_ids ids = ids_of(running.pid());
        EXPECT_EQ(ids.uids, four_times(uid)) << user_name;
        EXPECT_EQ(ids.gids, four_times(gid)) << user_name;
        EXPECT_EQ(ids.groups.find_first_not_of(" \t"), std::string::npos)
            << user_name << " keeps supplementary groups:" << ids.groups;

        udp_client client;
        EXPECT_EQ(client.ask(request("public.txt", 'e')), "Answer:3\n") << user_name;
        for (const std::string name : {"secret.txt", "group.txt"})
            EXPECT_EQ(client.ask(request(name, 'e')), "(Function)Can't open " + name + "!\n")
                << user_name;
        EXPECT_EQ(client.ask("exit 0\n"), "Exiting...\n");
        EXPECT_EQ(running.wait_for_exit(), 48);
        // Nothing was said about the drop: the log is the classic one.
        EXPECT_EQ(running.log().find("user " + std::string(user_name)), std::string::npos);
    }
}

// Environment variables set for the processes started while it lives, and
// restored when it goes.
using environment_settings = std::vector<std::pair<std::string, std::string>>;

class scoped_environment {
public:
    explicit scoped_environment(const environment_settings& settings) {
        for (const auto& [name, value] : settings) {
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~scoped_environment() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a server started with a preloaded library that fakes a way back to
// root needs: the library, which call fakes it, and AddressSanitizer told
// not to insist on coming first among the preloaded libraries. Nothing for
// an empty call.
environment_settings faking_root_regain(const std::string& call) {
    if (call.empty()) return {};
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", CHARCOUNT_FAKE_ROOT_REGAIN},
            {"CHARCOUNT_FAKE_REGAIN", call},
            {"ASAN_OPTIONS",
             (asan_options ? std::string(asan_options) + ":" : "") + "verify_asan_link_order=0"}};
}

TEST_F(OperatorTest, StartedAsRootItRefusesToServeWhenItCannotBecomeTheUser) {
    if (!really_root()) GTEST_SKIP() << "not root here, or the Windows build: no root to give up";
    struct refusal_case {
        std::string user_name;
        std::string regain_faked;  // the call that says root came back, or none
        std::string reason;
    };
    const std::vector<refusal_case> cases = {
        {"no-such-user-of-charcount", "", "no such user"},
        {"root", "", "the user is root"},
        // The user's ids were taken, yet the system would give root back.
        {"nobody", "setuid", "root can be regained"},
        {"nobody", "seteuid", "root can be regained"},
    };
    for (const auto& c : cases) {
        const scoped_environment faked(faking_root_regain(c.regain_faked));
        server_process running(dir.path, {"--user", c.user_name});
        EXPECT_EQ(running.wait_for_exit(), 255) << c.user_name << " " << c.regain_faked;
        EXPECT_EQ(running.log(), log_text("UDP DEMO Server\nCannot become user " + c.user_name +
                                          ": " + c.reason + "\n"))
            << c.regain_faked;
    }
}

}  // namespace
