// Linux: how much a log pipe can still take without a write waiting.
#include "platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

std::size_t log_room() {
    // Whether the output is a pipe is asked once (log_room_known); any
    // other output refuses F_GETPIPE_SZ and tells nothing.
    const int capacity = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    int unread = 0;
    if (capacity <= 0 || ::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return unknown_log_room;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long room = capacity - unread - (page > 0 ? page : 4096);
    return room > 0 ? static_cast<std::size_t>(room) : 0;
}

}  // namespace platform
