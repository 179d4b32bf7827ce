/*
 * Keeps the log's output in memory in place of the platform's, and answers the log's questions
 * about room with what the test has set. The controls and the platform calls share one set of
 * variables under one lock. That state outlives a single test, so reset comes before a new script;
 * it also lets held writes go, but leaves room_known as last set.
 */
#include "fake_log_output.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "platform.h"

namespace fake_log_output {

namespace {

std::mutex lock;
std::string output;
std::deque<std::size_t> fail_after;  // one cue per write to fail, in turn
bool holding = false;
std::size_t room = platform::unknown_log_room;
std::vector<std::size_t> lengths;
bool room_known = true;
std::size_t questions = 0;

}  // namespace

void reset() {
    const std::lock_guard held(lock);
    output.clear();
    fail_after.clear();
    holding = false;
    room = platform::unknown_log_room;
    lengths.clear();
    questions = 0;
}

void set_room_known(bool known) {
    const std::lock_guard held(lock);
    room_known = known;
}

std::size_t room_questions() {
    const std::lock_guard held(lock);
    return questions;
}

void set_room(std::size_t bytes) {
    const std::lock_guard held(lock);
    room = bytes;
}

std::vector<std::size_t> write_lengths() {
    const std::lock_guard held(lock);
    return lengths;
}

void fail_next_write_after(std::size_t bytes) {
    const std::lock_guard held(lock);
    fail_after.push_back(bytes);
}

void hold_writes(bool held_now) {
    const std::lock_guard held(lock);
    holding = held_now;
}

std::string written() {
    const std::lock_guard held(lock);
    return output;
}

}  // namespace fake_log_output

namespace platform {

long write_log(const char* text, std::size_t length, int& error) {
    using namespace fake_log_output;
    // The lock is dropped before each sleep, since hold_writes needs it to let the write go.
    for (;;) {
        {
            const std::lock_guard held(lock);
            if (!holding) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::lock_guard held(lock);
    // The length asked for is recorded, even when the write then takes less or fails.
    lengths.push_back(length);
    if (!fail_after.empty()) {
        const std::size_t taken = std::min(fail_after.front(), length);
        fail_after.pop_front();
        output.append(text, taken);
        error = ENOSPC;
        // A part write reports the bytes taken, with error set as well; only a write that took
        // nothing gives -1. A cue of 4 on a 10-byte write keeps 4 bytes and returns 4.
        return taken > 0 ? static_cast<long>(taken) : -1;
    }
    output.append(text, length);
    return static_cast<long>(length);
}

std::size_t log_room() {
    const std::lock_guard held(fake_log_output::lock);
    ++fake_log_output::questions;
    return fake_log_output::room;
}

bool log_room_known() {
    const std::lock_guard held(fake_log_output::lock);
    return fake_log_output::room_known;
}

const char* error_text(int) { return "no space left (fake)"; }

void write_error_output(const char* text, std::size_t length) {
    // This text goes to the real stderr and does not show up in written().
    std::fwrite(text, 1, length, stderr);
}

}  // namespace platform
