// Linux: steps 1 and 3 of the serving thread's reads, and the closes, through
// io_uring: each a batch's worth of entries in one submission.
#include "linux/quick_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// Room enough for the largest submission of a batch (two closes per file),
// with as much again to spare.
constexpr unsigned ring_entries = 4 * quick_batch;

// The ring is given up for good, and the plain calls take over, after any
// submission or wait that fails unexpectedly: what such a failure leaves in
// the ring (entries not taken, completions not reaped) could otherwise be
// taken by a later batch for its own, and a reply carry another file's count.
void give_up_ring(quick_reader& reader) { reader.path = quick_path::plain_calls; }

// Marks a prepared entry with the present step's number and its index.
void mark(const quick_reader& reader, io_uring_sqe* entry, std::size_t index) {
    io_uring_sqe_set_data64(entry, (reader.step << 8) | index);
}

// Submits all that was prepared (count entries) and hands each completion's
// result to record, by the index its entry carried. The ring's operations
// here all complete while being submitted, or fail at once. A submission
// that fails before it starts (an empty name, say) ends the kernel's taking
// of the rest on kernels that cannot be told to go on (before 5.18): what is
// left is submitted again. Returns how many entries the kernel took: those
// after them were never submitted (and the ring is given up).
template <typename Record>
unsigned submit_and_reap(quick_reader& reader, unsigned count, Record record) {
    unsigned submitted = 0;
    // The first submission comes from the thread that serves with this
    // reader, which need not be the one that made it: enabled now, the ring
    // takes that thread for its single issuer.
    if (reader.ring_disabled) {
        reader.ring_disabled = false;
        // (liburing 2.3 declares io_uring_enable_rings but does not export it.)
        if (::syscall(__NR_io_uring_register, reader.ring.ring_fd, IORING_REGISTER_ENABLE_RINGS,
                      nullptr, 0) < 0) {
            give_up_ring(reader);
            return 0;
        }
    }
    while (io_uring_sq_ready(&reader.ring) > 0) {
        const int taken = io_uring_submit(&reader.ring);
        if (taken == -EINTR) continue;
        if (taken <= 0) {
            give_up_ring(reader);
            break;
        }
        submitted += static_cast<unsigned>(taken);
    }
    unsigned left = submitted < count ? submitted : count;
    while (left > 0) {
        io_uring_cqe* done = nullptr;
        const int waited = io_uring_wait_cqe(&reader.ring, &done);
        if (waited == -EINTR) continue;
        if (waited < 0) {
            give_up_ring(reader);
            break;
        }
        const std::uint64_t data = io_uring_cqe_get_data64(done);
        // Only this step's own completions: never one of an earlier step.
        if ((data >> 8) == reader.step) {
            record(static_cast<std::size_t>(data & 0xff), done->res);
            --left;
        }
        io_uring_cqe_seen(&reader.ring, done);
    }
    ++reader.step;
    return submitted;
}

}  // namespace

// Step 1 through the ring: every lookup of the batch in one submission.
void find_in_ring(quick_reader& reader, const quick_read* batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) reader.found[i] = -1;
    unsigned prepared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        io_uring_sqe* entry = io_uring_get_sqe(&reader.ring);
        if (entry == nullptr) break;
        io_uring_prep_openat2(entry, reader.base, batch[i].name, &reader.lookup);
        mark(reader, entry, i);
        ++prepared;
    }
    submit_and_reap(reader, prepared, [&](std::size_t i, int result) {
        if (i < count) reader.found[i] = result >= 0 ? result : -1;
    });
}

// Step 3 through the ring: every read of the batch in one submission.
void read_in_ring(quick_reader& reader, quick_read* batch, std::size_t count) {
    unsigned prepared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        reader.got[i] = -1;
        if (reader.opened[i] < 0 || batch[i].into == nullptr) continue;
        if (reader.sizes[i] == 0) {
            reader.got[i] = 0;
            continue;
        }
        // No room: not read here, left to the workers.
        io_uring_sqe* read = io_uring_get_sqe(&reader.ring);
        if (read == nullptr) continue;
        io_uring_prep_read(read, reader.opened[i], const_cast<unsigned char*>(batch[i].into),
                           static_cast<unsigned>(reader.sizes[i]), 0);
        if (reader.reads[i] == mount_reads::from_cache) read->rw_flags = RWF_NOWAIT;
        mark(reader, read, i);
        ++prepared;
    }
    submit_and_reap(reader, prepared, [&](std::size_t i, int result) {
        if (i < count) reader.got[i] = result;
    });
}

void close_in_ring(quick_reader& reader, std::size_t count) {
    // The closes in one submission; those the ring had no room for, or
    // that were never submitted, are closed here.
    int closing[2 * quick_batch];
    unsigned prepared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (const int fd : {reader.opened[i], reader.found[i]}) {
            if (fd < 0) continue;
            io_uring_sqe* entry = io_uring_get_sqe(&reader.ring);
            if (entry == nullptr) {
                ::close(fd);
                continue;
            }
            io_uring_prep_close(entry, fd);
            mark(reader, entry, prepared);
            closing[prepared++] = fd;
        }
    }
    if (prepared == 0) return;
    const unsigned submitted = submit_and_reap(reader, prepared, [](std::size_t, int) {});
    for (unsigned i = submitted; i < prepared; ++i) ::close(closing[i]);
}

// Sets up the ring, or says why the kernel refused it.
bool start_ring(quick_reader& reader, char* refusal, std::size_t refusal_size) {
    io_uring_params params{};
    // Only its serving thread submits, and it always waits for what it
    // submitted: completions need not interrupt it (Linux 6.1).
    // A submission that fails does not stop the rest (Linux 5.18).
    int started = -EINVAL;
    // Made disabled, so that the thread that enables it (its first
    // submission) is its single issuer, whichever thread made it (Linux 5.10).
    for (const unsigned flags : {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER |
                                     IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED,
                                 0U}) {
        params = {};
        params.flags = flags;
        started = io_uring_queue_init_params(ring_entries, &reader.ring, &params);
        reader.ring_disabled = (flags & IORING_SETUP_R_DISABLED) != 0;
        if (started != -EINVAL) break;
    }
    if (started < 0) {
        std::snprintf(refusal, refusal_size, "%s", std::strerror(-started));
        return false;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&reader.ring);
    const bool all_known = probe != nullptr &&
                           io_uring_opcode_supported(probe, IORING_OP_OPENAT2) &&
                           io_uring_opcode_supported(probe, IORING_OP_READ) &&
                           io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!all_known) {
        io_uring_queue_exit(&reader.ring);
        std::snprintf(refusal, refusal_size, "its operations for files are unknown");
        return false;
    }
    return true;
}

}  // namespace platform
