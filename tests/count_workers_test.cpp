// The workers over the tests' file layer: a file the serving thread has
// already found is opened from what found it, its name not looked up again.
#include "count_workers.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "events.h"
#include "fake_files.h"

namespace {

// Hands one order over and waits for its count.
count_result count_order_of(counter::count_workers& pool, counter::count_order order) {
    counter::hand_over_outcome outcome{};
    EXPECT_EQ(counter::hand_over(pool, {&order, 1}, {&outcome, 1}), 1U);
    std::array<counter::count_done, 1> done;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (counter::collect_done(pool, done) == 1) return done[0].result;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the count never came back";
    return {};
}

TEST(CountWorkersTest, AFoundFileIsOpenedFromWhatFoundItAndANameOnlyByName) {
    static platform::waker serving;
    ASSERT_TRUE(platform::init_waker(serving));
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    settings.small_lane_threads = 1;
    settings.most_threads = 4;
    settings.most_orders = 8;
    ASSERT_TRUE(counter::start_count_workers(pool, settings, serving));

    fake_files::serve(fake_files::stored_file("abca"));
    // The name given is not the served one: only what found the file can
    // open it.
    const count_result found =
        count_order_of(pool, {1, "another-name", 'a', 0, fake_files::found_handle, {}});
    EXPECT_EQ(found.status, count_status::counted);
    EXPECT_EQ(found.count, 2);
    EXPECT_EQ(fake_files::asked().found_opens, 1);
    EXPECT_EQ(fake_files::asked().opens, 0) << "the name was looked up again";

    fake_files::serve(fake_files::stored_file("abca"));
    const count_result named =
        count_order_of(pool, {2, "file", 'b', 0, platform::no_file, {}});
    EXPECT_EQ(named.status, count_status::counted);
    EXPECT_EQ(named.count, 1);
    EXPECT_EQ(fake_files::asked().opens, 1);
    EXPECT_EQ(fake_files::asked().found_opens, 0);
}

}  // namespace
