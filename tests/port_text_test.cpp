// The port number's text, as the server's and the client's command lines
// both read it: plain decimal from 1 to 65535 and nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port_text.h"

namespace {

TEST(PortText, PlainDecimalFromOneTo65535AndNothingElse) {
    struct port_case {
        std::string text;
        std::optional<std::uint16_t> port;  // nullopt: refused
    };
    const std::vector<port_case> cases = {
        {"1", 1},
        {"9", 9},
        {"10", 10},
        {"666", 666},
        {"6666", 6666},
        {"65535", 65535},
        // Out of range, however written.
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"99999", std::nullopt},
        {"4294967297", std::nullopt},            // 2^32 + 1: no wrap to 1
        {"99999999999999999999", std::nullopt},  // beyond 64 bits
        // A leading zero is refused, not read as decimal (nor as octal).
        {"00", std::nullopt},
        {"080", std::nullopt},
        {"0666", std::nullopt},
        // No sign, blank, hexadecimal, exponent or trailing junk.
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+80", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"8 0", std::nullopt},
        {"80\n", std::nullopt},
        {"0x50", std::nullopt},
        {"1e3", std::nullopt},
        {"80.0", std::nullopt},
        {"66x", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit three
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::parse_port(c.text), c.port) << '"' << c.text << '"';
    }
}

// The same digits with another largest value, as an IPv4 address's parts
// use them: 0 is a value there.
TEST(PortText, PlainDecimalUpToALargestValue) {
    EXPECT_EQ(wire::parse_plain_decimal("0", 255), 0u);
    EXPECT_EQ(wire::parse_plain_decimal("255", 255), 255u);
    EXPECT_EQ(wire::parse_plain_decimal("256", 255), std::nullopt);
    EXPECT_EQ(wire::parse_plain_decimal("01", 255), std::nullopt);
    EXPECT_EQ(wire::parse_plain_decimal("4294967295", 4294967295u), 4294967295u);
    EXPECT_EQ(wire::parse_plain_decimal("4294967296", 4294967295u), std::nullopt);
}

}  // namespace
