#include "stalling_mount.h"

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#ifndef CHARCOUNT_STALLING_FS_PATH
#error "CHARCOUNT_STALLING_FS_PATH must name the stalling_fs program, or be empty"
#endif

namespace blackbox {

namespace {

// Starts a program with its standard output and error into output_fd; it is
// killed if this process ends first, so that no file system outlives the
// test that made it.
pid_t start_program(const std::vector<std::string>& words, int output_fd) {
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(output_fd, STDOUT_FILENO);
    ::dup2(output_fd, STDERR_FILENO);
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

std::string whole_file(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
        if (got <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
    return "was killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

stalling_mount::stalling_mount(const std::filesystem::path& dir,
                               const stalling_fs_options& options)
    : dir_(dir) {
    const std::string program = CHARCOUNT_STALLING_FS_PATH;
    if (program.empty()) {
        failure_ = "stalling_fs was not built: libfuse3 (pkg-config fuse3) was not found";
        return;
    }
    // Mounted in a namespace of this process's own, the file system goes with
    // it however the test ends; where that is not allowed, in the shared one.
    enter_private_mounts();
    struct stat before {};
    if (::stat(dir_.c_str(), &before) != 0) {
        failure_ = "no directory " + dir_.string() + " to mount on";
        return;
    }
    std::vector<std::string> words = {
        program, "--slow-delay-ms=" + std::to_string(options.slow_delay.count()),
        "--big-delay-ms=" + std::to_string(options.big_delay.count()),
        "--big-size=" + std::to_string(options.big_size)};
    if (options.uninterruptible) words.emplace_back("--uninterruptible");
    words.push_back(dir_.string());

    // What it says, kept in memory: a file, so that it never blocks on it.
    const int output_fd = ::memfd_create("stalling_fs output", MFD_CLOEXEC);
    if (output_fd < 0) {
        failure_ = "memfd_create failed";
        return;
    }
    pid_ = start_program(words, output_fd);
    // Mounted when the directory is on another device.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!mounted_) {
        int status = 0;
        if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
            failure_ = "stalling_fs " + (pid_ < 0 ? "did not start" : exit_text(status)) + ": " +
                       whole_file(output_fd);
            pid_ = -1;
            break;
        }
        struct stat now {};
        if (::stat(dir_.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            mounted_ = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            failure_ = "stalling_fs did not mount in 20 s: " + whole_file(output_fd);
            unmount();
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::close(output_fd);
}

stalling_mount::~stalling_mount() { unmount(); }

void stalling_mount::unmount() {
    if (pid_ < 0) return;
    // A lazy unmount, which open files and stuck callers do not hold up; where
    // this process may not unmount (mounted by the set-user-ID fusermount3),
    // fusermount3 does it.
    if (::umount2(dir_.c_str(), MNT_DETACH) != 0) {
        const pid_t helper = start_program({"fusermount3", "-u", "-z", dir_.string()}, 2);
        if (helper > 0) ::waitpid(helper, nullptr, 0);
    }
    // Its end ends every request still waiting in it.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    mounted_ = false;
}

std::string stalling_fs_content(std::int64_t size) {
    std::string content(static_cast<std::size_t>(size), '\0');
    for (std::int64_t at = 0; at < size; ++at)
        content[static_cast<std::size_t>(at)] = stalling_fs_files::byte_at(at);
    return content;
}

}  // namespace blackbox
