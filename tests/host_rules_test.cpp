// Who is answered: the allowed prefixes, and the reply rate's buckets in
// their fixed table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "address_reading.h"
#include "host_rules.h"
#include "reply_rates.h"

namespace {

platform::ip_address address_of(const std::string& text) {
    host_prefix prefix;
    EXPECT_TRUE(parse_host_prefix(text.c_str(), prefix)) << text;
    return prefix.address;
}

struct allowed_case {
    std::vector<std::string> prefixes;
    std::string sender;
    bool allowed;
};

TEST(HostRules, SendersMatchThePrefixesOfTheirFamily) {
    const std::vector<allowed_case> cases = {
        {{}, "192.0.2.1", true},
        {{}, "2001:db8::1", true},
        {{"10.0.0.0/8"}, "10.255.0.1", true},
        {{"10.0.0.0/8"}, "11.0.0.1", false},
        // The host's bits of a prefix are not compared.
        {{"10.1.2.3/8"}, "10.9.9.9", true},
        {{"192.0.2.7"}, "192.0.2.7", true},
        {{"192.0.2.7"}, "192.0.2.6", false},
        {{"192.0.2.128/25"}, "192.0.2.127", false},
        {{"192.0.2.128/25"}, "192.0.2.200", true},
        // An IPv4 sender on a dual socket arrives mapped: it is the same value.
        {{"127.0.0.0/8"}, "::ffff:127.0.0.5", true},
        {{"0.0.0.0/0"}, "203.0.113.9", true},
        {{"0.0.0.0/0"}, "2001:db8::1", false},
        {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
        {{"2001:db8::/32"}, "2001:db9::1", false},
        {{"2001:db8::/32"}, "10.0.0.1", false},
        {{"::/0"}, "10.0.0.1", true},
        {{"::1"}, "::1", true},
        {{"::1"}, "::2", false},
        {{"2001:db8::/33", "10.0.0.0/8"}, "10.0.0.1", true},
        {{"2001:db8::/33", "10.0.0.0/8"}, "2001:db8:8000::1", false},
    };
    for (const auto& c : cases) {
        host_rules rules;
        for (const auto& text : c.prefixes)
            ASSERT_TRUE(parse_host_prefix(text.c_str(), rules.allowed[rules.allowed_count++])) << text;
        EXPECT_EQ(is_allowed(rules, address_of(c.sender)), c.allowed)
            << ::testing::PrintToString(c.prefixes) << " " << c.sender;
    }
}

class ReplyRates : public ::testing::Test {
protected:
    void TearDown() override { std::free(rates.buckets); }
    void start(std::uint32_t rate, std::size_t sets = 8192) {
        ASSERT_TRUE(start_reply_rates(rates, rate, {1, 2}, sets));
    }
    int taken(const std::string& sender, std::uint64_t now_ms, int tries) {
        int count = 0;
        for (int i = 0; i < tries; ++i) count += take_reply_token(rates, address_of(sender), now_ms);
        return count;
    }
    reply_rates rates;
};

TEST_F(ReplyRates, ABurstOfNThenNASecond) {
    start(100);
    EXPECT_EQ(taken("192.0.2.1", 5000, 1000), 100);
    EXPECT_EQ(taken("192.0.2.1", 5009, 10), 0);
    EXPECT_EQ(taken("192.0.2.1", 5010, 10), 1);
    EXPECT_EQ(taken("192.0.2.1", 5510, 100), 50);
    // A long silence refills the burst, and no more.
    EXPECT_EQ(taken("192.0.2.1", 60000, 1000), 100);
    // Each address has its own bucket.
    EXPECT_EQ(taken("192.0.2.2", 60000, 1000), 100);
}

TEST_F(ReplyRates, AnIPv6SendersSlash64IsOneAddress) {
    start(10);
    EXPECT_EQ(taken("2001:db8::1", 1000, 6), 6);
    EXPECT_EQ(taken("2001:db8::ffff:2", 1000, 6), 4);
    EXPECT_EQ(taken("2001:db8:0:1::1", 1000, 20), 10);
    // IPv4 addresses are whole: neighbours are others.
    EXPECT_EQ(taken("192.0.2.1", 1000, 20), 10);
    EXPECT_EQ(taken("192.0.2.2", 1000, 20), 10);
}

TEST_F(ReplyRates, NoRateBoundsNothing) {
    start(0);
    EXPECT_EQ(rates.buckets, nullptr);
    EXPECT_EQ(taken("192.0.2.1", 1000, 100000), 100000);
}

// A table of one set: every forged source competes with the real address
// for its ways. Each forged source takes one reply, and leaves a bucket
// fuller than the drained real one: the real address keeps its bound.
TEST_F(ReplyRates, ForgedSourcesDoNotWipeADrainedAddress) {
    start(100, 1);
    EXPECT_EQ(taken("192.0.2.1", 1000, 200), 100);
    std::uint64_t now = 1000;
    for (std::uint32_t forged = 0; forged < 100000; ++forged) {
        now = 1000 + forged / 100000;  // all within the same millisecond
        take_reply_token(rates, platform::ip_address{0x0A000000u + forged}, now);
    }
    EXPECT_EQ(taken("192.0.2.1", now, 10), 0);
    // Its own refill still comes.
    EXPECT_EQ(taken("192.0.2.1", now + 100, 20), 10);
}

}  // namespace
