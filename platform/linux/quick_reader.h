// The serving thread's reader of small files on Linux (quick_reads.h), as its
// three steps share it: linux/quick_reads.cpp runs the batch (and each step
// with plain system calls), linux/quick_reads_ring.cpp runs steps 1 and 3
// and the closes through io_uring, linux/quick_reads_mounts.cpp looks at what
// step 1 found (step 2) and at the file system of a name not found.
#pragma once

#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>

#include "quick_reads.h"

namespace platform {

// How a mount's files are read here.
enum class mount_reads : unsigned char {
    none,         // not here: left to the workers
    from_cache,   // only what the page cache holds (RWF_NOWAIT)
    from_memory,  // tmpfs, which keeps its files in memory and refuses
                  // RWF_NOWAIT: a plain read (a page swapped out comes back
                  // from this machine's own swap)
};

struct mount_kind {
    std::uint64_t mount = 0;
    mount_reads reads = mount_reads::none;
};

// The room of a batch's files.
struct alignas(quick_read_alignment) batch_room {
    unsigned char bytes[quick_batch_room];
};

struct quick_reader {
    quick_path path = quick_path::none;
    batch_room* room = nullptr;
    io_uring ring{};
    open_how lookup{};
    // Where names are looked up from: the working folder, or the root folder
    // (then with RESOLVE_IN_ROOT in lookup).
    int base = AT_FDCWD;
    // This process's folder of descriptors, opened once: a reopen then looks
    // up one name in it, rather than walking /proc, the process's own link
    // and its folder anew for every file. The descriptor plus one is kept in
    // a page of its own that a fork hands the child wiped, because the
    // folder stays the parent's: a child sees 0 and reopens through
    // /proc/self/fd/N by name, as does a reader without the page.
    int* fd_links_page = nullptr;
    // Mounts already classed, by the identifier the kernel never reuses.
    static constexpr std::size_t mount_room = 32;
    mount_kind mounts[mount_room];
    std::size_t mount_count = 0;
    std::size_t mount_next = 0;  // the one to replace when full
    // The mount of the working folder, which the server never leaves.
    std::uint64_t working_folder_mount = 0;
    // The batch under way.
    int found[quick_batch];
    int opened[quick_batch];
    std::size_t sizes[quick_batch];
    mount_reads reads[quick_batch];
    long got[quick_batch];
    std::size_t batch_count = 0;  // whose descriptors are still open
    // The number of the ring's present submission step, carried by each of
    // its entries beside the file's index.
    std::uint64_t step = 0;
    bool ring_started = false;  // to be ended, even once given up
    bool ring_disabled = false;  // made disabled: enabled by its first submission
};

// Step 1 through the ring: every lookup of the batch in one submission.
void find_in_ring(quick_reader& reader, const quick_read* batch, std::size_t count);

// Step 2: the file found is looked at, and reopened for reading if it is
// read here. Its mount goes into file_system, whether it is read here or not.
int check_and_reopen(quick_reader& reader, int found, std::size_t& size, mount_reads& reads,
                     std::uint64_t& file_system);

// Step 3 through the ring: every read of the batch in one submission.
void read_in_ring(quick_reader& reader, quick_read* batch, std::size_t count);

// The closes of the batch's count files in one submission.
void close_in_ring(quick_reader& reader, std::size_t count);

// The mount of what path_at names (cached attributes only: no file system is
// asked), or of what the descriptor path_fd found when path_at is ""; 0 when
// the kernel does not say.
std::uint64_t mount_of(int path_fd, const char* path_at);

// The file system of a name not found without waiting (linux/quick_reads_mounts.cpp).
std::uint64_t file_system_of_folders(const quick_reader& reader, const char* name);

// Sets up the ring, or says why the kernel refused it.
bool start_ring(quick_reader& reader, char* refusal, std::size_t refusal_size);

}  // namespace platform
