// A file system that stops answering (its reads, its opens or its lookups:
// here the tests' stalling file system) holds at most a quarter of the
// server's threads and a quarter of its table of requests. Files elsewhere
// are answered as usual however many requests name it; requests naming it
// beyond its share are given up at once, and logged so.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stalling_mount.h"

using namespace blackbox;

namespace {

using clock_type = std::chrono::steady_clock;
namespace files = stalling_fs_files;

// The threads the server runs at most, all told, and a quarter of them: the
// most that one file system may hold.
constexpr long server_threads = 64;
constexpr long file_system_share = server_threads / 4;
// The requests in progress at most, and a quarter of them.
constexpr int table_share = 4096 / 4;

// How many of the process's threads are in a system call that a file system
// can hold: a lookup, an open, a read, a look at a file.
long threads_in_file_calls(pid_t pid) {
    // 180: pread64 of a 32-bit process (the Windows build under Wine);
    // nothing a 64-bit one calls has that number.
    const long file_calls[] = {SYS_openat, 437 /* openat2 */, SYS_pread64, SYS_statx, SYS_fstatfs,
                               SYS_newfstatat, 180};
    long count = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream call(task.path() / "syscall");
        long number = -1;
        // "running" when it is in none.
        if (!(call >> number)) continue;
        if (std::find(std::begin(file_calls), std::end(file_calls), number) != std::end(file_calls))
            ++count;
    }
    return count;
}

// The most threads_in_file_calls gave over length, looking every 20 ms.
long most_threads_in_file_calls(pid_t pid, std::chrono::milliseconds length) {
    long most = 0;
    for (const auto end = clock_type::now() + length; clock_type::now() < end;) {
        most = std::max(most, threads_in_file_calls(pid));
        std::this_thread::sleep_for(20ms);
    }
    return most;
}

// A file of the stalling file system whose requests never end, by how.
struct stuck_kind {
    const char* how;
    // The name asked for, relative to the server's folder; the number tells
    // the requests apart where the file system would otherwise look a name
    // up once for all.
    std::string (*name)(int number);
};

const stuck_kind stuck_kinds[] = {
    {"reads", [](int) { return "stalling/" + std::string(files::stuck); }},
    {"opens", [](int) { return "stalling/" + std::string(files::stuck_open); }},
    {"lookups",
     [](int number) {
         return "stalling/" + std::string(files::stuck_lookups) + "/" + std::to_string(number) +
                ".txt";
     }},
};

void PrintTo(const stuck_kind& kind, std::ostream* out) { *out << kind.how; }

class FileSystemSharesTest : public private_network_test,
                             public ::testing::WithParamInterface<stuck_kind> {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (IsSkipped()) return;
        // Wine opens files in its wineserver, one process for every thread of
        // the program: an open or a lookup that never returns stops it all.
        if (testing_windows_build() && std::string(GetParam().how) != "reads")
            GTEST_SKIP() << "an open that never returns stops Wine itself";
        std::filesystem::create_directory(dir.path / "stalling");
        stalling = std::make_unique<stalling_mount>(dir.path / "stalling");
        if (!stalling->mounted()) GTEST_SKIP() << stalling->failure();
        ASSERT_TRUE(write_stored_file(dir.path / "large.txt", large_size));
    }
    void TearDown() override {
        // Before the server goes: what is stuck in it is let go.
        if (stalling) stalling->unmount();
    }

    // Sends count requests naming the stuck file from senders, in turn,
    // a few at a time, so that the socket's buffer never overflows.
    void send_stuck(const std::vector<std::unique_ptr<udp_client>>& senders, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(senders[static_cast<std::size_t>(i) % senders.size()]->send(
                request(GetParam().name(i), 'a')));
            if (i % 20 == 19) std::this_thread::sleep_for(5ms);
        }
    }

    // A new sender asks for files elsewhere that the workers must read: a
    // 1 MiB file (too large for the serving thread) and a missing one. A
    // reply takes milliseconds; within 5 s is slack for a loaded machine,
    // half the time after which a stuck request is given up.
    void expect_files_elsewhere_answered() {
        udp_client victim;
        for (const auto& [name, reply] :
             {std::pair{std::string("large.txt"), "Answer:" + std::to_string(large_size) + "\n"},
              std::pair{std::string("missing.txt"), open_error("missing.txt")}}) {
            const auto asked = clock_type::now();
            EXPECT_EQ(victim.ask(request(name, 'x'), 5s), reply) << name;
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - asked);
            RecordProperty(name + "_wait_ms", std::to_string(waited.count()));
        }
    }

    static std::vector<std::unique_ptr<udp_client>> make_senders(int count) {
        std::vector<std::unique_ptr<udp_client>> senders;
        for (int i = 0; i < count; ++i) senders.push_back(std::make_unique<udp_client>());
        return senders;
    }

    static constexpr std::int64_t large_size = 1 << 20;
    std::unique_ptr<stalling_mount> stalling;
};

// A regular expression for the names stuck.name gives: its dots as dots,
// its number any number.
std::string name_pattern(const std::string& name) {
    return std::regex_replace(std::regex_replace(name, std::regex("\\."), "\\."),
                              std::regex("[0-9]+"), "[0-9]+");
}

std::string share_line(std::uint16_t port) {
    return log_text("Not answered: [127.0.0.1:" + std::to_string(port) +
                    "] its file system holds its share of the server\n");
}

// 200 requests naming files whose reads, opens or lookups never return: the
// file system holds no more than its quarter of the threads, files elsewhere
// are answered at once, and none of the requests is refused: 200 is within
// its quarter of the table. The first 20 take its threads; the rest come
// after a while, from 50 senders, so that a request refused while the file
// system holds its threads would be the first of its sender, logged at once.
TEST_P(FileSystemSharesTest, FilesElsewhereAreAnsweredWhileItHoldsAtMostAQuarterOfTheThreads) {
    server_process& running = start();
    send_stuck(make_senders(1), 20);
    std::this_thread::sleep_for(300ms);
    const auto senders = make_senders(50);
    send_stuck(senders, 180);
    // Time for every thread the server would start on them, and some.
    const long held = most_threads_in_file_calls(running.pid(), 1500ms);
    RecordProperty("threads_held", std::to_string(held));
    EXPECT_GE(held, 1) << "no request reached the stalling file system";
    EXPECT_LE(held, file_system_share);

    expect_files_elsewhere_answered();
    EXPECT_LE(threads_in_file_calls(running.pid()), file_system_share);
    // A refused request would be logged at once: its sender's first request
    // was not held.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences(running.log(), "its file system holds its share"), 0u) << running.log();
}

// Far more requests than its quarter of the table: the first senders' fill
// its share (1 024 requests in progress); every request of a later sender
// naming it is then given up at once, with no reply and an entry that says
// so, while files elsewhere are still answered.
TEST_P(FileSystemSharesTest, RequestsBeyondItsQuarterOfTheTableAreGivenUpAtOnceAndLogged) {
    server_process& running = start();
    const auto first_senders = make_senders(50);
    send_stuck(first_senders, table_share + 100);
    // A sender of its own, whose entries wait for none of the held ones.
    const auto late_senders = make_senders(1);
    const udp_client& late = *late_senders[0];
    constexpr int late_count = 100;
    const auto sent = clock_type::now();
    send_stuck(late_senders, late_count);

    const std::string line = share_line(late.port());
    const auto all_logged = [&] { return occurrences(running.log(), line) >= late_count; };
    // Logged within 5 s: long before any stuck request could be given up
    // (10 s), which would make room.
    while (!all_logged() && clock_type::now() - sent < 5s) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(running.log(), line), static_cast<std::size_t>(late_count))
        << running.log().substr(running.log().size() > 4000 ? running.log().size() - 4000 : 0);
    // Each one a whole entry: like a given-up one, with this reason.
    const std::string port = std::to_string(late.port());
    const std::string eol = log_eol() == "\n" ? "\n" : "\r\n";
    const std::regex entry(
        "Get [0-9]+ bytes" + eol + "C=>S:" + name_pattern(GetParam().name(0)) + ":a" + eol +
        "\\+[^\r\n]* \\[127\\.0\\.0\\.1:" + port + "\\] new DATAGRAM!" + eol + "[0-9]+ user on-line" + eol +
        "Not answered: \\[127\\.0\\.0\\.1:" + port + "\\] its file system holds its share of the server" +
        eol + "-disconnect" + eol + "([0-9]+ user on-line|No User on line)" + eol);
    const std::string& log = running.log();
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), entry), std::sregex_iterator()),
              late_count);
    EXPECT_FALSE(late.has_datagram_waiting()) << "a request given up was answered";

    expect_files_elsewhere_answered();
    EXPECT_LE(threads_in_file_calls(running.pid()), file_system_share);
}

INSTANTIATE_TEST_SUITE_P(StuckFiles, FileSystemSharesTest, ::testing::ValuesIn(stuck_kinds),
                         [](const ::testing::TestParamInfo<stuck_kind>& kind) {
                             return std::string(kind.param.how);
                         });

}  // namespace
