// Windows implementation of the file layer. Holes are not looked for: a
// sparse file is read as all data, bounded by its size when opened.
#include "files.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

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

bool same_letter(char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
}

// The final path of an open file or folder, as "\\?\C:\..." (its links
// and junctions followed, its volume by drive letter); false when the system
// cannot say, or the path is longer than room.
bool final_path_of(HANDLE handle, char* path, DWORD room) {
    const DWORD length =
        ::GetFinalPathNameByHandleA(handle, path, room, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return length > 0 && length < room;
}

// Whether a drive-letter path: "\\?\C:\..." or "\\?\C:".
bool on_drive(const char* final_path) {
    return std::strncmp(final_path, "\\\\?\\", 4) == 0 && final_path[4] != '\0' &&
           final_path[5] == ':' && (final_path[6] == '\0' || final_path[6] == '\\');
}

// Whether path lies under the folder whose final path is folder (the letters
// of either compared without case, as the file system names them).
bool lies_under(const char* path, const char* folder) {
    std::size_t at = 0;
    for (; folder[at] != '\0'; ++at)
        if (!same_letter(path[at], folder[at])) return false;
    // A drive's root ends with its separator; any other folder is followed
    // by one.
    return at > 0 && (folder[at - 1] == '\\' || path[at] == '\\');
}

// Opens name under the root folder: the name as one below it (its leading
// separators dropped, so that an absolute name is taken from the folder),
// then the file opened must really lie under it. A name with a drive or a
// stream (a colon) is refused: where it leads is not below the folder.
HANDLE open_under_root(const char* name, const file_root& root, DWORD flags) {
    while (is_separator(*name)) ++name;
    if (std::strchr(name, ':') != nullptr) return INVALID_HANDLE_VALUE;
    char path[2048];
    // The folder's DOS path, without its "\\?\", so that the system reads
    // the name as it reads any other: "/" as a separator, ".." taken away
    // (a name that climbs above the folder is refused below).
    const char* folder = root.final_path + 4;
    const std::size_t folder_length = std::strlen(folder);
    const std::size_t name_length = std::strlen(name);
    if (folder_length + 1 + name_length + 1 > sizeof path) return INVALID_HANDLE_VALUE;
    std::memcpy(path, folder, folder_length);
    std::size_t at = folder_length;
    if (path[at - 1] != '\\') path[at++] = '\\';
    std::memcpy(path + at, name, name_length + 1);
    const HANDLE file = ::CreateFileA(path, GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    char found[sizeof root.final_path];
    if (!final_path_of(file, found, sizeof found) || !lies_under(found, root.final_path)) {
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

bool open_file_root(const char* name, file_root& root, char (&reason)[file_root_reason_size]) {
    root = {};
    // Held open, without letting it be deleted or renamed meanwhile: the
    // final path checked stays where the folder is.
    const HANDLE folder =
        ::CreateFileA(name, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        std::snprintf(reason, sizeof reason, "cannot open the folder (error %lu)",
                      static_cast<unsigned long>(::GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::CloseHandle(folder);
        std::snprintf(reason, sizeof reason, "not a folder");
        return false;
    }
    if (!final_path_of(folder, root.final_path, sizeof root.final_path) ||
        !on_drive(root.final_path)) {
        ::CloseHandle(folder);
        root = {};
        std::snprintf(reason, sizeof reason,
                      "where the folder lies cannot be checked (not on a drive letter)");
        return false;
    }
    root.folder = reinterpret_cast<file_handle>(folder);
    return true;
}

// Windows checks each file's final path instead (open_under_root).
bool confine_reads(file_root& /*root*/, char (&/*reason*/)[file_root_reason_size]) { return true; }

namespace {

opened_file open_regular_file_under(const char* name, const file_root& root) {
    if (reaches_beyond_local_files(name)) return {};
    // Others may read, write, rename or delete the file meanwhile. A device
    // name (CON, NUL, COM1) may open, but is refused below before anything is
    // read from it, so it never blocks the server. Should a name still reach
    // a pipe, its owner may only identify the server, never act as it.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    const HANDLE file =
        root.folder != no_file
            ? open_under_root(name, root, flags)
            : ::CreateFileA(name, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr);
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

}  // namespace

opened_file open_regular_file(const char* name) { return open_regular_file_under(name, file_root{}); }

opened_file open_regular_file(const char* name, const file_root& root, stored_mounts_seen&) {
    return open_regular_file_under(name, root);
}

// Nothing is looked up ahead of the workers on Windows (windows/quick_reads.cpp
// reads nothing): a handle given here is closed and refused.
opened_file open_found_file(file_handle found, const file_root&, stored_mounts_seen&) {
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
