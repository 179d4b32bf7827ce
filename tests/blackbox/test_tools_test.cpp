// The tests' own tools, tested on their own (not the server): the stalling
// file system (stalling_fs through stalling_mount) and the wrapper that
// refuses openat2 (refuse_calls).
#include <gtest/gtest.h>

#include "harness.h"
#include "stalling_mount.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#ifndef CHARCOUNT_OPENAT2_PROBE_PATH
#error "CHARCOUNT_OPENAT2_PROBE_PATH must name the openat2 probe"
#endif

namespace {

using namespace blackbox;
namespace files = stalling_fs_files;
using clock_type = std::chrono::steady_clock;

// How an open and a read of a file ended: the call that ended it ("open" when
// the open failed, else "read"), its result and errno.
struct outcome {
    std::string call;
    ssize_t result = 0;
    int error = 0;
    std::string content;
};

// Opens the file and reads it to the end, buffer_size bytes a call.
outcome open_and_read(const std::filesystem::path& file, std::size_t buffer_size = 4096) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {"open", -1, errno, {}};
    outcome read_outcome{"read", 0, 0, {}};
    std::string buffer(buffer_size, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            read_outcome.result = got;
            read_outcome.error = got < 0 ? errno : 0;
            break;
        }
        read_outcome.content.append(buffer, 0, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return read_outcome;
}

// A call that may never end, made on a thread of its own, which the test can
// wait for with a time limit and interrupt with SIGUSR2. Its destructor waits
// for the call: declare it before the stalling_mount, whose end releases it.
class call_on_thread {
public:
    explicit call_on_thread(std::function<outcome()> call)
        : thread_([this, call = std::move(call)] {
              outcome ended = call();
              const std::lock_guard lock(mutex_);
              ended_ = std::move(ended);
              changed_.notify_all();
          }) {}
    ~call_on_thread() { thread_.join(); }
    call_on_thread(const call_on_thread&) = delete;
    call_on_thread& operator=(const call_on_thread&) = delete;

    // How the call ended, or nullopt if it has not within timeout.
    std::optional<outcome> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return ended_.has_value(); });
        return ended_;
    }
    void interrupt() { ::pthread_kill(thread_.native_handle(), SIGUSR2); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<outcome> ended_;
    std::thread thread_;
};

std::string describe(const outcome& ended) {
    return ended.call + " gave " + std::to_string(ended.result) +
           (ended.result < 0 ? std::string(" (") + std::strerror(ended.error) + ")" : "");
}

// A test's directory with a directory in it to mount on.
struct mount_point {
    temp_dir dir;
    std::filesystem::path path = dir.path / "mnt";
    mount_point() { std::filesystem::create_directory(path); }
};

TEST(StallingFsTest, ServesRegularReadOnlyFilesOfTheirTrueSizesInAReadableDirectory) {
    const mount_point point;
    stalling_fs_options options;
    options.big_size = (3 << 20) + 100;
    const stalling_mount fs(point.path, options);
    if (!fs.mounted()) GTEST_SKIP() << fs.failure();

    struct stat root {};
    ASSERT_EQ(::stat(point.path.c_str(), &root), 0);
    EXPECT_TRUE(S_ISDIR(root.st_mode));
    EXPECT_EQ(root.st_mode & 07777, 0555u);

    std::set<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(point.path))
        listed.insert(entry.path().filename().string());
    const std::set<std::string> expected = {std::string(files::slow), std::string(files::fast),
                                            std::string(files::stuck),
                                            std::string(files::stuck_open),
                                            std::string(files::big_slow)};
    EXPECT_EQ(listed, expected);

    for (const auto& name : expected) {
        struct stat file {};
        ASSERT_EQ(::stat(fs.file(name).c_str(), &file), 0) << name;
        EXPECT_TRUE(S_ISREG(file.st_mode)) << name;
        EXPECT_EQ(file.st_mode & 07777, 0444u) << name;
        EXPECT_EQ(file.st_size, name == files::big_slow ? options.big_size : files::small_size)
            << name;
    }
    // Read-only: no writing, no new files.
    EXPECT_LT(::open(fs.file(files::fast).c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_LT(::open((point.path / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
}

TEST(StallingFsTest, EachReadCallOfASlowFileWaitsItsDelayAndTheContentComesWhole) {
    const mount_point point;
    stalling_fs_options options;
    options.slow_delay = 300ms;
    options.big_delay = 50ms;
    options.big_size = (3 << 20) + 100;
    const stalling_mount fs(point.path, options);
    if (!fs.mounted()) GTEST_SKIP() << fs.failure();

    struct case_type {
        std::string_view name;
        std::int64_t size;
        std::size_t buffer_size;
        // Read calls that reach the file system, the one finding the end too.
        int calls;
        std::chrono::milliseconds delay;
    };
    const case_type cases[] = {
        {files::slow, files::small_size, 65536, 2, options.slow_delay},
        {files::big_slow, options.big_size, 1 << 20, 5, options.big_delay},
        {files::fast, files::small_size, 65536, 2, 0ms},
    };
    for (const auto& c : cases) {
        // Twice: a second read is as slow (nothing kept in a cache).
        for (int round = 0; round < 2; ++round) {
            const auto started = clock_type::now();
            const outcome ended = open_and_read(fs.file(c.name), c.buffer_size);
            const auto took = clock_type::now() - started;
            EXPECT_EQ(ended.result, 0) << c.name << ": " << describe(ended);
            EXPECT_TRUE(ended.content == stalling_fs_content(c.size))
                << c.name << ": " << ended.content.size() << " bytes read";
            EXPECT_GE(took, c.calls * c.delay) << c.name << " round " << round;
        }
    }
}

// A call stuck in the file system does not hold up another file, and ends
// (failing) when the file system is unmounted.
TEST(StallingFsTest, AStuckReadOrOpenHoldsUntilUnmountedWhileOtherFilesAnswer) {
    const std::string stuck_lookup = std::string(files::stuck_lookups) + "/7.txt";
    const struct {
        std::string_view name;
        std::string stuck_call;
    } cases[] = {{files::stuck, "read"}, {files::stuck_open, "open"}, {stuck_lookup, "open"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const mount_point point;
        std::optional<call_on_thread> stuck;
        std::optional<call_on_thread> other;
        stalling_mount fs(point.path, stalling_fs_options{.slow_delay = 100ms});
        if (!fs.mounted()) GTEST_SKIP() << fs.failure();

        stuck.emplace([&] { return open_and_read(fs.file(c.name)); });
        const auto early = stuck->wait(1s);
        EXPECT_FALSE(early) << describe(*early);

        other.emplace([&] { return open_and_read(fs.file(files::slow)); });
        const auto other_ended = other->wait(10s);
        ASSERT_TRUE(other_ended) << "slow.txt is held up by the stuck call";
        EXPECT_EQ(other_ended->result, 0) << describe(*other_ended);
        EXPECT_EQ(other_ended->content, stalling_fs_content(files::small_size));

        fs.unmount();
        const auto released = stuck->wait(10s);
        ASSERT_TRUE(released) << "the stuck call did not end when unmounted";
        EXPECT_EQ(released->call, c.stuck_call);
        EXPECT_EQ(released->result, -1) << describe(*released);
        EXPECT_TRUE(released->error == ECONNABORTED || released->error == ENOTCONN)
            << describe(*released);
    }
}

void on_interrupt(int) {}

TEST(StallingFsTest, AnInterruptEndsAStuckReadUnlessUninterruptible) {
    // SIGUSR2 only breaks the call off (no SA_RESTART).
    struct sigaction interrupt {};
    interrupt.sa_handler = on_interrupt;
    ASSERT_EQ(::sigaction(SIGUSR2, &interrupt, nullptr), 0);
    for (const bool uninterruptible : {false, true}) {
        SCOPED_TRACE(uninterruptible ? "uninterruptible" : "interruptible");
        const mount_point point;
        std::optional<call_on_thread> stuck;
        stalling_mount fs(point.path, stalling_fs_options{.uninterruptible = uninterruptible});
        if (!fs.mounted()) GTEST_SKIP() << fs.failure();

        stuck.emplace([&] { return open_and_read(fs.file(files::stuck)); });
        const auto early = stuck->wait(500ms);
        ASSERT_FALSE(early) << describe(*early);
        stuck->interrupt();
        const auto interrupted = stuck->wait(uninterruptible ? 1s : 10s);
        if (uninterruptible) {
            EXPECT_FALSE(interrupted) << describe(*interrupted);
        } else {
            ASSERT_TRUE(interrupted) << "the interrupted read did not end";
            EXPECT_EQ(interrupted->call, "read");
            EXPECT_EQ(interrupted->result, -1);
            EXPECT_EQ(interrupted->error, EINTR) << describe(*interrupted);
        }
        fs.unmount();
        EXPECT_TRUE(stuck->wait(10s)) << "the stuck call did not end when unmounted";
    }
    ::signal(SIGUSR2, SIG_DFL);
}

// --- refuse_calls ----------------------------------------------------------

struct finished_program {
    int status = -1;
    std::string output;
};

// Runs words to their end with the standard output on a pipe.
finished_program run_program(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    finished_program finished;
    char chunk[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
        finished.output.append(chunk, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

TEST(WithoutOpenat2Test, AProbeUnderTheWrapperSeesOpenat2RefusedAndOtherCallsWork) {
    if (without_openat2().empty()) GTEST_SKIP() << "refuse_calls is not built for this machine";
    const std::vector<std::string> probe = {CHARCOUNT_OPENAT2_PROBE_PATH};
    const finished_program bare = run_program(probe);
    if (bare.output.starts_with("openat2: ENOSYS"))
        GTEST_SKIP() << "this kernel has no openat2 (older than 5.6)";
    EXPECT_EQ(bare.output, "openat2: ok\nopenat: ok\n");
    EXPECT_EQ(bare.status, 0);

    for (const std::string_view refusal : {"ENOSYS", "EPERM"}) {
        std::vector<std::string> words = without_openat2(refusal);
        words.insert(words.end(), probe.begin(), probe.end());
        const finished_program wrapped = run_program(words);
        EXPECT_EQ(wrapped.output, "openat2: " + std::string(refusal) + "\nopenat: ok\n");
        EXPECT_EQ(wrapped.status, 1) << refusal;
    }
}

// The seccomp filters a process runs under (its status's Seccomp_filters).
int seccomp_filters(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Seccomp_filters:")) return std::stoi(line.substr(16));
    return -1;
}

TEST(WithoutOpenat2Test, AServerStartedWithTheLauncherRunsUnderTheFilter) {
    if (!in_private_network()) GTEST_SKIP() << "no private network namespace";
    if (testing_windows_build()) GTEST_SKIP() << "the Windows build runs under Wine";
    if (without_openat2().empty()) GTEST_SKIP() << "refuse_calls is not built for this machine";
    // One filter more than a server started without it (which has those of
    // a run with io_uring refused, CHARCOUNT_FILE_READS=plain).
    int others = -1;
    {
        server_in_dir without_launcher;
        others = seccomp_filters(std::to_string(without_launcher.start().pid()));
    }
    server_in_dir with_launcher;
    with_launcher.launcher = without_openat2();
    const auto& server = with_launcher.start();
    EXPECT_EQ(seccomp_filters(std::to_string(server.pid())), others + 1);
}

}  // namespace
