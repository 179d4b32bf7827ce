#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "count_symbols.h"
#include "text_count.h"

using namespace std::string_literals;

namespace {

std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Counts text with the block counter, cut into blocks at the given points.
std::int64_t count_in_blocks(const std::string& text, unsigned char symbol,
                             const std::vector<std::size_t>& cuts) {
    counter::text_count state;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        counter::count_block(state, bytes_of(text).subspan(from, cut - from), symbol);
        from = cut;
    }
    counter::count_block(state, bytes_of(text).subspan(from), symbol);
    return counter::finish_count(state, symbol);
}

struct rule_case {
    const char* what;
    std::string file;
    unsigned char symbol;
    std::int64_t count;
};

const rule_case rule_cases[] = {
    {"empty file", "", 'e', 0},
    {"CR LF is one LF", "a\r\nb\r\nc\r\n", '\n', 3},
    {"CR LF has no CR", "a\r\nb\r\nc\r\n", '\r', 0},
    {"lone CR kept", "a\rb", '\r', 1},
    {"CR as last byte", "ab\r", '\r', 1},
    {"CR CR LF", "\r\r\n", '\r', 1},
    {"CR CR LF gives one LF", "\r\r\n", '\n', 1},
    {"bare LF", "\n\n", '\n', 2},
    {"Ctrl-Z ends the file", "A\x1a" "A", 'A', 1},
    {"Ctrl-Z first", "\x1a" "AAA", 'A', 0},
    {"Ctrl-Z never read", "\x1a\x1a", 0x1a, 0},
    {"CR before Ctrl-Z", "\r\x1a\n", '\r', 1},
    {"LF after Ctrl-Z", "\r\x1a\n", '\n', 0},
    {"zero bytes", "\0a\0"s, 0x00, 2},
    {"0xFF bytes", "\xff\xfe\xff", 0xff, 2},
    {"0xFF absent", "abc", 0xff, 0},
    {"high bytes unchanged", "\x80\x80\x81", 0x80, 2},
};

TEST(TextCount, RulesHoldWhereverTheBlocksAreCut) {
    for (const auto& c : rule_cases) {
        EXPECT_EQ(counter::reference_count(bytes_of(c.file), c.symbol), c.count) << c.what;
        EXPECT_EQ(count_in_blocks(c.file, c.symbol, {}), c.count) << c.what;
        for (std::size_t cut = 0; cut <= c.file.size(); ++cut)
            EXPECT_EQ(count_in_blocks(c.file, c.symbol, {cut}), c.count) << c.what << " cut " << cut;
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < c.file.size(); ++cut) every_byte.push_back(cut);
        EXPECT_EQ(count_in_blocks(c.file, c.symbol, every_byte), c.count) << c.what;
    }
}

TEST(TextCount, MatchesTheReferenceOnRandomFilesAndBlocks) {
    std::mt19937 random(12345);
    const unsigned char alphabet[] = {'\r', '\n', 0x1a, 0x00, 0xff, 'e', 'a'};
    for (int round = 0; round < 300; ++round) {
        std::string file(random() % 400, '\0');
        for (auto& c : file) {
            // Ctrl-Z rarely, so that most files have something after it.
            unsigned char pick = alphabet[random() % std::size(alphabet)];
            if (pick == 0x1a && random() % 8 != 0) pick = '\r';
            c = static_cast<char>(pick);
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; file.size() > 0 && (at += random() % 37) < file.size();)
            cuts.push_back(at);
        for (unsigned char symbol : alphabet)
            ASSERT_EQ(count_in_blocks(file, symbol, cuts),
                      counter::reference_count(bytes_of(file), symbol))
                << "round " << round << " symbol " << int(symbol);
    }
}

class CountSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("charcount-counter-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }

    // Runs the counter on name: the count, or -1 when it did not count.
    static std::int64_t count(const std::string& name, char symbol) {
        const count_result result = count_symbols(name.c_str(), symbol);
        return result.status == count_status::counted ? result.count : -1;
    }

    std::filesystem::path dir;
};

TEST_F(CountSymbols, CountsWholeFiles) {
    EXPECT_EQ(count(write("empty", ""), 'e'), 0);

    // A CR LF pair across the 4096-byte mark, and across the counter's own
    // read size, is one line feed.
    for (std::size_t at : {4095u, 128u * 1024u - 1u}) {
        const std::string straddle = write("straddle", std::string(at, 'x') + "\r\n" + "\r");
        EXPECT_EQ(count(straddle, '\n'), 1) << at;
        EXPECT_EQ(count(straddle, '\r'), 1) << at;
        EXPECT_EQ(count(straddle, 'x'), static_cast<std::int64_t>(at));
    }
}

TEST_F(CountSymbols, WhatIsNotARegularFileDoesNotOpen) {
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& name : {"nofile.txt"s, ""s, (dir / "folder").string(),
                                   (dir / "fifo").string(), "/dev/zero"s,
                                   (dir / std::string(240, 'm')).string()}) {
        EXPECT_EQ(count_symbols(name.c_str(), 'e').status, count_status::did_not_open) << name;
    }
}

}  // namespace
