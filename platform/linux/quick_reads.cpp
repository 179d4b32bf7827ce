// Linux: small cached files read on the serving thread, through io_uring
// where the kernel allows it, else with one system call per step.
//
// Each file goes through three steps, every one of which the kernel does
// without waiting or refuses:
//   1. the name is found (O_PATH: nothing is opened for reading) only if
//      every step of its lookup is in the kernel's cache (RESOLVE_CACHED),
//      without passing a link of the process file system
//      (RESOLVE_NO_MAGICLINKS);
//   2. what was found is looked at (statx, cached attributes only): a
//      regular file of quick_read_room bytes at most, on a mount whose file
//      system keeps its files on a local disk or in memory, is reopened for
//      reading through its descriptor's link, so that no other file can be
//      put under the name meanwhile, never waiting for another process's
//      lease on it to be broken;
//   3. it is read from the cache (RWF_NOWAIT; tmpfs, from memory) and both
//      descriptors closed.
// A file that fails step 2 or 3 is left to the workers with the descriptor
// that found it; one not found in step 1, by its name. Either way it carries
// its file system: the mount step 2 saw, or for a name not found, the mount
// of its deepest folder that a lookup finds without waiting.
//
// Steps 1 and 3 go through the ring (linux/quick_reads_ring.cpp) or with
// plain system calls (here); step 2 and the file system of a name not found
// are linux/quick_reads_mounts.cpp's.
#include "quick_reads.h"

#include "linux/file_lookups.h"
#include "linux/quick_reader.h"
#include "resident.h"

#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// Lookups that fail rather than wait (Linux 5.12), which older headers do
// not name.
constexpr std::uint64_t resolve_cached = 0x20;

void close_if_open(int fd) {
    if (fd >= 0) ::close(fd);
}

// Step 1 as one system call per name.
void find_each(quick_reader& reader, const quick_read* batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const long fd = ::syscall(SYS_openat2, reader.base, batch[i].name, &reader.lookup,
                                  sizeof reader.lookup);
        reader.found[i] = fd >= 0 ? static_cast<int>(fd) : -1;
    }
}

// Step 3 as one system call per read.
void read_each(quick_reader& reader, quick_read* batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        reader.got[i] = -1;
        if (reader.opened[i] < 0 || batch[i].into == nullptr) continue;
        iovec into{const_cast<unsigned char*>(batch[i].into), reader.sizes[i]};
        const int flags = reader.reads[i] == mount_reads::from_cache ? RWF_NOWAIT : 0;
        reader.got[i] = reader.sizes[i] > 0 ? ::preadv2(reader.opened[i], &into, 1, 0, flags) : 0;
    }
}

// Whether the kernel looks names up without waiting, or refuses: openat2
// refused (a kernel before 5.6, a seccomp profile) or RESOLVE_CACHED
// unknown (before 5.12).
bool kernel_finds_without_waiting(int base, const open_how& lookup) {
    const long fd = ::syscall(SYS_openat2, base, "/", &lookup, sizeof lookup);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

std::size_t page_size() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// Opens the folder of this process's descriptors into a page that a fork
// wipes (Linux 4.14); without either, reopens go by name.
void keep_fd_links(quick_reader& reader) {
    void* page = ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (page == MAP_FAILED) return;
    if (::madvise(page, page_size(), MADV_WIPEONFORK) != 0) {
        ::munmap(page, page_size());
        return;
    }
    reader.fd_links_page = static_cast<int*>(page);
    const int fd_links = open_fd_links();
    *reader.fd_links_page = fd_links >= 0 ? fd_links + 1 : 0;
}

}  // namespace

quick_reader_start start_quick_reader(bool allow_ring, const file_root& root) {
    quick_reader_start start;
    void* memory = std::calloc(1, sizeof(quick_reader));
    if (memory == nullptr) return start;
    quick_reader& reader = *new (memory) quick_reader;
    reader.room = new (std::nothrow) batch_room;
    if (reader.room == nullptr) {
        end_quick_reader(&reader);
        return start;
    }
    // Used all round, batch after batch: resident from the start.
    make_resident(reader.room, sizeof(batch_room));
    start.reader = &reader;
    reader.lookup.flags = O_PATH | O_CLOEXEC;
    reader.lookup.resolve = RESOLVE_NO_MAGICLINKS | resolve_cached | root_resolve(root);
    reader.base = lookup_base(root);
    // Names under Landlock are looked up by the workers alone: a plain
    // lookup may wait on its file system.
    if (root.landlocked || !kernel_finds_without_waiting(reader.base, reader.lookup))
        return start;
    reader.working_folder_mount = mount_of(reader.base, ".");
    keep_fd_links(reader);
    reader.ring_started =
        allow_ring && start_ring(reader, start.ring_refusal, sizeof start.ring_refusal);
    if (reader.ring_started)
        reader.path = quick_path::ring;
    else
        reader.path = quick_path::plain_calls;
    start.path = reader.path;
    return start;
}

void end_quick_reader(quick_reader* reader) {
    if (reader == nullptr) return;
    close_quick_reads(*reader);
    if (reader->ring_started) io_uring_queue_exit(&reader->ring);
    if (reader->fd_links_page != nullptr) {
        if (*reader->fd_links_page > 0) ::close(*reader->fd_links_page - 1);
        ::munmap(reader->fd_links_page, page_size());
    }
    delete reader->room;
    reader->~quick_reader();
    std::free(reader);
}

void read_quickly(quick_reader& reader, quick_read* batch, std::size_t count) {
    if (count > quick_batch) count = quick_batch;
    for (std::size_t i = 0; i < count; ++i) {
        batch[i].outcome = quick_outcome::left_to_workers;
        batch[i].found = no_file;
        batch[i].file_system = 0;
    }
    if (reader.path == quick_path::none || count == 0) return;
    // The ring's path is checked at each step: a failure gives it up.
    if (reader.path == quick_path::ring)
        find_in_ring(reader, batch, count);
    else
        find_each(reader, batch, count);
    // Each file to be read gets its place in the room, after those before it.
    std::size_t room_used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        reader.opened[i] = -1;
        reader.sizes[i] = 0;
        batch[i].into = nullptr;
        if (reader.found[i] < 0) continue;
        reader.opened[i] = check_and_reopen(reader, reader.found[i], reader.sizes[i],
                                            reader.reads[i], batch[i].file_system);
        if (reader.opened[i] < 0 || room_used + reader.sizes[i] > quick_batch_room) continue;
        batch[i].into = reader.room->bytes + room_used;
        room_used += (reader.sizes[i] + quick_read_alignment - 1) & ~(quick_read_alignment - 1);
    }
    if (reader.path == quick_path::ring)
        read_in_ring(reader, batch, count);
    else
        read_each(reader, batch, count);
    reader.batch_count = count;
    // Whole only when the read gave the size the file had when looked at.
    // Any other file found goes to the workers as found: the caller closes it.
    for (std::size_t i = 0; i < count; ++i) {
        if (reader.opened[i] < 0 || reader.got[i] != static_cast<long>(reader.sizes[i])) {
            batch[i].found = reader.found[i] >= 0 ? reader.found[i] : no_file;
            reader.found[i] = -1;
            if (batch[i].file_system == 0)
                batch[i].file_system = file_system_of_folders(reader, batch[i].name);
            continue;
        }
        batch[i].length = reader.sizes[i];
        batch[i].outcome = quick_outcome::read_whole;
    }
}

void close_quick_reads(quick_reader& reader) {
    const std::size_t count = reader.batch_count;
    reader.batch_count = 0;
    if (reader.path != quick_path::ring) {
        for (std::size_t i = 0; i < count; ++i) {
            close_if_open(reader.opened[i]);
            close_if_open(reader.found[i]);
        }
        return;
    }
    close_in_ring(reader, count);
}

}  // namespace platform
