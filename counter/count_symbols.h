// The character counter: it counts and says nothing; the server logs the
// count and words the error.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "count_pace.h"
#include "files.h"

enum class count_status {
    counted,         // the file was read to its end (or to its Ctrl-Z)
    did_not_open,    // no such file, no access, or not a regular file
    failed_to_read,  // a read failed part way, or a file that reports no size
                     // read on past the bound: no count can be trusted
};

struct count_result {
    count_status status = count_status::did_not_open;
    std::int64_t count = 0;  // meaningful only when counted
};

namespace counter {

// Bytes of the file read per system call: large enough that the calls cost
// little beside copying and counting (a cached 1 GiB file took 1.12 times
// the read limit in 512 KiB blocks, 1.35 in 128 KiB ones), small enough to
// stay in a processor's second-level cache between the kernel's copy and
// the count.
inline constexpr std::size_t read_block_size = 512 * 1024;
// Where the kernel copies a file's data: on a cache-line boundary, since
// many processors copy several times slower into a destination that is not
// (on an AMD EPYC, 3.5 to 8 times slower 16 bytes off), and that copy is
// most of a cached count.
inline constexpr std::size_t copy_alignment = 64;
struct alignas(copy_alignment) block_buffer : std::array<unsigned char, read_block_size> {};

struct stretch_helpers;  // parallel_count.h

// What a counting thread counts with: its own buffer, the stretch helpers
// a large file may share (none: counted by this thread alone), a stamp
// of the monotonic clock renewed after every read that brought data (none:
// not stamped), and the pace at which it gives way to arriving requests
// (none: it never rests).
struct count_tools {
    block_buffer* block = nullptr;
    stretch_helpers* helpers = nullptr;
    std::atomic<std::uint64_t>* data_seen_ms = nullptr;
    count_pace* pace = nullptr;
};

// Whether the opened file is large enough to be counted in stretches on
// every processor.
bool is_large(const platform::opened_file& file);

}  // namespace counter

// Counts how many characters equal to symbol the opened file holds when
// read in text mode, as it stood when opened: up to the size it had then,
// its holes read as zero bytes. Every count reads the file: none is kept
// for later requests, as no rule on file times can tell every change (a
// write through a shared mapping moves no time; some file systems keep
// whole seconds). The file stays open.
count_result count_opened(const platform::opened_file& file, char symbol,
                          counter::count_tools& tools);
