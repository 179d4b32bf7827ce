// Windows: the server never changes its user; an account with less right is
// chosen by whoever starts it.
#include "process.h"

#include <windows.h>

namespace platform {

void close_inherited_descriptors(bool /*keep_handed_over*/) {}

void end_at_once(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    // Not reached; TerminateProcess does not return for the process itself.
    ::ExitProcess(static_cast<UINT>(status));
}

long raise_descriptor_limit(long wanted) { return wanted; }

bool drop_root(const char* /*user_name*/, char (&/*reason*/)[drop_reason_size]) { return true; }

}  // namespace platform
