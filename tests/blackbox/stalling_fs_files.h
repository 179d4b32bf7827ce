// The files the stalling file system (stalling_fs.cpp) serves, shared by the
// program and by the harness, so that a test knows what a count of one of
// them should give.
#pragma once

#include <cstdint>
#include <string_view>

namespace stalling_fs_files {

// Each read request is answered after the slow delay.
inline constexpr std::string_view slow = "slow.txt";
// Answered at once: a file the stuck ones do not hold up.
inline constexpr std::string_view fast = "fast.txt";
// A read never ends (until the file system goes).
inline constexpr std::string_view stuck = "stuck.txt";
// An open never ends (until the file system goes).
inline constexpr std::string_view stuck_open = "stuck_open.txt";
// A folder (not listed) in which the lookup of any name never ends (until
// the file system goes), as on a file system that stops answering even to
// find a name: stuck_lookups/1.txt, ...
inline constexpr std::string_view stuck_lookups = "stuck_lookups";
// A large file whose read requests each wait the big delay.
inline constexpr std::string_view big_slow = "big_slow.txt";

// The size of every file but big_slow.txt.
inline constexpr std::int64_t small_size = 4096;

// Every file holds this line over and over, cut at the file's size.
inline constexpr std::string_view line = "a stalling file: each read may wait a while.\n";

inline char byte_at(std::int64_t offset) {
    return line[static_cast<std::size_t>(offset) % line.size()];
}

}  // namespace stalling_fs_files
