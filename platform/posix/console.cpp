// POSIX: the log on standard output and the errors on standard error.
// The room left in a log pipe is Linux's (linux/console.cpp).
#include "platform.h"

#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void start_console() {
    // A log pipe whose reader has gone must not end the server: the write
    // fails instead, and the log's writer says so.
    std::signal(SIGPIPE, SIG_IGN);
}

bool log_room_known() {
    struct stat output {};
    return ::fstat(STDOUT_FILENO, &output) == 0 && S_ISFIFO(output.st_mode);
}

long write_log(const char* text, std::size_t length, int& error) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = ::write(STDOUT_FILENO, text + done, length - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            return done > 0 ? static_cast<long>(done) : -1;
        }
        done += static_cast<std::size_t>(written);
    }
    return static_cast<long>(done);
}

void write_error_output(const char* text, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = ::write(STDERR_FILENO, text + done, length - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace platform
