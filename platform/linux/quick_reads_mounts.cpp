// Linux: step 2 of the serving thread's reads (what step 1 found is looked
// at, and reopened for reading only on a file system that never waits), and
// the file system of a name that step 1 did not find.
#include "linux/quick_reader.h"

#include <cstring>

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "linux/file_lookups.h"
#include "wire.h"

namespace platform {

namespace {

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

}  // namespace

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

namespace {

// Folders of a name looked at, at most, for its file system: a name of
// many folders costs the serving thread no more than this.
constexpr int most_folder_probes = 4;

// Whether the folder name[0, end) is found without waiting; its mount, when
// it is, in mount.
bool folder_found(const quick_reader& reader, char (&folder)[wire::name_size], const char* name,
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

}  // namespace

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
    char folder[wire::name_size];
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

}  // namespace platform
