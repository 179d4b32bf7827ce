// Windows implementation of the file layer. Holes are not looked for: a
// sparse file is read as all data, bounded by its size when opened.
#include "files.h"

#include <windows.h>

namespace platform {

static_assert(sizeof(HANDLE) <= sizeof(file_handle), "a HANDLE must fit a file_handle");

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A name that starts with two separators, in any mix, leaves the local file
// system: \\host\share connects to another host and authenticates there as
// the server's account (\\host@80\dav over HTTP), \\.\ and \\?\ reach
// devices and local pipes, whose owner may then act as the server. \??\ is
// the native form of the same device names, passed through unchanged.
bool reaches_beyond_local_files(const char* name) {
    if (is_separator(name[0]) && is_separator(name[1])) return true;
    return name[0] == '\\' && name[1] == '?' && name[2] == '?' && name[3] == '\\';
}

using file_information_call = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// GetFileInformationByHandleEx, there since Windows Vista: looked up rather
// than imported, so that the program still starts on older Windows.
file_information_call extended_file_information() {
    static const auto found = reinterpret_cast<file_information_call>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetFileInformationByHandleEx")));
    return found;
}

std::uint64_t joined(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// A file time (100 ns steps since 1601) in nanoseconds since 1970, which
// fits 64 bits where nanoseconds since 1601 would not.
std::int64_t nanoseconds_of(std::uint64_t file_time) {
    constexpr std::uint64_t steps_from_1601_to_1970 = 116444736000000000u;
    const auto since_1970 = static_cast<std::int64_t>(file_time - steps_from_1601_to_1970);
    return since_1970 * 100;
}

}  // namespace

located_file locate_regular_file(const char* name) {
    if (reaches_beyond_local_files(name)) return {};
    // Others may read, write, rename or delete the file meanwhile. A device
    // name (CON, NUL, COM1) may open, but is refused below before anything is
    // read from it, so it never blocks the server. Should a name still reach
    // a pipe, its owner may only identify the server, never act as it.
    const HANDLE file = ::CreateFileA(
        name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(file);
        return {};
    }
    const auto size = static_cast<std::int64_t>(joined(info.nFileSizeHigh, info.nFileSizeLow));
    located_file opened{reinterpret_cast<file_handle>(file), size, {}};
    // The change time is not among the handle's information above; where
    // it cannot be had, the state stays unknown and no count is kept.
    FILE_BASIC_INFO times{};
    const auto basic_information = extended_file_information();
    if (basic_information != nullptr &&
        basic_information(file, FileBasicInfo, &times, sizeof times))
        opened.state = {true,
                        info.dwVolumeSerialNumber,
                        joined(info.nFileIndexHigh, info.nFileIndexLow),
                        size,
                        nanoseconds_of(static_cast<std::uint64_t>(times.LastWriteTime.QuadPart)),
                        nanoseconds_of(static_cast<std::uint64_t>(times.ChangeTime.QuadPart))};
    return opened;
}

opened_file open_located(located_file& located) {
    // Finding the file opened it already.
    const opened_file opened{located.handle, located.size, located.state};
    located.handle = no_file;
    return opened;
}

void forget_located(located_file& located) {
    if (located.handle != no_file) ::CloseHandle(reinterpret_cast<HANDLE>(located.handle));
    located.handle = no_file;
}

std::int64_t file_clock_now() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return nanoseconds_of(joined(now.dwHighDateTime, now.dwLowDateTime));
}

long read_at(file_handle file, std::int64_t offset, unsigned char* into, std::size_t size) {
    // ReadFile takes a 32-bit count; the counter's blocks are far smaller.
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    const auto where = static_cast<std::uint64_t>(offset);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(file), into, wanted, &got, &at))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<long>(got);
}

std::int64_t next_data(file_handle, std::int64_t offset) { return offset; }

std::int64_t next_hole(file_handle, std::int64_t) { return no_hole_known; }

void close_file(file_handle file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace platform
