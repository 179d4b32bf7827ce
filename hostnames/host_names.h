// Senders' host names for the log, without letting a slow or silent name
// server hold up serving: the serving thread waits for a new sender's name
// at most wait_bound_ms, while a few helper threads do the blocking lookups
// and fill a cache of names (and of "no name") that later requests read
// without asking the resolver again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host_names {

// The longest the serving thread waits for one new sender's name. A name
// server on the same network or a resolver's cache answers in a few
// milliseconds, and most distant ones within this; it is a twentieth of the
// charcount client's 2 s timeout. A burst of new senders whose name server
// is silent holds everyone queued behind it for at most lookup_slots times
// this (0.3 s), well below that timeout and below half a second.
inline constexpr std::uint32_t wait_bound_ms = 100;
// Lookups in flight at once, each on a helper thread started once. When all
// are busy, a new sender is "Unknown host" at once instead of queueing.
inline constexpr int lookup_slots = 3;

// Told, when given, right before the serving thread starts to wait for a new
// sender's name, so that the caller can finish what it holds meanwhile.
struct before_wait {
    void (*call)(void* context) = nullptr;
    void* context = nullptr;
};

// Writes the host name of address into host (zero-terminated, cut to
// host_size) and returns true; returns false when it has no name, or when
// none is known within wait_bound_ms: its lookup then goes on and the name
// serves the sender's next requests. Call from one thread only.
bool look_up(std::uint32_t address, char* host, std::size_t host_size, before_wait notice = {});

}  // namespace host_names
