// A file layer of the tests' own, behind files.h: one file, scripted by the
// test, whose reads can be short, fail at an offset, run past the size the
// file reported when opened, or meet holes. It records what the counter
// asked of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "files.h"

namespace fake_files {

struct fake_file {
    std::string name = "file";
    // How far reads go now; past size_at_open the file has grown since it
    // was opened, short of it the file has shrunk.
    std::int64_t length = 0;
    // The size open reports; 0 for a file that reports none.
    std::int64_t size_at_open = 0;
    // Stored bytes by offset; everything else up to length is a hole and
    // reads as zero bytes.
    std::map<std::int64_t, std::string> stored;
    // Whether next_data and next_hole tell where the holes are.
    bool holes_known = true;
    // At most this many bytes per read.
    std::size_t most_per_read = SIZE_MAX;
    // A read that reaches this offset fails.
    std::optional<std::int64_t> fails_at;
};

// A file of these bytes, all stored, its size reported at open.
fake_file stored_file(const std::string& bytes);

// Reads may come from several threads at once.
// Makes file the only one that opens, and forgets what was asked before.
void serve(fake_file file);

// What the fake says found its file ahead of an open (open_found_file).
inline constexpr platform::file_handle found_handle = 4;

struct activity {
    int opens = 0;        // by name
    int found_opens = 0;  // of found_handle
    int closes = 0;
    int reads = 0;
    std::int64_t bytes_read = 0;
    std::int64_t hole_bytes_read = 0;  // read from holes instead of counted
    std::int64_t furthest_read = 0;    // the end of the furthest byte asked for
    int misaligned_reads = 0;  // into a buffer off a 64-byte boundary
};
const activity& asked();

// While held, every read waits (a file system that does not answer) until
// let go.
void hold_reads(bool held);
// How many reads wait now.
int reads_held();
// Opens by name of the names that start with prefix wait (a file system
// that stops answering) until let go; they then fail. "" holds none.
void hold_opens_of(const std::string& prefix);
inline void let_opens_go() { hold_opens_of(""); }
// How many opens wait now.
int opens_held();

}  // namespace fake_files
