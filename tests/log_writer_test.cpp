// The log's writer over a standard output of the tests' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_log_output.h"
#include "log_writer.h"

namespace {

std::string entry(int number, std::size_t length) {
    std::string text = "entry " + std::to_string(number) + " ";
    text.resize(length - 1, static_cast<char>('a' + number % 26));
    return text + "\n";
}

// One writer for the whole program: its thread runs for the whole run.
log_writer& writer() {
    static log_writer log;
    static const bool started = start_log_writer(log, 4096, 64);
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

TEST(LogWriter, AWriteThatFailsPartWayDropsTheRestOfItsEntryAndTheNextStartsOnItsOwnLine) {
    fake_log_output::reset();
    log_writer& log = writer();
    const std::uint64_t lost_before = finish_log(log, 5000);
    fake_log_output::hold_writes(true);
    const std::string first = "Get 11 bytes\nC=>S:text.txt:e\n";
    const std::string second = "Get 9 bytes\nC=>S:a.txt:e\n";
    ASSERT_TRUE(append_entry(log, first.data(), first.size()));
    let_writer_write(log);
    fake_log_output::fail_next_write_after(16);  // into the entry's second line
    fake_log_output::hold_writes(false);
    EXPECT_EQ(finish_log(log, 5000), lost_before + 1);
    ASSERT_TRUE(append_entry(log, second.data(), second.size()));
    finish_log(log, 5000);
    EXPECT_EQ(fake_log_output::written(), first.substr(0, 16) + "\n" + second);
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

}  // namespace
