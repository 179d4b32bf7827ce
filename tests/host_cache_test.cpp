// The cache of senders' names: lifetimes, which entry makes room when it is
// full, and the index that finds an address among thousands. Times are
// passed in, so the rules are checked at any time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host_cache.h"
#include "host_names.h"

using namespace host_names;

namespace {

constexpr platform::address_key index_key{0x9E3779B97F4A7C15u, 0x0123456789ABCDEFu};

std::unique_ptr<cache> empty_cache(std::size_t senders, const platform::address_key& key = index_key) {
    auto table = std::make_unique<cache>();
    EXPECT_TRUE(init_cache(*table, senders, key));
    return table;
}

// A settled entry for address (an IPv4 one as a number) at now: named when
// name is given.
int settle(cache& table, const platform::ip_address& address, const char* name, std::uint64_t now) {
    const int entry = reserve_entry(table, address, now);
    if (entry != no_entry) settle_entry(table, entry, name, now);
    return entry;
}

TEST(HostCache, EntriesLiveTheirLifetimeAndPendingOnesUntilSettled) {
    struct lifetime_case {
        const char* what;
        const char* name;
        std::uint64_t lifetime_ms;
        entry_state state;
    };
    const lifetime_case cases[] = {
        {"a name", "host.example", name_lifetime_ms, entry_state::named},
        {"no name", nullptr, no_name_lifetime_ms, entry_state::no_name},
    };
    static_assert(no_name_lifetime_ms == 60 * 1000 && name_lifetime_ms == 5 * 60 * 1000);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto table = empty_cache(8);
        const std::uint64_t start = 1000;
        const int entry = reserve_entry(*table, 0x0A000001, start);
        ASSERT_NE(entry, no_entry);
        // Pending: found at any time, so no second lookup starts; asking
        // again for it keeps the one entry.
        EXPECT_EQ(find_entry(*table, 0x0A000001, start + 10 * name_lifetime_ms), entry);
        EXPECT_EQ(reserve_entry(*table, 0x0A000001, start + 10), entry);
        settle_entry(*table, entry, test.name, start + 50);
        EXPECT_EQ(table->entries[entry].state, test.state);
        EXPECT_EQ(find_entry(*table, 0x0A000001, start + 50 + test.lifetime_ms - 1), entry);
        EXPECT_EQ(find_entry(*table, 0x0A000002, start + 50), no_entry);
        // Expired: not found, and the next lookup reuses the same entry.
        EXPECT_EQ(find_entry(*table, 0x0A000001, start + 50 + test.lifetime_ms), no_entry);
        EXPECT_EQ(reserve_entry(*table, 0x0A000001, start + 50 + test.lifetime_ms), entry);
        // Pending again, it is never the one that makes room.
        for (std::uint32_t i = 0; i < 20; ++i)
            EXPECT_NE(settle(*table, 0x0B000000 + i, "other.example", start + 55 + test.lifetime_ms),
                      entry);
        // A changed record shows once the new lookup settles.
        settle_entry(*table, entry, "renamed.example", start + 60 + test.lifetime_ms);
        EXPECT_STREQ(entry_name(*table, entry), "renamed.example");
        EXPECT_EQ(find_entry(*table, 0x0A000001, start + 60 + test.lifetime_ms), entry);
    }
}

TEST(HostCache, FullCacheLetsTheLeastRecentlyUsedGoNeverAPendingOne) {
    constexpr std::size_t size = 16;
    auto table = empty_cache(size);
    int entries[size];
    for (std::uint32_t i = 0; i < size; ++i) {
        entries[i] = settle(*table, 0x0A000000 + i, "host", 100 + i);
        ASSERT_NE(entries[i], no_entry);
    }
    // The oldest is used again: the second oldest makes room, then the third.
    const int oldest = find_entry(*table, 0x0A000000, 5000);
    ASSERT_EQ(oldest, entries[0]);
    const int second = entries[1];
    const int third = entries[2];
    const int made_room = reserve_entry(*table, 0x0B000000, 6000);
    EXPECT_EQ(made_room, second);
    EXPECT_EQ(find_entry(*table, 0x0A000001, 6000), no_entry);
    EXPECT_EQ(find_entry(*table, 0x0A000000, 6000), oldest);
    EXPECT_EQ(reserve_entry(*table, 0x0B000001, 6000), third);
    // With every entry pending there is no room, and nothing is lost.
    for (std::uint32_t i = 2; i < size; ++i)
        ASSERT_NE(reserve_entry(*table, 0x0C000000 + i, 7000), no_entry);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(table->entries[i].state, entry_state::pending);
    EXPECT_EQ(reserve_entry(*table, 0x0D000000, 8000), no_entry);
    EXPECT_EQ(find_entry(*table, 0x0B000000, 8000), made_room);
    // Once one settles, it is the one that makes room.
    settle_entry(*table, made_room, nullptr, 8000);
    EXPECT_EQ(reserve_entry(*table, 0x0D000000, 8001), made_room);
}

TEST(HostCache, AnExpiredEntryGoesBeforeAnyLiveOneHoweverRecentlyUsed) {
    struct expiry_case {
        const char* what;
        const char* name;
        std::uint64_t lifetime_ms;
    };
    const expiry_case cases[] = {
        {"no name", nullptr, no_name_lifetime_ms},
        {"a name", "host.example", name_lifetime_ms},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        constexpr std::size_t size = 8;
        auto table = empty_cache(size);
        // The first settled expires first; the others are settled later
        // with a name that outlives it.
        int entries[size];
        entries[0] = settle(*table, 0x0A000000, test.name, 0);
        for (std::uint32_t i = 1; i < size; ++i)
            entries[i] = settle(*table, 0x0A000000 + i, "later.example", 1000 + i);
        // Used last of all, just before it expires.
        ASSERT_EQ(find_entry(*table, 0x0A000000, test.lifetime_ms - 1), entries[0]);
        EXPECT_EQ(reserve_entry(*table, 0x0B000000, test.lifetime_ms), entries[0]);
        // Then the least recently used live one.
        EXPECT_EQ(reserve_entry(*table, 0x0B000001, test.lifetime_ms), entries[1]);
    }
}

TEST(HostCache, NameLongerThanAnEntryIsCut) {
    auto table = empty_cache(4);
    const std::string long_name(name_size + 10, 'n');
    const int entry = settle(*table, 0x7F000002, long_name.c_str(), 1);
    EXPECT_EQ(std::string(entry_name(*table, entry)), long_name.substr(0, name_size - 1));
}

// Names of every length up to the lookup's limit are kept whole, in the
// entry's own room or a long one, and read back as given.
TEST(HostCache, NamesOfEveryLengthAreKeptWhole) {
    auto table = empty_cache(8);
    const std::size_t lengths[] = {1, short_name_size - 1, short_name_size, name_size - 1};
    std::uint32_t address = 0x0A000000;
    for (const std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string name(length, 'h');
        const int entry = settle(*table, ++address, name.c_str(), 1);
        ASSERT_NE(entry, no_entry);
        EXPECT_EQ(std::string(entry_name(*table, entry)), name);
    }
}

// A request in progress holds its sender's entry: however many senders come
// after it and however long it waits, its name stays and the entry is not
// reused; once let go it is the most recently used.
TEST(HostCache, AHeldEntryIsNeverReusedNorExpires) {
    constexpr std::size_t size = 4;
    auto table = empty_cache(size);
    const int held = settle(*table, 0x0A000001, "held.example", 0);
    hold_entry(*table, held);
    for (std::uint32_t i = 0; i < 3 * size; ++i)
        EXPECT_NE(settle(*table, 0x0B000000 + i, "other.example", 1 + i), held);
    // Long past its lifetime, still found, with its name.
    EXPECT_EQ(find_entry(*table, 0x0A000001, 2 * name_lifetime_ms), held);
    EXPECT_EQ(reserve_entry(*table, 0x0A000001, 2 * name_lifetime_ms), no_entry);
    EXPECT_STREQ(entry_name(*table, held), "held.example");
    // Held twice, let go once: still held.
    hold_entry(*table, held);
    let_go_entry(*table, held);
    EXPECT_NE(settle(*table, 0x0C000000, "other.example", 100), held);
    let_go_entry(*table, held);
    // Let go, it has expired: the first to make room.
    EXPECT_EQ(reserve_entry(*table, 0x0D000000, 2 * name_lifetime_ms), held);
}

// The long rooms are shared: a new long name takes the room of one no request
// holds (that sender is forgotten); while every long room is held, it is
// cut to the entry's own room.
TEST(HostCache, LongNamesShareTheirRoomsNeverTakingAHeldOne) {
    auto table = empty_cache(2 * long_name_rooms + 4);
    const std::string long_name(200, 'l');
    std::vector<int> long_ones;
    for (std::uint32_t i = 0; i < long_name_rooms; ++i) {
        long_ones.push_back(settle(*table, 0x0A000000 + i, long_name.c_str(), 1));
        hold_entry(*table, long_ones.back());
    }
    const int cut = settle(*table, 0x0B000000, long_name.c_str(), 2);
    EXPECT_EQ(std::string(entry_name(*table, cut)), long_name.substr(0, short_name_size - 1));
    for (const int entry : long_ones) EXPECT_EQ(std::string(entry_name(*table, entry)), long_name);
    // One let go: its room goes to the next long name, and its sender is
    // looked up anew.
    let_go_entry(*table, long_ones[0]);
    const int next = settle(*table, 0x0B000001, long_name.c_str(), 3);
    EXPECT_EQ(std::string(entry_name(*table, next)), long_name);
    EXPECT_EQ(find_entry(*table, 0x0A000000, 3), no_entry);
    for (std::size_t i = 1; i < long_ones.size(); ++i)
        EXPECT_EQ(std::string(entry_name(*table, long_ones[i])), long_name);
}

// Addresses as the senders of a network might have them: neighbours in a
// few blocks, which differ only in their low bits, and some far apart.
std::vector<std::uint32_t> many_senders(std::size_t count) {
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t i = 0; addresses.size() < count; ++i) {
        addresses.push_back(0x0A000000 + i);                      // 10.0.x.y
        addresses.push_back(0xC0A80000 + (i << 8) + (i & 0xFF));  // 192.168.i.*
        addresses.push_back(i * 2654435761u);                     // scattered
    }
    addresses.resize(count);
    return addresses;
}

// The chain of the index's longest bucket.
std::size_t longest_chain(const cache& table) {
    std::size_t longest = 0;
    for (std::size_t bucket = 0; bucket < (std::size_t{1} << table.bucket_bits); ++bucket) {
        std::size_t length = 0;
        for (int entry = table.buckets[bucket]; entry != no_entry;
             entry = table.entries[entry].next_in_bucket)
            ++length;
        longest = std::max(longest, length);
    }
    return longest;
}

// count senders that share one bucket of the index of a cache of size
// entries: found by trying addresses in turn under the index's key.
std::vector<std::uint32_t> senders_of_one_bucket(std::size_t count, std::size_t size) {
    const auto probe = empty_cache(size);
    const std::uint64_t last_bucket = (std::uint64_t{1} << probe->bucket_bits) - 1;
    std::vector<std::uint32_t> found;
    for (std::uint32_t address = 0x0A000000; found.size() < count; ++address)
        if ((platform::address_hash(index_key, address) & last_bucket) == 0) found.push_back(address);
    return found;
}

TEST(HostCache, IndexFindsEverySenderOfAFullCacheAndAfterEvictions) {
    struct index_case {
        const char* what;
        std::size_t size;
        std::vector<std::uint32_t> addresses;  // a quarter more than size
        bool one_chain;
    };
    const std::size_t small = 64;
    const index_case cases[] = {
        {"spread over the buckets", remembered_senders,
         many_senders(remembered_senders + remembered_senders / 4), false},
        {"all in one bucket", small, senders_of_one_bucket(small + small / 4, small), true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::size_t size = test.size;
        const std::vector<std::uint32_t>& addresses = test.addresses;
        auto table = empty_cache(size);
        std::uint64_t now = 1000;
        std::vector<int> entry_of(addresses.size(), no_entry);
        for (std::size_t i = 0; i < size; ++i) {
            entry_of[i] = settle(*table, addresses[i], nullptr, now++);
            ASSERT_NE(entry_of[i], no_entry) << i;
        }
        if (test.one_chain) {
            ASSERT_EQ(longest_chain(*table), size);
        }
        // Each is found, in an order unlike the one they came in, so that the
        // least recently used are spread along the index's chains.
        std::vector<std::size_t> use_order;
        for (std::size_t k = 0; k < size; ++k) use_order.push_back(k * 1237 % size);
        for (const std::size_t i : use_order) {
            ASSERT_EQ(find_entry(*table, addresses[i], now), entry_of[i]) << i;
            ASSERT_EQ(table->entries[entry_of[i]].address, addresses[i]);
        }
        // A quarter more senders: each takes the place of the least recently
        // used, in the order they were found above.
        const std::size_t more = addresses.size() - size;
        std::vector<bool> evicted(addresses.size(), false);
        for (std::size_t k = 0; k < more; ++k) {
            const std::size_t i = size + k;
            entry_of[i] = settle(*table, addresses[i], "new.example", now);
            ASSERT_EQ(entry_of[i], entry_of[use_order[k]]) << i;
            evicted[use_order[k]] = true;
        }
        for (std::size_t i = 0; i < addresses.size(); ++i)
            ASSERT_EQ(find_entry(*table, addresses[i], now), evicted[i] ? no_entry : entry_of[i]) << i;
        // The evicted ones come back, each into a single entry of its own.
        for (std::size_t k = 0; k < more; ++k) {
            const std::size_t i = use_order[k];
            const int entry = settle(*table, addresses[i], "back.example", now);
            ASSERT_EQ(find_entry(*table, addresses[i], now), entry);
            ASSERT_EQ(reserve_entry(*table, addresses[i], now + no_name_lifetime_ms), entry);
        }
    }
}

// Senders chosen to share a bucket under one key share it in a cache given
// that key, and spread in a cache given another: the bucket follows the key.
TEST(HostCache, SendersThatShareABucketUnderOneKeySpreadUnderAnother) {
    const std::size_t size = 64;
    const std::vector<std::uint32_t> addresses = senders_of_one_bucket(size, size);
    auto same_key = empty_cache(size, index_key);
    auto other_key = empty_cache(size, {index_key.low + 1, index_key.high});
    for (const std::uint32_t address : addresses) {
        ASSERT_NE(settle(*same_key, address, nullptr, 1), no_entry);
        ASSERT_NE(settle(*other_key, address, nullptr, 1), no_entry);
    }
    EXPECT_EQ(longest_chain(*same_key), size);
    EXPECT_LE(longest_chain(*other_key), 8u);
}

// 2001:db8:1:2:3:4:5:6 with the given changes made.
platform::ip_address ipv6_sender(std::size_t changed_byte = 16, std::uint8_t flip = 0,
                                 std::uint32_t zone = 0) {
    platform::ip_address address;
    address.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6};
    if (changed_byte < 16) address.bytes[changed_byte] ^= flip;
    address.zone = zone;
    return address;
}

TEST(HostCache, IPv6SendersAreKeptApartByEveryByteAndTheirZone) {
    auto table = empty_cache(256);
    const int first = settle(*table, ipv6_sender(), "first.example", 0);
    ASSERT_NE(first, no_entry);
    std::vector<int> entries = {first};
    for (std::size_t byte = 0; byte < 16; ++byte) {
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            const platform::ip_address other = ipv6_sender(byte, flip);
            EXPECT_EQ(find_entry(*table, other, 1), no_entry) << byte;
            entries.push_back(settle(*table, other, "other.example", 1));
        }
    }
    // The same address on another link is another host (on so many links
    // that some share a bucket of the index).
    for (std::uint32_t zone = 1; zone <= 100; ++zone) {
        EXPECT_EQ(find_entry(*table, ipv6_sender(16, 0, zone), 1), no_entry) << zone;
        entries.push_back(settle(*table, ipv6_sender(16, 0, zone), "other-link.example", 1));
    }
    std::vector<int> distinct = entries;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(find_entry(*table, ipv6_sender(), 2), first);
    EXPECT_STREQ(entry_name(*table, first), "first.example");
    // An IPv4 address is one entry, whether it came as a number or mapped.
    platform::ip_address mapped;
    mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
    const int ipv4 = settle(*table, 0x0A000001, "ipv4.example", 3);
    EXPECT_EQ(find_entry(*table, mapped, 3), ipv4);
}


// Senders as IPv6 networks have them, differing in two bytes of one of the
// address's four words: hosts of one /64 that differ only in their last
// bits, hosts of many /48s or /32s with the same interface identifier.
// Each kind spreads over the index as if at random.
TEST(HostCache, IPv6SendersSpreadOverTheIndex) {
    const std::size_t size = remembered_senders;
    for (const std::size_t varied_byte :
         {std::size_t{3}, std::size_t{5}, std::size_t{11}, std::size_t{15}}) {
        SCOPED_TRACE(varied_byte);
        auto table = empty_cache(size);
        for (std::size_t i = 0; i < size; ++i) {
            platform::ip_address address = ipv6_sender();
            address.bytes[varied_byte] = static_cast<std::uint8_t>(i);
            address.bytes[varied_byte - 1] = static_cast<std::uint8_t>(i >> 8);
            ASSERT_NE(settle(*table, address, nullptr, 1), no_entry);
            ASSERT_NE(find_entry(*table, address, 1), no_entry);
        }
        // Twice as many buckets as senders: a chain of a dozen is already
        // far beyond chance.
        EXPECT_LE(longest_chain(*table), 12u);
    }
}

}  // namespace
