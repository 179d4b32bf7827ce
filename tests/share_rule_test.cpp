// The share rule alone, without threads: what one file system may hold of
// the workers, and when a place in its table is let go.
#include "file_system_shares.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using counter::file_system_shares;
using counter::no_place;

// A quarter of 8 threads and of 16 orders: 2 threads, 4 orders.
file_system_shares shares_of_8_and_16() {
    file_system_shares shares;
    counter::set_shares(shares, 8, 16);
    return shares;
}

// Puts threads orders of place under way and waiting more behind them.
void load(file_system_shares& shares, int place, int threads, int waiting) {
    for (int i = 0; i < threads + waiting; ++i) counter::order_waits(shares, place);
    for (int i = 0; i < threads; ++i) counter::order_taken(shares, place);
}

TEST(ShareRule, SharesAreAQuarterOfTheThreadsAndOfTheOrdersAndAtLeastOne) {
    const struct {
        int most_threads;
        std::size_t most_orders;
        int thread_share;
        std::size_t order_share;
    } cases[] = {{60, 4096, 15, 1024}, {8, 16, 2, 4}, {3, 2, 1, 1}, {1, 1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.most_threads);
        file_system_shares shares;
        counter::set_shares(shares, c.most_threads, c.most_orders);
        EXPECT_EQ(shares.thread_share, c.thread_share);
        EXPECT_EQ(shares.order_share, c.order_share);
    }
}

// A file system is refused only once it holds its share of threads and its
// orders under way and waiting fill its share of orders.
TEST(ShareRule, ANewOrderIsRefusedOnlyAtBothShares) {
    const struct {
        int threads;
        int waiting;
        bool holds_threads;
        bool refused;
    } cases[] = {
        {0, 0, false, false}, {1, 3, false, false},  // short of its threads: never refused
        {2, 0, true, false},  {2, 1, true, false},   // its threads, orders to spare
        {2, 2, true, true},   {2, 5, true, true},    // both shares full
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " under way, " << c.waiting << " waiting");
        file_system_shares shares = shares_of_8_and_16();
        const int place = counter::place_of(shares, 7);
        load(shares, place, c.threads, c.waiting);
        EXPECT_EQ(counter::holds_thread_share(shares, place), c.holds_threads);
        EXPECT_EQ(counter::refuses_order(shares, place), c.refused);
    }
}

TEST(ShareRule, NewThreadsAreCountedAgainstTheShare) {
    file_system_shares shares = shares_of_8_and_16();
    const int place = counter::place_of(shares, 7);
    EXPECT_TRUE(counter::has_room_for(shares, place, 1));
    EXPECT_FALSE(counter::has_room_for(shares, place, 2));
    load(shares, place, 1, 3);
    EXPECT_TRUE(counter::has_room_for(shares, place, 0));
    EXPECT_FALSE(counter::has_room_for(shares, place, 1));
}

// Key 0 (no file system known) holds no place: never held back, never
// refused, however many of its orders.
TEST(ShareRule, NoKnownFileSystemHoldsNoShare) {
    file_system_shares shares = shares_of_8_and_16();
    EXPECT_EQ(counter::place_of(shares, 0), no_place);
    load(shares, no_place, 100, 100);
    EXPECT_FALSE(counter::holds_thread_share(shares, no_place));
    EXPECT_FALSE(counter::refuses_order(shares, no_place));
    EXPECT_TRUE(counter::has_room_for(shares, no_place, 100));
    EXPECT_FALSE(counter::thread_done(shares, no_place));
    for (const auto& one : shares.loads) EXPECT_EQ(one.key, 0u);
}

// A thread done with an order says whether its file system had held its
// share until then: its held-back orders may be taken again.
TEST(ShareRule, AThreadDoneSaysWhenItsFileSystemHasRoomAgain) {
    file_system_shares shares = shares_of_8_and_16();
    const int place = counter::place_of(shares, 7);
    load(shares, place, 2, 1);
    EXPECT_TRUE(counter::thread_done(shares, place));
    EXPECT_FALSE(counter::holds_thread_share(shares, place));
    EXPECT_FALSE(counter::thread_done(shares, place));
}

// One place per file system, let go once it holds nothing; past the
// table's room another file system holds no share.
TEST(ShareRule, APlaceIsKeptWhileItHoldsAnythingAndLetGoAfter) {
    file_system_shares shares = shares_of_8_and_16();
    const int place = counter::place_of(shares, 7);
    ASSERT_NE(place, no_place);
    EXPECT_EQ(counter::place_of(shares, 7), place);
    EXPECT_NE(counter::place_of(shares, 9), place);

    // An order waits, is taken, and its thread is done: the place is let go
    // only then.
    counter::order_waits(shares, place);
    counter::order_taken(shares, place);
    counter::forget_if_idle(shares, place);
    EXPECT_EQ(shares.loads[place].key, 7u);
    counter::thread_done(shares, place);
    EXPECT_EQ(shares.loads[place].key, 0u);

    // An order given up while waiting lets it go too.
    const int again = counter::place_of(shares, 7);
    counter::order_waits(shares, again);
    counter::order_leaves(shares, again);
    EXPECT_EQ(shares.loads[again].key, 0u);

    // Every place held: another file system gets none, and no share.
    for (std::uint64_t key = 100; key < 100 + file_system_shares::room; ++key)
        counter::order_waits(shares, counter::place_of(shares, key));
    EXPECT_EQ(counter::place_of(shares, 5), no_place);
}

}  // namespace
