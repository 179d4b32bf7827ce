// The log's form of names and host texts: control bytes as \xHH, all else raw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_escape.h"

using namespace std::string_literals;

namespace {

// The result is built as a std::string before the local buffer goes away, so callers never hold a
// pointer into it.
std::string logged(std::string_view text) {
    char out[logged_text_size];
    return escape_for_log(text, out);
}

TEST(EscapeForLog, ControlBytesAndDeleteAreHexEscapesEverythingElseStays) {
    struct escape_case {
        std::string text;
        std::string expected;
    };
    // Bytes from 0x80 up stay raw, which keeps UTF-8 names readable. The last row needs the s
    // suffix: without it the string would end at the embedded null byte.
    const std::vector<escape_case> cases = {
        {"notes.txt", "notes.txt"},
        {"", ""},
        {"a\nb", "a\\x0Ab"},
        {"\x1b[2J", "\\x1B[2J"},
        {"tab\there", "tab\\x09here"},
        {"\r\n", "\\x0D\\x0A"},
        {"del\x7f", "del\\x7F"},
        {"\x01\x1f", "\\x01\\x1F"},
        {" ~\\", " ~\\"},  // the printable ends and the backslash itself stay
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
        {"a\0b"s, "a\\x00b"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(logged(text), expected) << text;
}

TEST(EscapeForLog, EveryByteValue) {
    for (int value = 0; value < 256; ++value) {
        const std::string one(1, static_cast<char>(value));
        // The test is on the int, not on a char: where char is signed, bytes from 0x80 up are
        // negative and would wrongly count as below 0x20.
        const bool escaped = value < 0x20 || value == 0x7f;
        char expected[8];
        std::snprintf(expected, sizeof expected, "\\x%02X", value);
        EXPECT_EQ(logged(one), escaped ? std::string(expected) : one) << value;
    }
}

TEST(EscapeForLog, TheLongestTextsFitAndAShortBufferCutsBeforeAWholeEscape) {
    // The worst case is four characters for each byte: 1024 newlines make 4096, so the buffer
    // needs at least 4097 with the terminator.
    EXPECT_EQ(logged(std::string(1024, '\n')).size(), 4096u);
    EXPECT_EQ(logged(std::string(1024, 'n')), std::string(1024, 'n'));

    // Six bytes hold five characters and the terminator. After "ab" a four-character escape no
    // longer fits, so output stops there and the later "cd" is not used to fill the gap. After "a"
    // it fits exactly.
    char small[6];
    EXPECT_STREQ(escape_for_log("ab\ncd", small), "ab");
    EXPECT_STREQ(escape_for_log("a\nbcd", small), "a\\x0A");
    EXPECT_STREQ(escape_for_log("abcdefg", small), "abcde");
    char none[1];
    EXPECT_STREQ(escape_for_log("abc", none), "");
}

}  // namespace
