// What the server asks of the operating system about its own process:
// letting go of what it inherited, and giving up root once its socket is
// bound. One header for every platform; the
// sources behind it are posix/process.cpp with linux/process.cpp, and
// windows/process.cpp.
#pragma once

#include <cstddef>
#include <cstdint>


namespace platform {

// Closes every descriptor above standard input, output and error that the
// process was started with: one left open (a log file, a parent's file in a
// folder this process may not enter) would stay reachable through the
// process file system after the drop below. Nothing on Windows, where a
// process inherits only the handles it is given. The sockets handed over by
// the service manager (descriptors 3 on, service_manager.h) are kept: the
// first handed_over_kept of them.
void close_inherited_descriptors(std::size_t handed_over_kept = 0);

// Raises the process's bound of open descriptors towards wanted, as far as
// the hard bound allows, and returns the bound now in force (wanted on
// Windows, whose handles have no such bound). Each request in progress may
// hold a file found for it: the bound must not run out before the table of
// requests does.
long raise_descriptor_limit(long wanted);

// Ends the process with status at once: nothing flushed, no library told.
// A thread held in a write of standard output holds what a normal exit
// would wait for (the C runtime's lock of the stream, on Windows).
[[noreturn]] void end_at_once(int status);

// Room for the reason a drop failed, with its terminating zero.
inline constexpr std::size_t drop_reason_size = 128;

// On Linux, when the process runs as root (real or effective user 0):
// becomes user_name, with that user's group and no supplementary groups, and
// checks that root cannot be regained. A root that is the only user of its
// user namespace (as in "unshare --map-root-user") has no other user to
// become and no more power than the user outside: it stays as it is. On
// Windows, and for a process that is not root, nothing changes.
// Returns true when the process may serve; false, with the reason in reason,
// when it is still root or the drop failed part way.
bool drop_root(const char* user_name, char (&reason)[drop_reason_size]);

// A number from the system's source of randomness, for keys that senders
// must not guess; 0 when the system gives none.
std::uint64_t random_number();

}  // namespace platform
