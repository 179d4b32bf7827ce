// Chooses the counting loops on x86: the widest vectors the processor (and
// the operating system, which must save the wider registers) supports.
#include <array>

#include "count_kernels.h"

namespace counter {

namespace {

struct x86_paths {
    std::array<const count_path*, 3> paths{};
    std::size_t size = 0;
};

x86_paths find_paths() {
    __builtin_cpu_init();
    x86_paths found;
    found.paths[found.size++] = &portable_path;
    if (__builtin_cpu_supports("sse2")) found.paths[found.size++] = &sse2_path;
    if (__builtin_cpu_supports("avx2")) found.paths[found.size++] = &avx2_path;
    return found;
}

const x86_paths& paths_here() {
    static const x86_paths found = find_paths();
    return found;
}

}  // namespace

std::span<const count_path* const> available_paths() {
    const x86_paths& found = paths_here();
    return {found.paths.data(), found.size};
}

const count_path& fastest_path() {
    static const count_path& fastest = *available_paths().back();
    return fastest;
}

}  // namespace counter
