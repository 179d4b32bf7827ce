// Processors without a vector path of their own use the portable loops.
#include "count_kernels.h"

namespace counter {

namespace {

constexpr const count_path* only_path[] = {&portable_path};

}  // namespace

std::span<const count_path* const> available_paths() { return only_path; }

const count_path& fastest_path() { return portable_path; }

}  // namespace counter
