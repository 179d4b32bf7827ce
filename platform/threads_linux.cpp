// POSIX threads behind threads.h.
#include "threads.h"

#include <algorithm>
#include <ctime>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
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

void* run_thread(void* body) {
    const auto* own = static_cast<const thread_body*>(body);
    own->run(own->argument);
    return nullptr;
}

}  // namespace

std::uint64_t monotonic_milliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t monotonic_microseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

void init_lock(lock& to_init) { ::pthread_mutex_init(new (to_init.storage.bytes) pthread_mutex_t, nullptr); }

void acquire(lock& held) { ::pthread_mutex_lock(mutex_of(held)); }

void release(lock& held) { ::pthread_mutex_unlock(mutex_of(held)); }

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
    ::pthread_cond_signal(&own->condition);
}

bool wait_for_wake_up(wake_up& call, lock& held, std::uint32_t timeout_ms) {
    posix_wake_up* own = wake_up_of(call);
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000u);
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (!own->called) {
        if (::pthread_cond_timedwait(&own->condition, mutex_of(held), &deadline) != 0) break;
    }
    // A call sent while the time ran out (the lock held by its sender) is
    // here once the wait has the lock again: it is taken, and said so.
    const bool called = own->called;
    own->called = false;
    return called;
}

void wait_for_wake_up(wake_up& call, lock& held) {
    posix_wake_up* own = wake_up_of(call);
    while (!own->called) ::pthread_cond_wait(&own->condition, mutex_of(held));
    own->called = false;
}

int processor_count() {
    // The processors this process may use, which a container or taskset may
    // make fewer than the machine's.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) == 0) return std::max(1, CPU_COUNT(&usable));
    return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

void lower_own_priority() {
    // Linux gives each thread a nice value of its own, set by its thread id.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

bool start_thread(const thread_body& body) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A helper takes no signal: the ending signals are the serving thread's,
    // read from its signal descriptor (take_ending_signals), and a helper
    // must not take one in its place. The new thread starts with the mask in
    // force here.
    sigset_t all_signals;
    sigset_t serving_mask;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &serving_mask);
    pthread_t thread;
    const int started =
        ::pthread_create(&thread, &attributes, run_thread, const_cast<thread_body*>(&body));
    ::pthread_sigmask(SIG_SETMASK, &serving_mask, nullptr);
    ::pthread_attr_destroy(&attributes);
    return started == 0;
}

}  // namespace platform
