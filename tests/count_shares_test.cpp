// The workers' shares of the file systems, over the tests' file layer
// (fake_files.h), whose opens of the names that start with "hung" never
// answer until let go: such a file system holds at most a quarter of the
// threads (those left behind included) and, once it does, a quarter of the
// orders; the orders of other file systems are counted meanwhile, and those
// of no known file system hold no share.
#include "count_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "events.h"
#include "fake_files.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using counter::hand_over_outcome;

constexpr std::uint64_t hung = 7;    // a file system whose opens never answer
constexpr std::uint64_t other = 9;   // another one, which answers
constexpr std::uint64_t unknown = 0;  // no file system known

// 8 threads at most (a share of 2), 6 of them on the small lane from the
// start (its own 4 and a file system's share), and 16 orders (a share of 4).
counter::count_workers_settings settings_with_stall(std::uint64_t stall_ms) {
    counter::count_workers_settings settings;
    settings.small_lane_threads = 4;
    settings.most_threads = 8;
    settings.most_orders = 16;
    settings.stall_ms = stall_ms;
    return settings;
}

counter::count_order order_of(std::uint32_t request, const char* name, std::uint64_t file_system,
                              std::uint16_t serving = 0) {
    counter::count_order order;
    order.request = request;
    order.serving = serving;
    order.file_name = name;
    order.symbol = 'a';
    order.handed_over_ms = platform::monotonic_milliseconds();
    order.file_system = file_system;
    return order;
}

// Hands the orders over; their outcomes.
std::vector<hand_over_outcome> hand_over_all(counter::count_workers& pool,
                                             const std::vector<counter::count_order>& orders) {
    std::vector<hand_over_outcome> outcomes(orders.size());
    counter::hand_over(pool, orders, outcomes);
    return outcomes;
}

// Whether done() holds within 5 s: what it waits for takes milliseconds,
// and a thread started for nothing would find its order only after 10 s
// idle.
template <class condition>
bool within_5_s(condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The counts done so far on side, by request, added to into; those given
// up, to given_up (a failure where none is expected).
void collect(counter::count_workers& pool, std::map<std::uint32_t, count_result>& into,
             std::size_t side = 0, std::set<std::uint32_t>* given_up = nullptr) {
    std::array<counter::count_done, 16> done;
    for (std::size_t got; (got = counter::collect_done(pool, side, done)) > 0;)
        for (std::size_t i = 0; i < got; ++i) {
            if (!done[i].given_up)
                into[done[i].request] = done[i].result;
            else if (given_up != nullptr)
                given_up->insert(done[i].request);
            else
                ADD_FAILURE() << "given up: " << done[i].request;
        }
}

// Whether the counts of every one of requests have come back on side,
// collecting.
bool all_back(counter::count_workers& pool, std::map<std::uint32_t, count_result>& back,
              const std::vector<std::uint32_t>& requests, std::size_t side = 0) {
    collect(pool, back, side);
    for (const std::uint32_t request : requests)
        if (!back.contains(request)) return false;
    return true;
}

// Opens of the "hung" names held from here, and let go however the test
// ends: a thread still held at exit would hold the exit.
struct hung_opens {
    hung_opens() { fake_files::hold_opens_of("hung"); }
    ~hung_opens() { fake_files::let_opens_go(); }
    hung_opens(const hung_opens&) = delete;
    hung_opens& operator=(const hung_opens&) = delete;
};

// Starts the workers of a test for the serving threads that serving wakes,
// one each (their threads run on after it: the pool lives for the whole
// run).
void start(counter::count_workers& pool, std::span<platform::waker> serving,
           const counter::count_workers_settings& settings) {
    std::vector<platform::waker*> wakers;
    for (platform::waker& one : serving) {
        ASSERT_TRUE(platform::init_waker(one));
        wakers.push_back(&one);
    }
    ASSERT_TRUE(counter::start_count_workers(pool, settings, wakers));
    fake_files::serve(fake_files::stored_file("abca"));
}

void start(counter::count_workers& pool, platform::waker& serving,
           const counter::count_workers_settings& settings) {
    start(pool, {&serving, 1}, settings);
}

TEST(CountSharesTest, AFileSystemThatStopsAnsweringHoldsAtMostAQuarterOfTheThreads) {
    static platform::waker serving;
    static counter::count_workers pool;
    start(pool, serving, settings_with_stall(60000));
    std::map<std::uint32_t, count_result> back;
    {
        const hung_opens held;
        EXPECT_EQ(hand_over_all(pool, {order_of(1, "hung-1", hung), order_of(2, "hung-2", hung),
                                       order_of(3, "hung-3", hung)}),
                  std::vector(3, hand_over_outcome::taken));
        ASSERT_TRUE(within_5_s([] { return fake_files::opens_held() == 2; }));
        // Two threads are idle, and still the third waits.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(fake_files::opens_held(), 2);
        // The files of another file system, and of none known, are counted.
        EXPECT_EQ(hand_over_all(pool, {order_of(4, "file", other), order_of(5, "file", unknown)}),
                  std::vector(2, hand_over_outcome::taken));
        EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {4, 5}); }));
        EXPECT_EQ(back[4].count, 2);
        EXPECT_EQ(back[5].count, 2);
        EXPECT_FALSE(back.contains(3));
    }
    // Let go, the hung opens fail, and the third is taken in turn.
    EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {1, 2, 3}); }));
    for (const std::uint32_t request : {1U, 2U, 3U})
        EXPECT_EQ(back[request].status, count_status::did_not_open) << request;
}

TEST(CountSharesTest, AtItsThreadShareAFileSystemBeyondAQuarterOfTheOrdersIsRefusedAtOnce) {
    static platform::waker serving;
    static counter::count_workers pool;
    start(pool, serving, settings_with_stall(60000));
    std::map<std::uint32_t, count_result> back;
    {
        const hung_opens held;
        // Two under way (its share of threads), two waiting: its share of
        // orders.
        EXPECT_EQ(hand_over_all(pool, {order_of(1, "hung-1", hung), order_of(2, "hung-2", hung)}),
                  std::vector(2, hand_over_outcome::taken));
        ASSERT_TRUE(within_5_s([] { return fake_files::opens_held() == 2; }));
        EXPECT_EQ(hand_over_all(pool, {order_of(3, "hung-3", hung), order_of(4, "hung-4", hung)}),
                  std::vector(2, hand_over_outcome::taken));
        // Beyond it, refused; other file systems are not.
        const std::vector expected = {hand_over_outcome::share_held, hand_over_outcome::taken,
                                      hand_over_outcome::taken, hand_over_outcome::share_held};
        EXPECT_EQ(hand_over_all(pool, {order_of(5, "hung-5", hung), order_of(6, "file", other),
                                       order_of(7, "file", unknown), order_of(8, "hung-8", hung)}),
                  expected);
        EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {6, 7}); }));
    }
    EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {1, 2, 3, 4}); }));
    EXPECT_FALSE(back.contains(5));
    EXPECT_FALSE(back.contains(8));
    // Its orders done, it holds nothing: taken again.
    EXPECT_EQ(hand_over_all(pool, {order_of(21, "hung-21", hung)}),
              std::vector(1, hand_over_outcome::taken));
    EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {21}); }));
    {
        // Orders of no known file system hold no share: they take every
        // thread, and past four orders they are still taken.
        const hung_opens held;
        std::vector<counter::count_order> unshared;
        for (std::uint32_t request = 31; request <= 40; ++request)
            unshared.push_back(order_of(request, "hung-unshared", unknown));
        EXPECT_EQ(hand_over_all(pool, unshared), std::vector(10, hand_over_outcome::taken));
        EXPECT_TRUE(within_5_s([] { return fake_files::opens_held() == 6; }));
        EXPECT_EQ(hand_over_all(pool, {order_of(41, "hung-unshared", unknown)}),
                  std::vector(1, hand_over_outcome::taken));
    }
    EXPECT_TRUE(within_5_s([&] {
        return all_back(pool, back, {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41});
    }));
}

TEST(CountSharesTest, OrdersWaitingBehindItsShareAreGivenUpAndThreadsLeftBehindStillCount) {
    static platform::waker serving;
    static counter::count_workers pool;
    start(pool, serving, settings_with_stall(300));
    std::map<std::uint32_t, count_result> back;
    {
        const hung_opens held;
        EXPECT_EQ(hand_over_all(pool, {order_of(1, "hung-1", hung), order_of(2, "hung-2", hung),
                                       order_of(3, "hung-3", hung)}),
                  std::vector(3, hand_over_outcome::taken));
        ASSERT_TRUE(within_5_s([] { return fake_files::opens_held() == 2; }));
        // Past the stall time: the two under way are left behind, and the
        // one waiting behind them is given up too.
        EXPECT_EQ(counter::give_up_stalled(pool, platform::monotonic_milliseconds() + 1000), 3u);
        std::set<std::uint32_t> given_up;
        collect(pool, back, 0, &given_up);
        EXPECT_EQ(given_up, (std::set<std::uint32_t>{1, 2, 3}));

        // The threads left behind still hold its share: a new order of it
        // waits, while others are counted by the threads put in their place.
        EXPECT_EQ(hand_over_all(pool, {order_of(4, "hung-4", hung), order_of(5, "file", other)}),
                  std::vector(2, hand_over_outcome::taken));
        EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {5}); }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(fake_files::opens_held(), 2);
        EXPECT_FALSE(back.contains(4));
    }
    // Their calls return at last and they end: the order is taken.
    EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {4}); }));
    EXPECT_FALSE(back.contains(1));
    EXPECT_FALSE(back.contains(2));
    EXPECT_FALSE(back.contains(3));
}

// Orders held back by their file system's share wait for none of the
// threads a serving thread could add: they do not keep it looking every few
// milliseconds. Once a thread of that file system comes free, every serving
// thread is woken to look again: here the order held back is the second
// one's, the thread that comes free held the first one's.
TEST(CountSharesTest, OrdersHeldBackByTheirShareWakeTheServingThreadsOnlyWhenTheShareFrees) {
    static platform::waker serving[2];
    static counter::count_workers pool;
    start(pool, serving, settings_with_stall(60000));
    std::map<std::uint32_t, count_result> back;
    std::map<std::uint32_t, count_result> back_on_second;
    {
        const hung_opens held;
        EXPECT_EQ(hand_over_all(pool, {order_of(1, "hung-1", hung), order_of(2, "hung-x", hung),
                                       order_of(3, "hung-x", hung, 1)}),
                  std::vector(3, hand_over_outcome::taken));
        ASSERT_TRUE(within_5_s([] { return fake_files::opens_held() == 2; }));
        // Long after: every thread would have been held long enough to grow
        // the lane, were any order waiting for a thread.
        EXPECT_FALSE(counter::keep_lanes_moving(pool, platform::monotonic_milliseconds() + 1000));
        // Whatever woke the serving threads so far is taken.
        for (platform::waker& one : serving)
            platform::wait_for_events(platform::invalid_socket, false, one, nullptr, 0);

        // The first order's open fails: its thread comes free, and the one
        // held back is taken and held in turn, so that no count of the
        // second serving thread's comes back meanwhile to wake it.
        fake_files::hold_opens_of("hung-x");
        const std::uint64_t waited_from = platform::monotonic_milliseconds();
        platform::wait_for_events(platform::invalid_socket, false, serving[1], nullptr, 20000);
        // Woken well before the wait's limit, which only a wake-up can end early.
        EXPECT_LT(platform::monotonic_milliseconds() - waited_from, 10000u);
        EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {1}); }));
        EXPECT_TRUE(within_5_s([] { return fake_files::opens_held() == 2; }));
    }
    EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {1, 2}); }));
    EXPECT_TRUE(within_5_s([&] { return all_back(pool, back_on_second, {3}, 1); }));
}

}  // namespace

TEST(CountSharesTest, AFileSystemAtItsShareLeavesTheLaneItsThreadsAndGetsNoNewOnes) {
    static platform::waker serving;
    static counter::count_workers pool;
    counter::count_workers_settings settings = settings_with_stall(60000);
    settings.small_lane_threads = 1;  // 3 from the start: 1 and a share of 2
    start(pool, serving, settings);
    std::map<std::uint32_t, count_result> back;
    {
        const hung_opens held;
        std::vector<counter::count_order> stalled;
        for (std::uint32_t request = 1; request <= 4; ++request)
            stalled.push_back(order_of(request, "hung", hung));
        EXPECT_EQ(hand_over_all(pool, stalled), std::vector(4, hand_over_outcome::taken));
        ASSERT_TRUE(within_5_s([] { return fake_files::opens_held() == 2; }));
        // Its share held, a thread is still there for another file system,
        // with none to start.
        EXPECT_EQ(hand_over_all(pool, {order_of(5, "file", other)}), std::vector(1, hand_over_outcome::taken));
        EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {5}); }));
        // A second hung file system takes that thread: every thread held.
        constexpr std::uint64_t also_hung = 11;
        EXPECT_EQ(hand_over_all(pool, {order_of(6, "hung", also_hung)}), std::vector(1, hand_over_outcome::taken));
        ASSERT_TRUE(within_5_s([] { return fake_files::opens_held() == 3; }));
        // The two orders still waiting could take no new thread: none starts.
        const int running = pool.threads.running;
        counter::keep_lanes_moving(pool, platform::monotonic_milliseconds() + 1000);
        EXPECT_EQ(pool.threads.running, running);
        // One that could does get one.
        constexpr std::uint64_t third = 13;
        EXPECT_EQ(hand_over_all(pool, {order_of(7, "file", third)}), std::vector(1, hand_over_outcome::taken));
        counter::keep_lanes_moving(pool, platform::monotonic_milliseconds() + 1000);
        EXPECT_EQ(pool.threads.running, running + 1);
        EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {7}); }));
    }
    EXPECT_TRUE(within_5_s([&] { return all_back(pool, back, {1, 2, 3, 4, 6}); }));
}
