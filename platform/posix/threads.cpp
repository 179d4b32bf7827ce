// POSIX threads behind threads.h.
#include "threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

struct posix_wake_up {
    pthread_cond_t condition;
    bool called;
};

static_assert(sizeof(pthread_mutex_t) <= sizeof(thread_object_storage) &&
              alignof(pthread_mutex_t) <= alignof(thread_object_storage));
static_assert(sizeof(posix_wake_up) <= sizeof(thread_object_storage) &&
              alignof(posix_wake_up) <= alignof(thread_object_storage));

pthread_mutex_t* mutex_of(lock& held) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(held.storage.bytes));
}

posix_wake_up* wake_up_of(wake_up& call) {
    return std::launder(reinterpret_cast<posix_wake_up*>(call.storage.bytes));
}

// A lock or wake-up call that fails leaves the threads' shared state in a
// way nobody can know (a lock not held, a wait that did not wait): the
// process ends at once, saying which call failed, as the well-known event
// loops do. These calls fail only on a fault of the program (an object not
// set up, a lock released by a thread that does not hold it).
void check(int result, const char* call) {
    if (result == 0) return;
    std::fprintf(stderr, "charcount-server: %s failed: %s\n", call, std::strerror(result));
    std::abort();
}

timespec monotonic_now() {
    timespec now{};
    check(::clock_gettime(CLOCK_MONOTONIC, &now) == 0 ? 0 : errno, "clock_gettime");
    return now;
}

void* run_thread(void* body) {
    const auto* own = static_cast<const thread_body*>(body);
    own->run(own->argument);
    return nullptr;
}

}  // namespace

std::uint64_t monotonic_milliseconds() {
    const timespec now = monotonic_now();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t monotonic_microseconds() {
    const timespec now = monotonic_now();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

bool init_lock(lock& to_init) {
    return ::pthread_mutex_init(new (to_init.storage.bytes) pthread_mutex_t, nullptr) == 0;
}

void acquire(lock& held) { check(::pthread_mutex_lock(mutex_of(held)), "pthread_mutex_lock"); }

void release(lock& held) { check(::pthread_mutex_unlock(mutex_of(held)), "pthread_mutex_unlock"); }

bool init_wake_up(wake_up& to_init) {
    auto* call = new (to_init.storage.bytes) posix_wake_up{};
    call->called = false;
    // Timed waits count on the monotonic clock: setting the time of day
    // must not stretch or cut them.
    pthread_condattr_t attributes;
    if (::pthread_condattr_init(&attributes) != 0) return false;
    const bool made = ::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      ::pthread_cond_init(&call->condition, &attributes) == 0;
    ::pthread_condattr_destroy(&attributes);
    return made;
}

void send_wake_up(wake_up& call) {
    posix_wake_up* own = wake_up_of(call);
    own->called = true;
    check(::pthread_cond_signal(&own->condition), "pthread_cond_signal");
}

bool wait_for_wake_up(wake_up& call, lock& held, std::uint32_t timeout_ms) {
    posix_wake_up* own = wake_up_of(call);
    timespec deadline = monotonic_now();
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000u);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (!own->called) {
        const int waited = ::pthread_cond_timedwait(&own->condition, mutex_of(held), &deadline);
        if (waited == ETIMEDOUT) break;
        check(waited, "pthread_cond_timedwait");
    }
    // A call sent while the time ran out (the lock held by its sender) is
    // here once the wait has the lock again: it is taken, and said so.
    const bool called = own->called;
    own->called = false;
    return called;
}

void wait_for_wake_up(wake_up& call, lock& held) {
    posix_wake_up* own = wake_up_of(call);
    while (!own->called) check(::pthread_cond_wait(&own->condition, mutex_of(held)), "pthread_cond_wait");
    own->called = false;
}

void sleep_milliseconds(std::uint32_t timeout_ms) {
    timespec left{static_cast<time_t>(timeout_ms / 1000u), static_cast<long>(timeout_ms % 1000u) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool start_thread(const thread_body& body) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    // A helper takes no signal: the ending signals are the serving thread's,
    // read from its signal descriptor (take_ending_signals), and a helper
    // must not take one in its place. The new thread starts with the mask in
    // force here.
    sigset_t all_signals;
    sigset_t serving_mask;
    sigfillset(&all_signals);
    if (::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0 ||
        ::pthread_sigmask(SIG_SETMASK, &all_signals, &serving_mask) != 0) {
        ::pthread_attr_destroy(&attributes);
        return false;
    }
    pthread_t thread;
    const int started =
        ::pthread_create(&thread, &attributes, run_thread, const_cast<thread_body*>(&body));
    // The calling thread's own mask back: a failure here would leave the
    // serving thread deaf to the ending signals.
    check(::pthread_sigmask(SIG_SETMASK, &serving_mask, nullptr), "pthread_sigmask");
    ::pthread_attr_destroy(&attributes);
    return started == 0;
}

}  // namespace platform
