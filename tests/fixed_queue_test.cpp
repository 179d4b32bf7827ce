// The fixed-room queue: values in order across the ring's end, refused when
// full, filtered in place, and one taken from the middle.
#include "fixed_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> contents(const fixed_queue<int>& queue) {
    std::vector<int> values;
    for (std::size_t i = 0; i < queue.size(); ++i) values.push_back(queue.at(i));
    return values;
}

TEST(FixedQueueTest, KeepsOrderAcrossTheRingsEndAndRefusesWhenFull) {
    fixed_queue<int> queue;
    ASSERT_TRUE(queue.make(3));
    int out = 0;
    EXPECT_FALSE(queue.pop_front(out));
    // Round the ring several times, so that the front and the back wrap.
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 5; ++round) {
        while (queue.push_back(next_in)) ++next_in;
        EXPECT_TRUE(queue.full());
        EXPECT_EQ(queue.size(), 3u);
        ASSERT_TRUE(queue.pop_front(out));
        EXPECT_EQ(out, next_out++);
        ASSERT_TRUE(queue.pop_front(out));
        EXPECT_EQ(out, next_out++);
    }
    EXPECT_EQ(contents(queue), (std::vector<int>{next_out}));
    EXPECT_EQ(queue.front(), next_out);
    queue.drop_front();
    EXPECT_TRUE(queue.empty());
    queue.release();
    EXPECT_FALSE(queue.make(0));
}

TEST(FixedQueueTest, FiltersInPlaceAndTakesFromTheMiddleWithOneCopy) {
    fixed_queue<int> queue;
    ASSERT_TRUE(queue.make(5));
    // Its front at place 3 of 5: the values lie across the ring's end.
    for (int i = 0; i < 3; ++i) queue.push_back(-1);
    for (int i = 0; i < 3; ++i) queue.drop_front();
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(queue.push_back(i));
    // The odd ones kept, in order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (queue.at(i) % 2 == 1) queue.at(kept++) = queue.at(i);
    queue.keep_first(kept);
    EXPECT_EQ(contents(queue), (std::vector<int>{1, 3, 5}));
    // The middle one taken: the front takes its place, the rest stay.
    const int taken = queue.at(1);
    queue.at(1) = queue.front();
    queue.drop_front();
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(contents(queue), (std::vector<int>{1, 5}));
    EXPECT_TRUE(queue.push_back(7));
    EXPECT_EQ(contents(queue), (std::vector<int>{1, 5, 7}));
    queue.release();
}

}  // namespace
