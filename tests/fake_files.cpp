/*
 * Stands in for the platform's file calls with one in-memory file that a test scripts through
 * serve. The calls share that file and the record of what was asked, both under layer_lock, while
 * the holds live under hold_lock. A held call waits first and gives up hold_lock before it takes
 * layer_lock, so no call keeps both. serve and asked take no lock, and asked hands out a reference
 * to the live record, so a test uses them while no file call is running.
 */
#include "fake_files.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "files.h"

namespace fake_files {

namespace {

constexpr platform::file_handle the_handle = 3;

fake_file served;
activity seen;
// Held by every call: the counter reads from several threads.
std::mutex layer_lock;

// Reads and opens held, apart from the layer's lock so that a held call
// stops no other.
std::mutex hold_lock;
std::condition_variable hold_changed;
bool holding_reads = false;
int reads_held_now = 0;
std::string held_prefix;
int opens_held_now = 0;

// The caller must have hold_lock. The empty prefix is ruled out first because every name starts
// with it, which would hold all opens.
bool is_held(std::string_view name) {
    return !held_prefix.empty() && name.starts_with(held_prefix);
}

// The stored stretch that holds offset or begins after it, if any.
std::map<std::int64_t, std::string>::const_iterator stored_at_or_after(std::int64_t offset) {
    // upper_bound skips a stretch that begins at or before offset, so the one before it is checked
    // for still reaching past offset. With 10 bytes stored at 0, offset 4 gives that stretch,
    // since 10 > 4, while offset 10 lies just beyond it and gives what follows.
    auto it = served.stored.upper_bound(offset);
    if (it != served.stored.begin()) {
        const auto before = std::prev(it);
        if (before->first + static_cast<std::int64_t>(before->second.size()) > offset)
            return before;
    }
    return it;
}

}  // namespace

fake_file stored_file(const std::string& bytes) {
    fake_file file;
    file.length = file.size_at_open = static_cast<std::int64_t>(bytes.size());
    if (!bytes.empty()) file.stored[0] = bytes;
    return file;
}

void serve(fake_file file) {
    served = std::move(file);
    seen = {};
}

const activity& asked() { return seen; }

void hold_reads(bool held) {
    {
        const std::lock_guard guard(hold_lock);
        holding_reads = held;
    }
    hold_changed.notify_all();
}

int reads_held() {
    const std::lock_guard guard(hold_lock);
    return reads_held_now;
}

void hold_opens_of(const std::string& prefix) {
    {
        const std::lock_guard guard(hold_lock);
        held_prefix = prefix;
    }
    hold_changed.notify_all();
}

int opens_held() {
    const std::lock_guard guard(hold_lock);
    return opens_held_now;
}

}  // namespace fake_files

namespace platform {

using namespace fake_files;

opened_file open_regular_file(const char* name) {
    {
        std::unique_lock guard(hold_lock);
        if (is_held(name)) {
            ++opens_held_now;
            // The condition is tested against the current prefix, so changing to another prefix
            // also frees the names that do not start with the new one.
            hold_changed.wait(guard, [name] { return !is_held(name); });
            --opens_held_now;
        }
    }
    const std::lock_guard held(layer_lock);
    if (served.name != name) return {};
    ++seen.opens;
    return {the_handle, served.size_at_open};
}

opened_file open_regular_file(const char* name, const file_root&, stored_mounts_seen&) {
    return open_regular_file(name);
}

opened_file open_found_file(file_handle found, const file_root&, stored_mounts_seen&) {
    const std::lock_guard held(layer_lock);
    // The handle found ahead is exchanged for the_handle, the one that read_at accepts and
    // close_file counts.
    if (found != found_handle) return {};
    ++seen.found_opens;
    return {the_handle, served.size_at_open};
}

long read_at(file_handle file, std::int64_t offset, unsigned char* into, std::size_t size) {
    {
        std::unique_lock guard(hold_lock);
        if (holding_reads) {
            ++reads_held_now;
            hold_changed.wait(guard, [] { return !holding_reads; });
            --reads_held_now;
        }
    }
    const std::lock_guard held(layer_lock);
    if (file != the_handle || offset < 0) return -1;
    ++seen.reads;
    if (reinterpret_cast<std::uintptr_t>(into) % 64 != 0) ++seen.misaligned_reads;
    if (offset >= served.length) return 0;
    const auto room = static_cast<std::uint64_t>(served.length - offset);
    // The smallest limit wins: at offset 90 of a 100-byte file, a request for 64 bytes gets 10.
    const auto count =
        static_cast<std::int64_t>(std::min<std::uint64_t>({size, served.most_per_read, room}));
    if (count == 0) return 0;
    const std::int64_t end = offset + count;
    // The whole read fails, even if bytes before the failing offset could be had. With fails_at
    // 100, a read of 64 to 128 fails, but one that ends at 100 succeeds.
    if (served.fails_at && *served.fails_at >= offset && *served.fails_at < end) return -1;

    // Zeros go in first, so whatever the stored stretches leave uncovered reads as a hole.
    std::memset(into, 0, static_cast<std::size_t>(count));
    std::int64_t stored_bytes = 0;
    for (auto it = stored_at_or_after(offset); it != served.stored.end() && it->first < end; ++it) {
        // Each stretch is clipped to the read. For 20 bytes stored at 10 and a read of 10 bytes at
        // 15, from is 15 and to is 25, so copying starts at the stretch's byte 5.
        const std::int64_t from = std::max(it->first, offset);
        const std::int64_t to =
            std::min(it->first + static_cast<std::int64_t>(it->second.size()), end);
        std::memcpy(into + (from - offset), it->second.data() + (from - it->first),
                    static_cast<std::size_t>(to - from));
        stored_bytes += to - from;
    }
    seen.bytes_read += count;
    seen.hole_bytes_read += count - stored_bytes;
    seen.furthest_read = std::max(seen.furthest_read, end);
    return static_cast<long>(count);
}

std::int64_t next_data(file_handle, std::int64_t offset) {
    const std::lock_guard held(layer_lock);
    if (!served.holes_known) return offset;
    const auto it = stored_at_or_after(offset);
    if (it == served.stored.end()) return served.length;  // only a hole follows
    return std::max(it->first, offset);
}

std::int64_t next_hole(file_handle, std::int64_t offset) {
    const std::lock_guard held(layer_lock);
    if (!served.holes_known) return no_hole_known;
    std::int64_t at = offset;
    // Stretches that touch count as one run of data: with 0 to 10 and 10 to 15 stored, a question
    // at 4 moves to 10, then to 15. Each step lands past the old position, so the walk ends.
    for (auto it = stored_at_or_after(at); it != served.stored.end() && it->first <= at;
         it = stored_at_or_after(at))
        at = it->first + static_cast<std::int64_t>(it->second.size());
    // A file cut short of its stored bytes has its hole at length, but the answer never falls
    // before offset.
    return std::min(std::max(at, offset), std::max(served.length, offset));
}

void close_file(file_handle file) {
    const std::lock_guard held(layer_lock);
    if (file == the_handle) ++seen.closes;
}

}  // namespace platform
