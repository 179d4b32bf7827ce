// The server's command line: each option, its limits, and help winning.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Parses the words after the program's name; the result refers to words,
// which the caller keeps.
server_options parse(std::vector<std::string>& words) {
    // The program's name takes the place of argv[0], ahead of the options. The insertion changes
    // the caller's own vector, so each vector is parsed once: a second call would put the name in
    // front again, as an argument.
    words.insert(words.begin(), "charcount-server");
    std::vector<char*> argv;
    // The pointers are taken only after the insertion above, which moves the strings and would
    // leave earlier pointers dangling. From here on the vector must not change while the result is
    // in use.
    for (auto& word : words) argv.push_back(word.data());
    // A null pointer ends argv, as it does for main. It is not counted: the count passed below is
    // that of the words alone.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(words.size()), argv.data());
}

// The address as a number with its first part in the highest byte: ipv4(127, 0, 0, 2) is
// 0x7F000002. The parts are 32-bit unsigned, so that 255 << 24 fits, which it would not in a
// signed int.
constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// Each row states every field, including those its words do not set, so an option that disturbed
// another's default would show. Where a refused value stands beside --help or --version, as in
// "--port 0 --version", the port expected is still the default 666.
struct accepted_case {
    std::vector<std::string> words;
    server_action action;
    std::uint16_t port;
    std::uint32_t address;
    std::string user;
};

TEST(ParseOptions, AcceptedCommandLines) {
    // Both spellings, "--port 7777" and "--port=1", are covered, and a repeated option: of "--port
    // 1 --port 2" the last one holds.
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
        // A copy, since the table is const and parse inserts into its argument. It lives to the
        // end of the loop's body, as long as the result that refers to it.
        std::vector<std::string> words = c.words;
        const server_options got = parse(words);
        // Printed from the table's row rather than from the copy, so that a failure shows the
        // words without the program's name.
        const std::string shown = ::testing::PrintToString(c.words);
        EXPECT_EQ(got.action, c.action) << shown;
        EXPECT_EQ(got.port, c.port) << shown;
        EXPECT_EQ(got.address, c.address) << shown;
        EXPECT_EQ(got.user, c.user) << shown;
    }
}

// The address inet_pton reads in text, with zone.
platform::ip_address ipv6(const char* text, std::uint32_t zone = 0) {
    platform::ip_address address;
    // inet_pton gives 1 only for text it could read, so a mistyped expected address fails here
    // instead of being compared. It is an EXPECT because an ASSERT returns without a value, which
    // a function returning an address cannot do.
    EXPECT_EQ(::inet_pton(AF_INET6, text, address.bytes.data()), 1) << text;
    // Set apart from the text, as inet_pton accepts no "%zone" suffix.
    address.zone = zone;
    return address;
}

TEST(ParseOptions, BindTakesIPv6AddressesInEveryTextForm) {
    const std::vector<std::pair<std::string, platform::ip_address>> cases = {
        {"::1", ipv6("::1")},
        {"::", ipv6("::")},
        {"2001:db8::1", ipv6("2001:db8::1")},
        {"2001:DB8:0:0:0:0:0:1", ipv6("2001:db8::1")},
        {"1:2:3:4:5:6:7:8", ipv6("1:2:3:4:5:6:7:8")},
        {"1::", ipv6("1::")},
        {"1:2:3:4:5:6:7::", ipv6("1:2:3:4:5:6:7:0")},
        {"::2:3:4:5:6:7:8", ipv6("0:2:3:4:5:6:7:8")},
        {"fedc:ba98::7654:3210", ipv6("fedc:ba98::7654:3210")},
        {"0001:02:003::", ipv6("1:2:3::")},
        {"1:2:3:4:5:6:1.2.3.4", ipv6("1:2:3:4:5:6:102:304")},
        {"::1.2.3.4", ipv6("::102:304")},
        {"64:ff9b::192.0.2.1", ipv6("64:ff9b::c000:201")},
        // A mapped address is the IPv4 address itself.
        {"::ffff:127.0.0.2", ipv4(127, 0, 0, 2)},
        {"::FFFF:7f00:2", ipv4(127, 0, 0, 2)},
        // A zone by number, or by the interface's name.
        {"fe80::1%7", ipv6("fe80::1", 7)},
        {"fe80::1%lo", ipv6("fe80::1", ::if_nametoindex("lo"))},
    };
    for (const auto& [text, expected] : cases) {
        // The port follows the address to show that parsing goes on properly after each form, with
        // its colons, dots or percent sign.
        std::vector<std::string> words = {"--bind", text, "--port", "7"};
        const server_options got = parse(words);
        ASSERT_EQ(got.action, server_action::serve) << text;
        EXPECT_EQ(got.address, expected) << text;
        EXPECT_EQ(got.port, 7) << text;
    }
}

// The folder served and the bounds on whom the server answers; without
// them, none (parse_options' defaults are the behaviour of old).
TEST(ParseOptions, ConfinementOptions) {
    std::vector<std::string> none;
    const server_options plain = parse(none);
    // No folder is a null pointer, not an empty name; "--root=" is refused in the table further
    // down.
    EXPECT_EQ(plain.root, nullptr);
    EXPECT_EQ(plain.hosts.allowed_count, 0u);
    EXPECT_EQ(plain.hosts.reply_rate, 0u);

    // Repetition differs by option: each --allow adds a prefix, while the second --reply-rate
    // replaces the first. 1000000 and 16 are the largest values accepted; 1000001 and 17 are among
    // the refused ones below.
    std::vector<std::string> words = {"--root", "/srv/charcount", "--allow", "10.1.2.3/8",
                                      "--allow=2001:db8::/32", "--allow", "192.0.2.7",
                                      "--reply-rate", "100", "--reply-rate=1000000",
                                      "--serving-threads", "16"};
    const server_options got = parse(words);
    ASSERT_EQ(got.action, server_action::serve);
    EXPECT_STREQ(got.root, "/srv/charcount");
    ASSERT_EQ(got.hosts.allowed_count, 3u);
    // Held on the 128-bit form: an IPv4 prefix behind the 96 bits of ::ffff:,
    // its host's bits cleared.
    EXPECT_EQ(got.hosts.allowed[0].address, platform::ip_address{ipv4(10, 0, 0, 0)});
    EXPECT_EQ(got.hosts.allowed[0].length, 104);
    EXPECT_EQ(got.hosts.allowed[1].length, 32);
    // 2001:db8:: begins with the bytes 20 01 0d b8, so index 3 is the last byte within the 32 bits
    // and must survive the clearing.
    EXPECT_EQ(got.hosts.allowed[1].address.bytes[3], 0xB8);
    EXPECT_EQ(got.hosts.allowed[2].address, platform::ip_address{ipv4(192, 0, 2, 7)});
    // Without a slash the prefix is the one host: 96 + 32 = 128.
    EXPECT_EQ(got.hosts.allowed[2].length, 128);
    EXPECT_EQ(got.hosts.reply_rate, 1000000u);
    EXPECT_EQ(got.serving_threads, 16u);
    EXPECT_EQ(plain.serving_threads, 0u) << "one serving thread for each processor";

    // As many prefixes as the table holds, and not one more.
    std::vector<std::string> many;
    // The <= makes one prefix too many. The addresses all differ, so the count does not depend on
    // how duplicates are treated.
    for (std::size_t i = 0; i <= host_rules::most_prefixes; ++i) {
        many.push_back("--allow");
        many.push_back("10.0.0." + std::to_string(i));
    }
    // One prefix takes two words, the option and its value, so dropping two words leaves exactly
    // most_prefixes of them.
    std::vector<std::string> just_fit(many.begin(), many.end() - 2);
    EXPECT_EQ(parse(just_fit).hosts.allowed_count, host_rules::most_prefixes);
    const server_options too_many = parse(many);
    ASSERT_EQ(too_many.action, server_action::usage_error);
    // The 64 is spelled out here, while the loop follows most_prefixes: a changed limit needs this
    // text changed too.
    EXPECT_STREQ(too_many.problem, "more than 64 --allow prefixes");
}

struct refused_case {
    std::vector<std::string> words;
    std::string problem;
    // For a refused value this is the value alone ("0x50", or "" for "--port="); for an unknown
    // argument or a missing value, the word itself. An empty user name is reported by its option
    // as typed, "--user=" or "--user", but an empty folder name by the empty value.
    std::string argument;
};

TEST(ParseOptions, RefusedCommandLinesNameTheProblemAndTheArgument) {
    const std::string port = "not a port from 1 to 65535";
    const std::string address = "not an IPv4 or IPv6 address";
    const std::string prefix = "not an IPv4 or IPv6 address or prefix";
    const std::string rate = "not a reply rate from 1 to 1000000";
    const std::string threads = "not a number of serving threads from 1 to 16";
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
        {{"--bind", "127.0.0.1%1"}, address, "127.0.0.1%1"},
        // IPv6: too many colons, groups or digits, a misplaced or second
        // "::", a dotted part not at the end or not dotted decimal, brackets,
        // an empty zone or one that names no interface.
        {{"--bind", ":::"}, address, ":::"},
        {{"--bind", "1:::2"}, address, "1:::2"},
        {{"--bind", "1::2::3"}, address, "1::2::3"},
        {{"--bind", ":1"}, address, ":1"},
        {{"--bind", "1:"}, address, "1:"},
        {{"--bind", "1:2:3:4:5:6:7:8:"}, address, "1:2:3:4:5:6:7:8:"},
        {{"--bind", "1:2:3:4:5:6:7"}, address, "1:2:3:4:5:6:7"},
        {{"--bind", "1:2:3:4:5:6:7:8:9"}, address, "1:2:3:4:5:6:7:8:9"},
        {{"--bind", "1:2:3:4:5:6:7:8::"}, address, "1:2:3:4:5:6:7:8::"},
        {{"--bind", "::1:2:3:4:5:6:7:8"}, address, "::1:2:3:4:5:6:7:8"},
        {{"--bind", "12345::"}, address, "12345::"},
        {{"--bind", "g::"}, address, "g::"},
        {{"--bind", "::1.2.3"}, address, "::1.2.3"},
        {{"--bind", "::01.2.3.4"}, address, "::01.2.3.4"},
        {{"--bind", "::1.2.3.4:5"}, address, "::1.2.3.4:5"},
        {{"--bind", "1:2:3:4:5:6:7:1.2.3.4"}, address, "1:2:3:4:5:6:7:1.2.3.4"},
        {{"--bind", "[::1]"}, address, "[::1]"},
        {{"--bind", "fe80::1%"}, address, "fe80::1%"},
        {{"--bind", "fe80::1%no-such-if0"}, "no such network interface", "fe80::1%no-such-if0"},
        {{"--user="}, "empty user name", "--user="},
        {{"--user", ""}, "empty user name", "--user"},
        {{"--root="}, "empty folder name", ""},
        {{"--root"}, "missing value after", "--root"},
        {{"--allow", "host.example"}, prefix, "host.example"},
        {{"--allow", "10.0.0.0/33"}, prefix, "10.0.0.0/33"},
        {{"--allow", "10.0.0.0/"}, prefix, "10.0.0.0/"},
        {{"--allow", "10.0.0.0/08"}, prefix, "10.0.0.0/08"},
        {{"--allow", "10.0.0.0/-1"}, prefix, "10.0.0.0/-1"},
        {{"--allow", "::/129"}, prefix, "::/129"},
        {{"--allow", "fe80::1%1"}, prefix, "fe80::1%1"},
        {{"--allow", "10.0.0.0/8/8"}, prefix, "10.0.0.0/8/8"},
        {{"--reply-rate", "0"}, rate, "0"},
        {{"--reply-rate", "1000001"}, rate, "1000001"},
        {{"--reply-rate", "ten"}, rate, "ten"},
        {{"--reply-rate="}, rate, ""},
        {{"--serving-threads", "0"}, threads, "0"},
        {{"--serving-threads", "17"}, threads, "17"},
        {{"--serving-threads", "two"}, threads, "two"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = c.words;
        const server_options got = parse(words);
        const std::string shown = ::testing::PrintToString(c.words);
        // An ASSERT, so that the strings below are built only from a refusal's texts: constructing
        // a std::string from a null pointer is undefined. It ends the whole test, leaving later
        // rows untried.
        ASSERT_EQ(got.action, server_action::usage_error) << shown;
        EXPECT_EQ(std::string(got.problem), c.problem) << shown;
        EXPECT_EQ(std::string(got.argument), c.argument) << shown;
    }
}

}  // namespace
