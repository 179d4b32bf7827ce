// The text-mode block counter: count_block (what the server uses) and every
// counting path behind it (portable, SSE2, AVX2, as far as this processor
// runs them) against hand-counted files and the byte-at-a-time reference,
// cut into blocks of many sizes; and the choice of the path count_block uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "count_kernels.h"
#include "text_count.h"

using namespace std::string_literals;

namespace {

using bytes = std::vector<unsigned char>;

// The symbols whose rules differ: an ordinary letter, LF, CR, Ctrl-Z, 0x00,
// 0xFF.
constexpr unsigned char symbols[] = {'e', 0x0A, 0x0D, 0x1A, 0x00, 0xFF};

bytes from_text(const std::string& text) { return {text.begin(), text.end()}; }

// One way to count a block: count_block itself (path == nullptr), or one
// counting path directly.
struct counting_way {
    const char* name;
    const counter::count_path* path;
};

std::vector<counting_way> every_way() {
    std::vector<counting_way> ways = {{"count_block", nullptr}};
    for (const counter::count_path* path : counter::available_paths())
        ways.push_back({path->name, path});
    return ways;
}

std::vector<counting_way> every_path() {
    std::vector<counting_way> ways = every_way();
    ways.erase(ways.begin());
    return ways;
}

// Counts file the given way, cut into blocks whose sizes come from next_size
// (a size of 0 gives an empty block).
template <typename NextSize>
std::int64_t count_in_blocks(const counting_way& way, const bytes& file, unsigned char symbol,
                             NextSize next_size) {
    counter::text_count state;
    std::size_t at = 0;
    do {
        const std::span<const unsigned char> block(file.data() + at,
                                                   std::min(next_size(), file.size() - at));
        if (way.path != nullptr)
            counter::count_block_on(*way.path, state, block, symbol);
        else
            counter::count_block(state, block, symbol);
        at += block.size();
    } while (at < file.size());
    return counter::finish_count(state, symbol);
}

std::int64_t count_in_fixed_blocks(const counting_way& way, const bytes& file,
                                   unsigned char symbol, std::size_t block_size) {
    return count_in_blocks(way, file, symbol, [block_size] { return block_size; });
}

// The file cut once, after byte cut (0 and the file's size give an empty
// block first or last).
std::int64_t count_cut_once(const counting_way& way, const bytes& file, unsigned char symbol,
                            std::size_t cut) {
    std::size_t blocks = 0;
    return count_in_blocks(way, file, symbol,
                           [&] { return blocks++ == 0 ? cut : file.size(); });
}

std::string describe(const counting_way& way, unsigned char symbol) {
    return std::string(way.name) + ", symbol " + std::to_string(symbol);
}

// The widest path this processor runs, found here from the processor's own
// report rather than from the counter.
const counter::count_path& widest_path_here() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return counter::avx2_path;
    if (__builtin_cpu_supports("sse2")) return counter::sse2_path;
#endif
    return counter::portable_path;
}

TEST(CounterDispatch, CountBlockUsesTheWidestPathThisProcessorRuns) {
    const counter::count_path& widest = widest_path_here();
    EXPECT_EQ(&counter::fastest_path(), &widest)
        << "chose " << counter::fastest_path().name << ", the processor runs " << widest.name;

    // Every path up to the widest is on offer for the tests, the portable
    // one first.
    std::vector<const counter::count_path*> expected = {&counter::portable_path};
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("sse2")) expected.push_back(&counter::sse2_path);
    if (__builtin_cpu_supports("avx2")) expected.push_back(&counter::avx2_path);
#endif
    const auto paths = counter::available_paths();
    EXPECT_EQ(std::vector<const counter::count_path*>(paths.begin(), paths.end()), expected);
    for (const counter::count_path* path : paths) std::printf("path: %s\n", path->name);
}

struct hand_case {
    const char* what;
    std::string text;
    unsigned char symbol;
    std::int64_t count;
};

// Small files with their counts worked out by hand.
const hand_case hand_cases[] = {
    {"empty file", "", 'e', 0},
    {"empty file, 0xFF", "", 0xFF, 0},
    {"CR LF is one LF", "one\r\ntwo\r\nthree\r\n", '\n', 3},
    {"CR LF has no CR", "one\r\ntwo\r\nthree\r\n", '\r', 0},
    {"lone CR kept", "a\rb", '\r', 1},
    {"CR as last byte", "ab\r", '\r', 1},
    {"CR alone", "\r", '\r', 1},
    {"CR CR LF: the first CR is lone", "\r\r\n", '\r', 1},
    {"CR CR LF gives one LF", "\r\r\n", '\n', 1},
    {"LF CR", "\n\r", '\r', 1},
    {"bare LF", "\n\n", '\n', 2},
    {"Ctrl-Z ends the file", "A\x1a" "A", 'A', 1},
    {"Ctrl-Z first", "\x1a" "eee", 'e', 0},
    {"Ctrl-Z never read", "A\x1a" "A", 0x1a, 0},
    {"Ctrl-Z twice, never read", "\x1a\x1a", 0x1a, 0},
    {"CR before Ctrl-Z is not followed by LF", "\r\x1a\n", '\r', 1},
    {"LF after Ctrl-Z", "\r\x1a\n", '\n', 0},
    {"zero bytes", "\0a\0"s, 0x00, 2},
    {"0xFF bytes", "\xff\xfe\xff", 0xff, 2},
    {"0xFF absent", "abc", 0xff, 0},
    {"high bytes unchanged", "\x80\x80\x81", 0x80, 2},
    {"longer than a vector round", std::string(82, 'e'), 'e', 82},
};

// Each hand-counted file, whole, cut once at every position, and one byte
// per block, by count_block and by every path.
TEST(CounterKernels, HandCountedFilesGiveTheirCountsCutAnywhere) {
    for (const hand_case& c : hand_cases) {
        const bytes file = from_text(c.text);
        ASSERT_EQ(counter::reference_count(file, c.symbol), c.count) << c.what;
        for (const counting_way& way : every_way()) {
            EXPECT_EQ(count_in_fixed_blocks(way, file, c.symbol, file.size() + 1), c.count)
                << c.what << ", " << describe(way, c.symbol) << ", whole file";
            EXPECT_EQ(count_in_fixed_blocks(way, file, c.symbol, 1), c.count)
                << c.what << ", " << describe(way, c.symbol) << ", a byte per block";
            for (std::size_t cut = 0; cut <= file.size(); ++cut)
                EXPECT_EQ(count_cut_once(way, file, c.symbol, cut), c.count)
                    << c.what << ", " << describe(way, c.symbol) << ", cut after byte " << cut;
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
    for (const counting_way& way : every_path()) {
        for (const std::string& pattern : patterns) {
            for (const std::size_t place : places) {
                std::string text = filler;
                text.replace(std::min(place, text.size() - 1), pattern.size(), pattern);
                text.resize(filler.size());
                const bytes file = from_text(text);
                for (const unsigned char symbol : symbols) {
                    const std::int64_t expected = counter::reference_count(file, symbol);
                    for (const std::size_t block_size : block_sizes)
                        ASSERT_EQ(count_in_fixed_blocks(way, file, symbol, block_size), expected)
                            << describe(way, symbol) << ", pattern at " << place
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
    for (const counting_way& way : every_path()) {
        for (const unsigned char fill : symbols) {
            const bytes file(size, fill);
            for (const unsigned char symbol : symbols)
                for (const std::size_t block_size : {size, std::size_t{65536}, std::size_t{4095}})
                    EXPECT_EQ(count_in_fixed_blocks(way, file, symbol, block_size),
                              counter::reference_count(file, symbol))
                        << describe(way, symbol) << ", all bytes " << int{fill}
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
            for (const counting_way& way : every_path()) {
                std::mt19937 cuts(random());
                const auto sizes = [&] {
                    return std::uniform_int_distribution<std::size_t>(1, largest_block)(cuts);
                };
                ASSERT_EQ(count_in_blocks(way, file, symbol, sizes), expected)
                    << describe(way, symbol) << ", round " << round << ", size " << size;
            }
        }
    }
}

}  // namespace
