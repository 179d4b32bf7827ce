// POSIX: reading a file opened by the file layer, and its holes (SEEK_DATA
// and SEEK_HOLE, which Linux, the BSDs and Solaris give; where a system
// refuses them, all is data).
#include "files.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

long read_at(file_handle file, std::int64_t offset, unsigned char* into, std::size_t size) {
    ssize_t got;
    do {
        got = ::pread(static_cast<int>(file), into, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

std::int64_t next_data(file_handle file, std::int64_t offset) {
    const off_t data = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0) return data;
    if (errno != ENXIO) return offset;  // holes unknown here: all is data
    // No data at or after offset: a hole runs to the end.
    struct stat info {};
    if (::fstat(static_cast<int>(file), &info) != 0) return offset;
    return static_cast<std::int64_t>(info.st_size);
}

std::int64_t next_hole(file_handle file, std::int64_t offset) {
    const off_t hole = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_HOLE);
    return hole >= 0 ? hole : no_hole_known;
}

void close_file(file_handle file) { ::close(static_cast<int>(file)); }

}  // namespace platform
