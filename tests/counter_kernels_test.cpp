// Every counting path (portable, SSE2, AVX2, as far as this processor runs
// them) against the byte-at-a-time reference, on hand-made and random files
// cut into blocks of many sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "count_kernels.h"
#include "count_symbols.h"
#include "text_count.h"

namespace {

using bytes = std::vector<unsigned char>;

// The symbols whose rules differ: an ordinary letter, LF, CR, Ctrl-Z, 0x00,
// 0xFF.
constexpr unsigned char symbols[] = {'e', 0x0A, 0x0D, 0x1A, 0x00, 0xFF};

bytes from_text(const std::string& text) { return {text.begin(), text.end()}; }

// Counts file on path, cut into blocks whose sizes come from next_size.
template <typename NextSize>
std::int64_t count_in_blocks(const counter::count_path& path, const bytes& file,
                             unsigned char symbol, NextSize next_size) {
    counter::text_count state;
    std::size_t at = 0;
    while (at < file.size()) {
        const std::size_t size = std::min(next_size(), file.size() - at);
        counter::count_block_on(path, state, {file.data() + at, size}, symbol);
        at += size;
    }
    return counter::finish_count(state, symbol);
}

std::int64_t count_in_fixed_blocks(const counter::count_path& path, const bytes& file,
                                   unsigned char symbol, std::size_t block_size) {
    return count_in_blocks(path, file, symbol, [block_size] { return block_size; });
}

std::string describe(const counter::count_path& path, unsigned char symbol) {
    return std::string(path.name) + ", symbol " + std::to_string(symbol);
}

TEST(CounterKernels, TheProcessorRunsThePortablePathAndTheFastestIsOneOfItsPaths) {
    const auto paths = counter::available_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), &counter::portable_path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), &counter::fastest_path()), paths.end());
    for (const counter::count_path* path : paths) std::printf("path: %s\n", path->name);
}

// Small files with their counts worked out by hand, on every path, whole and
// cut at every position.
TEST(CounterKernels, HandCountedFilesGiveTheirCountsCutAnywhere) {
    struct hand_case {
        std::string text;
        unsigned char symbol;
        std::int64_t expected;
    };
    const hand_case cases[] = {
        {"", 'e', 0},
        {"", 0xFF, 0},
        {"one\r\ntwo\r\nthree\r\n", '\n', 3},
        {"one\r\ntwo\r\nthree\r\n", '\r', 0},
        {"one\rtwo\r", '\r', 2},              // lone CRs, the last at the very end
        {"\r", '\r', 1},
        {"\r\r\n", '\r', 1},                  // CR CR LF: the first CR is lone
        {"\r\r\n", '\n', 1},
        {"\n\r", '\r', 1},
        {std::string("A\x1A" "A"), 'A', 1},   // Ctrl-Z ends the file
        {std::string("A\x1A" "A"), 0x1A, 0},
        {std::string("\x1A" "eee"), 'e', 0},
        {std::string("\r\x1A\n"), '\r', 1},   // CR before Ctrl-Z is not followed by LF
        {std::string("\r\x1A\n"), '\n', 0},
        {std::string("a\0b\0", 4), 0x00, 2},
        {"\xFF\xFE\xFF", 0xFF, 2},
        {"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 'e', 82},
    };
    for (const counter::count_path* path : counter::available_paths()) {
        for (const hand_case& c : cases) {
            const bytes file = from_text(c.text);
            ASSERT_EQ(counter::reference_count(file, c.symbol), c.expected) << c.text;
            EXPECT_EQ(count_in_fixed_blocks(*path, file, c.symbol, file.size() + 1), c.expected)
                << describe(*path, c.symbol) << ", whole file";
            for (std::size_t cut = 1; cut < file.size(); ++cut) {
                bool first = true;
                const auto sizes = [&] {
                    const std::size_t size = first ? cut : file.size();
                    first = false;
                    return size;
                };
                EXPECT_EQ(count_in_blocks(*path, file, c.symbol, sizes), c.expected)
                    << describe(*path, c.symbol) << ", cut after byte " << cut;
            }
        }
    }
}

// Each rule's bytes placed at the start, the middle and the end of a vector
// round and of a block, and across the boundary between two blocks.
TEST(CounterKernels, EveryRuleAtEveryPlaceOfARoundAndABlockMatchesTheReference) {
    const std::string patterns[] = {
        "\r\n", "\r", "\r\r", "\r\r\n", "\n\r", "\x1A", "\r\x1A", "\x1A\r\n",
        "\n", "e", std::string(1, '\0'), "\xFF",
    };
    // Text with CR LF line ends around the pattern.
    std::string filler;
    while (filler.size() < 700) filler += "the quick brown fox\r\n";
    filler.resize(700);
    const std::size_t places[] = {0,  1,  7,  8,  15, 16,  17,  31,  32,  33,  63,  64,
                                  65, 95, 127, 128, 129, 255, 256, 257, 350, 697, 698, 699};
    const std::size_t block_sizes[] = {1, 2, 3, 7, 8, 9, 16, 33, 64, 65, 128, 129, 256, 700};
    for (const counter::count_path* path : counter::available_paths()) {
        for (const std::string& pattern : patterns) {
            for (const std::size_t place : places) {
                std::string text = filler;
                text.replace(std::min(place, text.size() - 1), pattern.size(), pattern);
                text.resize(filler.size());
                const bytes file = from_text(text);
                for (const unsigned char symbol : symbols) {
                    const std::int64_t expected = counter::reference_count(file, symbol);
                    for (const std::size_t block_size : block_sizes)
                        ASSERT_EQ(count_in_fixed_blocks(*path, file, symbol, block_size), expected)
                            << describe(*path, symbol) << ", pattern at " << place
                            << ", blocks of " << block_size;
                }
            }
        }
    }
}

// Long runs of one byte fill the vector counters to the brim: a counter that
// overflowed between two sums would show here.
TEST(CounterKernels, LongRunsOfOneByteAreCountedInFull) {
    const std::size_t size = 100'003;
    for (const counter::count_path* path : counter::available_paths()) {
        for (const unsigned char fill : symbols) {
            const bytes file(size, fill);
            for (const unsigned char symbol : symbols)
                for (const std::size_t block_size : {size, std::size_t{65536}, std::size_t{4095}})
                    EXPECT_EQ(count_in_fixed_blocks(*path, file, symbol, block_size),
                              counter::reference_count(file, symbol))
                        << describe(*path, symbol) << ", all bytes " << int{fill}
                        << ", blocks of " << block_size;
        }
    }
}

// Random files over an alphabet rich in the bytes with rules, cut at random
// block sizes.
TEST(CounterKernels, RandomFilesCutAtRandomMatchTheReference) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const unsigned char alphabet[] = {'e', 'e', 'x', ' ', '\r', '\r', '\n', '\n', 0x00, 0xFF};
    for (int round = 0; round < 300; ++round) {
        std::size_t size = std::uniform_int_distribution<std::size_t>(0, 20'000)(random);
        if (round % 3 == 0) size %= 300;
        // Ctrl-Z is rare, so that most files are counted well past the start.
        const int mark_odds = std::uniform_int_distribution<int>(0, 3)(random) == 0 ? 50 : 100'000;
        bytes file(size);
        for (unsigned char& byte : file)
            byte = std::uniform_int_distribution<int>(0, mark_odds)(random) == 0
                       ? counter::end_of_file_mark
                       : alphabet[std::uniform_int_distribution<std::size_t>(0, std::size(alphabet) - 1)(random)];
        const std::size_t largest_block = std::uniform_int_distribution<std::size_t>(1, 5'000)(random);
        for (const unsigned char symbol : symbols) {
            const std::int64_t expected = counter::reference_count(file, symbol);
            for (const counter::count_path* path : counter::available_paths()) {
                std::mt19937 cuts(random());
                const auto sizes = [&] {
                    return std::uniform_int_distribution<std::size_t>(1, largest_block)(cuts);
                };
                ASSERT_EQ(count_in_blocks(*path, file, symbol, sizes), expected)
                    << describe(*path, symbol) << ", round " << round << ", size " << size;
            }
        }
    }
}

// count_symbols reads a file in large blocks and stops at a short read: files
// that end exactly at, just before and just after a block boundary, and a CR LF
// pair split by that boundary.
TEST(CounterKernels, CountSymbolsCountsFilesAroundItsReadBoundary) {
    const std::size_t read_size = 128 * 1024;
    const std::string path = ::testing::TempDir() + "counter_kernels_test.txt";
    struct file_case {
        std::size_t size;
        std::size_t carriage_return_at;  // followed by LF
    };
    const file_case cases[] = {
        {read_size, read_size - 2},      {read_size - 1, 100},       {read_size + 1, read_size - 1},
        {2 * read_size, read_size - 1},  {3 * read_size + 17, 2 * read_size - 1},
    };
    for (const file_case& c : cases) {
        bytes file(c.size, 'e');
        file[c.carriage_return_at] = '\r';
        file[c.carriage_return_at + 1] = '\n';
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
        std::fclose(out);
        for (const unsigned char symbol : symbols) {
            const count_result result = count_symbols(path.c_str(), static_cast<char>(symbol));
            EXPECT_EQ(result.status, count_status::counted);
            EXPECT_EQ(result.count, counter::reference_count(file, symbol))
                << "size " << c.size << ", symbol " << int{symbol};
        }
    }
    std::remove(path.c_str());
}

}  // namespace
