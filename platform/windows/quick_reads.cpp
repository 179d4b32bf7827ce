// Windows: every file is read by the workers. An open there may wait on a
// network share or a filter driver, and no call tells beforehand.
//
// Nor does any call name a file's volume without opening something on it,
// which may wait in turn. The share a file is counted against (see
// file_system_shares.h) is therefore its folder, taken from the name alone: the
// full path as Windows makes it from the name and the working folder
// (GetFullPathNameA resolves ".", ".." and separators as text, touching no
// file system), up to its last separator, with ASCII letters folded to one
// case. Files in one folder lie on one volume, so a folder whose files stop
// answering holds at most its share of the workers; a stalled volume whose
// many folders are named holds one share per folder.
#include "quick_reads.h"

#include <windows.h>

#include <cstdlib>
#include <new>

namespace platform {

struct quick_reader {
    // The full path of the name in hand: room for any name a request can
    // carry, and a working folder before it.
    char full_path[4096];
};

quick_reader_start start_quick_reader(bool /*allow_ring*/, const file_root& /*root*/) {
    quick_reader_start start;
    void* memory = std::calloc(1, sizeof(quick_reader));
    if (memory != nullptr) start.reader = new (memory) quick_reader;
    return start;
}

void end_quick_reader(quick_reader* reader) { std::free(reader); }

namespace {

// FNV-1a over the folder of the full path, letters folded; never 0 (0 means
// "not known, no share").
std::uint64_t folder_key(quick_reader& reader, const char* name) {
    const DWORD length = ::GetFullPathNameA(name, sizeof reader.full_path, reader.full_path, nullptr);
    if (length == 0 || length >= sizeof reader.full_path) return 0;
    DWORD folder_end = 0;
    for (DWORD i = 0; i < length; ++i)
        if (reader.full_path[i] == '\\' || reader.full_path[i] == '/') folder_end = i;
    std::uint64_t key = 14695981039346656037ull;
    for (DWORD i = 0; i < folder_end; ++i) {
        char c = reader.full_path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
        key = (key ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return key == 0 ? 1 : key;
}

}  // namespace

void read_quickly(quick_reader& reader, quick_read* batch, std::size_t count) {
    for (std::size_t i = 0; i < count && i < quick_batch; ++i) {
        batch[i].outcome = quick_outcome::left_to_workers;
        batch[i].found = no_file;
        batch[i].file_system = folder_key(reader, batch[i].name);
    }
}

void close_quick_reads(quick_reader& /*reader*/) {}

}  // namespace platform
