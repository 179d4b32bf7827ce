// Small files read on the serving thread itself, where nothing can wait: a
// receive batch's files are looked up, checked and read only as far as the
// kernel has all it needs in memory (names already looked up, a file system
// on a local disk or in memory whose opens and reads never wait on another
// process or host, data already cached). Whatever would have to wait, or is
// large, is left to the workers, which read it on threads of their own.
// This spares a cached small file two hand-overs between threads, the
// better part of its reply time when few requests are in flight.
//
// The same rules as open_regular_file (files.h): only a stored regular file
// is ever opened for reading, found without passing a link of the process
// file system that stands for an open file or folder. A file found here but
// not read is handed to the workers as found (open_found_file), never by its
// name again.
//
// On Linux the batch's lookups, then its reads, then its closes go to the
// kernel together through io_uring; where io_uring is refused (a container's
// seccomp profile, kernel.io_uring_disabled, a kernel before 5.6) the same
// steps run as one system call each, with the same results. The choice is
// made once, at start. Where the kernel cannot look a name up without
// waiting (no RESOLVE_CACHED: before 5.12), or cannot name a mount for ever
// (before 6.8), nothing is read here. Windows: nothing is read here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files.h"

namespace platform {

// The largest file read here, and the most files per batch.
inline constexpr std::size_t quick_read_room = 64 * 1024;
inline constexpr std::size_t quick_batch = 32;
// The reader's room for the files of one batch together, made resident at
// start; a file that does not fit beside those before it is left to the
// workers. Each file starts on a cache-line boundary, where the kernel's
// copy runs at full speed (as into the counter's blocks, count_symbols.h).
inline constexpr std::size_t quick_batch_room = 256 * 1024;
inline constexpr std::size_t quick_read_alignment = 64;

enum class quick_outcome : unsigned char {
    read_whole,       // into holds the whole file, length bytes
    left_to_workers,  // not read here: it may not exist, or would wait
};

// One file of a batch: its name (zero-terminated) in; its bytes out.
struct quick_read {
    const char* name = nullptr;
    // Where a file read whole is, in the reader's room: valid until its next
    // batch.
    const unsigned char* into = nullptr;
    std::size_t length = 0;
    quick_outcome outcome = quick_outcome::left_to_workers;
    // A file left to the workers that was found here: what found it (see
    // open_found_file), now the caller's to hand on and close, so that the
    // workers need not look its name up again. no_file when not found.
    file_handle found = no_file;
    // For a file left to the workers: the file system it lies on, as far as
    // the kernel tells without waiting, so that one that stops answering
    // holds only its share of the workers (file_system_shares.h). On Linux the
    // identifier of a mount that the kernel never reuses: the mount of the
    // file found (also of one refused here), or else of the deepest folder
    // of the name found (the working folder's for a name without one).
    // On Windows the file's folder, from its name alone. 0 when not known
    // (where nothing is read here on Linux).
    std::uint64_t file_system = 0;
};

// How files are read here, chosen at start.
enum class quick_path : unsigned char {
    none,        // nothing is read on the serving thread
    ring,        // io_uring: three submissions per batch
    plain_calls  // one system call per step
};

struct quick_reader;

struct quick_reader_start {
    quick_reader* reader = nullptr;  // nullptr only when memory was short
    quick_path path = quick_path::none;
    // Why io_uring is not used, when the kernel refused it ("" otherwise).
    char ring_refusal[96] = {};
};

// Made once at start: its buffers and, on the ring path, the ring.
// allow_ring false chooses the plain calls. Names are looked up under root
// (files.h), which must outlast the reader.
quick_reader_start start_quick_reader(bool allow_ring, const file_root& root = {});

// Gives back what start_quick_reader took (the server keeps its reader
// for good; tests make several).
void end_quick_reader(quick_reader* reader);

// Reads what it can of the batch (at most quick_batch files); each read's
// outcome says which, and a file left to the workers carries what found it,
// if anything did, and its file system. Never waits on another process or
// host: only this machine's own disk or swap may be waited for. The batch's
// descriptors stay open until close_quick_reads, so that their closes can
// follow the replies rather than hold them up.
void read_quickly(quick_reader& reader, quick_read* batch, std::size_t count);
void close_quick_reads(quick_reader& reader);

}  // namespace platform
