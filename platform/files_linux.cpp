// Linux implementation of the file layer: a name is looked at before it is
// opened, and only a stored regular file is ever opened for reading.
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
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

constexpr unsigned long xfs_magic = 0x58465342;
constexpr unsigned long f2fs_magic = 0xF2F52010;
constexpr unsigned long zfs_magic = 0x2FC12FC1;

// Local file systems that stamp file times to the nanosecond from this
// machine's clock.
constexpr unsigned long fine_grained_file_systems[] = {
    EXT4_SUPER_MAGIC, xfs_magic, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, f2fs_magic, zfs_magic,
};

bool has_fine_grained_times(unsigned long type) {
    for (const unsigned long fine : fine_grained_file_systems)
        if (type == fine) return true;
    return false;
}

std::int64_t nanoseconds_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

int open_retrying(const char* name, int flags) {
    int fd;
    do {
        fd = ::open(name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

located_file locate_regular_file(const char* name) {
    // O_PATH finds the file without opening it: no device driver is called,
    // no FIFO writer is released, nothing is read.
    const int located = open_retrying(name, O_PATH | O_CLOEXEC);
    if (located < 0) return {};
    struct stat info {};
    if (::fstat(located, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(located);
        return {};
    }
    const auto size = static_cast<std::int64_t>(info.st_size);
    // The descriptor is the file itself, not its name: its state is that of
    // the file that will be read.
    return {located, size,
            file_state{true, static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino), size, nanoseconds_of(info.st_mtim),
                       nanoseconds_of(info.st_ctim)}};
}

opened_file open_located(located_file& located) {
    const int path_fd = static_cast<int>(located.handle);
    located.handle = no_file;
    struct statfs file_system {};
    const bool known_type = ::fstatfs(path_fd, &file_system) == 0;
    const auto type = static_cast<unsigned long>(file_system.f_type);
    if (!known_type || is_made_by_kernel(type)) {
        ::close(path_fd);
        return {};
    }
    // Reopen that very file for reading through its descriptor's link, so no
    // other file can be put under the name meanwhile. Without /proc mounted
    // this fails and the file is refused: reopening by name could open a
    // device swapped in after the check.
    char own_link[32];
    std::snprintf(own_link, sizeof own_link, "/proc/self/fd/%d", path_fd);
    const int fd = open_retrying(own_link, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    ::close(path_fd);
    if (fd < 0) return {};
    opened_file opened{fd, located.size, located.state};
    opened.state.fine_grained_times = has_fine_grained_times(type);
    return opened;
}

void forget_located(located_file& located) {
    if (located.handle != no_file) ::close(static_cast<int>(located.handle));
    located.handle = no_file;
}

std::int64_t file_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds_of(now);
}

long read_at(file_handle file, std::int64_t offset, unsigned char* into, std::size_t size) {
    ssize_t got;
    do {
        got = ::pread(static_cast<int>(file), into, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

std::int64_t next_data(file_handle file, std::int64_t offset) {
    const off_t data = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0) return data;
    if (errno != ENXIO) return offset;  // holes unknown here: all is data
    // No data at or after offset: a hole runs to the end.
    struct stat info {};
    if (::fstat(static_cast<int>(file), &info) != 0) return offset;
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t next_hole(file_handle file, std::int64_t offset) {
    const off_t hole = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_HOLE);
    return hole >= 0 ? hole : no_hole_known;
}

void close_file(file_handle file) { ::close(static_cast<int>(file)); }

}  // namespace platform
