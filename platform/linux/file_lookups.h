// Linux steps of the file rules shared by the workers' opens
// (linux/files.cpp) and the serving thread's own reads
// (linux/quick_reads*.cpp), so that both keep them alike.
#pragma once

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>

#include "files.h"

namespace platform {

// statx's mount identifier that is never reused (STATX_MNT_ID_UNIQUE, Linux
// 6.8), which older headers do not name.
inline constexpr unsigned mount_id_unique = 0x00004000U;

// Lookups under a root folder: openat2 from its descriptor, RESOLVE_IN_ROOT,
// with the magic links refused as everywhere.
inline int lookup_base(const file_root& root) {
    return root.folder != no_file ? static_cast<int>(root.folder) : AT_FDCWD;
}
inline unsigned long long root_resolve(const file_root& root) {
    return root.folder != no_file ? RESOLVE_IN_ROOT : 0;
}

// Whether a reopen may wait for the file: until another process's write
// lease on it is given up (up to fs.lease-break-time, 45 s by default).
enum class reopen_waits : bool { may_wait, never };

// Opens the folder of this process's descriptors (/proc/self/fd), through
// which reopen_for_reading finds a descriptor's file by its number alone;
// -1 without /proc. The folder stays this process's: a child forked later
// must not use it.
inline int open_fd_links() {
    int fd;
    do {
        fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The name of descriptor fd's link: its number within the folder of
// descriptors (in_folder), else its path /proc/self/fd/N; zero-terminated.
inline const char* descriptor_link(char (&name)[32], int fd, bool in_folder) {
    constexpr char folder[] = "/proc/self/fd/";
    char* at = name;
    if (!in_folder) at = std::strcpy(name, folder) + sizeof folder - 1;
    *std::to_chars(at, name + sizeof name - 1, fd).ptr = '\0';
    return name;
}

// Opens for reading the very file behind an O_PATH descriptor already found
// to be a stored regular file, through its descriptor's link, so that no
// other file can be put under its name meanwhile. Without /proc mounted
// this fails and the file is refused: reopening by name could open a
// device swapped in after the check. fd_links: the folder of this process's
// descriptors, opened once at start (files.h), or -1 for
// /proc/self/fd.
inline int reopen_for_reading(int path_fd, reopen_waits waits, int fd_links = -1) {
    char own_link[32];
    descriptor_link(own_link, path_fd, fd_links >= 0);
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY |
                      (waits == reopen_waits::never ? O_NONBLOCK : 0);
    int fd;
    do {
        fd = ::openat(fd_links >= 0 ? fd_links : AT_FDCWD, own_link, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace platform
