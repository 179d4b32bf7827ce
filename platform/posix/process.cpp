// POSIX: the process's bound of open descriptors, and its ending at once.
#include "process.h"

#include <sys/resource.h>
#include <unistd.h>

namespace platform {

// Skips atexit handlers, static destructors and the flushing of stdio buffers.
void end_at_once(int status) { ::_exit(status); }

// Returns the soft limit now in force, capped at wanted, or 0 when it cannot be read. With wanted
// 4096, soft 1024 and hard 2048, it sets and returns 2048.
long raise_descriptor_limit(long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(wanted)
                              ? static_cast<rlim_t>(wanted)
                              : limit.rlim_max;
        // A refused raise leaves limit as read, so the old soft limit is reported.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(wanted)
               ? wanted
               : static_cast<long>(limit.rlim_cur);
}

}  // namespace platform
