// Counting one character in a file read in text mode, one block at a time.
//
// The text-mode rules: a carriage return directly followed by a line feed is
// read as a single line feed; any other carriage return is read unchanged;
// the first Ctrl-Z (0x1A) ends the file; every other byte is read unchanged.
// The blocks may be of any size: a CR LF pair split between two blocks is
// still one line feed.
#pragma once

#include <cstdint>
#include <span>

namespace counter {

inline constexpr unsigned char carriage_return = 0x0D;
inline constexpr unsigned char line_feed = 0x0A;
inline constexpr unsigned char end_of_file_mark = 0x1A;  // Ctrl-Z

struct text_count {
    std::int64_t count = 0;
    // The previous block ended in a carriage return whose fate depends on
    // the next byte.
    bool pending_carriage_return = false;
    // A Ctrl-Z was seen: nothing after it is read.
    bool ended = false;
};

// Counts symbol in the next block of the file's raw bytes.
void count_block(text_count& state, std::span<const unsigned char> block, unsigned char symbol);

// Counts symbol in a hole of length bytes, the next stretch of the file:
// a hole reads as zero bytes, so it is never read. A carriage return just
// before it is a lone one.
void count_hole(text_count& state, std::int64_t length, unsigned char symbol);

// The file has no more bytes; returns the final count.
std::int64_t finish_count(text_count& state, unsigned char symbol);

// Counts symbol in a whole file held in memory.
std::int64_t count_text(std::span<const unsigned char> file, unsigned char symbol);

// The byte-at-a-time model of the same rules over a whole file, kept as the
// oracle for the block counter.
std::int64_t reference_count(std::span<const unsigned char> file, unsigned char symbol);

}  // namespace counter
