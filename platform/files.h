// The file operations the counter needs from the operating system: open a
// regular file and learn its size, read at an offset, and find where its
// stored data and its holes lie. Sources: files_linux.cpp, files_windows.cpp;
// a unit test links the counter against a fake of its own instead.
//
// Reads are positioned and use no file offset, so that several threads may
// read stretches of one open file at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// A file opened for reading: a descriptor or a HANDLE.
using file_handle = std::intptr_t;
inline constexpr file_handle no_file = -1;

// What tells one state of a file from another: the same file changed in
// place, grown, cut or put under the name anew differs in some field. Times
// are in nanoseconds on the file clock (file_clock_now).
struct file_state {
    bool known = false;  // false where the layer cannot tell
    std::uint64_t device = 0;
    std::uint64_t file_number = 0;  // the inode, or the file index
    std::int64_t size = 0;
    std::int64_t modified = 0;  // the last write to the data
    std::int64_t changed = 0;   // the last change of data or attributes
    // The file lives on a local file system that stamps its times to the
    // nanosecond from this machine's clock (ext4, XFS, Btrfs, tmpfs, ...),
    // rather than in whole seconds or 2 s steps (FAT) or from another host's
    // clock (a network file system). Not part of the state itself.
    bool fine_grained_times = false;
};

struct opened_file {
    file_handle handle = no_file;
    // The size the file reported when it was opened; 0 for a file that
    // reports none (some read on all the same).
    std::int64_t size = 0;
    // The opened file's own state (not the name's: that may be another
    // file by now).
    file_state state;
};

// Now, on the clock file times are taken from, in nanoseconds.
std::int64_t file_clock_now();

// A regular file found by its name, with its size and state, before it is
// opened for reading: a repeat whose count is known needs no more.
struct located_file {
    file_handle handle = no_file;  // the platform's own reference to it
    std::int64_t size = 0;
    file_state state;
};

// Finds an existing regular (disk) file without opening it for reading (on
// Windows, where nothing finds a file short of opening it, it is opened).
// Nothing else is ever opened: a directory, a device, a pipe, a socket, and
// on Windows any name that starts with two slashes or backslashes (another
// host, a pipe, a device) give no_file.
located_file locate_regular_file(const char* name);
// Opens the located file for reading without exclusive access and without
// ever blocking, and lets go of located. A file the kernel makes up on
// reading (procfs, sysfs, cgroup and their kin) gives no_file.
opened_file open_located(located_file& located);
// Lets go of a located file that is not to be read.
void forget_located(located_file& located);

// Both steps at once.
inline opened_file open_regular_file(const char* name) {
    located_file located = locate_regular_file(name);
    if (located.handle == no_file) return {};
    return open_located(located);
}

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
