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
#include "quick_reads.h"

#include "files_linux.h"
#include "resident.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <liburing.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// Lookups that fail rather than wait (Linux 5.12), which older headers do
// not name.
constexpr std::uint64_t resolve_cached = 0x20;
// statmount (Linux 6.8): a mount's file system type by its unique
// identifier. Older headers name neither the call nor its structures.
constexpr long statmount_call = 457;
struct mount_request {
    std::uint32_t size = sizeof(mount_request);
    std::uint32_t spare = 0;
    std::uint64_t mount = 0;
    std::uint64_t wanted = 0;
};
constexpr std::uint64_t statmount_super_block = 0x1;
// Where struct statmount keeps what was written and the file system's
// magic number.
constexpr std::size_t statmount_mask_at = 8;
constexpr std::size_t statmount_magic_at = 24;

// File systems whose opens and cached reads never wait on another process
// or host: disks of this machine, and memory. Network and user-space file
// systems (NFS, FUSE...) may answer an open after any time: their files are
// left to the workers.
constexpr unsigned long disk_file_systems[] = {
    EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC,
};

// How a mount's files are read here.
enum class mount_reads : unsigned char {
    none,         // not here: left to the workers
    from_cache,   // only what the page cache holds (RWF_NOWAIT)
    from_memory,  // tmpfs, which keeps its files in memory and refuses
                  // RWF_NOWAIT: a plain read (a page swapped out comes back
                  // from this machine's own swap)
};

// Room enough for the largest submission of a batch (two closes per file),
// with as much again to spare.
constexpr unsigned ring_entries = 4 * quick_batch;

struct mount_kind {
    std::uint64_t mount = 0;
    mount_reads reads = mount_reads::none;
};

}  // namespace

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
};

namespace {

mount_reads reads_of_file_system(std::uint64_t magic) {
    if (magic == TMPFS_MAGIC) return mount_reads::from_memory;
    for (const unsigned long disk : disk_file_systems)
        if (magic == disk) return mount_reads::from_cache;
    return mount_reads::none;
}

// How the mount's files are read here, asked of the kernel once per mount.
mount_reads reads_on_mount(quick_reader& reader, std::uint64_t mount) {
    for (std::size_t i = 0; i < reader.mount_count; ++i)
        if (reader.mounts[i].mount == mount) return reader.mounts[i].reads;
    mount_request request;
    request.mount = mount;
    request.wanted = statmount_super_block;
    alignas(8) unsigned char answer[512] = {};
    mount_reads reads = mount_reads::none;
    if (::syscall(statmount_call, &request, answer, sizeof answer, 0) == 0) {
        std::uint64_t mask = 0, magic = 0;
        std::memcpy(&mask, answer + statmount_mask_at, sizeof mask);
        std::memcpy(&magic, answer + statmount_magic_at, sizeof magic);
        if ((mask & statmount_super_block) != 0) reads = reads_of_file_system(magic);
    }
    mount_kind& kind = reader.mount_count < quick_reader::mount_room
                           ? reader.mounts[reader.mount_count++]
                           : reader.mounts[reader.mount_next++ % quick_reader::mount_room];
    kind = {mount, reads};
    return reads;
}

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

// The ring is given up for good, and the plain calls take over, after any
// submission or wait that fails unexpectedly: what such a failure leaves in
// the ring (entries not taken, completions not reaped) could otherwise be
// taken by a later batch for its own, and a reply carry another file's count.
void give_up_ring(quick_reader& reader) { reader.path = quick_path::plain_calls; }

// Marks a prepared entry with the present step's number and its index.
void mark(const quick_reader& reader, io_uring_sqe* entry, std::size_t index) {
    io_uring_sqe_set_data64(entry, (reader.step << 8) | index);
}

// Submits all that was prepared (count entries) and hands each completion's
// result to record, by the index its entry carried. The ring's operations
// here all complete while being submitted, or fail at once. A submission
// that fails before it starts (an empty name, say) ends the kernel's taking
// of the rest on kernels that cannot be told to go on (before 5.18): what is
// left is submitted again. Returns how many entries the kernel took: those
// after them were never submitted (and the ring is given up).
template <typename Record>
unsigned submit_and_reap(quick_reader& reader, unsigned count, Record record) {
    unsigned submitted = 0;
    while (io_uring_sq_ready(&reader.ring) > 0) {
        const int taken = io_uring_submit(&reader.ring);
        if (taken == -EINTR) continue;
        if (taken <= 0) {
            give_up_ring(reader);
            break;
        }
        submitted += static_cast<unsigned>(taken);
    }
    unsigned left = submitted < count ? submitted : count;
    while (left > 0) {
        io_uring_cqe* done = nullptr;
        const int waited = io_uring_wait_cqe(&reader.ring, &done);
        if (waited == -EINTR) continue;
        if (waited < 0) {
            give_up_ring(reader);
            break;
        }
        const std::uint64_t data = io_uring_cqe_get_data64(done);
        // Only this step's own completions: never one of an earlier step.
        if ((data >> 8) == reader.step) {
            record(static_cast<std::size_t>(data & 0xff), done->res);
            --left;
        }
        io_uring_cqe_seen(&reader.ring, done);
    }
    ++reader.step;
    return submitted;
}

// Step 1 through the ring: every lookup of the batch in one submission.
void find_in_ring(quick_reader& reader, const quick_read* batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) reader.found[i] = -1;
    unsigned prepared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        io_uring_sqe* entry = io_uring_get_sqe(&reader.ring);
        if (entry == nullptr) break;
        io_uring_prep_openat2(entry, reader.base, batch[i].name, &reader.lookup);
        mark(reader, entry, i);
        ++prepared;
    }
    submit_and_reap(reader, prepared, [&](std::size_t i, int result) {
        if (i < count) reader.found[i] = result >= 0 ? result : -1;
    });
}

// Step 2: the file found is looked at, and reopened for reading if it is
// read here. Its mount goes into file_system, whether it is read here or not.
int check_and_reopen(quick_reader& reader, int found, std::size_t& size, mount_reads& reads,
                     std::uint64_t& file_system) {
    struct statx info {};
    if (::statx(found, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                STATX_TYPE | STATX_SIZE | mount_id_unique, &info) != 0)
        return -1;
    if ((info.stx_mask & mount_id_unique) != 0) file_system = info.stx_mnt_id;
    const unsigned needed = STATX_TYPE | STATX_SIZE | mount_id_unique;
    if ((info.stx_mask & needed) != needed || !S_ISREG(info.stx_mode) ||
        info.stx_size > quick_read_room)
        return -1;
    reads = reads_on_mount(reader, info.stx_mnt_id);
    if (reads == mount_reads::none) return -1;
    size = static_cast<std::size_t>(info.stx_size);
    const int fd_links = reader.fd_links_page != nullptr ? *reader.fd_links_page - 1 : -1;
    return reopen_for_reading(found, reopen_waits::never, fd_links);
}

// The mount of what path_at names (cached attributes only: no file system is
// asked), or of what the descriptor path_fd found when path_at is ""; 0 when
// the kernel does not say.
std::uint64_t mount_of(int path_fd, const char* path_at) {
    struct statx info {};
    const int flags = AT_STATX_DONT_SYNC | (path_at[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(path_fd, path_at, flags, mount_id_unique, &info) != 0 ||
        (info.stx_mask & mount_id_unique) == 0)
        return 0;
    return info.stx_mnt_id;
}

// Folders of a name looked at, at most, for its file system: a name of
// many folders costs the serving thread no more than this.
constexpr int most_folder_probes = 4;

// Whether the folder name[0, end) is found without waiting; its mount, when
// it is, in mount.
bool folder_found(const quick_reader& reader, char (&folder)[1024], const char* name,
                  std::size_t end, std::uint64_t& mount) {
    std::memcpy(folder, name, end);
    folder[end] = '\0';
    const long fd =
        ::syscall(SYS_openat2, reader.base, folder, &reader.lookup, sizeof reader.lookup);
    if (fd < 0) return false;
    mount = mount_of(static_cast<int>(fd), "");
    ::close(static_cast<int>(fd));
    return true;
}

// The file system of a name not found without waiting (not yet looked up,
// or a lookup that would wait on its file system, perhaps for ever): the
// mount of its deepest folder that the kernel finds without waiting, which
// is where its lookup would wait. Its own folder is tried first (a missing
// file in a folder that exists, most often); failing that, the folders
// between are halved, most_folder_probes tries in all: the deepest folder
// found among those tried gives the mount. 0 when none is found.
std::uint64_t file_system_of_folders(const quick_reader& reader, const char* name) {
    // A kernel that names no mount for ever (before 6.8) names none here.
    if (reader.working_folder_mount == 0) return 0;
    char folder[1024];
    const std::size_t length = std::strlen(name);
    if (length >= sizeof folder) return 0;
    // Where each folder of the name ends: before each run of separators
    // ("a//b" gives "a"), "/" itself for a name that starts with one.
    std::uint16_t ends[sizeof folder / 2 + 1];
    std::size_t folders = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (name[i] == '/' && (i == 0 || name[i - 1] != '/'))
            ends[folders++] = static_cast<std::uint16_t>(i == 0 ? 1 : i);
    if (folders == 0) return reader.working_folder_mount;
    // Found: the folders up to low (none: the working folder, or for a
    // name from "/", nothing known); not found: from high on.
    const bool from_root = name[0] == '/';
    std::uint64_t mount = from_root ? 0 : reader.working_folder_mount;
    std::size_t low = 0, high = folders + 1;
    for (int probe = 0; probe < most_folder_probes && low + 1 < high; ++probe) {
        const std::size_t tried = probe == 0 ? folders : low + (high - low) / 2;
        std::uint64_t found_mount = 0;
        if (folder_found(reader, folder, name, ends[tried - 1], found_mount)) {
            low = tried;
            mount = found_mount;
        } else {
            high = tried;
        }
    }
    return mount;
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

// Step 3 through the ring: every read of the batch in one submission.
void read_in_ring(quick_reader& reader, quick_read* batch, std::size_t count) {
    unsigned prepared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        reader.got[i] = -1;
        if (reader.opened[i] < 0 || batch[i].into == nullptr) continue;
        if (reader.sizes[i] == 0) {
            reader.got[i] = 0;
            continue;
        }
        // No room: not read here, left to the workers.
        io_uring_sqe* read = io_uring_get_sqe(&reader.ring);
        if (read == nullptr) continue;
        io_uring_prep_read(read, reader.opened[i], const_cast<unsigned char*>(batch[i].into),
                           static_cast<unsigned>(reader.sizes[i]), 0);
        if (reader.reads[i] == mount_reads::from_cache) read->rw_flags = RWF_NOWAIT;
        mark(reader, read, i);
        ++prepared;
    }
    submit_and_reap(reader, prepared, [&](std::size_t i, int result) {
        if (i < count) reader.got[i] = result;
    });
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

// Sets up the ring, or says why the kernel refused it.
bool start_ring(quick_reader& reader, char* refusal, std::size_t refusal_size) {
    io_uring_params params{};
    // Only the serving thread submits, and it always waits for what it
    // submitted: completions need not interrupt it (Linux 6.1).
    // A submission that fails does not stop the rest (Linux 5.18).
    int started = -EINVAL;
    for (const unsigned flags : {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER |
                                     IORING_SETUP_DEFER_TASKRUN,
                                 0U}) {
        params = {};
        params.flags = flags;
        started = io_uring_queue_init_params(ring_entries, &reader.ring, &params);
        if (started != -EINVAL) break;
    }
    if (started < 0) {
        std::snprintf(refusal, refusal_size, "%s", std::strerror(-started));
        return false;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&reader.ring);
    const bool all_known = probe != nullptr &&
                           io_uring_opcode_supported(probe, IORING_OP_OPENAT2) &&
                           io_uring_opcode_supported(probe, IORING_OP_READ) &&
                           io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!all_known) {
        io_uring_queue_exit(&reader.ring);
        std::snprintf(refusal, refusal_size, "its operations for files are unknown");
        return false;
    }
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
    // The closes in one submission; those the ring had no room for, or
    // that were never submitted, are closed here.
    int closing[2 * quick_batch];
    unsigned prepared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (const int fd : {reader.opened[i], reader.found[i]}) {
            if (fd < 0) continue;
            io_uring_sqe* entry = io_uring_get_sqe(&reader.ring);
            if (entry == nullptr) {
                ::close(fd);
                continue;
            }
            io_uring_prep_close(entry, fd);
            mark(reader, entry, prepared);
            closing[prepared++] = fd;
        }
    }
    if (prepared == 0) return;
    const unsigned submitted = submit_and_reap(reader, prepared, [](std::size_t, int) {});
    for (unsigned i = submitted; i < prepared; ++i) ::close(closing[i]);
}

}  // namespace platform
