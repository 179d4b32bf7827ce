// The cache of senders' names: lifetimes, and which entry makes room when
// it is full. Times are passed in, so the rules are checked at any time.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host_cache.h"

using namespace host_names;

namespace {

std::unique_ptr<cache> empty_cache() { return std::make_unique<cache>(); }

// A settled entry for address at now: named when name is given.
int settle(cache& table, std::uint32_t address, const char* name, std::uint64_t now) {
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
    static_assert(no_name_lifetime_ms < name_lifetime_ms);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto table = empty_cache();
        const std::uint64_t start = 1000;
        const int entry = reserve_entry(*table, 0x0A000001, start);
        ASSERT_NE(entry, no_entry);
        // Pending: found at any time, so no second lookup starts.
        EXPECT_EQ(find_entry(*table, 0x0A000001, start + 10 * name_lifetime_ms), entry);
        settle_entry(*table, entry, test.name, start + 50);
        EXPECT_EQ(table->entries[entry].state, test.state);
        EXPECT_EQ(find_entry(*table, 0x0A000001, start + 50 + test.lifetime_ms - 1), entry);
        EXPECT_EQ(find_entry(*table, 0x0A000002, start + 50), no_entry);
        // Expired: not found, and the next lookup reuses the same entry.
        EXPECT_EQ(find_entry(*table, 0x0A000001, start + 50 + test.lifetime_ms), no_entry);
        EXPECT_EQ(reserve_entry(*table, 0x0A000001, start + 50 + test.lifetime_ms), entry);
        // A changed record shows once the new lookup settles.
        settle_entry(*table, entry, "renamed.example", start + 60 + test.lifetime_ms);
        EXPECT_STREQ(table->names[entry], "renamed.example");
    }
}

TEST(HostCache, FullCacheLetsTheLeastRecentlyUsedGoNeverAPendingOne) {
    auto table = empty_cache();
    for (std::uint32_t i = 0; i < cache_size; ++i)
        ASSERT_NE(settle(*table, 0x0A000000 + i, "host", 100 + i), no_entry);
    // The oldest is used again: the second oldest makes room.
    const int oldest = find_entry(*table, 0x0A000000, 5000);
    ASSERT_NE(oldest, no_entry);
    const int second = find_entry(*table, 0x0A000001, 101);
    const int made_room = reserve_entry(*table, 0x0B000000, 6000);
    EXPECT_EQ(made_room, second);
    EXPECT_EQ(find_entry(*table, 0x0A000001, 6000), no_entry);
    EXPECT_EQ(find_entry(*table, 0x0A000000, 6000), oldest);
    // An expired entry goes before any live one, however recently used.
    table->entries[cache_size - 1].expires_at = 6000;
    EXPECT_EQ(reserve_entry(*table, 0x0B000001, 6000), static_cast<int>(cache_size - 1));
    // With every entry pending there is no room, and nothing is lost.
    for (std::uint32_t i = 2; i < cache_size + 2; ++i) reserve_entry(*table, 0x0C000000 + i, 7000);
    for (const auto& entry : table->entries) ASSERT_EQ(entry.state, entry_state::pending);
    EXPECT_EQ(reserve_entry(*table, 0x0D000000, 8000), no_entry);
    EXPECT_EQ(find_entry(*table, 0x0B000000, 8000), made_room);
}

TEST(HostCache, NameLongerThanAnEntryIsCut) {
    auto table = empty_cache();
    const std::string long_name(name_size + 10, 'n');
    const int entry = settle(*table, 0x7F000002, long_name.c_str(), 1);
    EXPECT_EQ(std::string(table->names[entry]), long_name.substr(0, name_size - 1));
}

}  // namespace
