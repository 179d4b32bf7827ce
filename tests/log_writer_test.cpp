// The log's writer over a standard output of the tests' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "fake_log_output.h"
#include "log_writer.h"

// The serving thread's waker, as the log's writer sees it: each wake-up is
// counted.
std::atomic<int> serving_wakes{0};

namespace platform {
void wake(waker&) { ++serving_wakes; }
}  // namespace platform

namespace {

using namespace std::chrono_literals;

std::string entry(int number, std::size_t length) {
    std::string text = "entry " + std::to_string(number) + " ";
    text.resize(length - 1, static_cast<char>('a' + number % 26));
    return text + "\n";
}

// One entry appended under a hold of its own, and the writer let write
// under another: the serving thread's pass reduced to one entry.
bool append_entry(log_writer& log, const char* text, std::size_t length) {
    begin_appending(log);
    const bool room = append_held(log, text, length);
    end_appending(log, false);
    return room;
}
void let_writer_write(log_writer& log) {
    begin_appending(log);
    end_appending(log, true);
}

// One writer for the whole program: its thread runs for the whole run.
log_writer& writer() {
    static log_writer log;
    static platform::waker serving;
    static platform::waker* const wakers[] = {&serving};
    static const bool started = start_log_writer(log, 4096, 64, wakers);
    EXPECT_TRUE(started);
    return log;
}

TEST(LogWriter, EntriesComeOutWholeAndInOrderAsTheRingGoesRound) {
    fake_log_output::reset();
    log_writer& log = writer();
    std::string expected;
    // Lengths that do not divide the ring: entries straddle its end.
    for (int i = 0; i < 200; ++i) {
        const std::string text = entry(i, 100 + static_cast<std::size_t>(i % 7) * 37);
        while (!append_entry(log, text.data(), text.size())) finish_log(log, 1000);
        let_writer_write(log);
        expected += text;
    }
    EXPECT_EQ(finish_log(log, 5000), 0u);
    EXPECT_EQ(fake_log_output::written(), expected);
}

// Entries appended just after a write, while the writer has not yet gone
// back to waiting for a call (the serving thread's call does not wake it
// then), are written all the same, with no further call.
TEST(LogWriter, EntriesAppendedJustAfterAWriteAreWrittenWithNoFurtherCall) {
    fake_log_output::reset();
    log_writer& log = writer();
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        const std::string first = entry(2 * i, 60);
        ASSERT_TRUE(append_entry(log, first.data(), first.size()));
        let_writer_write(log);
        expected += first;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (fake_log_output::written() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(fake_log_output::written(), expected);
        const std::string second = entry(2 * i + 1, 60);
        ASSERT_TRUE(append_entry(log, second.data(), second.size()));
        let_writer_write(log);
        expected += second;
        // A gathering's time (2 ms), and much slack for a busy machine.
        deadline = std::chrono::steady_clock::now() + 2s;
        while (fake_log_output::written() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(fake_log_output::written(), expected) << i;
    }
}

// Whether the writer waits for a call, having written all there was.
bool writer_idle(log_writer& log) {
    begin_appending(log);
    const bool idle = log.idle;
    end_appending(log, false);
    return idle;
}

// The serving thread appends a pass's entries under one hold of the lock:
// they come out whole and in order, and letting the writer write as the
// hold ends wakes a writer that waits for a call, with no other call.
TEST(LogWriter, EntriesAppendedUnderOneHoldAreWrittenOnceTheHoldEnds) {
    fake_log_output::reset();
    log_writer& log = writer();
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        const auto idle_by = std::chrono::steady_clock::now() + 10s;
        while (!writer_idle(log) && std::chrono::steady_clock::now() < idle_by)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(writer_idle(log));
        begin_appending(log);
        for (int j = 0; j < 3; ++j) {
            const std::string text = entry(3 * i + j, 50 + static_cast<std::size_t>(j) * 21);
            ASSERT_TRUE(append_held(log, text.data(), text.size()));
            expected += text;
        }
        end_appending(log, true);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (fake_log_output::written() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(fake_log_output::written(), expected) << i;
    }
}

// Where the output tells its room (a pipe), each write carries the whole
// entries that fit in it, or a single entry: a write that waits for the
// reader never holds several entries, so that an end meanwhile counts
// exactly the entries that are not whole in the log.
TEST(LogWriter, WritesCarryWholeEntriesThatFitTheOutputsRoomOrASingleEntry) {
    fake_log_output::reset();
    log_writer& log = writer();
    constexpr std::size_t room = 250;
    fake_log_output::set_room(room);
    fake_log_output::hold_writes(true);
    std::vector<std::size_t> ends;
    std::string expected;
    // Entries appended while the writer is held, then written together.
    for (int i = 0; i < 12; ++i) {
        const std::string text = entry(i, i % 3 == 0 ? 400 : 100);
        ASSERT_TRUE(append_entry(log, text.data(), text.size()));
        expected += text;
        ends.push_back(expected.size());
    }
    let_writer_write(log);
    fake_log_output::hold_writes(false);
    EXPECT_EQ(finish_log(log, 5000), 0u);
    EXPECT_EQ(fake_log_output::written(), expected);
    std::size_t at = 0;
    for (const std::size_t length : fake_log_output::write_lengths()) {
        if (at == expected.size()) break;  // what an earlier test left
        const std::size_t end = at + length;
        EXPECT_NE(std::find(ends.begin(), ends.end(), end), ends.end()) << "a write ends inside an entry";
        const auto entries = std::count_if(ends.begin(), ends.end(),
                                           [&](std::size_t e) { return e > at && e <= end; });
        EXPECT_TRUE(length <= room || entries == 1) << length << " bytes, " << entries << " entries";
        at = end;
    }
    EXPECT_EQ(at, expected.size());
}

// An output that cannot tell its room (a file) is never asked it: the
// question would cost a system call before every write.
TEST(LogWriter, AnOutputThatCannotTellItsRoomIsNeverAskedIt) {
    fake_log_output::reset();
    fake_log_output::set_room_known(false);
    static log_writer to_file;
    static platform::waker serving;
    static platform::waker* const wakers[] = {&serving};
    static const bool started = start_log_writer(to_file, 4096, 64, wakers);
    fake_log_output::set_room_known(true);
    ASSERT_TRUE(started);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        const std::string text = entry(i, 100);
        ASSERT_TRUE(append_entry(to_file, text.data(), text.size()));
        let_writer_write(to_file);
        expected += text;
    }
    EXPECT_EQ(finish_log(to_file, 5000), 0u);
    EXPECT_EQ(fake_log_output::written(), expected);
    EXPECT_EQ(fake_log_output::room_questions(), 0u);
}

// Each case: writes that fail in turn (how many bytes each takes first),
// then three entries appended one at a time; what reaches the output.
TEST(LogWriter, AWriteThatFailsPartWayDropsTheRestOfItsEntryAndTheNextStartsOnItsOwnLine) {
    const std::string first = "Get 11 bytes\nC=>S:text.txt:e\n";
    const std::string second = "Get 9 bytes\nC=>S:a.txt:e\n";
    const std::string third = "Get 303 bytes\n";
    struct failure_case {
        const char* what;
        std::vector<std::size_t> failing_writes;
        std::string expected;
        std::uint64_t lost;
    };
    const std::vector<failure_case> cases = {
        {"into the entry's second line", {16}, first.substr(0, 16) + "\n" + second + third, 1},
        {"just after a line feed: no line feed added", {13}, first.substr(0, 13) + second + third,
         1},
        {"the whole write", {0}, second + third, 1},
        // The line feed that closes the cut line fails too: it is still
        // owed, and the entry after the one it dropped starts with it.
        {"and then the line feed owed", {16, 0}, first.substr(0, 16) + "\n" + third, 2},
    };
    log_writer& log = writer();
    for (const auto& c : cases) {
        // Each case starts at the ring's start, so that no write of it is
        // cut short by the ring's end and the cues fall where they should.
        const auto used = static_cast<std::size_t>(log.appended % log.ring_size);
        if (used != 0) {
            const std::string filler = std::string(log.ring_size - used - 1, '.') + "\n";
            ASSERT_TRUE(append_entry(log, filler.data(), filler.size()));
            let_writer_write(log);
        }
        const std::uint64_t lost_before = finish_log(log, 5000);
        fake_log_output::reset();
        fake_log_output::hold_writes(true);
        ASSERT_TRUE(append_entry(log, first.data(), first.size()));
        let_writer_write(log);
        for (const std::size_t taken : c.failing_writes) fake_log_output::fail_next_write_after(taken);
        fake_log_output::hold_writes(false);
        finish_log(log, 5000);
        for (const std::string* text : {&second, &third}) {
            ASSERT_TRUE(append_entry(log, text->data(), text->size()));
            let_writer_write(log);
            finish_log(log, 5000);
        }
        EXPECT_EQ(finish_log(log, 5000), lost_before + c.lost) << c.what;
        EXPECT_EQ(fake_log_output::written(), c.expected) << c.what;
    }
}

TEST(LogWriter, FinishingWaitsNoLongerThanItsLimitForAWriterThatIsHeld) {
    fake_log_output::reset();
    log_writer& log = writer();
    const std::uint64_t lost_before = finish_log(log, 5000);
    fake_log_output::hold_writes(true);
    const std::string text = entry(1, 50);
    ASSERT_TRUE(append_entry(log, text.data(), text.size()));
    ASSERT_TRUE(append_entry(log, text.data(), text.size()));
    const auto started = std::chrono::steady_clock::now();
    // The writer holds the first entry's write: at least the second waits.
    EXPECT_GE(finish_log(log, 200), lost_before + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    fake_log_output::hold_writes(false);
    EXPECT_EQ(finish_log(log, 5000), lost_before);
}

TEST(LogWriter, AnEntryThatFoundNoRoomWakesTheServingThreadOnceTheWriterHasMadeRoom) {
    fake_log_output::reset();
    log_writer& log = writer();
    finish_log(log, 5000);
    const int wakes_before = serving_wakes.load();
    // The reader does not read: the ring fills.
    fake_log_output::hold_writes(true);
    const std::string text = entry(2, 100);
    std::size_t appended = 0;
    while (append_entry(log, text.data(), text.size())) {
        let_writer_write(log);
        ASSERT_LT(++appended, std::size_t{4096}) << "the ring never filled";
    }
    // Nothing was refused until now: the serving thread was never woken.
    EXPECT_EQ(serving_wakes.load(), wakes_before);
    fake_log_output::hold_writes(false);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (serving_wakes.load() == wakes_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GT(serving_wakes.load(), wakes_before);
    // Woken, it finds the room.
    EXPECT_TRUE(append_entry(log, text.data(), text.size()));
    finish_log(log, 5000);
    EXPECT_EQ(fake_log_output::written().size(), (appended + 1) * text.size());
}

}  // namespace
