// A library the tests preload into the server (LD_PRELOAD) to fake a system
// that leaves a way back to root: once the process has given root up, the
// call named in CHARCOUNT_FAKE_REGAIN ("setuid" or "seteuid") reports
// success when asked for user 0, without changing anything. Every other
// call goes to the C library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool fakes_regain(const char* call, uid_t uid) {
    if (uid != 0 || ::getuid() == 0 || ::geteuid() == 0) return false;
    const char* faked = std::getenv("CHARCOUNT_FAKE_REGAIN");
    return faked != nullptr && std::strcmp(faked, call) == 0;
}

using set_id = int (*)(uid_t);

set_id next_definition(const char* name) {
    return reinterpret_cast<set_id>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int setuid(uid_t uid) noexcept {
    if (fakes_regain("setuid", uid)) return 0;
    static const set_id real = next_definition("setuid");
    return real(uid);
}

extern "C" int seteuid(uid_t uid) noexcept {
    if (fakes_regain("seteuid", uid)) return 0;
    static const set_id real = next_definition("seteuid");
    return real(uid);
}
