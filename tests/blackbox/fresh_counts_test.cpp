// Every answer is true of the file as it stood after its request arrived,
// however the file was changed and whatever its times say; and no file is
// reached through the process file system's links to open files and
// folders, nor through a descriptor the server was started with.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace blackbox;

namespace {

std::string answer(std::size_t count) { return "Answer:" + std::to_string(count) + "\n"; }

void write_in_place(const std::filesystem::path& path, const std::string& content) {
    descriptor file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(::pwrite(file.fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
}

// size bytes of 'x' with an 'a' at each of the first count positions.
std::string with_letters(std::size_t size, std::size_t count) {
    std::string text(size, 'x');
    text.replace(0, count, count, 'a');
    return text;
}

class FreshCountsTest : public private_network_test {
protected:
    void SetUp() override {
        private_network_test::SetUp();
        if (IsSkipped()) return;
        // A server started as root serves as nobody, who must enter here.
        std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    }
};

// A page already written through a shared mapping takes further writes
// without moving the file's times: only reading the file tells.
TEST_F(FreshCountsTest, WritesThroughASharedMappingAreCounted) {
    if (testing_windows_build()) GTEST_SKIP() << "a POSIX mapping";
    dir.write("mapped.txt", std::string(4096, 'x'));
    descriptor file{::open((dir.path / "mapped.txt").c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0);
    void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<char*>(mapped);
    bytes[0] = 'a';  // the page's first write fault stamps the times
    std::this_thread::sleep_for(100ms);
    start();
    udp_client client;
    EXPECT_EQ(client.ask(request("mapped.txt", 'a')), answer(1));
    for (int i = 1; i < 100; ++i) bytes[i] = 'a';
    EXPECT_EQ(client.ask(request("mapped.txt", 'a')), answer(100));
    ASSERT_EQ(::msync(mapped, 4096, MS_SYNC), 0);
    EXPECT_EQ(client.ask(request("mapped.txt", 'a')), answer(100));
    ::munmap(mapped, 4096);
}

// Changes of every kind, each asked about right after it is made.
TEST_F(FreshCountsTest, EveryChangeIsSeenByTheNextRequest) {
    for (const char* name : {"in_place.txt", "appended.txt", "truncated.txt", "renamed.txt"})
        dir.write(name, "e\r\ne\r\n");
    dir.write("replacement.txt", "eee");
    dir.write("same_size.txt", with_letters(1000, 0));
    std::this_thread::sleep_for(100ms);
    start();
    udp_client client;

    struct change_case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        std::size_t letters_after;
    };
    const std::vector<change_case> cases = {
        {"in_place.txt",
         [](const std::filesystem::path& path) {
             // Its size and modification time as before.
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             descriptor file{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
             ASSERT_EQ(::pwrite(file.fd, "a", 1, 0), 1);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::futimens(file.fd, times), 0);
         },
         1},
        {"appended.txt",
         [](const std::filesystem::path& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "e";
         },
         3},
        {"truncated.txt",
         [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 3); }, 1},
        {"renamed.txt",
         [this](const std::filesystem::path& path) {
             std::filesystem::rename(dir.path / "replacement.txt", path);
         },
         3},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(client.ask(request(c.name, 'e')), answer(2)) << c.name;
        EXPECT_EQ(client.ask(request(c.name, 'e')), answer(2)) << c.name << ", repeated";
        c.change(dir.path / c.name);
        EXPECT_EQ(client.ask(request(c.name, 'e')), answer(c.letters_after)) << c.name << ", changed";
    }

    // The same size, written right after each count, twenty times over.
    for (std::size_t round = 1; round <= 20; ++round) {
        write_in_place(dir.path / "same_size.txt", with_letters(1000, round));
        EXPECT_EQ(client.ask(request("same_size.txt", 'a')), answer(round)) << "round " << round;
    }
}

// ext4 with 128-byte inodes keeps whole seconds: a file changed twice
// within one second keeps the same times.
TEST_F(FreshCountsTest, AChangeWithinTheSecondOfAWholeSecondFileSystemIsSeen) {
    if (testing_windows_build()) GTEST_SKIP() << "file systems of the Linux host";
    if (!really_root()) GTEST_SKIP() << "not root here: no loop device to mount";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const auto image = dir.path / "seconds.img";
    const auto mounted = dir.path / "seconds";
    std::filesystem::create_directory(mounted);
    const std::string make = "truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F -I 128 '" +
                             image.string() + "' >/dev/null 2>&1 && mount -o loop '" +
                             image.string() + "' '" + mounted.string() + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "cannot make and mount an ext4 image with 128-byte inodes here "
                        "(mkfs.ext4 or a loop device missing)";
    std::filesystem::permissions(mounted, std::filesystem::perms(0755));
    const auto file = mounted / "a.txt";
    std::ofstream(file) << with_letters(1000, 0);
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    start();
    udp_client client;
    for (std::size_t trial = 1; trial <= 3; ++trial) {
        // Both writes early in one second, the count between them.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::this_thread::sleep_for(1s - (now % 1s) + 100ms);
        write_in_place(file, with_letters(1000, trial));
        EXPECT_EQ(client.ask(request("seconds/a.txt", 'a')), answer(trial)) << "trial " << trial;
        write_in_place(file, with_letters(1000, 10 * trial));
        EXPECT_EQ(client.ask(request("seconds/a.txt", 'a')), answer(10 * trial))
            << "trial " << trial << ", changed within its second";
    }
    server.reset();
    ::umount2(mounted.c_str(), MNT_DETACH);
}

// A server started as root, with its log on a file and descriptor 3 on
// another, both readable by anyone but inside a folder only root may enter:
// as nobody it may not count them, by any name.
// The same on a kernel older than openat2 (5.6), where the server finds a
// file again by its own path instead.
class InheritedDescriptorsTest : public FreshCountsTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(InheritedDescriptorsTest, FilesBehindInheritedDescriptorsAndProcessLinksAreRefused) {
    if (testing_windows_build()) GTEST_SKIP() << "descriptors and the process file system of Linux";
    if (!really_root()) GTEST_SKIP() << "not root here: the server keeps its user";
    const bool without_openat2 = GetParam();
    std::vector<std::string> words;
    if (without_openat2) {
        words = blackbox::without_openat2();
        if (words.empty()) GTEST_SKIP() << "the openat2 launcher was not built here";
    }
    const auto hidden = dir.path / "hidden";
    std::filesystem::create_directory(hidden);
    std::filesystem::permissions(hidden, std::filesystem::perms(0700));
    std::ofstream(hidden / "secret.txt") << "aaa";
    std::filesystem::permissions(hidden / "secret.txt", std::filesystem::perms(0644));
    const auto log_file = hidden / "log.txt";
    dir.write("public.txt", "aaaa");
    std::filesystem::create_symlink("public.txt", dir.path / "link.txt");

    for (const auto& word : command_words("CHARCOUNT_SERVER", CHARCOUNT_SERVER_PATH))
        words.push_back(word);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int secret = ::open((hidden / "secret.txt").c_str(), O_RDONLY);
        ::fchmod(log, 0644);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(secret, 3);
        ::close_range(4, ~0U, 0);
        if (::chdir(dir.path.c_str()) != 0) ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const auto stop = [pid] {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    // Serving once the public file is answered. The asks still unanswered
    // when the first reply came are answered later: they go to a socket of
    // their own, so that no late reply is taken for a later request's.
    std::optional<std::string> first;
    {
        udp_client probe;
        for (int tries = 0; tries < 100 && !first; ++tries)
            first = probe.ask(request("public.txt", 'a'), 200ms);
    }
    if (first != answer(4)) stop();
    ASSERT_EQ(first, answer(4));
    udp_client client;

    const std::string own = "/proc/" + std::to_string(pid);
    for (const std::string& name : std::vector<std::string>{"/proc/self/fd/3", "/proc/self/fd/1", own + "/fd/3", own + "/fd/1",
                                   "/proc/thread-self/fd/1", own + "/cwd/hidden/secret.txt",
                                   own + "/root" + (hidden / "secret.txt").string(),
                                   (hidden / "secret.txt").string()})
        EXPECT_EQ(client.ask(request(name, 'a')), open_error(name)) << name;
    EXPECT_EQ(client.ask(request("link.txt", 'a')), answer(4)) << "a plain symbolic link";
    // Through such a link even to a file it may read; without openat2 the
    // server refuses only what its own path would not reach.
    if (!without_openat2) {
        EXPECT_EQ(client.ask(request(own + "/cwd/public.txt", 'a')), open_error(own + "/cwd/public.txt"));
    }

    // Nothing inherited is held: descriptor 3 is gone (the log stays on 1).
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(own + "/fd/3", ignored) &&
                 std::filesystem::read_symlink(own + "/fd/3", ignored) == hidden / "secret.txt");
    stop();
}

INSTANTIATE_TEST_SUITE_P(Kernels, InheritedDescriptorsTest, ::testing::Bool(),
                         [](const auto& kernel) { return kernel.param ? "WithoutOpenat2" : "WithOpenat2"; });

}  // namespace
