// The client's command line: escapes, operands, options and their limits,
// and every usage error's message. The built client's own tests check how it
// reports a usage error, not each message again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"

using client::action;
using client::decode_char;
using namespace std::chrono_literals;

namespace {

// Runs the parser on a vector of words the way main() would get them. The words come in by value
// because argv needs writable char pointers, and this copy owns the characters for the whole call.
// The parser's message comes back through error, which the tests print when an expected success
// fails.
std::optional<client::settings> parse(std::vector<std::string> words, std::string& error) {
    // The parser expects a program name in argv[0], so one goes in front. This has to come before
    // the pointers are collected: inserting moves the strings, and pointers taken earlier could
    // dangle.
    words.insert(words.begin(), "charcount");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    // As for main(), argv ends in a null pointer that argc does not count: {"f", "e"} gives argc 3
    // and four entries in argv.
    argv.push_back(nullptr);
    return client::parse_command_line(static_cast<int>(words.size()), argv.data(), error);
}

// Three spellings are tried for each of the 256 values: lower-case digits, upper-case digits, and
// an upper-case X. For 171 they are \xab, \xAB and \Xab.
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
        // The count-and-character constructor makes a string of length one even for value 0, where
        // a C string would be empty. Value 92 is a lone backslash, which must also stand for
        // itself.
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
    // Each of these is refused because it does not come to exactly one byte: nothing at all, two
    // plain characters, an unknown escape letter, a hex escape with fewer or more than two valid
    // digits, or something left over after a complete escape. "\xc3\xa9" is a single character in
    // UTF-8 but two bytes, so it is refused too.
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

    // The three lists must give identical settings: values as separate words, values joined with
    // '=', and options placed after the operands. The "\\t" operand reaches the parser as two
    // characters, a backslash and a t, and comes out as one tab.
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

// Rounding goes up, never to nearest: 0.0011 s is 1.1 ms and becomes 2 ms. Trailing zeros are not
// a remainder, so 0.0010000 stays at 1 ms, and leading zeros do not mean octal.
TEST(ParseCommandLine, TimeoutIsPlainDecimalSecondsRoundedUpToAMillisecond) {
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
        {"2", 2000ms},    {"0.25", 250ms},        {".5", 500ms},      {"3.", 3000ms},
        {"0.001", 1ms},   {"0.0011", 2ms},        {"0.0010000", 1ms}, {"3600", 3600000ms},
        {"3600.000", 3600000ms}, {"0003", 3000ms},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        const auto parsed = parse({"--timeout", text, "f", "e"}, error);
        ASSERT_TRUE(parsed) << text << ": " << error;
        EXPECT_EQ(parsed->timeout, expected) << text;
    }
}

// Every limit of the operands and the values: accepted (no message), or
// refused with the message that says why.
TEST(ParseCommandLine, AcceptsWhatItShouldAndSaysWhyItRefusesTheRest) {
    struct usage_case {
        std::vector<std::string> words;
        std::string message;  // empty: accepted
    };
    // The rows sit in pairs around each limit: 1020 bytes pass and 1021 do not, 100 retries pass
    // and 101 do not. A timeout's range applies before rounding, so 0.0009 is refused although it
    // would round up to 1 ms. As FILE, "exit", "Exit" and "EXIT" are refused in favour of --stop,
    // while "eXit" and "./exit" are ordinary names. After "--", words that look like options are
    // operands, and a single "-" is one anywhere.
    const std::vector<usage_case> cases = {
        {{std::string(1020, 'n'), "e"}, ""},
        {{std::string(1021, 'n'), "e"}, "FILE is 1021 bytes long; a request holds at most 1020"},
        {{"", "e"}, "FILE is empty"},
        {{"--", "", "e"}, "FILE is empty"},
        {{"text.txt", ""}, "CHAR is empty"},
        {{"text.txt", "ab"}, "CHAR 'ab' is not one byte"},
        {{"text.txt", "\\q"}, "CHAR '\\q' is not one byte"},
        {{"text.txt", "\\x4"}, "is not one byte"},
        {{"text.txt", "\\x4g"}, "is not one byte"},
        {{"text.txt"}, "FILE and CHAR are both needed"},
        {{}, "FILE and CHAR are both needed"},
        {{"text.txt", "e", "f"}, "too many operands"},
        {{"./exit", "e"}, ""},
        {{"exit.txt", "e"}, ""},
        {{"eXit", "e"}, ""},
        {{"exit", "0"}, "use --stop"},
        {{"Exit", "0"}, "use --stop"},
        {{"EXIT", "0"}, "use --stop"},
        {{"--", "--stop", "e"}, ""},
        {{"--", "--help", "e"}, ""},
        {{"-", "-"}, ""},
        {{"--stop", "0", "1"}, "--stop takes at most one CHAR"},
        {{"--stop", ""}, "CHAR is empty"},
        // Which texts are ports is tested with the parser the server shares
        // (tests/port_text_test.cpp); here, that a refused one is reported.
        {{"--port", "0", "text.txt", "e"}, "the port '0' is not a number from 1 to 65535"},
        {{"--timeout", "0.001", "f", "e"}, ""},
        {{"--timeout", "3600", "f", "e"}, ""},
        {{"--timeout", "0", "f", "e"}, "the timeout '0' is not a number of seconds"},
        {{"--timeout", "0.0009", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "3600.0001", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "3601", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "-1", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "+1", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "0x1", "f", "e"}, "the timeout '0x1' is not a number of seconds"},
        {{"--timeout", "1e3", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "1.5.0", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", ".", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", " 1", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "nan", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "inf", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "1s", "f", "e"}, "is not a number of seconds"},
        {{"--timeout", "", "f", "e"}, "is not a number of seconds"},
        {{"--retries", "100", "f", "e"}, ""},
        {{"--retries", "-1", "f", "e"}, "the number of retries '-1' is not a number"},
        {{"--retries", "101", "f", "e"}, "is not a number from 0 to 100"},
        {{"--retries", "1.5", "f", "e"}, "is not a number from 0 to 100"},
        {{"--retries", "-0", "f", "e"}, "is not a number from 0 to 100"},
        {{"--host", "", "f", "e"}, "the host is empty"},
        {{"--host=", "f", "e"}, "the host is empty"},
        {{"text.txt", "e", "--timeout"}, "option '--timeout' needs a value"},
        {{"--frobnicate", "text.txt", "e"}, "unknown option '--frobnicate'"},
        {{"-x", "text.txt", "e"}, "unknown option '-x'"},
    };
    for (const auto& test : cases) {
        // A fresh string for each row, so a message from an earlier refusal cannot satisfy or
        // spoil this one.
        std::string error;
        const auto parsed = parse(test.words, error);
        // Labels a failure with the first word, cut to 40 characters so that the 1021-byte name
        // does not flood the output. The row without words needs its own label, since it has no
        // element 0.
        const std::string shown = test.words.empty() ? "(none)" : test.words[0].substr(0, 40);
        EXPECT_EQ(parsed.has_value(), test.message.empty()) << shown << ": " << error;
        // An accepted line must leave error empty. A refused one only has to contain the expected
        // text, which lets many rows give just the telling part of the message.
        if (test.message.empty())
            EXPECT_EQ(error, "") << shown;
        else
            EXPECT_NE(error.find(test.message), std::string::npos) << shown << ": " << error;
    }
}

// With --stop the single operand is CHAR, not FILE: the name is fixed as "exit" and the symbol is
// '0' unless one is given.
TEST(ParseCommandLine, StopWithAndWithoutItsChar) {
    std::string error;
    const auto bare = parse({"--stop"}, error);
    ASSERT_TRUE(bare) << error;
    EXPECT_EQ(bare->what, action::stop_server);
    EXPECT_EQ(bare->file_name, "exit");
    EXPECT_EQ(bare->symbol, '0');

    // The port follows the CHAR here, so options must still be recognised after the operand of
    // --stop.
    const auto with_char = parse({"--stop", "\\xff", "--port", "7"}, error);
    ASSERT_TRUE(with_char) << error;
    EXPECT_EQ(with_char->symbol, '\xff');
    EXPECT_EQ(with_char->port, 7);
}

TEST(ParseCommandLine, HelpWinsOverEverythingAndVersionOverTheRest) {
    // Several rows hold an error ahead of the help or version option, such as port 0 or an unknown
    // option. The parser therefore cannot give up at the first error; it has to take account of
    // the later words before it decides. In the row with both options, --version comes first and
    // help still wins.
    const std::vector<std::pair<std::vector<std::string>, action>> cases = {
        {{"-h"}, action::show_help},
        {{"--port", "1", "--help"}, action::show_help},
        {{"--port", "0", "--help"}, action::show_help},
        {{"--timeout", "0x1", "-h"}, action::show_help},
        {{"--frobnicate", "--help"}, action::show_help},
        {{"exit", "0", "--help"}, action::show_help},
        {{"--version", "--help"}, action::show_help},
        {{"--version", "x"}, action::show_version},
        {{"--port", "0", "--version"}, action::show_version},
    };
    for (const auto& [words, shown] : cases) {
        std::string error;
        const auto parsed = parse(words, error);
        ASSERT_TRUE(parsed) << words[0] << ": " << error;
        EXPECT_EQ(parsed->what, shown) << words[0] << " " << words.back();
    }
    // After "--" it is an operand like any other.
    std::string error;
    const auto operand = parse({"--", "--help", "e"}, error);
    ASSERT_TRUE(operand) << error;
    EXPECT_EQ(operand->what, action::ask_count);
    EXPECT_EQ(operand->file_name, "--help");
}

}  // namespace
