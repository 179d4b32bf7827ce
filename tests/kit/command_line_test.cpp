// The client's command line: escapes, operands, options and their limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"

using client::action;
using client::decode_char;
using namespace std::chrono_literals;

namespace {

std::optional<client::settings> parse(std::vector<std::string> words, std::string& error) {
    words.insert(words.begin(), "charcount");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return client::parse_command_line(static_cast<int>(words.size()), argv.data(), error);
}

TEST(DecodeChar, EveryByteValueHasAHexEscapeInEitherCase) {
    for (int value = 0; value < 256; ++value) {
        const char expected = static_cast<char>(value);
        for (const char* format : {"\\x%02x", "\\x%02X", "\\X%02x"}) {
            char escape[8];
            std::snprintf(escape, sizeof escape, format, value);
            EXPECT_EQ(decode_char(escape), expected) << escape;
        }
    }
}

TEST(DecodeChar, EveryByteValueStandsForItself) {
    for (int value = 0; value < 256; ++value) {
        const std::string one(1, static_cast<char>(value));
        EXPECT_EQ(decode_char(one), one[0]) << value;
    }
}

TEST(DecodeChar, NamedEscapesAndWhatIsNotOneByte) {
    EXPECT_EQ(decode_char("\\n"), '\n');
    EXPECT_EQ(decode_char("\\r"), '\r');
    EXPECT_EQ(decode_char("\\t"), '\t');
    EXPECT_EQ(decode_char("\\0"), '\0');
    EXPECT_EQ(decode_char("\\\\"), '\\');
    EXPECT_EQ(decode_char("\\"), '\\');
    for (const char* bad : {"", "ab", "\\q", "\\x", "\\x4", "\\x4g", "\\xg4", "\\x414", "\\00",
                            "\\n\\n", "\xc3\xa9", "x\\"})
        EXPECT_EQ(decode_char(bad), std::nullopt) << bad;
}

TEST(ParseCommandLine, DefaultsAndEveryOptionInBothSpellings) {
    std::string error;
    const auto plain = parse({"notes.txt", "e"}, error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->what, action::ask_count);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, 666);
    EXPECT_EQ(plain->timeout, 2000ms);
    EXPECT_EQ(plain->retries, 2);
    EXPECT_EQ(plain->file_name, "notes.txt");
    EXPECT_EQ(plain->symbol, 'e');

    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--host", "server", "--port", "6666", "--timeout", "0.25", "--retries", "0", "f",
              "\\t"},
             {"--host=server", "--port=6666", "--timeout=.25", "--retries=0", "f", "\\t"},
             {"f", "\\t", "--retries", "0", "--timeout", "0.25", "--port", "6666", "--host",
              "server"}}) {
        const auto given = parse(words, error);
        ASSERT_TRUE(given) << error;
        EXPECT_EQ(given->host, "server");
        EXPECT_EQ(given->port, 6666);
        EXPECT_EQ(given->timeout, 250ms);
        EXPECT_EQ(given->retries, 0);
        EXPECT_EQ(given->file_name, "f");
        EXPECT_EQ(given->symbol, '\t');
    }
}

TEST(ParseCommandLine, LimitsOfTheValues) {
    struct limit_case {
        std::vector<std::string> words;
        bool accepted;
    };
    const std::vector<limit_case> cases = {
        {{std::string(1020, 'n'), "e"}, true},  {{std::string(1021, 'n'), "e"}, false},
        {{"", "e"}, true},                      {{"--port", "1", "f", "e"}, true},
        {{"--port", "65535", "f", "e"}, true},  {{"--port", "0", "f", "e"}, false},
        {{"--port", "65536", "f", "e"}, false}, {{"--port", "-1", "f", "e"}, false},
        {{"--timeout", "0.001", "f", "e"}, true}, {{"--timeout", "0.0009", "f", "e"}, false},
        {{"--timeout", "3600", "f", "e"}, true}, {{"--timeout", "3601", "f", "e"}, false},
        {{"--timeout", "nan", "f", "e"}, false}, {{"--timeout", "", "f", "e"}, false},
        {{"--retries", "100", "f", "e"}, true}, {{"--retries", "101", "f", "e"}, false},
        {{"--retries", "1.5", "f", "e"}, false}, {{"--host=", "f", "e"}, false},
        {{"./exit", "e"}, true},                {{"exit", "e"}, false},
        {{"exit.txt", "e"}, true},              {{"eXit", "e"}, true},
        {{"--", "--stop", "e"}, true},          {{"-", "-"}, true},
    };
    for (const auto& test : cases) {
        std::string error;
        const auto parsed = parse(test.words, error);
        EXPECT_EQ(parsed.has_value(), test.accepted)
            << test.words[0].substr(0, 40) << " " << test.words[1] << ": " << error;
        EXPECT_EQ(error.empty(), test.accepted) << error;
    }
}

TEST(ParseCommandLine, StopWithAndWithoutItsChar) {
    std::string error;
    const auto bare = parse({"--stop"}, error);
    ASSERT_TRUE(bare) << error;
    EXPECT_EQ(bare->what, action::stop_server);
    EXPECT_EQ(bare->file_name, "exit");
    EXPECT_EQ(bare->symbol, '0');

    const auto with_char = parse({"--stop", "\\xff", "--port", "7"}, error);
    ASSERT_TRUE(with_char) << error;
    EXPECT_EQ(with_char->symbol, '\xff');
    EXPECT_EQ(with_char->port, 7);

    EXPECT_FALSE(parse({"--stop", "a", "b"}, error));
    EXPECT_FALSE(parse({"--stop", ""}, error));
}

TEST(ParseCommandLine, HelpAndVersionWinOverEverythingElse) {
    std::string error;
    EXPECT_EQ(parse({"--port", "1", "--help"}, error)->what, action::show_help);
    EXPECT_EQ(parse({"-h"}, error)->what, action::show_help);
    EXPECT_EQ(parse({"--version", "x"}, error)->what, action::show_version);
}

}  // namespace
