// The tests' stalling file system (the stalling_fs program, a FUSE file
// system) mounted on a directory for one test: files that are slow, and a read
// and an open that never end, to show what the server does when a file
// system it reads stalls. The files and their content: stalling_fs_files.h.
#pragma once

#include "stalling_fs_files.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace blackbox {

struct stalling_fs_options {
    // How long each read call of slow.txt waits (the call that finds the end
    // too).
    std::chrono::milliseconds slow_delay{200};
    // How long each read call of big_slow.txt waits; a call reads 1 MiB at
    // most, so a count of it takes at least big_size / 1 MiB of these.
    std::chrono::milliseconds big_delay{20};
    std::int64_t big_size = 8 << 20;
    // Whether a waiting request ignores its caller being interrupted. By
    // default a signal to the caller (or its death) ends the wait with EINTR;
    // ignored, the caller waits even through SIGKILL until the file system
    // goes, so a server stuck in it can end only after unmount().
    bool uninterruptible = false;
};

// Declare it after the temp_dir it is mounted in, so that it is unmounted
// before that is removed; with uninterruptible requests, also after the
// server_process that may be stuck in it, which cannot end before it goes.
class stalling_mount {
public:
    // Starts stalling_fs on dir, an existing empty directory, in this
    // process's private mount namespace when it can have one, and waits until
    // it is mounted. Started as root it can be read by every user (the server
    // started as root reads as nobody).
    explicit stalling_mount(const std::filesystem::path& dir,
                            const stalling_fs_options& options = {});
    // unmount().
    ~stalling_mount();
    stalling_mount(const stalling_mount&) = delete;
    stalling_mount& operator=(const stalling_mount&) = delete;

    bool mounted() const { return mounted_; }
    // Why it is not mounted (FUSE missing or not allowed here, or what
    // stalling_fs said): the reason for a test's skip.
    const std::string& failure() const { return failure_; }
    // A file of it, e.g. file(stalling_fs_files::slow).
    std::filesystem::path file(std::string_view name) const { return dir_ / name; }

    // Detaches the mount and kills stalling_fs: every request still waiting
    // in it then fails (ECONNABORTED or ENOTCONN) and no process stays stuck.
    // Safe to call again.
    void unmount();

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    std::string failure_;
};

// What a file of the stalling file system of size bytes holds.
std::string stalling_fs_content(std::int64_t size);

}  // namespace blackbox
