// The log's writer over a standard output of the tests' own.
#include <gtest/gtest.h>

#include <string>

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
