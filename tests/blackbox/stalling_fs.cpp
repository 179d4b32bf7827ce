// A read-only FUSE file system of the tests' own, whose files are slow or
// never answer: it shows what the server does when a file system it reads
// stalls. Mounted on an empty directory, in the foreground, until unmounted
// or killed:
//
//   stalling_fs [--slow-delay-ms=N] [--big-delay-ms=N] [--big-size=BYTES]
//               [--uninterruptible] MOUNTPOINT
//
// The files are listed in stalling_fs_files.h. They bypass the page cache
// (direct I/O), so each read call is one request here (split at 1 MiB):
// every read of slow.txt waits the slow delay, every read of big_slow.txt the
// big delay, even the one at the end that finds nothing more. A read of
// stuck.txt, an open of stuck_open.txt and a lookup of any name in the
// folder stuck_lookups never end by themselves.
//
// A waiting request ends early with EINTR when the kernel says its caller
// was interrupted (a signal, or the caller's death), as a well-behaved file
// system does; so a process stuck here can still be killed. With
// --uninterruptible interrupts are ignored, like a hung file system: the
// caller then waits, even through SIGKILL, until this program ends, when the
// kernel fails the request (ECONNABORTED; a new one, ENOTCONN).
//
// It is mounted with allow_other, so that a server started as root and
// serving as nobody can read it (root may mount with allow_other without
// user_allow_other in /etc/fuse.conf), and served by many threads, so that
// a stuck request holds one thread and the other files still answer.
#define FUSE_USE_VERSION 31

#include "stalling_fs_files.h"

#include <fuse.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

enum class behaviour { fast, slow, stuck_read, stuck_open };

struct served_file {
    std::string_view name;
    behaviour how;
    std::int64_t size;
    std::chrono::milliseconds delay;
};

struct file_system {
    std::vector<served_file> files;
    bool honour_interrupts = true;
};

struct options {
    std::chrono::milliseconds slow_delay = 200ms;
    std::chrono::milliseconds big_delay = 20ms;
    std::int64_t big_size = 8 << 20;
    bool uninterruptible = false;
    std::string mountpoint;
};

const file_system& this_file_system() {
    return *static_cast<const file_system*>(fuse_get_context()->private_data);
}

// The file a path names ("/slow.txt"), or nullptr.
const served_file* find_file(const char* path) {
    if (path[0] != '/') return nullptr;
    const std::string_view name(path + 1);
    for (const auto& file : this_file_system().files)
        if (file.name == name) return &file;
    return nullptr;
}

// Holds the request for delay, or for ever when there is none; false when
// its caller was interrupted first. libfuse wakes this thread with a signal
// when an interrupt comes (the "intr" option), and again each second until
// the request ends, so a wake-up lost just before the wait only delays it.
bool hold_request(std::optional<std::chrono::milliseconds> delay) {
    const bool honour_interrupts = this_file_system().honour_interrupts;
    const auto deadline = clock_type::now() + delay.value_or(0ms);
    for (;;) {
        if (honour_interrupts && fuse_interrupted()) return false;
        if (!delay) {
            ::pause();
            continue;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left <= 0ms) return true;
        ::poll(nullptr, 0, static_cast<int>(left.count()));
    }
}

// At mount: libfuse signals a request's thread when its caller is
// interrupted (the signal is intr_signal, SIGUSR1).
void* start(fuse_conn_info*, fuse_config* config) {
    void* served = fuse_get_context()->private_data;
    config->intr = static_cast<const file_system*>(served)->honour_interrupts ? 1 : 0;
    return served;
}

// Only wakes the thread: the signal ends its pause or poll (no SA_RESTART).
void wake_request(int) {}

int get_attributes(const char* path, struct stat* attributes, fuse_file_info*) {
    *attributes = {};
    attributes->st_uid = ::getuid();
    attributes->st_gid = ::getgid();
    if (std::string_view(path) == "/") {
        attributes->st_mode = S_IFDIR | 0555;
        attributes->st_nlink = 2;
        return 0;
    }
    // The folder of stuck lookups; a lookup of a name in it asks for the
    // name's attributes, and never has them. (A lookup holds its folder: the
    // kernel looks up one name of a FUSE folder at a time, here.)
    const std::string_view stuck_folder = stalling_fs_files::stuck_lookups;
    if (std::string_view(path).substr(1) == stuck_folder) {
        attributes->st_mode = S_IFDIR | 0555;
        attributes->st_nlink = 2;
        return 0;
    }
    if (std::string_view(path).substr(1).starts_with(stuck_folder) &&
        path[1 + stuck_folder.size()] == '/' && !hold_request(std::nullopt))
        return -EINTR;
    const served_file* file = find_file(path);
    if (file == nullptr) return -ENOENT;
    attributes->st_mode = S_IFREG | 0444;
    attributes->st_nlink = 1;
    attributes->st_size = static_cast<off_t>(file->size);
    attributes->st_blksize = 4096;
    attributes->st_blocks = static_cast<blkcnt_t>((file->size + 511) / 512);
    return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    if (std::string_view(path) != "/") return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& file : this_file_system().files)
        fill(buffer, std::string(file.name).c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int open_file(const char* path, fuse_file_info* info) {
    const served_file* file = find_file(path);
    if (file == nullptr) return -ENOENT;
    if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    if (file->how == behaviour::stuck_open && !hold_request(std::nullopt)) return -EINTR;
    // No page cache: each read call comes here, and each count of a slow
    // file is slow again.
    info->direct_io = 1;
    return 0;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    const served_file* file = find_file(path);
    if (file == nullptr) return -ENOENT;
    std::optional<std::chrono::milliseconds> delay = file->delay;
    if (file->how == behaviour::stuck_read) delay.reset();
    if (file->how != behaviour::fast && !hold_request(delay)) return -EINTR;
    if (offset >= file->size) return 0;
    const std::int64_t length = std::min(static_cast<std::int64_t>(size), file->size - offset);
    for (std::int64_t at = 0; at < length; ++at)
        buffer[at] = stalling_fs_files::byte_at(offset + at);
    return static_cast<int>(length);
}

bool parse_number(std::string_view text, std::int64_t& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && number >= 0;
}

// Reads the program's own options; false on a mistake.
bool parse_options(int argc, char** argv, options& chosen) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument(argv[index]);
        const auto value_of = [&](std::string_view prefix, std::int64_t& number) {
            return argument.starts_with(prefix) &&
                   parse_number(argument.substr(prefix.size()), number);
        };
        std::int64_t number = 0;
        if (value_of("--slow-delay-ms=", number)) {
            chosen.slow_delay = std::chrono::milliseconds(number);
        } else if (value_of("--big-delay-ms=", number)) {
            chosen.big_delay = std::chrono::milliseconds(number);
        } else if (value_of("--big-size=", number)) {
            chosen.big_size = number;
        } else if (argument == "--uninterruptible") {
            chosen.uninterruptible = true;
        } else if (!argument.starts_with("-") && chosen.mountpoint.empty()) {
            chosen.mountpoint = argument;
        } else {
            return false;
        }
    }
    return !chosen.mountpoint.empty();
}

}  // namespace

int main(int argc, char** argv) {
    options chosen;
    if (!parse_options(argc, argv, chosen)) {
        std::fprintf(stderr,
                     "usage: %s [--slow-delay-ms=N] [--big-delay-ms=N] [--big-size=BYTES] "
                     "[--uninterruptible] MOUNTPOINT\n",
                     argv[0]);
        return 2;
    }
    namespace files = stalling_fs_files;
    file_system served{{
                           {files::slow, behaviour::slow, files::small_size, chosen.slow_delay},
                           {files::fast, behaviour::fast, files::small_size, 0ms},
                           {files::stuck, behaviour::stuck_read, files::small_size, 0ms},
                           {files::stuck_open, behaviour::stuck_open, files::small_size, 0ms},
                           {files::big_slow, behaviour::slow, chosen.big_size, chosen.big_delay},
                       },
                       !chosen.uninterruptible};

    fuse_operations operations{};
    operations.init = start;
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.read = read_file;

    // libfuse installs its own handler only when the interrupt option is
    // given at start, which this version of it cannot parse; start() sets
    // the option once mounted.
    struct sigaction wake{};
    wake.sa_handler = wake_request;
    if (served.honour_interrupts && ::sigaction(SIGUSR1, &wake, nullptr) != 0) {
        std::perror("sigaction");
        return 1;
    }

    // In the foreground, many worker threads (each stuck request holds one).
    std::vector<std::string> words = {
        argv[0], "-f", "-o",
        "ro,allow_other,default_permissions,fsname=stalling_fs,subtype=stalling_fs,"
        "max_threads=64,max_idle_threads=8",
        chosen.mountpoint};
    std::vector<char*> fuse_argv;
    for (auto& word : words) fuse_argv.push_back(word.data());
    fuse_argv.push_back(nullptr);
    return fuse_main(static_cast<int>(words.size()), fuse_argv.data(), &operations, &served);
}
