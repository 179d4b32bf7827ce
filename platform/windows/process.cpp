// Windows: the server never changes its user; an account with less right is
// chosen by whoever starts it.
// rand_s, the C runtime's number from the system's source of randomness.
#define _CRT_RAND_S
#include <stdlib.h>

#include "process.h"

#include <windows.h>

namespace platform {

void close_inherited_descriptors(std::size_t /*handed_over_kept*/) {}

void end_at_once(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    // Not reached; TerminateProcess does not return for the process itself.
    ::ExitProcess(static_cast<UINT>(status));
}

long raise_descriptor_limit(long wanted) { return wanted; }

std::uint64_t random_number() {
    unsigned int high = 0, low = 0;
    if (::rand_s(&high) != 0 || ::rand_s(&low) != 0) return 0;
    return (std::uint64_t{high} << 32) | low;
}

bool drop_root(const char* /*user_name*/, char (&/*reason*/)[drop_reason_size]) { return true; }

}  // namespace platform
