// Threads, a lock, a wake-up call and a monotonic clock, for the few helper
// threads that look up host names while the serving thread goes on, and for
// the counting threads that read one large file together with it. The
// sources behind it are posix/threads.cpp (POSIX threads, with
// linux/processors.cpp) and windows/threads.cpp (the Win32 API: the
// mingw-w64 C++ library has no std::thread). Every object is plain storage set up by its init function,
// so that it can live in a fixed array for the whole run and never needs a
// destructor, even while the process ends with helpers still running.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds on a clock that only goes forward (not the time of day).
std::uint64_t monotonic_milliseconds();
// Microseconds on the same clock: for reply times, most of them well under
// a millisecond.
std::uint64_t monotonic_microseconds();

// Room for the platform's own lock or wake-up object.
struct alignas(8) thread_object_storage {
    unsigned char bytes[64];
};

// A lock held by one thread at a time. A lock or wake-up call that fails
// after its init (a fault of the program) ends the process at once, with a
// message that names the call: nothing could be trusted after it.
struct lock {
    thread_object_storage storage;
};
// Returns false when the platform has no lock to give.
bool init_lock(lock& to_init);
void acquire(lock& held);
void release(lock& held);

// A wake-up call for the threads that wait on it, each call waking one of
// them. A call made while nobody waits is kept until the next wait, so none
// is lost; several calls before a wait count as one. Both sides hold the
// same lock around it.
struct wake_up {
    thread_object_storage storage;
};
// Returns false when the platform has no wake-up object to give.
bool init_wake_up(wake_up& to_init);
// Call with held acquired.
void send_wake_up(wake_up& call);
// Call with held acquired: releases it while waiting, and holds it again on
// return. Returns true when a call came (and takes it), false after
// timeout_ms with none taken; the caller checks its own condition either
// way. A call that comes as the time runs out is never lost: this wait takes
// it and returns true, or it is left for the next wait.
bool wait_for_wake_up(wake_up& call, lock& held, std::uint32_t timeout_ms);
// The same without a time limit.
void wait_for_wake_up(wake_up& call, lock& held);

// Sleeps the calling thread for about timeout_ms (longer where the
// system's shortest sleep is longer), holding no lock; nothing cuts it
// short. One system call, where a timed wait for a wake-up that ends empty
// costs more (the lock taken again by a wait is released with one too, on
// Linux). Also how a thread whose lowered priority does nothing makes way.
void sleep_milliseconds(std::uint32_t timeout_ms);

// How many processors this process may run on (at least 1).
int processor_count();
// Whether the system balances the datagrams of one port over several
// sockets bound to it, one serving thread each (Linux: SO_REUSEPORT);
// Windows does not, and serves a port with one thread.
bool balances_one_port();

// Lowers the calling thread's scheduling priority (nice 19 on Linux, below
// normal on Windows): a thread that counts large files yields the processor
// to the serving thread, which a flood of small requests needs, rather than
// taking its share of a machine with few processors. False when refused,
// or where the priority is known to do nothing (Windows programs under
// Wine, which gives every thread the same share of Linux's processors).
bool lower_own_priority();

// What a thread runs: run(argument).
struct thread_body {
    void (*run)(void*);
    void* argument;
};
// Starts a thread that runs body for the rest of the run (it is never
// joined); body must stay in place as long as the thread runs. Returns false
// when no thread could be started.
bool start_thread(const thread_body& body);

}  // namespace platform
