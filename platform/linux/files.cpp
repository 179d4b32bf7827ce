// Linux: finding and opening files (openat2, statx, Landlock): a name is
// looked at before it is opened, and only a stored regular file is ever
// opened for reading. Reads are POSIX's (posix/file_reads.cpp).
#include "files.h"
#include "linux/file_lookups.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace platform {

namespace {

// Kernel-made file systems whose magic numbers linux/magic.h does not give.
constexpr unsigned long configfs_magic = 0x62656570;
constexpr unsigned long mqueue_magic = 0x19800202;
constexpr unsigned long fusectl_magic = 0x65735543;
constexpr unsigned long rpc_pipefs_magic = 0x67596969;
constexpr unsigned long nfsd_magic = 0x6e667364;
constexpr unsigned long gadgetfs_magic = 0xaee71ee7;
constexpr unsigned long functionfs_magic = 0xa647361;

// File systems whose files the kernel makes up on reading rather than
// stores: they claim to be regular, but some are practically endless
// (/proc/self/pagemap gives 256 GiB of page table), some wait for events
// (a message queue, a USB endpoint), and reading some has effects.
constexpr unsigned long kernel_made_file_systems[] = {
    PROC_SUPER_MAGIC,      SYSFS_MAGIC,         DEBUGFS_MAGIC,        TRACEFS_MAGIC,
    CGROUP_SUPER_MAGIC,    CGROUP2_SUPER_MAGIC, RDTGROUP_SUPER_MAGIC, SECURITYFS_MAGIC,
    SELINUX_MAGIC,         SMACK_MAGIC,         AAFS_MAGIC,           configfs_magic,
    BPF_FS_MAGIC,          EFIVARFS_MAGIC,      PSTOREFS_MAGIC,       mqueue_magic,
    BINFMTFS_MAGIC,        fusectl_magic,       XENFS_SUPER_MAGIC,    OPENPROM_SUPER_MAGIC,
    USBDEVICE_SUPER_MAGIC, rpc_pipefs_magic,    nfsd_magic,           gadgetfs_magic,
    functionfs_magic,      NSFS_MAGIC,          PIPEFS_MAGIC,         SOCKFS_MAGIC,
    ANON_INODE_FS_MAGIC,   DMA_BUF_MAGIC,       SECRETMEM_MAGIC,      DEVPTS_SUPER_MAGIC,
    BINDERFS_SUPER_MAGIC,
};

bool is_made_by_kernel(unsigned long type) {
    for (const unsigned long made : kernel_made_file_systems)
        if (type == made) return true;
    return false;
}

// Opens name, looked up from the folder base (the working folder by
// default), again when a signal interrupts the call.
int open_retrying(const char* name, int flags, int base = AT_FDCWD) {
    int fd;
    do {
        fd = ::openat(base, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the file behind the O_PATH descriptor found is found again, as
// the same file, by the path the kernel gives for it.
bool reachable_by_own_path(int found) {
    char own_link[32];
    descriptor_link(own_link, found, false);
    char path[4096];
    const ssize_t length = ::readlink(own_link, path, sizeof path - 1);
    if (length <= 0 || path[0] != '/') return false;
    path[length] = '\0';
    const int again = open_retrying(path, O_PATH | O_CLOEXEC);
    if (again < 0) return false;
    struct stat first {}, second {};
    const bool same = ::fstat(found, &first) == 0 && ::fstat(again, &second) == 0 &&
                      first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    ::close(again);
    return same;
}

// Whether openat2 was refused rather than failed: unknown to a kernel
// before 5.6 (ENOSYS), or refused by a system-call filter, which answers
// ENOSYS or, as many do, EPERM.
bool refused_call(int error) { return error == ENOSYS || error == EPERM; }

// Finds name from the root folder under Landlock: a leading / stands for
// the folder. What the name climbs to is not refused here; the kernel
// refuses to open anything found outside the folder for reading.
int find_from_root_folder(const char* name, const file_root& root) {
    while (*name == '/') ++name;
    return open_retrying(*name != '\0' ? name : ".", O_PATH | O_CLOEXEC, static_cast<int>(root.folder));
}

// Finds name without opening it for reading (O_PATH: no device driver is
// called, no FIFO writer is released, nothing is read), refusing to pass
// through a link of the process file system that stands for an open file or
// directory: through /proc/self/fd/N or /proc/PID/cwd a process reaches
// files that its own rights would not let it name, such as one behind a
// descriptor inherited from a parent that could enter a folder it cannot.
// Under a root folder, nothing leads out of it.
int find_without_magic_links(const char* name, const file_root& root) {
    if (root.landlocked) return find_from_root_folder(name, root);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS | root_resolve(root);
    long fd;
    do {
        fd = ::syscall(SYS_openat2, lookup_base(root), name, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || !refused_call(errno)) return static_cast<int>(fd);
    // Never a lookup that could leave the root folder: open_file_root made
    // sure the kernel has openat2 before taking this way.
    if (root.folder != no_file) return -1;
    // Without openat2 the file found must also be found again, as the same
    // file, by the path the kernel gives for it. One reached only through
    // such a link (in a folder this process may not enter, deleted, or in
    // another mount namespace) is not.
    const int found = open_retrying(name, O_PATH | O_CLOEXEC);
    if (found < 0 || reachable_by_own_path(found)) return found;
    ::close(found);
    return -1;
}

// Whether the file system of the file found stores its files (it is not one
// the kernel makes up on reading).
bool stores_files(int path_fd) {
    struct statfs file_system {};
    return ::fstatfs(path_fd, &file_system) == 0 &&
           !is_made_by_kernel(static_cast<unsigned long>(file_system.f_type));
}

bool seen_before(const stored_mounts_seen& seen, std::uint64_t mount) {
    for (std::size_t i = 0; i < seen.count; ++i)
        if (seen.mounts[i] == mount) return true;
    return false;
}

void remember(stored_mounts_seen& seen, std::uint64_t mount) {
    if (seen_before(seen, mount)) return;
    if (seen.count < stored_mounts_seen::room) {
        seen.mounts[seen.count++] = mount;
        return;
    }
    seen.mounts[seen.next] = mount;
    seen.next = (seen.next + 1) % stored_mounts_seen::room;
}

// Whether the file is the hosts file that Landlock leaves readable outside
// the root folder: it is never counted, by any name.
bool is_hosts_file(const struct statx& info, const file_root& root) {
    return root.landlocked && (info.stx_mask & STATX_INO) != 0 &&
           info.stx_ino == root.hosts_file.inode &&
           ::makedev(info.stx_dev_major, info.stx_dev_minor) == root.hosts_file.device;
}

// The Landlock ABI the kernel offers: 0 without Landlock (before 5.13, not
// enabled at boot) or with its calls refused by a filter.
long landlock_abi() {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? abi : 0;
}

// Lets the ruleset read files beneath the folder, or the file, behind the
// O_PATH descriptor.
bool allow_reads_beneath(int ruleset, int path_fd) {
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    beneath.parent_fd = path_fd;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
}

bool say(char (&reason)[file_root_reason_size], const char* step) {
    std::snprintf(reason, sizeof reason, "%s: %s", step, std::strerror(errno));
    return false;
}

}  // namespace

opened_file open_regular_file(const char* name, const file_root& root, stored_mounts_seen& seen) {
    const int path_fd = find_without_magic_links(name, root);
    if (path_fd < 0) return {};
    return open_found_file(path_fd, root, seen);
}

opened_file open_found_file(file_handle found, const file_root& root, stored_mounts_seen& seen) {
    const int path_fd = static_cast<int>(found);
    // One statx gives the type, the size and the mount: a mount already
    // found to store its files needs no look at its file system's type.
    struct statx info {};
    const bool known = ::statx(path_fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                               STATX_TYPE | STATX_SIZE | STATX_INO | mount_id_unique, &info) == 0 &&
                       (info.stx_mask & (STATX_TYPE | STATX_SIZE)) == (STATX_TYPE | STATX_SIZE);
    const bool unique_mount = known && (info.stx_mask & mount_id_unique) != 0;
    const bool regular = known && S_ISREG(info.stx_mode) && !is_hosts_file(info, root);
    const bool stored = regular && ((unique_mount && seen_before(seen, info.stx_mnt_id)) ||
                                    stores_files(path_fd));
    if (!stored) {
        ::close(path_fd);
        return {};
    }
    if (unique_mount) remember(seen, info.stx_mnt_id);
    const int fd = reopen_for_reading(path_fd, reopen_waits::may_wait);
    ::close(path_fd);
    if (fd < 0) return {};
    return {fd, static_cast<std::int64_t>(info.stx_size)};
}

opened_file open_regular_file(const char* name) {
    stored_mounts_seen none;
    return open_regular_file(name, file_root{}, none);
}

bool open_file_root(const char* name, file_root& root, char (&reason)[file_root_reason_size]) {
    root = {};
    const int folder = open_retrying(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
        return false;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const long probe = ::syscall(SYS_openat2, folder, ".", &how, sizeof how);
    root.folder = folder;
    if (probe >= 0) {
        ::close(static_cast<int>(probe));
        return true;
    }
    // openat2 refused: the process confines its own reads with Landlock
    // (confine_reads), or does not serve at all.
    if (landlock_abi() == 0) {
        ::close(folder);
        root.folder = no_file;
        std::snprintf(reason, sizeof reason,
                      "the kernel neither looks names up beneath a folder (openat2, Linux 5.6) "
                      "nor confines a process to one (Landlock, Linux 5.13)");
        return false;
    }
    root.landlocked = true;
    return true;
}

bool confine_reads(file_root& root, char (&reason)[file_root_reason_size]) {
    if (!root.landlocked) return true;
    landlock_ruleset_attr handled{};
    handled.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE;
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0);
    if (ruleset < 0) return say(reason, "landlock_create_ruleset");
    const int rules = static_cast<int>(ruleset);
    bool made = allow_reads_beneath(rules, static_cast<int>(root.folder));
    // The resolver reads the hosts file at each lookup of a sender's name.
    const int hosts = open_retrying("/etc/hosts", O_PATH | O_CLOEXEC);
    struct stat hosts_info {};
    if (made && hosts >= 0 && ::fstat(hosts, &hosts_info) == 0 && S_ISREG(hosts_info.st_mode)) {
        root.hosts_file = {static_cast<std::uint64_t>(hosts_info.st_dev),
                           static_cast<std::uint64_t>(hosts_info.st_ino)};
        made = allow_reads_beneath(rules, hosts);
    }
    if (hosts >= 0) ::close(hosts);
    if (!made) {
        say(reason, "landlock_add_rule");
        ::close(rules);
        return false;
    }
    // Landlock asks that the process can gain no privilege by exec.
    const bool restricted = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                            ::syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    if (!restricted) say(reason, "landlock_restrict_self");
    ::close(rules);
    return restricted;
}

}  // namespace platform
