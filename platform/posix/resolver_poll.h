// How the serving thread's wait (linux/events.cpp) drives the c-ares
// resolver (posix/resolver.cpp): its sockets join the wait's poll, and its
// own deadlines bound the wait's length.
#pragma once

#include <cstdint>

#include <poll.h>

#include "resolver.h"

namespace platform {
// The resolver's sockets to watch, at most room of them; returns how many were written.
int resolver_poll_items(resolver& names, pollfd* items, int room);
// After the poll: lets the resolver read and write the sockets found ready among items (count of them), and handle its timeouts.
void resolver_handle(resolver& names, const pollfd* items, int count);
// How long the wait may last at most for the resolver's own timeouts, no more than at_most.
std::uint32_t resolver_timeout_ms(resolver& names, std::uint32_t at_most);
}  // namespace platform
