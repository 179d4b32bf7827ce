// The text of addresses and endpoints that the log and the client show: IPv4
// (mapped ones too) in dotted decimal, IPv6 in the form of RFC 5952, an
// endpoint's port kept apart from an IPv6 address by brackets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform.h"

namespace {

platform::ip_address ipv6(const char* text, std::uint32_t zone = 0) {
    platform::ip_address address;
    EXPECT_EQ(::inet_pton(AF_INET6, text, address.bytes.data()), 1) << text;
    address.zone = zone;
    return address;
}

std::string text_of(const platform::ip_address& address) {
    char text[platform::address_text_size];
    platform::address_text(address, text);
    return text;
}

std::string text_of(const platform::endpoint& where) {
    char text[platform::endpoint_text_size];
    platform::endpoint_text(where, text);
    return text;
}

TEST(AddressText, IPv4IsDottedAndIPv6TakesItsShortestForm) {
    const std::vector<std::pair<platform::ip_address, std::string>> cases = {
        {0x7F000001u, "127.0.0.1"},
        {0u, "0.0.0.0"},
        {0xFFFFFFFFu, "255.255.255.255"},
        {0x0A00FF09u, "10.0.255.9"},
        // Mapped is IPv4, whichever way it was made.
        {ipv6("::ffff:192.0.2.1"), "192.0.2.1"},
        {ipv6("::"), "::"},
        {ipv6("::1"), "::1"},
        {ipv6("1::"), "1::"},
        {ipv6("2001:db8::1"), "2001:db8::1"},
        // Lower case, no leading zeros.
        {ipv6("2001:0DB8:00AB:000C:0000:0000:0000:0001"), "2001:db8:ab:c::1"},
        // The longest run of zeros, the first of equal ones; one zero group
        // alone is written 0.
        {ipv6("1:0:0:2:0:0:0:3"), "1:0:0:2::3"},
        {ipv6("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4"},
        {ipv6("1:0:2:3:4:5:6:7"), "1:0:2:3:4:5:6:7"},
        {ipv6("1:2:3:4:5:6:7:0"), "1:2:3:4:5:6:7:0"},
        {ipv6("0:0:1:2:3:4:5:6"), "::1:2:3:4:5:6"},
        {ipv6("1:2:3:4:5:6:0:0"), "1:2:3:4:5:6::"},
        {ipv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // IPv4-compatible and translated addresses stay hexadecimal.
        {ipv6("::1.2.3.4"), "::102:304"},
        {ipv6("64:ff9b::192.0.2.1"), "64:ff9b::c000:201"},
        // A link-local address's zone, the longest one included.
        {ipv6("fe80::1", 2), "fe80::1%2"},
        {ipv6("fe80:1:2:3:4:5:6:7", 4294967295u), "fe80:1:2:3:4:5:6:7%4294967295"},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(text_of(address), expected);
}

// Addresses with runs of zero groups in every place, written as the C
// library writes them (apart from the few it gives a dotted tail).
TEST(AddressText, IPv6ReadsAsTheCLibraryWritesIt) {
    std::mt19937 random(666);
    for (int round = 0; round < 20000; ++round) {
        platform::ip_address address;
        for (std::size_t group = 0; group < 8; ++group) {
            const unsigned kind = random() % 4;
            const unsigned value = kind < 2 ? 0 : kind == 2 ? random() % 16 : random() % 65536;
            address.bytes[2 * group] = static_cast<std::uint8_t>(value >> 8);
            address.bytes[2 * group + 1] = static_cast<std::uint8_t>(value);
        }
        bool first_five_zero = true;
        for (std::size_t i = 0; i < 10; ++i)
            first_five_zero = first_five_zero && address.bytes[i] == 0;
        if (first_five_zero) continue;
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(::inet_ntop(AF_INET6, address.bytes.data(), expected, sizeof expected), nullptr);
        ASSERT_EQ(text_of(address), expected);
    }
}

TEST(AddressText, AnEndpointKeepsItsPortApart) {
    const std::vector<std::pair<platform::endpoint, std::string>> cases = {
        {{0x7F000001u, 40312}, "127.0.0.1:40312"},
        {{ipv6("::ffff:127.0.0.2"), 1024}, "127.0.0.2:1024"},
        {{0u, 0}, "0.0.0.0:0"},
        {{ipv6("::1"), 666}, "[::1]:666"},
        {{ipv6("2001:db8::1"), 5353}, "[2001:db8::1]:5353"},
        {{ipv6("fe80::1", 3), 65535}, "[fe80::1%3]:65535"},
        {{ipv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 4294967295u), 65535},
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
    };
    for (const auto& [where, expected] : cases) EXPECT_EQ(text_of(where), expected);
}

}  // namespace
