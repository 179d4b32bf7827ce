// Tries openat2 and then openat on the working directory and prints how each
// went: "openat2: ok" or "openat2: ENOSYS" (the error's name), then the same
// for openat. The self-test of refuse_calls runs it with and without the
// wrapper. Ends with 0 when both opened.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool report(const char* call, long fd) {
    if (fd < 0) {
        const char* name = ::strerrorname_np(errno);
        std::printf("%s: %s\n", call, name != nullptr ? name : "unknown error");
        return false;
    }
    std::printf("%s: ok\n", call);
    ::close(static_cast<int>(fd));
    return true;
}

}  // namespace

int main() {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const bool by_openat2 = report("openat2", ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how));
    const bool by_openat = report("openat", ::openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return by_openat2 && by_openat ? 0 : 1;
}
