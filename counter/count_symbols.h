// The character counter the server calls once per request: it counts and
// says nothing; the server logs the count and words the error.
#pragma once

#include <cstdint>

enum class count_status {
    counted,         // the file was read to its end (or to its Ctrl-Z)
    did_not_open,    // no such file, no access, or not a regular file
    failed_to_read,  // a read failed part way, or a file that reports no size
                     // read on past the bound: no count can be trusted
};

struct count_result {
    count_status status = count_status::did_not_open;
    std::int64_t count = 0;  // meaningful only when counted
};

// Starts the threads that count a large file together with the calling
// thread, one per further processor, kept for the whole run. Called once at
// start-up; counting works without them, on the calling thread alone.
void start_counting_threads();

// Told, when given, right before a count that reads a large file, so that
// the caller can finish what it holds meanwhile.
struct before_long_count {
    void (*call)(void* context) = nullptr;
    void* context = nullptr;
};

// Counts how many characters equal to symbol the file named file_name holds
// when read in text mode, as it stood when opened: up to the size it had
// then, its holes read as zero bytes. Every count reads the file: none is
// kept for later requests, as no rule on file times can tell every change
// (a write through a shared mapping moves no time; some file systems keep
// whole seconds).
count_result count_symbols(const char* file_name, char symbol, before_long_count notice = {});
