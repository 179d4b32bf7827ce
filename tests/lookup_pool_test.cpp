// The lookup pool the Windows resolver runs the system's blocking lookup on,
// here over a lookup of the test's own that blocks until the test lets it
// go: how many run at once, what is refused, and that every answer comes
// and wakes its taker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lookup_pool.h"

using namespace std::chrono_literals;

namespace {

// Names even addresses ("host-<address>"), none for odd ones; holds every
// lookup until let_go(), and counts what runs at once and the wake-ups.
struct blocking_lookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    int running = 0;
    int most_running = 0;
    int answers_ready = 0;

    static bool look_up(void* context, std::uint32_t address, char* host, std::size_t host_size) {
        auto& self = *static_cast<blocking_lookup*>(context);
        std::unique_lock<std::mutex> hold(self.mutex);
        ++self.running;
        self.most_running = std::max(self.most_running, self.running);
        self.changed.notify_all();
        self.changed.wait(hold, [&] { return !self.held; });
        --self.running;
        if (address % 2 != 0) return false;
        std::snprintf(host, host_size, "host-%u", address);
        return true;
    }

    static void answer_ready(void* context) {
        auto& self = *static_cast<blocking_lookup*>(context);
        std::lock_guard<std::mutex> hold(self.mutex);
        ++self.answers_ready;
        self.changed.notify_all();
    }

    template <class condition>
    bool wait_until(condition done) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, 5s, done);
    }

    void let_go() {
        std::lock_guard<std::mutex> hold(mutex);
        held = false;
        changed.notify_all();
    }
};

// The pool's threads outlive the test; so does what they use.
blocking_lookup& lookup_kept_for_the_run() { return *new blocking_lookup; }

platform::lookup_pool* start_pool(blocking_lookup& fake, int most_in_flight, int threads) {
    platform::lookup_pool_settings settings;
    settings.most_in_flight = most_in_flight;
    settings.threads = threads;
    settings.look_up = blocking_lookup::look_up;
    settings.answer_ready = blocking_lookup::answer_ready;
    settings.context = &fake;
    return platform::start_lookup_pool(settings);
}

TEST(LookupPool, RunsAFewAtOnceQueuesTheRestAndAnswersEveryOne) {
    blocking_lookup& fake = lookup_kept_for_the_run();
    platform::lookup_pool* pool = start_pool(fake, 16, 4);
    ASSERT_NE(pool, nullptr);
    // The threads at rest first, so that each must be called to its work.
    std::this_thread::sleep_for(50ms);
    for (std::uint32_t address = 100; address < 116; ++address)
        ASSERT_TRUE(platform::begin_pool_lookup(*pool, address)) << address;
    // Queued and running together make most_in_flight.
    EXPECT_FALSE(platform::begin_pool_lookup(*pool, 200));
    ASSERT_TRUE(fake.wait_until([&] { return fake.running == 4; }));
    std::this_thread::sleep_for(50ms);
    platform::reverse_answer answers[32];
    EXPECT_EQ(platform::take_pool_answers(*pool, answers), 0u);

    fake.let_go();
    ASSERT_TRUE(fake.wait_until([&] { return fake.answers_ready == 16; }));
    EXPECT_EQ(fake.most_running, 4);
    // Taken a few at a time, each address answered once.
    std::vector<int> answered(16, 0);
    for (std::size_t taken = 0; taken < 16;) {
        const std::size_t now = platform::take_pool_answers(*pool, std::span(answers, 5));
        ASSERT_GT(now, 0u);
        ASSERT_LE(now, 5u);
        for (std::size_t i = 0; i < now; ++i) {
            const platform::reverse_answer& answer = answers[i];
            ASSERT_GE(answer.address, 100u);
            ASSERT_LT(answer.address, 116u);
            ++answered[answer.address - 100];
            EXPECT_EQ(answer.found, answer.address % 2 == 0);
            EXPECT_EQ(std::string(answer.name),
                      answer.found ? "host-" + std::to_string(answer.address) : "");
        }
        taken += now;
    }
    for (const int count : answered) EXPECT_EQ(count, 1);
    EXPECT_EQ(platform::take_pool_answers(*pool, answers), 0u);
    // Every answer taken: the pool takes lookups again.
    EXPECT_TRUE(platform::begin_pool_lookup(*pool, 200));
    ASSERT_TRUE(fake.wait_until([&] { return fake.answers_ready == 17; }));
}

TEST(LookupPool, AnAnswerNotYetTakenStillCounts) {
    blocking_lookup& fake = lookup_kept_for_the_run();
    fake.let_go();
    platform::lookup_pool* pool = start_pool(fake, 2, 4);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(platform::begin_pool_lookup(*pool, 2));
    ASSERT_TRUE(platform::begin_pool_lookup(*pool, 4));
    ASSERT_TRUE(fake.wait_until([&] { return fake.answers_ready == 2; }));
    EXPECT_FALSE(platform::begin_pool_lookup(*pool, 6));
    platform::reverse_answer answers[1];
    ASSERT_EQ(platform::take_pool_answers(*pool, answers), 1u);
    EXPECT_TRUE(platform::begin_pool_lookup(*pool, 6));
    // No more threads than lookups allowed at once.
    EXPECT_LE(fake.most_running, 2);
}

}  // namespace
