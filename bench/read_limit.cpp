// The machine's read limit for one cached file: one thread per processor,
// each reading its own equal stretch of the file with positioned reads
// through a 128 KiB buffer, touching nothing it reads. Prints the time of
// one pass over the whole file in nanoseconds.
//
//   read_limit FILE [THREADS] [OFFSET]
//
// OFFSET (default 0) reads into the buffer that many bytes past its
// 64-byte boundary: how much a destination off the cache line costs the
// kernel's copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t buffer_size = 128 * 1024;

void read_stretch(int fd, std::int64_t from, std::int64_t to, std::size_t offset) {
    alignas(64) static thread_local unsigned char buffer[buffer_size + 64];
    while (from < to) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(to - from, static_cast<std::int64_t>(buffer_size)));
        const ssize_t got = ::pread(fd, buffer + offset, wanted, static_cast<off_t>(from));
        if (got <= 0) return;
        from += got;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: read_limit FILE [THREADS] [OFFSET]\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const unsigned threads =
        argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
    const std::size_t offset = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) % 64 : 0;
    const std::int64_t size = info.st_size;
    const std::int64_t stretch = (size + threads - 1) / threads;

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < threads; ++i) {
        const std::int64_t from = std::min(size, stretch * i);
        readers.emplace_back(read_stretch, fd, from, std::min(size, from + stretch), offset);
    }
    for (auto& reader : readers) reader.join();
    const auto took = std::chrono::steady_clock::now() - began;
    std::printf("%lld\n", static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    return 0;
}
