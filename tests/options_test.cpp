// The server's command line: each option, its limits, and help winning.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Parses the words after the program's name; the result refers to words,
// which the caller keeps.
server_options parse(std::vector<std::string>& words) {
    words.insert(words.begin(), "charcount-server");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(words.size()), argv.data());
}

constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

struct accepted_case {
    std::vector<std::string> words;
    server_action action;
    std::uint16_t port;
    std::uint32_t address;
    std::string user;
};

TEST(ParseOptions, AcceptedCommandLines) {
    const std::vector<accepted_case> cases = {
        {{}, server_action::serve, 666, 0, "nobody"},
        {{"--port", "7777"}, server_action::serve, 7777, 0, "nobody"},
        {{"--port=1"}, server_action::serve, 1, 0, "nobody"},
        {{"--bind", "127.0.0.2"}, server_action::serve, 666, ipv4(127, 0, 0, 2), "nobody"},
        {{"--bind=0.0.0.0"}, server_action::serve, 666, 0, "nobody"},
        {{"--bind", "255.255.255.255"}, server_action::serve, 666, ipv4(255, 255, 255, 255),
         "nobody"},
        {{"--user", "daemon"}, server_action::serve, 666, 0, "daemon"},
        {{"--user=www-data", "--port", "8", "--bind", "10.1.2.3"}, server_action::serve, 8,
         ipv4(10, 1, 2, 3), "www-data"},
        {{"--port", "1", "--port", "2"}, server_action::serve, 2, 0, "nobody"},
        {{"--help"}, server_action::show_help, 666, 0, "nobody"},
        {{"-h"}, server_action::show_help, 666, 0, "nobody"},
        {{"--version"}, server_action::show_version, 666, 0, "nobody"},
        // Help wins over everything, even what is wrong; then the version.
        {{"--port", "0", "--version", "--frobnicate", "--help"}, server_action::show_help, 666, 0,
         "nobody"},
        {{"--port", "0", "--version"}, server_action::show_version, 666, 0, "nobody"},
        {{"--version", "--bind", "localhost", "-h"}, server_action::show_help, 666, 0, "nobody"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.words;
        const server_options got = parse(words);
        const std::string shown = ::testing::PrintToString(c.words);
        EXPECT_EQ(got.action, c.action) << shown;
        EXPECT_EQ(got.port, c.port) << shown;
        EXPECT_EQ(got.address, c.address) << shown;
        EXPECT_EQ(got.user, c.user) << shown;
    }
}

struct refused_case {
    std::vector<std::string> words;
    std::string problem;
    std::string argument;
};

TEST(ParseOptions, RefusedCommandLinesNameTheProblemAndTheArgument) {
    const std::string port = "not a port from 1 to 65535";
    const std::string address = "not a dotted IPv4 address";
    const std::vector<refused_case> cases = {
        {{"--frobnicate"}, "unknown argument", "--frobnicate"},
        {{"7777"}, "unknown argument", "7777"},
        {{"-p", "7777"}, "unknown argument", "-p"},
        {{"--"}, "unknown argument", "--"},
        {{"--help=yes"}, "unknown argument", "--help=yes"},
        {{"-hh"}, "unknown argument", "-hh"},
        {{"-H"}, "unknown argument", "-H"},
        {{"--port"}, "missing value after", "--port"},
        {{"--bind", "127.0.0.1", "--user"}, "missing value after", "--user"},
        // Which texts are ports is tested with the parser (port_text_test.cpp);
        // here, that a refused one is reported.
        {{"--port", "0x50"}, port, "0x50"},
        {{"--port="}, port, ""},
        {{"--bind", "localhost"}, address, "localhost"},
        {{"--bind", "127.0.0"}, address, "127.0.0"},
        {{"--bind", "127.0.0.1.5"}, address, "127.0.0.1.5"},
        {{"--bind", "256.0.0.1"}, address, "256.0.0.1"},
        {{"--bind", "127.0.0.01"}, address, "127.0.0.01"},
        {{"--bind", "127..0.1"}, address, "127..0.1"},
        {{"--bind", "127.0.0.1."}, address, "127.0.0.1."},
        {{"--bind", "::1"}, address, "::1"},
        {{"--user="}, "empty user name", "--user="},
        {{"--user", ""}, "empty user name", "--user"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.words;
        const server_options got = parse(words);
        const std::string shown = ::testing::PrintToString(c.words);
        ASSERT_EQ(got.action, server_action::usage_error) << shown;
        EXPECT_EQ(std::string(got.problem), c.problem) << shown;
        EXPECT_EQ(std::string(got.argument), c.argument) << shown;
    }
}

}  // namespace
