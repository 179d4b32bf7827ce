// The counter on real files: whole files around its read size, and names
// that are no regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "count_named_file.h"
#include "text_count.h"

using namespace std::string_literals;

namespace {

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

    std::filesystem::path dir;
};

// The counter reads a file in large blocks and stops at a short read:
// files that end exactly at, just before and just after a block boundary,
// with a CR LF pair split by that boundary or by the 4096-byte mark, and a
// lone CR as the very last byte.
TEST_F(CountSymbols, CountsFilesAroundItsReadBoundary) {
    const std::size_t read_size = counter::read_block_size;
    // An ordinary letter, LF, CR, Ctrl-Z, 0x00, 0xFF.
    constexpr unsigned char symbols[] = {'e', 0x0A, 0x0D, 0x1A, 0x00, 0xFF};
    struct file_case {
        std::size_t size;
        std::size_t carriage_return_at;  // followed by LF; none when size is 0
        bool carriage_return_last;
    };
    const file_case cases[] = {
        {0, 0, false},
        {4098, 4095, true},
        {read_size, read_size - 2, false},
        {read_size - 1, 100, false},
        {read_size + 1, read_size - 1, false},
        {read_size + 2, read_size - 1, true},
        {2 * read_size, read_size - 1, false},
        {3 * read_size + 17, 2 * read_size - 1, false},
    };
    for (const file_case& c : cases) {
        std::string content(c.size, 'e');
        if (c.size > 0) content.replace(c.carriage_return_at, 2, "\r\n");
        if (c.carriage_return_last) content.back() = '\r';
        const std::string name = write("around_boundary", content);
        const std::span<const unsigned char> file(
            reinterpret_cast<const unsigned char*>(content.data()), content.size());
        for (const unsigned char symbol : symbols) {
            const count_result result = count_named_file(name.c_str(), static_cast<char>(symbol));
            EXPECT_EQ(result.status, count_status::counted);
            EXPECT_EQ(result.count, counter::reference_count(file, symbol))
                << "size " << c.size << ", symbol " << int{symbol};
        }
    }
}

TEST_F(CountSymbols, WhatIsNotARegularFileDoesNotOpen) {
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const std::string& name : {"nofile.txt"s, ""s, (dir / "folder").string(),
                                   (dir / "fifo").string(),
                                   (dir / std::string(240, 'm')).string()}) {
        EXPECT_EQ(count_named_file(name.c_str(), 'e').status, count_status::did_not_open) << name;
    }
    // An endless device, where this machine has one.
    if (!std::filesystem::is_character_file("/dev/zero"))
        GTEST_SKIP() << "the other names passed; /dev/zero is no character device here";
    EXPECT_EQ(count_named_file("/dev/zero", 'e').status, count_status::did_not_open);
}

}  // namespace
