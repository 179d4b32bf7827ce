// Linux: the processors this process may use, and a thread's own priority.
#include "threads.h"

#include <algorithm>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

int processor_count() {
    // The processors this process may use, which a container or taskset may
    // make fewer than the machine's.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) == 0) return std::max(1, CPU_COUNT(&usable));
    return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

// SO_REUSEPORT: the kernel spreads a port's datagrams over the sockets bound
// to it.
bool balances_one_port() { return true; }

bool lower_own_priority() {
    // Linux gives each thread a nice value of its own, set by its thread id.
    // The lowest, 19: at 10 a flood beside back-to-back 1 GiB counts kept
    // only about three quarters of its rate on two processors.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

}  // namespace platform
