// Runs a command with system calls refused: openat2, as on a kernel older
// than 5.6 (ENOSYS) or under a container's seccomp profile that does not
// know the call (EPERM); io_uring_setup, as where io_uring is turned off
// (kernel.io_uring_disabled, Docker's default profile: EPERM) or unknown;
// setpriority, as a sandbox may refuse a thread its lower priority;
// landlock_create_ruleset, as where Landlock is missing or refused. A test
// of how a program falls back without them.
//
//   refuse_calls [--errno=ENOSYS|EPERM] [--call=openat2|io_uring_setup|setpriority|landlock_create_ruleset]... COMMAND [ARGUMENT...]
//
// Without --call, openat2 is refused. A seccomp filter, kept across exec
// and by every thread and child, answers those calls with the error and
// lets every other call through. Root installs it as it is; anyone else
// only with no_new_privs set, which also stops the command gaining rights
// from a set-user-ID bit or file capabilities. Ends with 126 when the
// filter cannot be installed, 127 when the command cannot be run, 2 on a
// usage mistake.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// The architecture whose system call numbers the filter knows; a call made
// through another one (e.g. 32-bit calls) is let through.
#if defined(__x86_64__)
constexpr std::uint32_t native_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_architecture = AUDIT_ARCH_AARCH64;
#else
#error "refuse_calls knows x86-64 and arm64 only"
#endif

struct named_number {
    std::string_view name;
    int number;
};
constexpr named_number refusals[] = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}};
constexpr named_number calls[] = {{"openat2", __NR_openat2},
                                  {"io_uring_setup", __NR_io_uring_setup},
                                  {"setpriority", __NR_setpriority},
                                  {"landlock_create_ruleset", __NR_landlock_create_ruleset}};

int number_of(std::string_view name, const auto& known) {
    for (const named_number& one : known)
        if (one.name == name) return one.number;
    return -1;
}

bool install_filter(int refusal, const std::vector<int>& refused) {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // For each call: the refusal when it matches, else on to the next.
    for (const int call : refused) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K,
                                  SECCOMP_RET_ERRNO |
                                      (static_cast<std::uint32_t>(refusal) & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    const auto install = [&] {
        return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
    };
    if (install()) return true;
    // Without CAP_SYS_ADMIN the kernel wants no_new_privs first.
    return errno == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && install();
}

}  // namespace

int main(int argc, char** argv) {
    int first_word = 1;
    int refusal = ENOSYS;
    std::vector<int> refused;
    bool usable = true;
    for (; first_word < argc; ++first_word) {
        const std::string_view word = argv[first_word];
        if (word.starts_with("--errno=")) {
            refusal = number_of(word.substr(8), refusals);
        } else if (word.starts_with("--call=")) {
            refused.push_back(number_of(word.substr(7), calls));
            usable = usable && refused.back() >= 0;
        } else {
            break;
        }
    }
    if (refused.empty()) refused.push_back(__NR_openat2);
    if (!usable || refusal < 0 || first_word >= argc) {
        std::fprintf(stderr,
                     "usage: %s [--errno=ENOSYS|EPERM] [--call=openat2|io_uring_setup|setpriority|landlock_create_ruleset]... COMMAND "
                     "[ARGUMENT...]\n",
                     argv[0]);
        return 2;
    }
    if (!install_filter(refusal, refused)) {
        std::fprintf(stderr, "%s: cannot install the seccomp filter: %s\n", argv[0],
                     std::strerror(errno));
        return 126;
    }
    ::execvp(argv[first_word], argv + first_word);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[first_word],
                 std::strerror(errno));
    return 127;
}
