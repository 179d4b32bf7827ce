// count_opened over a fake file layer (fake_files.h): short reads, a read
// that fails part way, a file that grows or shrinks while counted, holes, and
// a file that reports no size. Every count is checked against the
// byte-at-a-time reference model of the file as it stood when opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "count_named_file.h"
#include "fake_files.h"
#include "parallel_count.h"
#include "threads.h"
#include "text_count.h"

using namespace std::string_literals;
using fake_files::fake_file;

namespace {

constexpr auto block = static_cast<std::int64_t>(counter::read_block_size);  // the counter's read size
const unsigned char symbols[] = {'\n', '\r', 'e', 0x00, 0x1a};

// Text dense in carriage returns, line feeds and zero bytes, with no Ctrl-Z,
// so that every count runs to the end.
std::string random_text(std::size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    const char alphabet[] = {'\r', '\n', 'e', '\0', 'a'};
    std::string text(size, '\0');
    for (auto& c : text) c = alphabet[random() % std::size(alphabet)];
    return text;
}

// The file's bytes as the counter should see them: the first `upto` bytes,
// its holes as zero bytes.
std::string image_of(const fake_file& file, std::int64_t upto) {
    std::string image(static_cast<std::size_t>(upto), '\0');
    for (const auto& [offset, bytes] : file.stored)
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (offset + static_cast<std::int64_t>(i) < upto)
                image[static_cast<std::size_t>(offset) + i] = bytes[i];
    return image;
}

std::int64_t reference(const std::string& image, unsigned char symbol) {
    return counter::reference_count(
        {reinterpret_cast<const unsigned char*>(image.data()), image.size()}, symbol);
}

// Counts every symbol of the file served now and checks each against the
// reference over image; the file is closed each time.
void expect_counts(const fake_file& file, const std::string& image, const std::string& what) {
    for (unsigned char symbol : symbols) {
        fake_files::serve(file);
        const count_result result = count_named_file(file.name.c_str(), static_cast<char>(symbol));
        ASSERT_EQ(result.status, count_status::counted) << what << ", symbol " << int(symbol);
        EXPECT_EQ(result.count, reference(image, symbol)) << what << ", symbol " << int(symbol);
        EXPECT_EQ(fake_files::asked().closes, 1) << what;
    }
}

TEST(CountThroughFileLayer, ShortReadsAreNotTheEnd) {
    const std::string text = random_text(3 * block + 1000);
    for (const std::size_t most : {std::size_t{1}, std::size_t{4000}, std::size_t(block - 1),
                                   std::size_t(block + 1)}) {
        // One byte per read over a little more than a block is enough.
        fake_file file = fake_files::stored_file(most == 1 ? text.substr(0, block + 3) : text);
        file.most_per_read = most;
        expect_counts(file, image_of(file, file.length), "at most " + std::to_string(most) + " bytes per read");
        EXPECT_EQ(fake_files::asked().furthest_read, file.size_at_open);
        file.size_at_open = 0;  // no size reported: read until a read gives nothing
        expect_counts(file, image_of(file, file.length), "no size, at most " + std::to_string(most) + " bytes per read");
    }
}

TEST(CountThroughFileLayer, AReadThatFailsPartWayGivesNoCount) {
    const std::string text = random_text(3 * block);
    const std::int64_t size = static_cast<std::int64_t>(text.size());
    for (const std::size_t most : {std::size_t{4000}, std::size_t(block)}) {
        for (const std::int64_t at : {std::int64_t{0}, std::int64_t{1}, block - 1, block,
                                      2 * block + 17, size - 1}) {
            for (const std::int64_t reported : {size, std::int64_t{0}}) {
                fake_file file = fake_files::stored_file(text);
                file.most_per_read = most;
                file.fails_at = at;
                file.size_at_open = reported;
                fake_files::serve(file);
                const count_result result = count_named_file("file", 'e');
                EXPECT_EQ(result.status, count_status::failed_to_read)
                    << "failing at " << at << ", " << most << " bytes per read, size " << reported;
                EXPECT_EQ(fake_files::asked().closes, 1);
            }
        }
    }
    // A read that would fail past a Ctrl-Z, or past the size at open, is
    // never asked for.
    fake_file ended = fake_files::stored_file("a\r\n\x1a" + text);
    ended.fails_at = 2 * block;
    expect_counts(ended, "a\r\n\x1a", "failing after a Ctrl-Z");
    fake_file grown = fake_files::stored_file(text + "more");
    grown.size_at_open = size;
    grown.fails_at = size;
    expect_counts(grown, text, "failing past the size at open");
}

TEST(CountThroughFileLayer, AFileIsCountedAsItStoodWhenOpened) {
    struct change_case {
        const char* what;
        std::int64_t size_at_open;
        std::int64_t length;  // now
    };
    const std::vector<change_case> cases = {
        {"grown by far", 200000, 200000 + 8 * block},
        {"grown from a block's end", block, 5 * block},
        {"grown after a carriage return", 3000, 3000 + block},
        {"shrunk", 3 * block, 2 * block + 5},
        {"emptied", 3 * block, 0},
    };
    for (const auto& c : cases) {
        std::string text = random_text(static_cast<std::size_t>(std::max(c.size_at_open, c.length)));
        // A CR as the last byte at open and an LF after it: the CR stays lone.
        if (c.length > c.size_at_open) {
            text[static_cast<std::size_t>(c.size_at_open) - 1] = '\r';
            text[static_cast<std::size_t>(c.size_at_open)] = '\n';
        }
        fake_file file = fake_files::stored_file(text);
        file.size_at_open = c.size_at_open;
        file.length = c.length;
        expect_counts(file, image_of(file, std::min(c.size_at_open, c.length)), c.what);
        EXPECT_LE(fake_files::asked().furthest_read, c.size_at_open) << c.what;
    }
}

TEST(CountThroughFileLayer, HolesAreCountedAsZeroBytesWithoutBeingRead) {
    struct hole_case {
        const char* what;
        std::int64_t length;
        std::map<std::int64_t, std::string> stored;
    };
    std::map<std::int64_t, std::string> many;
    for (std::int64_t at = 0; at < 6 * block; at += 8192) many[at] = "\r" + random_text(98, 7) + "\r";
    const std::vector<hole_case> cases = {
        {"a CR just before a hole, an LF just after", 4 * block,
         {{0, random_text(1000) + "\r"}, {3 * block, "\n" + random_text(1000, 2)}}},
        {"a hole first", 3 * block, {{2 * block + 3, random_text(5000, 3)}}},
        {"a hole last, after a CR", 5 * block, {{0, random_text(200000, 4) + "\r"}}},
        {"nothing stored", 4 * block, {}},
        {"many small stretches, a CR at each end", 6 * block, many},
        {"a Ctrl-Z before a hole", 4 * block, {{0, "ab\x1a"}, {3 * block, "\r\n\n"}}},
        {"a Ctrl-Z after a hole", 4 * block, {{0, "\r\r"}, {3 * block, "\r\n\x1a\n"}}},
        {"a CR LF pair across two stretches with no hole between", 3 * block,
         {{0, random_text(block - 1, 5) + "\r"}, {block, "\n" + random_text(block, 6)}}},
    };
    for (const auto& c : cases) {
        for (const bool holes_known : {true, false}) {
            fake_file file;
            file.length = file.size_at_open = c.length;
            file.stored = c.stored;
            file.holes_known = holes_known;
            file.most_per_read = 5000;  // short reads inside stretches too
            const std::string what = c.what + (holes_known ? ""s : ", holes unknown");
            expect_counts(file, image_of(file, c.length), what);
            if (holes_known) {
                EXPECT_EQ(fake_files::asked().hole_bytes_read, 0) << what;
            }
        }
    }
}

TEST(CountThroughFileLayer, AGiantSparseFileCostsWhatItsDataCosts) {
    constexpr std::int64_t size = std::int64_t{1} << 62;
    fake_file file;
    file.length = file.size_at_open = size;
    file.stored = {{size / 2, "\r"}, {size - 1000, "a\r\n\r\r\0\n"s}};
    struct expected_count {
        unsigned char symbol;
        std::int64_t count;
    };
    // Zero bytes: everything but the 8 stored bytes, and the one among them.
    // Lone CRs: the one before the hole in the middle, and two of the three
    // near the end. Line feeds: the CR LF pair and the last byte.
    const expected_count expected[] = {{0x00, size - 8 + 1}, {'\r', 3}, {'\n', 2}, {'a', 1}};
    for (const auto& e : expected) {
        fake_files::serve(file);
        const count_result result = count_named_file("file", static_cast<char>(e.symbol));
        ASSERT_EQ(result.status, count_status::counted) << int(e.symbol);
        EXPECT_EQ(result.count, e.count) << int(e.symbol);
        EXPECT_EQ(fake_files::asked().bytes_read, 8) << int(e.symbol);
    }
}

TEST(CountThroughFileLayer, AFileThatReportsNoSizeIsBounded) {
    fake_file endless;
    endless.length = INT64_MAX;  // zero bytes for ever
    fake_files::serve(endless);
    EXPECT_EQ(count_named_file("file", 'e').status, count_status::failed_to_read);
    EXPECT_EQ(fake_files::asked().closes, 1);
    EXPECT_LE(fake_files::asked().bytes_read, (std::int64_t{64} << 20) + block);

    // Within the bound, or ended by a Ctrl-Z within it: counted.
    const std::string text = random_text(2 * block + 5);
    fake_file sized_none = fake_files::stored_file(text);
    sized_none.size_at_open = 0;
    expect_counts(sized_none, text, "no size, past a block");
    endless.stored = {{0, text + "\x1a"}};
    expect_counts(endless, text, "no size, endless after a Ctrl-Z");
}

// Counts every symbol of file in stretches of stretch_length, on the counting
// threads and this one, and checks each against the reference over image.
// The stretch helpers of this test program: at least one, so that stretches
// are counted on two threads whatever the processors.
counter::stretch_helpers& helpers() {
    static counter::stretch_helpers pool;
    static const int started =
        counter::start_stretch_helpers(pool, std::max(1, platform::processor_count() - 1));
    EXPECT_GE(started, 1);
    return pool;
}

// The count of the opened file in stretches, on the helpers and this thread.
count_result in_stretches(const platform::opened_file& opened, unsigned char symbol,
                          std::int64_t stretch_length) {
    static counter::block_buffer own_block;
    count_result result;
    EXPECT_TRUE(counter::count_in_stretches(helpers(), opened, symbol, stretch_length, own_block,
                                            nullptr, result));
    return result;
}

void expect_counts_in_stretches(const fake_file& file, const std::string& image,
                                std::int64_t stretch_length, const std::string& what) {
    for (unsigned char symbol : symbols) {
        fake_files::serve(file);
        const platform::opened_file opened = platform::open_regular_file(file.name.c_str());
        const count_result result = in_stretches(opened, symbol, stretch_length);
        platform::close_file(opened.handle);
        ASSERT_EQ(result.status, count_status::counted) << what << ", symbol " << int(symbol);
        EXPECT_EQ(result.count, reference(image, symbol))
            << what << ", stretches of " << stretch_length << ", symbol " << int(symbol);
    }
}

TEST(CountInStretches, WhatCrossesABoundaryIsCountedAsInOneReading) {
    constexpr std::int64_t stretch = 1000;
    struct boundary_case {
        const char* what;
        std::string bytes;
        std::int64_t at_offset;  // from the boundary
    };
    const std::vector<boundary_case> cases = {
        {"a CR LF pair across the boundary", "\r\n", -1},
        {"a CR LF pair just before it", "\r\n", -2},
        {"a CR LF pair just after it", "\r\n", 0},
        {"a lone CR at a stretch's end", "\ra", -1},
        {"a CR at a stretch's end, a Ctrl-Z next", "\r\x1a", -1},
        {"a Ctrl-Z at a stretch's end", "\x1a", -1},
        {"a Ctrl-Z at a stretch's start", "\x1a", 0},
        {"a Ctrl-Z just after a stretch's start", "\x1a", 1},
        {"two CRs and an LF across the boundary", "\r\r\n", -2},
    };
    const std::string text = random_text(5 * stretch);
    for (const auto& c : cases) {
        for (std::int64_t boundary = stretch; boundary < 5 * stretch; boundary += stretch) {
            std::string bytes = text;
            bytes.replace(static_cast<std::size_t>(boundary + c.at_offset), c.bytes.size(), c.bytes);
            const std::string what = c.what + " at "s + std::to_string(boundary);
            expect_counts_in_stretches(fake_files::stored_file(bytes), bytes, stretch, what);
        }
    }
    // The file's ends: a Ctrl-Z in the first and in the last stretch, a lone
    // CR as the very last byte, a file shorter than one stretch.
    const std::vector<std::pair<const char*, std::string>> ends = {
        {"a Ctrl-Z in the first stretch", text.substr(0, 10) + "\x1a" + text.substr(11)},
        {"a Ctrl-Z in the last stretch", text.substr(0, text.size() - 3) + "\x1a\r\n"},
        {"a lone CR last", text.substr(0, text.size() - 1) + "\r"},
        {"a CR last, after a CR LF", text.substr(0, text.size() - 3) + "\r\n\r"},
        {"shorter than a stretch", "\r\n\r" + text.substr(0, 100) + "\r"},
    };
    for (const auto& [what, bytes] : ends)
        expect_counts_in_stretches(fake_files::stored_file(bytes), bytes, stretch, what);

    // A CR at the end of one stretch and a hole at the start of the next.
    fake_file holed;
    holed.length = holed.size_at_open = 4 * stretch;
    holed.stored = {{0, text.substr(0, stretch - 1) + "\r"}, {2 * stretch, "\n\r\n"}};
    expect_counts_in_stretches(holed, image_of(holed, holed.length), stretch, "a CR before a hole");
}

TEST(CountInStretches, RandomFilesInRandomStretchesMatchOneReading) {
    std::mt19937 random(13);
    for (int round = 0; round < 60; ++round) {
        const auto size = static_cast<std::size_t>(1 + random() % 300000);
        std::string bytes = random_text(size, static_cast<unsigned>(round));
        // Now and then a Ctrl-Z somewhere.
        if (round % 3 == 0) bytes[random() % size] = '\x1a';
        fake_file file = fake_files::stored_file(bytes);
        if (round % 4 == 1 && size > 2000) {
            // Holes: the stored bytes cut into pieces with gaps between.
            file.stored.clear();
            for (std::size_t at = 0; at < size; at += 1500)
                file.stored[static_cast<std::int64_t>(at)] = bytes.substr(at, 700);
        }
        file.most_per_read = round % 2 == 0 ? SIZE_MAX : 1 + random() % 9000;
        const auto stretch = static_cast<std::int64_t>(1 + random() % (size / 8 + 300));
        expect_counts_in_stretches(file, image_of(file, file.length), stretch,
                                   "round " + std::to_string(round));
    }
}

TEST(CountInStretches, AFailedReadFailsTheCountUnlessAfterTheCtrlZ) {
    constexpr std::int64_t stretch = 4096;
    const std::string text = random_text(8 * stretch);
    for (const std::int64_t at : {std::int64_t{0}, stretch - 1, stretch, 5 * stretch + 3,
                                  8 * stretch - 1}) {
        fake_file file = fake_files::stored_file(text);
        file.fails_at = at;
        file.most_per_read = 1000;
        fake_files::serve(file);
        const platform::opened_file opened = platform::open_regular_file("file");
        EXPECT_EQ(in_stretches(opened, 'e', stretch).status, count_status::failed_to_read)
            << "failing at " << at;
        platform::close_file(opened.handle);
    }
    fake_file after_end = fake_files::stored_file(text.substr(0, 100) + "\x1a" + text);
    after_end.fails_at = 6 * stretch;
    expect_counts_in_stretches(after_end, text.substr(0, 100), stretch, "failing after a Ctrl-Z");
}

TEST(CountInStretches, AFileThatChangesSizeGivesACountAsInOneReading) {
    constexpr std::int64_t stretch = 4096;
    const std::string text = random_text(10 * stretch);
    for (const std::int64_t now : {std::int64_t{0}, stretch, 3 * stretch + 7, 12 * stretch}) {
        fake_file file = fake_files::stored_file(text);
        file.size_at_open = 8 * stretch;
        file.length = now;
        fake_files::serve(file);
        expect_counts_in_stretches(file, image_of(file, std::min(now, file.size_at_open)), stretch,
                                   "length now " + std::to_string(now));
    }
}

TEST(CountThroughFileLayer, EveryRequestReadsTheFileAgain) {
    // No count is kept for a repeat: whatever the file's times say, its
    // content may have changed since (a write through a shared mapping
    // moves no time).
    const std::string text = random_text(3 * block);
    for (int time = 0; time < 3; ++time) {
        fake_files::serve(fake_files::stored_file(text));
        EXPECT_EQ(count_named_file("file", '\r').count, reference(text, '\r'));
        EXPECT_EQ(fake_files::asked().bytes_read, static_cast<std::int64_t>(text.size()))
            << "time " << time;
        EXPECT_EQ(fake_files::asked().closes, 1);
    }
}

TEST(CountThroughFileLayer, AFileThatDoesNotOpenIsNeitherReadNorClosed) {
    fake_files::serve(fake_files::stored_file("eee"));
    EXPECT_EQ(count_named_file("another", 'e').status, count_status::did_not_open);
    EXPECT_EQ(fake_files::asked().reads, 0);
    EXPECT_EQ(fake_files::asked().closes, 0);
}

// Where a lowered priority does nothing, a large count gives way by itself:
// it rests while batches of requests arrive, counting for a seventh of the
// time it rested, and never rests when none arrive.
TEST(CountPace, RestsOnlyWhileRequestsArriveAndCountsASeventhOfItsRest) {
    using counter::arrivals_window_us;
    counter::arrival_count arrivals{5};
    std::uint64_t now = 1000;
    counter::count_pace pace = counter::start_pace(&arrivals, now);
    // Batches taken in before the count began are not arrivals.
    EXPECT_FALSE(counter::time_to_rest(pace, 5, now));
    now += 10 * arrivals_window_us;
    EXPECT_FALSE(counter::time_to_rest(pace, 5, now)) << "alone, it never rests";
    // One arrives: at once.
    now += 100;
    EXPECT_TRUE(counter::time_to_rest(pace, 6, now));
    const std::uint64_t arrived = now;
    now += 7000;
    counter::rested(pace, 7000, now);
    EXPECT_FALSE(counter::time_to_rest(pace, 6, now + 999)) << "a seventh of 7 ms is 1 ms";
    now += 1000;
    EXPECT_TRUE(counter::time_to_rest(pace, 6, now));
    now += 7000;
    counter::rested(pace, 7000, now);
    // Nothing since for longer than the window: full speed again.
    now = arrived + arrivals_window_us + 1;
    EXPECT_FALSE(counter::time_to_rest(pace, 6, now));
    // Another batch: resting again.
    now += 1000;
    EXPECT_TRUE(counter::time_to_rest(pace, 7, now));
}

// A count that keeps pace is as exact as one that does not; it rests only
// when a batch arrived during it.
TEST(CountPace, ACountThatKeepsPaceRestsWhenRequestsArriveAndStaysExact) {
    const std::string text = random_text(6 * block + 3);
    for (const bool arriving : {false, true}) {
        counter::arrival_count arrivals{0};
        counter::count_pace pace =
            counter::start_pace(&arrivals, platform::monotonic_microseconds());
        if (arriving) arrivals.store(1);
        static counter::block_buffer own_block;
        counter::count_tools tools{&own_block, nullptr, nullptr, &pace};
        fake_files::serve(fake_files::stored_file(text));
        const platform::opened_file opened = platform::open_regular_file("file");
        const count_result result = count_opened(opened, 'e', tools);
        platform::close_file(opened.handle);
        ASSERT_EQ(result.status, count_status::counted);
        EXPECT_EQ(result.count, reference(text, 'e')) << "arriving " << arriving;
        if (arriving)
            EXPECT_GE(pace.rests, 1u);
        else
            EXPECT_EQ(pace.rests, 0u);
        // In stretches too (on whichever threads take them).
        fake_files::serve(fake_files::stored_file(text));
        const platform::opened_file again = platform::open_regular_file("file");
        count_result stretched;
        EXPECT_TRUE(counter::count_in_stretches(helpers(), again, 'e', block, own_block, nullptr,
                                                stretched, &pace));
        platform::close_file(again.handle);
        EXPECT_EQ(stretched.count, reference(text, 'e')) << "arriving " << arriving;
    }
}

}  // namespace
