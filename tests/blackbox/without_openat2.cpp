// Runs a command with the openat2 system call refused, as on a kernel older
// than 5.6 (ENOSYS) or under a container's seccomp profile that does not
// know the call (EPERM): a test of how a program falls back without it.
//
//   without_openat2 [--errno=ENOSYS|EPERM] COMMAND [ARGUMENT...]
//
// A seccomp filter, kept across exec and by every thread and child, answers
// openat2 with the error and lets every other call through. Root installs it
// as it is; anyone else only with no_new_privs set, which also stops the
// command gaining rights from a set-user-ID bit or file capabilities.
// Ends with 126 when the filter cannot be installed, 127 when the command
// cannot be run, 2 on a usage mistake.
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

namespace {

// The architecture whose system call numbers the filter knows; a call made
// through another one (e.g. 32-bit calls) is let through.
#if defined(__x86_64__)
constexpr std::uint32_t native_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_architecture = AUDIT_ARCH_AARCH64;
#else
#error "without_openat2 knows x86-64 and arm64 only"
#endif

struct named_error {
    std::string_view name;
    int number;
};
constexpr named_error refusals[] = {{"ENOSYS", ENOSYS}, {"EPERM", EPERM}};

bool install_filter(int refusal) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refusal) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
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
    if (argc > 1 && std::string_view(argv[1]).starts_with("--errno=")) {
        const std::string_view name = std::string_view(argv[1]).substr(8);
        refusal = 0;
        for (const auto& known : refusals)
            if (known.name == name) refusal = known.number;
        ++first_word;
    }
    if (refusal == 0 || first_word >= argc) {
        std::fprintf(stderr, "usage: %s [--errno=ENOSYS|EPERM] COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    if (!install_filter(refusal)) {
        std::fprintf(stderr, "%s: cannot install the seccomp filter: %s\n", argv[0],
                     std::strerror(errno));
        return 126;
    }
    ::execvp(argv[first_word], argv + first_word);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[first_word],
                 std::strerror(errno));
    return 127;
}
