// The file operations the counter needs from the operating system: open a
// regular file and learn its size, read at an offset, and find where its
// stored data and its holes lie. Sources: linux/files.cpp with
// posix/file_reads.cpp, and windows/files.cpp; a unit test links the
// counter against a fake of its own instead.
//
// Reads are positioned and use no file offset, so that several threads may
// read stretches of one open file at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace platform {

// A file opened for reading: a descriptor or a HANDLE.
using file_handle = std::intptr_t;
inline constexpr file_handle no_file = -1;

struct opened_file {
    file_handle handle = no_file;
    // The size the file reported when it was opened; 0 for a file that
    // reports none (some read on all the same).
    std::int64_t size = 0;
};

// Opens an existing regular (disk) file for reading, without exclusive
// access and without ever blocking on it. Nothing else is ever opened for
// reading: a directory, a device, a pipe, a socket, a file the kernel makes
// up on reading (procfs, sysfs, cgroup and their kin), a file reached
// through a link of the process file system that stands for an open file
// or directory (/proc/self/fd/N, /proc/PID/cwd, ...), and on Windows any
// name that starts with two slashes or backslashes (another host, a pipe, a
// device) give no_file.
opened_file open_regular_file(const char* name);

// The folder that every name is looked up in as if it were / (--root), made
// once at start by open_file_root; by default none, and names are looked up
// as the process sees them.
//   Linux: folder is a descriptor of it. Where the kernel has openat2, every
//   lookup is made beneath it (RESOLVE_IN_ROOT: no "..", absolute name or
//   symbolic link leads out). Where openat2 is refused (a kernel before 5.6,
//   or a system-call filter such as a service manager's), names are looked
//   up from the folder (a leading / stands for the folder), and the process
//   confines its own reads to the folder with Landlock (confine_reads): a
//   name that climbs out, however a writer of the folder races, reaches a
//   file the kernel will not open. The hosts file, which the name lookups
//   read, stays readable; hosts_file names it, and it is never counted.
//   Windows: folder is a handle held open on it (it cannot be moved away
//   meanwhile), final_path where it really lies ("\\?\C:\srv"); each
//   file opened is checked to lie under final_path before it is read.
struct file_root {
    file_handle folder = no_file;
    bool landlocked = false;
    struct file_identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    } hosts_file;
    char final_path[wire::name_size] = {};
};

// Room for the reason open_file_root failed, with its terminating zero.
inline constexpr std::size_t file_root_reason_size = 160;

// Opens the folder named as the root of every lookup, or says in reason why
// the server cannot confine its names to it: the folder does not open, or
// (Linux) the kernel has neither openat2 nor Landlock, or refuses both;
// (Windows) its final path cannot be had.
bool open_file_root(const char* name, file_root& root, char (&reason)[file_root_reason_size]);

// Where open_file_root chose Landlock, confines every thread of the process
// made from now on, and the calling one, to reading files beneath the root
// folder (and the hosts file): called once, after the files read at start
// (the user database, the resolver's configuration) and before any other
// thread starts. Elsewhere, and on Windows, nothing. False, with the
// reason, when the kernel refuses: the server must not serve then.
bool confine_reads(file_root& root, char (&reason)[file_root_reason_size]);

// The mounts one thread has found to hold stored files, so that a later open
// there need not ask the file system's type again: on Linux, mounts known
// by the identifier the kernel never reuses (Linux 6.8 and later; before
// that nothing is remembered). Each thread keeps its own.
struct stored_mounts_seen {
    static constexpr std::size_t room = 16;
    std::uint64_t mounts[room] = {};
    std::size_t count = 0;
    std::size_t next = 0;  // the one to replace when full
};
// The name is looked up under root.
opened_file open_regular_file(const char* name, const file_root& root, stored_mounts_seen& seen);

// Opens for reading, under the same rules, the file that a lookup of its
// name has already found: found finds the file without having opened it
// (an O_PATH descriptor on Linux). found is closed, whatever the outcome.
// The name is not looked up again: that saves a call, and leaves no moment
// in which another file could be put under it.
opened_file open_found_file(file_handle found, const file_root& root, stored_mounts_seen& seen);

// Reads up to size bytes starting at offset; returns how many were read
// (which may be fewer than asked even before the end), 0 at the end of the
// file, -1 on a failed read.
long read_at(file_handle file, std::int64_t offset, unsigned char* into, std::size_t size);

// Where stored data begins at or after offset: offset itself when it lies in
// data or the file system cannot tell holes; the file's end when only a hole
// follows. A hole reads as zero bytes and is not stored.
std::int64_t next_data(file_handle file, std::int64_t offset);
// Where the next hole begins at or after offset (the file's end counts as
// one), or no_hole_known when the file system cannot tell: what follows is
// then read as data, and the reads tell where the file ends.
inline constexpr std::int64_t no_hole_known = INT64_MAX;
std::int64_t next_hole(file_handle file, std::int64_t offset);

void close_file(file_handle file);

}  // namespace platform
