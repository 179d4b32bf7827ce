// The tests' own tools, tested on their own (not the server): the wrapper
// that refuses openat2 (without_openat2).
#include <gtest/gtest.h>

#include "harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#ifndef CHARCOUNT_OPENAT2_PROBE_PATH
#error "CHARCOUNT_OPENAT2_PROBE_PATH must name the openat2 probe"
#endif

namespace {

using namespace blackbox;

// --- without_openat2 -------------------------------------------------------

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
    if (without_openat2().empty()) GTEST_SKIP() << "without_openat2 is not built for this machine";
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
    if (without_openat2().empty()) GTEST_SKIP() << "without_openat2 is not built for this machine";
    server_in_dir with_launcher;
    with_launcher.launcher = without_openat2();
    const auto& server = with_launcher.start();
    EXPECT_EQ(seccomp_filters(std::to_string(server.pid())), seccomp_filters("self") + 1);
}

}  // namespace
