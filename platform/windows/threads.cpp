// The Win32 API behind threads.h: a critical section, an auto-reset event
// and CreateThread, all there since Windows 2000, like the rest of the
// Windows build (the mingw-w64 C++ library has no std::thread).
#include "threads.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include <windows.h>

namespace platform {

namespace {

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(thread_object_storage) &&
              alignof(CRITICAL_SECTION) <= alignof(thread_object_storage));
static_assert(sizeof(HANDLE) <= sizeof(thread_object_storage) &&
              alignof(HANDLE) <= alignof(thread_object_storage));

CRITICAL_SECTION* section_of(lock& held) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(held.storage.bytes));
}

HANDLE event_of(wake_up& call) { return *std::launder(reinterpret_cast<HANDLE*>(call.storage.bytes)); }

// A wake-up call that fails (an event not set up) leaves the threads'
// shared state in a way nobody can know: the process ends at once, saying
// which call failed, as the well-known event loops do. (Critical sections
// cannot fail: entering one waits.)
void check(bool succeeded, const char* call) {
    if (succeeded) return;
    std::fprintf(stderr, "charcount-server: %s failed: error %lu\n", call, ::GetLastError());
    std::abort();
}

DWORD WINAPI run_thread(LPVOID body) {
    const auto* own = static_cast<const thread_body*>(body);
    own->run(own->argument);
    return 0;
}

}  // namespace

namespace {

// The performance counter in units_per_second: it never goes back and,
// unlike GetTickCount, does not wrap after 49 days.
std::uint64_t performance_counter_in(std::uint64_t units_per_second) {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER now{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
    const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    return ticks / per_second * units_per_second + ticks % per_second * units_per_second / per_second;
}

}  // namespace

std::uint64_t monotonic_milliseconds() { return performance_counter_in(1000u); }

std::uint64_t monotonic_microseconds() { return performance_counter_in(1000000u); }

bool init_lock(lock& to_init) {
    // Never fails since Windows Vista.
    ::InitializeCriticalSection(new (to_init.storage.bytes) CRITICAL_SECTION);
    return true;
}

void acquire(lock& held) { ::EnterCriticalSection(section_of(held)); }

void release(lock& held) { ::LeaveCriticalSection(section_of(held)); }

bool init_wake_up(wake_up& to_init) {
    // Auto-reset: a call stays set until one wait takes it.
    const HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    new (to_init.storage.bytes) HANDLE(event);
    return event != nullptr;
}

void send_wake_up(wake_up& call) { check(::SetEvent(event_of(call)) != 0, "SetEvent"); }

bool wait_for_wake_up(wake_up& call, lock& held, std::uint32_t timeout_ms) {
    ::LeaveCriticalSection(section_of(held));
    // A call set after the time ran out stays set for the next wait.
    const DWORD waited = ::WaitForSingleObject(event_of(call), timeout_ms);
    check(waited == WAIT_OBJECT_0 || waited == WAIT_TIMEOUT, "WaitForSingleObject");
    ::EnterCriticalSection(section_of(held));
    return waited == WAIT_OBJECT_0;
}

void wait_for_wake_up(wake_up& call, lock& held) { wait_for_wake_up(call, held, INFINITE); }

void sleep_milliseconds(std::uint32_t timeout_ms) { ::Sleep(timeout_ms); }

int processor_count() {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return system.dwNumberOfProcessors > 0 ? static_cast<int>(system.dwNumberOfProcessors) : 1;
}

// Windows lets several sockets share a port (SO_REUSEADDR) but gives each
// datagram to one of them as it pleases, not by its sender: one socket,
// one serving thread.
bool balances_one_port() { return false; }

namespace {

// Wine's own ntdll says so by an export of its own.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool lower_own_priority() {
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0 &&
           !under_wine();
}

bool start_thread(const thread_body& body) {
    const HANDLE thread =
        ::CreateThread(nullptr, 0, run_thread, const_cast<thread_body*>(&body), 0, nullptr);
    if (thread == nullptr) return false;
    // Nobody waits for the thread to end.
    ::CloseHandle(thread);
    return true;
}

}  // namespace platform
