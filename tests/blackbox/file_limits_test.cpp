// What one request may cost, and what the server may open, against the built
// server: a giant sparse file, a file that grows while counted, a FIFO
// whose writer must stay blocked, files the kernel makes up, and on Windows names that would reach
// beyond the local files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace blackbox;

namespace {

using FileLimitsTest = private_network_test;

// A sparse file of 2^62 bytes: a lone CR in the middle, a few bytes near the
// end, holes everywhere else.
TEST_F(FileLimitsTest, AGiantSparseFileIsAnsweredAtOnce) {
    if (testing_windows_build()) GTEST_SKIP() << "the Windows build does not look for holes";
    constexpr std::int64_t size = std::int64_t{1} << 62;
    const std::string tail = "a\r\n\r\r\n\n\r";  // then a hole to the end
    std::filesystem::path giant;
    descriptor file;
    // The test's own directory first; a file system that cannot hold the size
    // (ext4 stops at 16 TiB) leaves tmpfs in /dev/shm.
    for (const auto& where : {dir.path, std::filesystem::path("/dev/shm")}) {
        giant = where / ("giant-" + std::to_string(::getpid()));
        file.fd = ::open(giant.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Readable whatever the umask, by a server that gave up root too.
        if (file.fd >= 0 && ::fchmod(file.fd, 0644) == 0 && ::ftruncate(file.fd, size) == 0)
            break;
        if (file.fd >= 0) {
            ::close(file.fd);
            file.fd = -1;
            std::filesystem::remove(giant);
        }
    }
    if (file.fd < 0) GTEST_SKIP() << "no file system here holds a sparse file of 2^62 bytes";
    struct remover {
        std::filesystem::path path;
        ~remover() { std::filesystem::remove(path); }
    } remove_giant{giant};
    ASSERT_EQ(::pwrite(file.fd, "\r", 1, size / 2), 1);
    ASSERT_EQ(::pwrite(file.fd, tail.data(), tail.size(), size - 5000),
              static_cast<ssize_t>(tail.size()));

    start();
    udp_client client;
    const auto nonzero = static_cast<std::int64_t>(1 + tail.size());
    struct expected_reply {
        char symbol;
        std::int64_t count;
    };
    // Lone CRs: before the hole in the middle, the first of "\r\r\n", and
    // the last byte written. Line feeds: two CR LF pairs and one alone.
    const expected_reply cases[] = {{'\0', size - nonzero}, {'\n', 3}, {'\r', 3}, {'a', 1}};
    for (const auto& c : cases)
        EXPECT_EQ(client.ask(request(giant.string(), c.symbol), 10s),
                  "Answer:" + std::to_string(c.count) + "\n")
            << "symbol " << int(c.symbol);
}

// A writer extends the file with ftruncate as fast as it can: the file is
// counted as it stood when opened, and the request is answered.
TEST_F(FileLimitsTest, AFileGrowingWhileCountedIsAnswered) {
    if (testing_windows_build())
        GTEST_SKIP() << "the Windows build reads holes as data: growth there costs reading";
    const auto path = dir.path / "growing.txt";
    dir.write("growing.txt", "e\r\ne\r\ne");
    descriptor file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0);
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> grown_to{0};
    std::thread writer([&] {
        for (std::int64_t size = 8; !stop; size += 1 << 20)
            if (::ftruncate(file.fd, size) == 0) grown_to = size;
    });
    start();
    udp_client client;
    const auto letters = client.ask(request("growing.txt", 'e'), 20s);
    const auto zeros = client.ask(request("growing.txt", '\0'), 20s);
    stop = true;
    writer.join();
    EXPECT_EQ(letters, "Answer:3\n");
    ASSERT_TRUE(zeros.has_value()) << "no answer while the file grew";
    ASSERT_EQ(zeros->rfind("Answer:", 0), 0u) << *zeros;
    const std::int64_t counted = std::stoll(zeros->substr(7));
    EXPECT_GT(counted, 0);
    EXPECT_LE(counted, grown_to.load());
}

// Opening a FIFO for reading would release a writer blocked on it; the server
// must learn what the name is without opening it.
TEST_F(FileLimitsTest, AFifoIsRefusedAndItsWriterStaysBlocked) {
    if (testing_windows_build()) GTEST_SKIP() << "FIFOs are the Linux build's";
    const auto fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::atomic<bool> writer_released{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        writer_released = true;
        if (fd >= 0) ::close(fd);
    });
    start();
    udp_client client;
    EXPECT_EQ(client.ask(request("fifo", 'e')), open_error("fifo"));
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(writer_released) << "the server opened the FIFO";
    // Release the writer: open the reading end ourselves.
    descriptor reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    writer.join();
    EXPECT_TRUE(writer_released);
}

// The mounted file systems of these types, each with a regular file in it
// that this process can read.
std::vector<std::pair<std::string, std::filesystem::path>> readable_kernel_made_files() {
    const std::set<std::string> types = {"proc",     "sysfs",   "debugfs", "tracefs", "cgroup",
                                         "cgroup2",  "securityfs", "configfs", "bpf",
                                         "efivarfs", "pstore",  "mqueue",  "selinuxfs",
                                         "binfmt_misc", "fusectl"};
    std::vector<std::pair<std::string, std::filesystem::path>> found;
    std::set<std::string> seen;
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, mount_point, type;
        fields >> device >> mount_point >> type;
        if (!types.count(type) || seen.count(type)) continue;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(
                 mount_point, std::filesystem::directory_options::skip_permission_denied, error),
             end;
             it != end && !error; it.increment(error)) {
            if (it.depth() > 2) it.disable_recursion_pending();
            if (!it->is_regular_file(error)) continue;
            descriptor probe{::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            char byte;
            if (probe.fd < 0 || ::read(probe.fd, &byte, 1) != 1) continue;
            found.emplace_back(type, it->path());
            seen.insert(type);
            break;
        }
    }
    return found;
}

TEST_F(FileLimitsTest, FilesTheKernelMakesUpAreRefused) {
    if (testing_windows_build()) GTEST_SKIP() << "these file systems are Linux's";
    const auto files = readable_kernel_made_files();
    if (files.empty()) GTEST_SKIP() << "no kernel-made file system with a readable file here";
    start();
    udp_client client;
    for (const auto& [type, path] : files) {
        std::printf("%s: %s\n", type.c_str(), path.c_str());
        EXPECT_EQ(client.ask(request(path.string(), 'e')), open_error(path.string())) << type;
    }
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
}

// Every file a request finds is let go once it is answered, whatever the
// answer: the descriptors of refused files (a folder, a FIFO, a device, a
// kernel-made file), of missing ones and of counted ones (small, read on
// the serving thread, and large, read by the workers) are all closed.
TEST_F(FileLimitsTest, NoDescriptorOutlivesItsRequest) {
    if (testing_windows_build()) GTEST_SKIP() << "descriptors are counted in Linux's /proc";
    std::filesystem::create_directory(dir.path / "folder");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    ASSERT_TRUE(write_stored_file(dir.path / "large.txt", 1 << 20));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"folder", open_error("folder")},
        {"fifo", open_error("fifo")},
        {"/dev/null", open_error("/dev/null")},
        {"/proc/self/status", open_error("/proc/self/status")},
        {"missing.txt", open_error("missing.txt")},
        {"text.txt", "Answer:0\n"},
        {"large.txt", "Answer:" + std::to_string(1 << 20) + "\n"},
    };
    server_process& running = start();
    const auto open_descriptors = [&] {
        std::error_code error;
        const std::filesystem::directory_iterator fds("/proc/" + std::to_string(running.pid()) + "/fd",
                                                      error);
        return error ? -1L : static_cast<long>(std::distance(fds, std::filesystem::directory_iterator{}));
    };
    udp_client client;
    // Every case once first, so that what the server keeps for good (the
    // workers' threads, its caches) is there before the count.
    for (const auto& [name, reply] : cases) EXPECT_EQ(client.ask(request(name, 'x')), reply) << name;
    const long before = open_descriptors();
    ASSERT_GT(before, 0);
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& [name, reply] : cases) ASSERT_TRUE(client.send(request(name, 'x')));
        for (const auto& [name, reply] : cases) ASSERT_EQ(client.receive(), reply) << name;
    }
    // The last batch's descriptors are closed just after its replies go.
    long after = open_descriptors();
    for (int waited = 0; waited < 100 && after > before; ++waited) {
        std::this_thread::sleep_for(50ms);
        after = open_descriptors();
    }
    EXPECT_LE(after, before) << rounds * cases.size() << " requests left descriptors open";
}

// Every request in progress may hold a file found for it: a server started
// with a low bound of open descriptors raises it (as far as the hard bound
// allows) to room for its whole table of requests, so that a burst of
// requests held by slow files cannot use up the descriptors the others need.
TEST_F(FileLimitsTest, TheBoundOfDescriptorsHasRoomForEveryRequest) {
    if (testing_windows_build()) GTEST_SKIP() << "descriptor bounds are Linux's";
    // The bounds of open descriptors of a process: soft and hard.
    const auto descriptor_bounds = [](const std::string& process) {
        std::ifstream limits("/proc/" + process + "/limits");
        std::string line;
        while (std::getline(limits, line)) {
            if (!line.starts_with("Max open files")) continue;
            std::istringstream figures(line.substr(std::string_view("Max open files").size()));
            long soft = -1, hard = -1;
            figures >> soft >> hard;
            return std::pair{soft, hard};
        }
        return std::pair{-1L, -1L};
    };
    const long hard = descriptor_bounds("self").second;
    if (hard >= 0 && hard <= 256) GTEST_SKIP() << "the hard bound of descriptors is " << hard;
    launcher = {"prlimit", "--nofile=256:", "--"};
    server_process& running = start();
    const long soft = descriptor_bounds(std::to_string(running.pid())).first;
    // Every request of the table, and room besides (a hard bound "unlimited"
    // reads as -1).
    const long wanted = hard < 0 ? 4096 + 256 : std::min(hard, 4096L + 256);
    EXPECT_GE(soft, wanted) << "the bound of open descriptors was left at 256";
    udp_client client;
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
}

// Names that start with two slashes or backslashes, in any mix, reach another
// host, a pipe or a device on Windows. Each here would name the very file
// that the plain name counts; each is refused without being opened.
TEST_F(FileLimitsTest, WindowsNamesThatReachOutAreRefused) {
    if (!testing_windows_build()) GTEST_SKIP() << "names of the Windows build (run under Wine)";
    // Wine's drive Z: is the root of the Unix file system.
    std::string windows_path = "Z:" + (dir.path / "text.txt").string();
    for (auto& c : windows_path)
        if (c == '/') c = '\\';
    std::string forward_path = windows_path;
    for (auto& c : forward_path)
        if (c == '\\') c = '/';
    start();
    udp_client client;
    EXPECT_EQ(client.ask(request(windows_path, 'e')), "Answer:3\n") << windows_path;
    const std::vector<std::string> names = {
        "\\\\?\\" + windows_path,           "\\\\.\\" + windows_path,
        "//?/" + forward_path,              "//./" + forward_path,
        "\\/?\\" + windows_path,            "/\\.\\" + windows_path,
        "\\??\\" + windows_path,            "\\\\localhost\\share\\text.txt",
        "//127.0.0.1/share/text.txt",       "\\\\127.0.0.1@80\\dav\\text.txt",
        "\\\\.\\pipe\\charcount",           "\\\\",
    };
    for (const auto& name : names) EXPECT_EQ(client.ask(request(name, 'e')), open_error(name)) << name;
    EXPECT_EQ(client.ask(request("text.txt", 'e')), "Answer:3\n");
}

}  // namespace
