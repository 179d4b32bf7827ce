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

// The number an address of either family stands for here: its last 32 bits.
std::uint32_t number_of(const platform::ip_address& address) { return platform::ipv4_of(address); }

// Address number n of IPv6, 2001::n: its first bytes tell it from IPv4 n.
platform::ip_address ipv6_numbered(std::uint32_t n) {
    platform::ip_address address(n);
    // Its last 32 bits as IPv4 n's, without the mapped prefix.
    address.bytes[10] = address.bytes[11] = 0;
    address.bytes[0] = 0x20;
    address.bytes[1] = 0x01;
    return address;
}

// The name the lookup gives address: its number and family.
std::string name_for(const platform::ip_address& address) {
    return "host-" + std::to_string(number_of(address)) + (platform::is_ipv4(address) ? "" : "-v6");
}

// Names addresses with even numbers (name_for), none for odd ones; holds
// every lookup until let_go(), and counts what runs at once and the
// wake-ups.
struct blocking_lookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    int running = 0;
    int most_running = 0;
    int answers_ready = 0;

    static bool look_up(void* context, const platform::ip_address& address, char* host,
                        std::size_t host_size) {
        auto& self = *static_cast<blocking_lookup*>(context);
        std::unique_lock<std::mutex> hold(self.mutex);
        ++self.running;
        self.most_running = std::max(self.most_running, self.running);
        self.changed.notify_all();
        self.changed.wait(hold, [&] { return !self.held; });
        --self.running;
        if (number_of(address) % 2 != 0) return false;
        std::snprintf(host, host_size, "%s", name_for(address).c_str());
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
    // Half of them IPv6 addresses: each is carried whole.
    for (std::uint32_t number = 100; number < 116; ++number)
        ASSERT_TRUE(platform::begin_pool_lookup(
            *pool, number < 108 ? platform::ip_address(number) : ipv6_numbered(number)))
            << number;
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
            const std::uint32_t number = number_of(answer.address);
            ASSERT_GE(number, 100u);
            ASSERT_LT(number, 116u);
            EXPECT_EQ(platform::is_ipv4(answer.address), number < 108) << number;
            ++answered[number - 100];
            EXPECT_EQ(answer.found, number % 2 == 0);
            EXPECT_EQ(std::string(answer.name), answer.found ? name_for(answer.address) : "");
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
