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

}  // namespace

opened_file open_regular_file(const char* name) {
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
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return {reinterpret_cast<file_handle>(file), static_cast<std::int64_t>(size)};
}

opened_file open_regular_file(const char* name, stored_mounts_seen&) {
    return open_regular_file(name);
}

// Nothing is looked up ahead of the workers on Windows (quick_reads_windows.cpp
// reads nothing): a handle given here is closed and refused.
opened_file open_found_file(file_handle found, stored_mounts_seen&) {
    if (found != no_file) close_file(found);
    return {};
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
