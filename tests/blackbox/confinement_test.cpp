// The folder served (--root), the hosts answered (--allow) and the replies an
// address may draw (--reply-rate), against the real server over loopback.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "forged_udp.h"
#include "harness.h"

namespace {

using namespace blackbox;

std::string answer(std::size_t count) { return "Answer:" + std::to_string(count) + "\n"; }

class ConfinementTest : public private_network_test {};

// --- The folder served --------------------------------------------------------

// Which way the server confines its names: openat2 beneath the folder, or,
// with openat2 refused (faked: as a kernel before 5.6 or a filter without
// the call answers, ENOSYS; as many filters answer, EPERM), Landlock.
enum class confined_by { lookups_beneath, landlock_no_openat2, landlock_openat2_denied };

class RootTest : public private_network_test,
                 public ::testing::WithParamInterface<confined_by> {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (GetParam() == confined_by::lookups_beneath) return;
        if (testing_windows_build()) GTEST_SKIP() << "a Linux kernel's fallback";
        launcher = without_openat2(GetParam() == confined_by::landlock_no_openat2 ? "ENOSYS" : "EPERM");
        if (launcher.empty()) GTEST_SKIP() << "the openat2 launcher was not built here";
    }
    // Whether a name that climbs above the folder is looked up as if the
    // folder were / (Linux with openat2); otherwise it reaches outside, and
    // what lies outside is refused.
    bool climbs_stay_inside() const {
        return GetParam() == confined_by::lookups_beneath && !testing_windows_build();
    }
    // served/ holds inside.txt (3 'e') and links of every kind; beside it,
    // outside.txt (7 'e'), which no name may reach.
    void make_folders() {
        dir.write("outside.txt", "eeeeeee");
        const auto served = dir.path / "served";
        std::filesystem::create_directories(served / "sub");
        dir.write("served/inside.txt", "eee");
        dir.write("served/sub/deeper.txt", "eeeee");
        std::filesystem::create_symlink("/", served / "to_root");
        std::filesystem::create_symlink(dir.path / "outside.txt", served / "absolute_out");
        std::filesystem::create_symlink("../..", served / "sub/climb");
        std::filesystem::create_symlink("sub/climb", served / "chain");
        std::filesystem::create_symlink("chain/outside.txt", served / "chain_to_file");
        std::filesystem::create_symlink("/proc", served / "proc");
    }
};

TEST_P(RootTest, NoNameLeavesTheFolder) {
    make_folders();
    server_process& running = start({"--root", "served"});
    udp_client client;
    struct name_case {
        std::string name;
        std::optional<std::size_t> count;  // nothing: the error text
        // Its way climbs above the folder, or a link leads to an absolute
        // path: see climbs_stay_inside.
        bool climbs = false;
    };
    const std::string out = (dir.path / "outside.txt").string();
    const std::vector<name_case> cases = {
        {"inside.txt", 3},
        {"/inside.txt", 3},
        {"sub/deeper.txt", 5},
        {"/sub/../inside.txt", 3},
        {"../inside.txt", 3, true},
        {"to_root/inside.txt", 3, true},
        {"sub/climb/inside.txt", 3, true},
        {"chain/sub/deeper.txt", 5, true},
        {"/etc/passwd", {}},
        {"/etc/hosts", {}},
        {"to_root/etc/hosts", {}},
        {"../outside.txt", {}},
        {"sub/../../outside.txt", {}},
        {"../../../../../../.." + out, {}},
        {out, {}},
        {"to_root" + out, {}},
        {"absolute_out", {}},
        {"sub/climb/outside.txt", {}},
        {"chain_to_file", {}},
        {"/proc/self/root" + out, {}},
        {"/proc/self/cwd/../outside.txt", {}},
        {"proc/self/cwd/outside.txt", {}},
        {"proc/self/root" + out, {}},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> reply = client.ask(request(c.name, 'e'));
        const bool counted = c.count && (!c.climbs || climbs_stay_inside());
        EXPECT_EQ(reply, counted ? answer(*c.count) : open_error(c.name)) << c.name;
    }
    // The log shows each name as the client sent it.
    EXPECT_TRUE(running.wait_for_log("C=>S:" + out + ":e")) << running.log();
    EXPECT_TRUE(running.wait_for_log("C=>S:to_root/inside.txt:e")) << running.log();
}

// A writer of the folder and of what lies beside it swaps a folder on the
// way of a name with one outside, again and again, so that ".." taken
// inside the moved folder climbs from outside: not one answer counts the
// file outside.
TEST_P(RootTest, NoRaceOfMovedFoldersLeadsOut) {
    if (testing_windows_build()) GTEST_SKIP() << "renameat2 is Linux's";
    const auto served = dir.path / "served";
    std::filesystem::create_directories(served / "a/b/c");
    std::filesystem::create_directories(dir.path / "elsewhere/b/c");
    dir.write("served/target.txt", "eee");
    dir.write("target.txt", "eeeeeee");
    // From c, three folders up is served/ while b is in place, and the
    // test's folder while b lies in elsewhere/.
    const std::string name = "a/b/c/../../../target.txt";
    server_process& running = start({"--root", "served"});

    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string inside = (served / "a/b").string();
        const std::string outside = (dir.path / "elsewhere/b").string();
        while (!done.load())
            if (::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, outside.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
    });
    udp_client client;
    long answers = 0, leaks = 0, missing = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && missing == 0) {
        constexpr int in_flight = 16;
        running.take_log();  // the log's room is not what this test bounds
        for (int i = 0; i < in_flight; ++i) client.send(request(name, 'e'));
        for (int i = 0; i < in_flight && missing == 0; ++i) {
            const std::optional<std::string> reply = client.receive();
            if (!reply) ++missing;
            else if (++answers; *reply == answer(7)) ++leaks;
        }
    }
    done = true;
    swapper.join();
    EXPECT_EQ(leaks, 0) << "of " << answers << " answers, with " << swaps.load() << " swaps";
    EXPECT_EQ(missing, 0);
    EXPECT_GT(swaps.load(), 0);
}

// With the process file system mounted inside the folder, no link of it
// (a descriptor's folder, the process's root or working folder) leads to a
// file outside.
TEST_P(RootTest, NoLinkOfAProcessFileSystemInsideLeadsOut) {
    if (testing_windows_build()) GTEST_SKIP() << "the Linux process file system";
    const auto served = dir.path / "served";
    std::filesystem::create_directories(served / "proc");
    dir.write("outside.txt", "eeeeeee");
    // A mount of this test's own: its mount namespace is this process's.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", (served / "proc").c_str(), "proc", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a process file system here: " << std::strerror(errno);
    server_process& running = start({"--root", "served"});
    udp_client client;
    const std::string out = (dir.path / "outside.txt").string();
    const std::string pid = std::to_string(running.pid());
    std::vector<std::string> names = {"proc/self/root" + out, "proc/" + pid + "/root" + out,
                                      "proc/self/cwd/outside.txt", "proc/thread-self/cwd/outside.txt"};
    for (int fd = 3; fd < 16; ++fd)
        for (const char* climb : {"/../outside.txt", "/../../outside.txt", "/outside.txt"})
            names.push_back("proc/self/fd/" + std::to_string(fd) + climb);
    for (const std::string& name : names)
        EXPECT_EQ(client.ask(request(name, 'e')), open_error(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(EveryKernelPath, RootTest,
                         ::testing::Values(confined_by::lookups_beneath,
                                           confined_by::landlock_no_openat2,
                                           confined_by::landlock_openat2_denied),
                         [](const ::testing::TestParamInfo<confined_by>& which) {
                             switch (which.param) {
                             case confined_by::lookups_beneath: return "LookupsBeneath";
                             case confined_by::landlock_no_openat2: return "LandlockNoOpenat2";
                             default: return "LandlockOpenat2Denied";
                             }
                         });

// Where the kernel neither looks names up beneath a folder nor has Landlock
// (both refused), no way confines the names: the server says so and ends
// rather than serve unconfined, as root or not.
TEST_F(ConfinementTest, RootRefusesToStartWithNeitherOpenat2NorLandlock) {
    if (testing_windows_build()) GTEST_SKIP() << "a Linux kernel's fallback";
    std::vector<std::string> refused = without_openat2("EPERM");
    if (refused.empty()) GTEST_SKIP() << "the openat2 launcher was not built here";
    refused.insert(refused.begin() + 1, "--call=landlock_create_ruleset");
    std::filesystem::create_directory(dir.path / "served");
    server_process refused_start(dir.path, {"--root", "served"}, refused);
    const std::optional<int> status = refused_start.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << refused_start.log();
    EXPECT_EQ(*status, 255) << refused_start.log();
    EXPECT_NE(refused_start.log().find("Cannot serve the folder served alone: the kernel neither "
                                       "looks names up beneath a folder"),
              std::string::npos)
        << refused_start.log();
}

// Without --root, openat2 refused with EPERM, as filters commonly do, is
// only a lookup that takes another way: files are counted as usual.
TEST_F(ConfinementTest, FilesAreCountedWithOpenat2Denied) {
    if (testing_windows_build()) GTEST_SKIP() << "a Linux kernel's fallback";
    launcher = without_openat2("EPERM");
    if (launcher.empty()) GTEST_SKIP() << "the openat2 launcher was not built here";
    start();
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e')), answer(3));
    EXPECT_EQ(client.ask(request((dir.path / "text.txt").string(), 'e')), answer(3));
}

TEST_F(ConfinementTest, RootThatIsNoFolderRefusesToStart) {
    server_process refused_start(dir.path, {"--root", "text.txt"}, launcher);
    EXPECT_EQ(refused_start.wait_for_exit(), 255) << refused_start.log();
    EXPECT_NE(refused_start.log().find("Cannot serve the folder text.txt alone:"), std::string::npos)
        << refused_start.log();
}

// --- The hosts answered ----------------------------------------------------------

struct host_case {
    const char* sender;
    bool answered;
};

// Asks from each sender; an answered one gets its count, another no reply
// and its entry.
void expect_hosts(server_process& running, const std::vector<host_case>& cases) {
    for (const auto& c : cases) {
        udp_client client(c.sender);
        ASSERT_NE(client.port(), 0) << c.sender;
        const std::optional<std::string> reply = client.ask(request("text.txt", 'e'), c.answered ? 10s : 500ms);
        if (c.answered) {
            EXPECT_EQ(reply, "Answer:3\n") << c.sender;
            continue;
        }
        EXPECT_EQ(reply, std::nullopt) << c.sender;
        EXPECT_TRUE(running.wait_for_log(log_text("Not answered: [" + sender_text(c.sender, client.port()) +
                                                 "] not an allowed host\n")))
            << c.sender << "\n"
            << running.log();
    }
}

TEST_F(ConfinementTest, AllowedHostsOnAnIPv4Socket) {
    server_process& running =
        start({"--allow", "127.0.0.2", "--allow", "127.0.1.0/24", "--allow", "2001:db8::/32"});
    expect_hosts(running, {{"127.0.0.2", true},
                          {"127.0.1.200", true},
                          {"127.0.0.1", false},
                          {"127.0.2.1", false}});
}

// An IPv4 sender on the dual socket arrives mapped, and matches the IPv4
// prefixes; IPv6 senders match the IPv6 ones.
TEST_F(ConfinementTest, AllowedHostsOnADualSocket) {
    if (!has_ipv6()) GTEST_SKIP() << "no IPv6 in the private network";
    ASSERT_TRUE(add_loopback_address("2001:db8::5"));
    ASSERT_TRUE(add_loopback_address("2001:db9::5"));
    server_process& running =
        start({"--bind", "::", "--allow", "127.0.0.0/30", "--allow", "2001:db8::/32"});
    expect_hosts(running, {{"127.0.0.2", true},
                          {"127.0.0.9", false},
                          {"2001:db8::5", true},
                          {"2001:db9::5", false},
                          {"::1", false}});
}

// --- The reply rate --------------------------------------------------------------

using steady_time = std::chrono::steady_clock::time_point;

double seconds_between(steady_time from, steady_time to) {
    return std::chrono::duration<double>(to - from).count();
}

// The replies one client got, told apart by their count: the burst asks
// for text.txt (3), the steady part for steady.txt (5), so that a reply to
// the burst that comes late is never taken for one of the steady part.
struct reply_tally {
    std::size_t burst = 0;
    std::size_t steady = 0;
    std::size_t steady_after_two_seconds = 0;  // and before the sending ended
    steady_time steady_start{};
    steady_time last{};  // the last reply of either
    steady_time last_steady{};
    double longest_steady_gap = 0;  // between steady replies (or before the first)
};

// Takes the replies waiting, or that come within wait of each other.
void take_replies(const udp_client& client, reply_tally& tally, std::chrono::milliseconds wait) {
    while (const std::optional<std::string> reply = client.receive(wait)) {
        const steady_time now = std::chrono::steady_clock::now();
        tally.last = now;
        if (*reply == "Answer:3\n") {
            ++tally.burst;
        } else if (*reply == "Answer:5\n") {
            const steady_time previous = tally.steady == 0 ? tally.steady_start : tally.last_steady;
            tally.longest_steady_gap = std::max(tally.longest_steady_gap, seconds_between(previous, now));
            tally.last_steady = now;
            ++tally.steady;
            if (seconds_between(tally.steady_start, now) >= 2.0) ++tally.steady_after_two_seconds;
        }
    }
}

// Sends datagram from client at per_second for seconds (in steps of 10 ms,
// catching up after a late wake-up), taking the replies as they come.
void send_steadily(const udp_client& client, const std::string& datagram, int per_second,
                     double seconds, reply_tally& tally) {
    tally.steady_start = std::chrono::steady_clock::now();
    long sent = 0;
    for (;;) {
        take_replies(client, tally, 0ms);
        const double elapsed = seconds_between(tally.steady_start, std::chrono::steady_clock::now());
        if (elapsed >= seconds) return;
        for (const long due = static_cast<long>(elapsed * per_second); sent < due; ++sent)
            client.send(datagram);
        std::this_thread::sleep_for(10ms);
    }
}

// A burst of 1 000 draws the burst of 100, then 100 a second over 4 s of a
// steady 300 a second; another
// address is answered meanwhile, every time, as fast as it asks.
TEST_F(ConfinementTest, ReplyRateBoundsOneAddressAlone) {
    dir.write("steady.txt", "eeeee");
    server_process& running = start({"--reply-rate", "100"});
    udp_client flooding("127.0.0.1");
    reply_tally tally;
    const steady_time first_request = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) flooding.send(request("text.txt", 'e'));
    take_replies(flooding, tally, 1000ms);

    // Within its own rate (at most 50 a second): every request answered.
    std::atomic<int> other_answered{0};
    std::thread other([&] {
        udp_client calm("127.0.0.2");
        for (int i = 0; i < 100; ++i) {
            other_answered += calm.ask(request("text.txt", 'e')) == "Answer:3\n";
            std::this_thread::sleep_for(20ms);
        }
    });
    send_steadily(flooding, request("steady.txt", 'e'), 300, 6.0, tally);
    const steady_time sending_ended = std::chrono::steady_clock::now();
    take_replies(flooding, tally, 1000ms);
    other.join();
    EXPECT_EQ(other_answered.load(), 100);

    // Every reply was drawn between the first request and the last reply,
    // from a bucket of 100 at most refilled at 100 a second: never more. The
    // burst's 1 000 requests draw all of the 100 it held at first.
    const double span = seconds_between(first_request, tally.last);
    EXPECT_GE(tally.burst, 100u);
    EXPECT_LE(static_cast<double>(tally.burst + tally.steady), 100 + 100 * span + 1) << span << " s";

    // When neither the server nor this client stalled (no half second
    // between replies, the last within half a second of the last request),
    // the steady replies after two seconds come at the rate, within 10%:
    // what the bucket held at the start is spent within the first second,
    // half a second late at most. A server starved of the
    // processor for more than a second loses the refill beyond its burst:
    // no lower bound holds then.
    // Their window ends with the sending, or with the last of them when
    // the server was a little behind.
    const double window =
        seconds_between(tally.steady_start, std::max(sending_ended, tally.last_steady)) - 2;
    const double rate = static_cast<double>(tally.steady_after_two_seconds) / window;
    RecordProperty("steady_replies_per_second", std::to_string(rate));
    if (tally.longest_steady_gap < 0.5 && seconds_between(sending_ended, tally.last_steady) < 0.5) {
        EXPECT_GE(rate, 90) << tally.steady_after_two_seconds << " replies in " << window << " s";
        EXPECT_LE(rate, 110) << tally.steady_after_two_seconds << " replies in " << window << " s";
    }
    EXPECT_TRUE(running.wait_for_log(log_text("Not answered: [" + sender_text("127.0.0.1", flooding.port()) +
                                              "] over its reply rate\n")));
}

// A UDP datagram from a forged IPv4 source, written whole (IP header
// included) on a raw socket: loopback delivers it to the server.
class forger {
public:
    forger() : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) {}
    ~forger() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return fd_ >= 0; }
    bool send(std::uint32_t source, std::uint16_t source_port, std::string_view payload) const {
        forged_udp packet;
        return forge_udp(packet, source, source_port, 666, payload) && send_forged(fd_, packet);
    }

private:
    int fd_;
};

// Forges requests from count sources of 127.0.0.0/8 from first on, at most
// in_flight ahead of what the log shows taken in; returns once the log
// shows every one taken in (or after a minute), so that a log left unread
// afterwards holds none of them back.
void forge_from(server_process& running, const forger& forged, std::uint32_t first,
                std::uint32_t count) {
    const std::string datagram = request("text.txt", 'e');
    std::size_t seen = 0;
    constexpr std::uint32_t in_flight = 2000;
    for (std::uint32_t i = 0; i < count; ++i) {
        forged.send(0x7F000000u + first + i, 40000, datagram);
        if ((i + 1) % in_flight == 0) {
            // Paced by the server: what it has logged, so that none is dropped
            // unseen and the log stays short.
            while (i + 1 - seen > 2 * in_flight) {
                seen += occurrences(running.take_log(), "Get ");
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
        seen += occurrences(running.take_log(), "Get ");
        std::this_thread::sleep_for(1ms);
    }
}

// Many more sources than the table has buckets: its memory stays what it
// was once every bucket had been used. Every table is made resident at
// start, the rate table included: the memory the server holds once it has
// answered its first request hardly grows over the whole flood.
TEST_F(ConfinementTest, ForgedSourcesLeaveMemoryFlat) {
    if (testing_windows_build()) GTEST_SKIP() << "the memory of a Linux process";
    forger forged;
    if (!forged.ready()) GTEST_SKIP() << "no raw socket here";
    // One serving thread: with more, the count workers their load starts
    // (a stack each) would blur the figure bounded here.
    server_process& running = start({"--reply-rate", "100", "--serving-threads", "1"});
    {
        udp_client client("127.0.0.1");
        EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    }
    const long at_start = status_figure(running.pid(), "RssAnon");
    forge_from(running, forged, 1, 70000);
    const long before = status_figure(running.pid(), "VmRSS");
    forge_from(running, forged, 70001, 140000);
    const long after = status_figure(running.pid(), "VmRSS");
    ASSERT_GT(before, 0);
    RecordProperty("resident_kb_after_70000_sources", std::to_string(before));
    RecordProperty("resident_kb_after_210000_sources", std::to_string(after));
    EXPECT_LE(after - before, 2048) << before << " kB, then " << after << " kB";
    // Compared for the plain binary only: the sanitizers' allocator, and
    // valgrind's, hold memory of their own. A stack grown deeper, a page of
    // the heap (4 to 8 kB): no table, the rate table's 128 kB the least.
    const long grown = status_figure(running.pid(), "RssAnon") - at_start;
    RecordProperty("anonymous_kb_grown_from_start", std::to_string(grown));
    const char* wrapper = std::getenv("CHARCOUNT_SERVER");
    if (!CHARCOUNT_SANITIZED && (wrapper == nullptr || *wrapper == '\0')) {
        EXPECT_LE(grown, 64) << "anonymous memory grew from " << at_start << " kB";
    }
    // Served still, its own address answered.
    udp_client client("127.0.0.1");
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
}

}  // namespace
