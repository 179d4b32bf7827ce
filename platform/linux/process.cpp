// Linux: what the process inherited let go (through /proc), a random number
// from the kernel, and root given up after the bind, so that no request can
// read what only root may read (a root alone in its user namespace has no one
// else to become).
#include "process.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>

namespace platform {

namespace {

// The first descriptor after standard input, output and error; the sockets
// handed over by the service manager start here.
constexpr int first_beyond_standard = 3;

// Closes, a listing at a time, the descriptors /proc/self/fd lists from
// first_inherited on; false when it cannot be listed.
bool close_listed_descriptors(int first_inherited) {
    for (;;) {
        DIR* listing = ::opendir("/proc/self/fd");
        if (listing == nullptr) return false;
        int found[256];
        std::size_t count = 0;
        while (const dirent* entry = ::readdir(listing)) {
            const int fd = std::atoi(entry->d_name);
            if (fd >= first_inherited && fd != ::dirfd(listing) && count < std::size(found))
                found[count++] = fd;
        }
        ::closedir(listing);
        if (count == 0) return true;
        for (std::size_t i = 0; i < count; ++i) ::close(found[i]);
    }
}

// Whether this process's user 0 is the only user its user namespace maps, as
// in a namespace that an ordinary user made for itself: then there is no
// other user to become, and that root is the ordinary user outside.
bool root_is_only_user_of_namespace() {
    std::FILE* map = std::fopen("/proc/self/uid_map", "r");
    if (map == nullptr) return false;
    unsigned long inside = 0, outside = 0, count = 0;
    const bool one_root_only = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3 &&
                               inside == 0 && count == 1 &&
                               std::fscanf(map, "%lu", &inside) == EOF;
    std::fclose(map);
    return one_root_only;
}

bool failed(char (&reason)[drop_reason_size], const char* step) {
    std::snprintf(reason, drop_reason_size, "%s: %s", step, std::strerror(errno));
    return false;
}

}  // namespace

void close_inherited_descriptors(std::size_t handed_over_kept) {
    // The handed-over sockets are descriptors 3 on: the rest start after them.
    const int first_inherited = first_beyond_standard + static_cast<int>(handed_over_kept);
    // close_range is there since Linux 5.9; before it, the descriptors open
    // are listed, and without /proc every number up to the limit is closed.
    if (::syscall(SYS_close_range, first_inherited, ~0U, 0) == 0) return;
    if (close_listed_descriptors(first_inherited)) return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first_inherited; fd < (limit > 0 ? limit : 1024) && fd < (1 << 20); ++fd)
        ::close(static_cast<int>(fd));
}

std::uint64_t random_number() {
    std::uint64_t number = 0;
    if (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) return 0;
    return number;
}

bool drop_root(const char* user_name, char (&reason)[drop_reason_size]) {
    if (::getuid() != 0 && ::geteuid() != 0) return true;
    if (root_is_only_user_of_namespace()) return true;

    errno = 0;
    const passwd* user = ::getpwnam(user_name);
    if (user == nullptr) {
        if (errno != 0) return failed(reason, "getpwnam");
        std::snprintf(reason, drop_reason_size, "no such user");
        return false;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    if (uid == 0) {
        std::snprintf(reason, drop_reason_size, "the user is root");
        return false;
    }
    // Groups first: once the user is not root it may no longer change them.
    if (::setgroups(0, nullptr) != 0) return failed(reason, "setgroups");
    if (::setgid(gid) != 0) return failed(reason, "setgid");
    if (::setuid(uid) != 0) return failed(reason, "setuid");

    // Root's user id must be gone from the real, effective and saved ids, and
    // with it every way back.
    if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid ||
        ::getgroups(0, nullptr) != 0 || ::setuid(0) == 0 || ::seteuid(0) == 0) {
        std::snprintf(reason, drop_reason_size, "root can be regained");
        return false;
    }
    return true;
}

}  // namespace platform
