// Memory made resident when it is set up, rather than page by page as it is
// first used: tables fixed at start then take what they take from the start,
// and a process whose memory grows later is one that leaks.
#pragma once

#include <cstddef>

namespace platform {

// Writes a zero into every page of block. The writes are volatile: a
// compiler may drop a memset of memory it knows to be zero (fresh from
// calloc), which would leave the pages unmapped.
inline void make_resident(void* block, std::size_t size) {
    constexpr std::size_t page = 4096;
    auto* bytes = static_cast<volatile unsigned char*>(block);
    for (std::size_t at = 0; at < size; at += page) bytes[at] = 0;
    if (size > 0) bytes[size - 1] = 0;
}

// The same for memory that already holds values: each page's first byte is
// written back as it is.
inline void make_resident_in_place(void* block, std::size_t size) {
    constexpr std::size_t page = 4096;
    auto* bytes = static_cast<volatile unsigned char*>(block);
    for (std::size_t at = 0; at < size; at += page) bytes[at] = bytes[at];
    if (size > 0) bytes[size - 1] = bytes[size - 1];
}

}  // namespace platform
