// The log's flush, the same on every platform: standard C output.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace platform {

namespace {

// Whether the last flush failed, so that a failing log is reported once, not
// once per request.
bool log_failing = false;

}  // namespace

void flush_log() {
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int error = errno;
    if (failed) std::clearerr(stdout);
    if (failed && !log_failing)
        std::fprintf(stderr, "charcount-server: cannot write the log (%s); still serving\n",
                     std::strerror(error));
    else if (!failed && log_failing)
        std::fprintf(stderr, "charcount-server: the log is written again\n");
    log_failing = failed;
}

}  // namespace platform
