// The count workers over a file layer of the tests' own (fake_files.h), whose
// reads can be held: what the serving thread's clock readings do to the
// lanes when a worker's own reading is later than the caller's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <array>
#include <thread>
#include <vector>

#include "count_workers.h"
#include "events.h"
#include "fake_files.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;

// Whether done() holds within 10 s.
template <class condition>
bool eventually(condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

counter::count_order order_for(std::uint32_t request, const char* name, std::uint64_t handed_over_ms) {
    counter::count_order order;
    order.request = request;
    order.file_name = name;
    order.symbol = 'e';
    order.handed_over_ms = handed_over_ms;
    return order;
}

// An order whose file the serving thread found already (found), or did not.
counter::count_order found_order(std::uint32_t request, const char* name, char symbol,
                                 platform::file_handle found = fake_files::found_handle) {
    counter::count_order order = order_for(request, name, 0);
    order.symbol = symbol;
    order.found = found;
    return order;
}

// Starts pool with one serving thread, woken by serving.
bool start_one_side(counter::count_workers& pool, const counter::count_workers_settings& settings,
                    platform::waker& serving) {
    platform::waker* const wakers[] = {&serving};
    return counter::start_count_workers(pool, settings, wakers);
}

void hand_over_one(counter::count_workers& pool, const counter::count_order& order) {
    counter::hand_over_outcome outcome{};
    ASSERT_EQ(counter::hand_over(pool, {&order, 1}, {&outcome, 1}), 1u);
}

int threads_running(counter::count_workers& pool) {
    platform::acquire(pool.held);
    const int running = pool.threads.running;
    platform::release(pool.held);
    return running;
}

std::size_t large_waiting(counter::count_workers& pool) {
    platform::acquire(pool.held);
    const std::size_t waiting = pool.lanes.large.size();
    platform::release(pool.held);
    return waiting;
}

// Reads held from here, and let go at the latest when the test ends, however
// it ends: a thread still held at exit would hold the exit too.
struct reads_held_in_test {
    reads_held_in_test() { fake_files::hold_reads(true); }
    ~reads_held_in_test() { fake_files::hold_reads(false); }
};

// The requests of the counts given up that wait on side 0, collected; any
// count done there instead is a failure.
std::vector<std::uint32_t> given_up_requests(counter::count_workers& pool) {
    std::vector<std::uint32_t> requests;
    counter::count_done done[8];
    const std::size_t count = counter::collect_done(pool, 0, done);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(done[i].given_up) << done[i].request;
        requests.push_back(done[i].request);
    }
    return requests;
}

// A clock reading of the caller's, made a little before the workers' own.
std::uint64_t reading_before_the_workers() {
    const std::uint64_t now = platform::monotonic_milliseconds();
    std::this_thread::sleep_for(5ms);
    return now;
}

// Each test has a pool of its own, started once: its threads run for the
// rest of the run.
TEST(CountWorkers, AWorkerThatTookItsOrderAfterTheCallersReadingIsNotHeldByIt) {
    static platform::waker serving;
    static counter::count_workers pool;
    ASSERT_TRUE(platform::init_waker(serving));
    counter::count_workers_settings settings;
    // One small-lane thread: none of its own, a file system's share of one.
    settings.small_lane_threads = 0;
    settings.most_threads = 4;
    settings.most_orders = 16;
    settings.stall_ms = 60000;
    fake_files::serve(fake_files::stored_file("e\ne\n"));
    const reads_held_in_test held;
    ASSERT_TRUE(start_one_side(pool, settings, serving));

    const std::uint64_t before = reading_before_the_workers();
    hand_over_one(pool, order_for(1, "file", before));
    ASSERT_TRUE(eventually([] { return fake_files::reads_held() == 1; }));
    // A second order waits, long enough to grow the lane if its one thread
    // had been held that long.
    hand_over_one(pool, order_for(2, "file", 0));
    const int running = threads_running(pool);
    // At the caller's reading the worker had not even taken its order.
    EXPECT_TRUE(counter::keep_lanes_moving(pool, before));
    EXPECT_EQ(threads_running(pool), running);
    // Later, it has been held long enough: the lane grows.
    EXPECT_TRUE(counter::keep_lanes_moving(pool, platform::monotonic_milliseconds() + 1000));
    EXPECT_EQ(threads_running(pool), running + 1);

    fake_files::hold_reads(false);
    std::size_t collected = 0;
    EXPECT_TRUE(eventually([&] {
        counter::count_done done[2];
        const std::size_t count = counter::collect_done(pool, 0, done);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(done[i].result.status, count_status::counted);
            EXPECT_EQ(done[i].result.count, 2);
        }
        collected += count;
        return collected == 2;
    }));
}

TEST(CountWorkers, AnOrderPutOnTheLargeLaneAfterTheCallersReadingIsNotGivenUpAtOnce) {
    static platform::waker serving;
    static counter::count_workers pool;
    ASSERT_TRUE(platform::init_waker(serving));
    counter::count_workers_settings settings;
    // One thread for each lane, none to spare: the small lane has none of
    // its own, and a file system's share of one.
    settings.small_lane_threads = 0;
    settings.most_threads = 2;
    settings.most_orders = 16;
    settings.stall_ms = 1000;
    // Large enough to go to the large lane.
    fake_files::serve(fake_files::stored_file(std::string(std::size_t{4} << 20, 'x')));
    const reads_held_in_test held;
    ASSERT_TRUE(start_one_side(pool, settings, serving));

    // The large lane's one thread is held by its file, then given up: the
    // lane is left with no thread, and the bound allows no other.
    hand_over_one(pool, order_for(1, "file", platform::monotonic_milliseconds()));
    ASSERT_TRUE(eventually([] { return fake_files::reads_held() > 0; }));
    ASSERT_EQ(counter::give_up_stalled(pool, platform::monotonic_milliseconds() + 2000), 1u);
    EXPECT_EQ(given_up_requests(pool), std::vector<std::uint32_t>{1});

    // The small lane opens the next order and puts it on the large lane
    // after the caller's reading.
    const std::uint64_t before = reading_before_the_workers();
    hand_over_one(pool, order_for(2, "file", before));
    ASSERT_TRUE(eventually([&] { return large_waiting(pool) == 1; }));
    // At the caller's reading it has not waited at all.
    EXPECT_EQ(counter::give_up_stalled(pool, before), 0u);
    // Once it has waited stall_ms with no thread to take it, it is given up.
    ASSERT_EQ(counter::give_up_stalled(pool, platform::monotonic_milliseconds() + 1000), 1u);
    EXPECT_EQ(given_up_requests(pool), std::vector<std::uint32_t>{2});

    // The thread left behind ends once its reads return.
    fake_files::hold_reads(false);
    EXPECT_TRUE(eventually([&] { return threads_running(pool) == 1; }));
}

// A file the serving thread has already found is opened from what found
// it, its name not looked up again; one not found, by its name.
// Hands one order over and waits for its count.
count_result count_of(counter::count_workers& pool, counter::count_order order) {
    counter::hand_over_outcome outcome{};
    EXPECT_EQ(counter::hand_over(pool, {&order, 1}, {&outcome, 1}), 1U);
    std::array<counter::count_done, 1> done;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (counter::collect_done(pool, 0, done) == 1) return done[0].result;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the count never came back";
    return {};
}

TEST(CountWorkers, AFoundFileIsOpenedFromWhatFoundItAndANameOnlyByName) {
    static platform::waker serving;
    ASSERT_TRUE(platform::init_waker(serving));
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    settings.small_lane_threads = 1;
    settings.most_threads = 4;
    settings.most_orders = 8;
    ASSERT_TRUE(start_one_side(pool, settings, serving));

    fake_files::serve(fake_files::stored_file("abca"));
    // The name given is not the served one: only what found the file can
    // open it.
    const count_result found =
        count_of(pool, found_order(1, "another-name", 'a'));
    EXPECT_EQ(found.status, count_status::counted);
    EXPECT_EQ(found.count, 2);
    EXPECT_EQ(fake_files::asked().found_opens, 1);
    EXPECT_EQ(fake_files::asked().opens, 0) << "the name was looked up again";

    fake_files::serve(fake_files::stored_file("abca"));
    const count_result named =
        count_of(pool, found_order(2, "file", 'b', platform::no_file));
    EXPECT_EQ(named.status, count_status::counted);
    EXPECT_EQ(named.count, 1);
    EXPECT_EQ(fake_files::asked().opens, 1);
    EXPECT_EQ(fake_files::asked().found_opens, 0);
}

std::size_t free_blocks(counter::count_workers& pool) {
    platform::acquire(pool.held);
    const std::size_t free = pool.threads.free_block_count;
    platform::release(pool.held);
    return free;
}

// An idle pool runs one thread per lane; orders that find every thread
// busy get threads of their own at once, up to the small lane's base (its
// own threads and a file system's share), each with a counting block of
// the pool's, given back once its count is done.
TEST(CountWorkers, ThreadsStartAsOrdersWaitForThemUpToTheLanesBase) {
    static platform::waker serving;
    ASSERT_TRUE(platform::init_waker(serving));
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    settings.small_lane_threads = 2;
    settings.most_threads = 8;  // a file system's share: 2; the base: 4
    settings.most_orders = 16;
    settings.stall_ms = 60000;
    fake_files::serve(fake_files::stored_file("e\ne\n"));
    ASSERT_TRUE(start_one_side(pool, settings, serving));
    EXPECT_EQ(threads_running(pool), 2);

    const reads_held_in_test held;
    for (std::uint32_t i = 0; i < 4; ++i) hand_over_one(pool, order_for(i, "file", 0));
    // No look from the serving thread: handing over was enough.
    EXPECT_TRUE(eventually([] { return fake_files::reads_held() == 4; }));
    EXPECT_EQ(threads_running(pool), 5);
    EXPECT_EQ(free_blocks(pool), 4u);
    // At the base, more orders wait for a thread to come free.
    for (std::uint32_t i = 4; i < 6; ++i) hand_over_one(pool, order_for(i, "file", 0));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threads_running(pool), 5);
    EXPECT_EQ(fake_files::reads_held(), 4);

    fake_files::hold_reads(false);
    std::size_t collected = 0;
    EXPECT_TRUE(eventually([&] {
        counter::count_done done[6];
        const std::size_t count = counter::collect_done(pool, 0, done);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(done[i].result.count, 2);
        collected += count;
        return collected == 6;
    }));
    EXPECT_TRUE(eventually([&] { return free_blocks(pool) == 8u; }));
}

// Every read a count makes goes into a buffer on a cache-line boundary,
// where the kernel's copy runs at full speed: a small file's on its worker,
// a large one's on the large lane and on each stretch helper.
TEST(CountWorkers, EveryReadLandsOnACacheLineBoundary) {
    static platform::waker serving;
    ASSERT_TRUE(platform::init_waker(serving));
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    settings.small_lane_threads = 2;
    settings.stretch_helpers = 2;
    settings.most_threads = 8;
    settings.most_orders = 8;
    ASSERT_TRUE(start_one_side(pool, settings, serving));

    const struct {
        const char* what;
        std::size_t size;
    } files[] = {{"small", 100}, {"large, in stretches", std::size_t{8} << 20}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.what);
        fake_files::serve(fake_files::stored_file(std::string(file.size, 'e')));
        const count_result result = count_of(pool, order_for(1, "file", 0));
        EXPECT_EQ(result.status, count_status::counted);
        EXPECT_EQ(result.count, static_cast<std::int64_t>(file.size));
        EXPECT_GT(fake_files::asked().reads, 0);
        EXPECT_EQ(fake_files::asked().misaligned_reads, 0);
    }
}

}  // namespace

// The serving thread's wake handshake: it says it is about to wait, looks
// for counts done once more, and waits only if none is there; a worker that
// finishes a count wakes it when it said so. A count done at any moment of
// that (before the look, between the look and the wait, during the wait)
// ends the wait at once, never at its limit.
TEST(CountWorkers, ACountDoneAroundTheServingThreadsWaitEndsIt) {
    static platform::waker serving;
    static counter::count_workers pool;
    ASSERT_TRUE(platform::init_waker(serving));
    counter::count_workers_settings settings;
    settings.small_lane_threads = 1;
    settings.most_threads = 2;
    settings.most_orders = 16;
    settings.stall_ms = 60000;
    fake_files::serve(fake_files::stored_file("e\ne\n"));
    ASSERT_TRUE(start_one_side(pool, settings, serving));
    constexpr std::uint32_t wait_limit_ms = 10000;
    for (std::uint32_t round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        fake_files::hold_reads(true);
        hand_over_one(pool, order_for(round, "file", platform::monotonic_milliseconds()));
        ASSERT_TRUE(eventually([] { return fake_files::reads_held() == 1; }));
        // The read goes on after a pause of 0 to 2 ms, from another thread.
        std::thread let_go([round] {
            std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 1000));
            fake_files::hold_reads(false);
        });
        std::size_t collected = 0;
        bool slept_through = false;
        while (collected == 0) {
            platform::announce_wait(serving);
            if (!counter::has_done(pool, 0)) {
                const auto before = std::chrono::steady_clock::now();
                platform::wait_for_events(platform::invalid_socket, false, serving, nullptr, wait_limit_ms);
                // Loose: a loaded machine may be slow, but never this slow.
                slept_through = slept_through || std::chrono::steady_clock::now() - before >= 5s;
            }
            counter::count_done done[2];
            collected += counter::collect_done(pool, 0, done);
        }
        let_go.join();
        EXPECT_EQ(collected, 1u);
        ASSERT_FALSE(slept_through) << "the wait ran to its limit with a count done";
    }
}

// --- Several serving threads ------------------------------------------------

namespace {

// Makes both serving threads' wakers and starts pool with a side for each.
bool start_two_sides(counter::count_workers& pool, const counter::count_workers_settings& settings,
                     platform::waker (&serving)[2]) {
    for (platform::waker& one : serving)
        if (!platform::init_waker(one)) return false;
    platform::waker* const wakers[] = {&serving[0], &serving[1]};
    return counter::start_count_workers(pool, settings, wakers);
}

// Waits on serving's waker for at most 10 s; whether a wake-up (or an event
// kept from before) ended the wait well before that.
bool woken(platform::waker& serving) {
    const auto before = std::chrono::steady_clock::now();
    platform::wait_for_events(platform::invalid_socket, false, serving, nullptr, 10000);
    return std::chrono::steady_clock::now() - before < 5s;
}

// What one serving thread saw of its counts.
struct side_seen {
    std::vector<std::uint32_t> collected;  // request numbers, in the order they came
    int wrong_counts = 0;                  // given up, or not the file's count
    bool slept_through = false;            // a wait ran to its limit with a count done
};

// A serving thread's part: hands over orders numbered first, first + 1, ...
// (of = many), never more than out_at_once out at a time, as its table of
// requests bounds it, and collects on its own side, waiting on its own waker
// as the serving loop does, until it has as many back or 20 s have passed.
side_seen serve_side(counter::count_workers& pool, platform::waker& serving, std::uint16_t side,
                     std::uint32_t first, std::uint32_t many, std::uint32_t out_at_once) {
    side_seen seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint32_t next = first;
    std::uint32_t out = 0;
    while (seen.collected.size() < many && std::chrono::steady_clock::now() < deadline) {
        std::vector<counter::count_order> orders;
        for (; out + orders.size() < out_at_once && next < first + many; ++next) {
            orders.push_back(order_for(next, "file", platform::monotonic_milliseconds()));
            orders.back().serving = side;
        }
        std::vector<counter::hand_over_outcome> outcomes(orders.size());
        if (counter::hand_over(pool, orders, outcomes) != orders.size()) {
            ADD_FAILURE() << "an order was refused";
            break;
        }
        out += static_cast<std::uint32_t>(orders.size());
        platform::announce_wait(serving);
        if (!counter::has_done(pool, side)) seen.slept_through = seen.slept_through || !woken(serving);
        counter::count_done done[8];
        const std::size_t count = counter::collect_done(pool, side, done);
        for (std::size_t i = 0; i < count; ++i) {
            seen.collected.push_back(done[i].request);
            if (done[i].given_up || done[i].result.count != 2) ++seen.wrong_counts;
        }
        out -= std::min<std::uint32_t>(out, static_cast<std::uint32_t>(count));
    }
    return seen;
}

}  // namespace

// Two serving threads hand orders over at once; each collects, on its own
// side and woken by its own waker, every one of its counts and none of the
// other's.
TEST(CountWorkers, TwoServingThreadsEachCollectAllTheirOwnCountsAndNoneOfTheOthers) {
    static platform::waker serving[2];
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    settings.small_lane_threads = 2;
    settings.most_threads = 8;
    settings.most_orders = 64;
    settings.done_per_serving = 16;
    settings.stall_ms = 60000;
    fake_files::serve(fake_files::stored_file("e\ne\n"));
    ASSERT_TRUE(start_two_sides(pool, settings, serving));

    constexpr std::uint32_t many = 2000;
    constexpr std::uint32_t second_first = 100000;
    side_seen other;
    std::thread second([&] { other = serve_side(pool, serving[1], 1, second_first, many, 16); });
    const side_seen own = serve_side(pool, serving[0], 0, 0, many, 16);
    second.join();

    const struct {
        const char* what;
        const side_seen& seen;
        std::uint32_t first;
    } sides[] = {{"side 0", own, 0}, {"side 1", other, second_first}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.what);
        std::vector<std::uint32_t> sorted = side.seen.collected;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::uint32_t> expected(many);
        for (std::uint32_t i = 0; i < many; ++i) expected[i] = side.first + i;
        EXPECT_EQ(sorted, expected);
        EXPECT_EQ(side.seen.wrong_counts, 0);
        EXPECT_FALSE(side.seen.slept_through);
        EXPECT_FALSE(counter::has_done(pool, side.first == 0 ? 0 : 1));
    }
}

// A count stalled on its file is given up into the side of the serving
// thread that handed it over, whichever thread gives it up, and wakes that
// one; its thread, left behind, sends nothing more once its read returns.
TEST(CountWorkers, AStalledCountIsGivenUpIntoItsOwnServingThreadsSideAndWakesIt) {
    static platform::waker serving[2];
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    settings.small_lane_threads = 2;
    settings.most_threads = 8;
    settings.most_orders = 16;
    settings.done_per_serving = 8;
    settings.stall_ms = 1000;
    fake_files::serve(fake_files::stored_file("e\ne\n"));
    ASSERT_TRUE(start_two_sides(pool, settings, serving));

    const reads_held_in_test held;
    counter::count_order second_sides = order_for(7, "file", platform::monotonic_milliseconds());
    second_sides.serving = 1;
    hand_over_one(pool, second_sides);
    hand_over_one(pool, order_for(3, "file", platform::monotonic_milliseconds()));
    ASSERT_TRUE(eventually([] { return fake_files::reads_held() == 2; }));
    // Both serving threads are about to wait, whatever woke them before taken.
    for (platform::waker& one : serving) {
        platform::wait_for_events(platform::invalid_socket, false, one, nullptr, 0);
        platform::announce_wait(one);
    }

    // The first serving thread gives up every stalled count.
    ASSERT_EQ(counter::give_up_stalled(pool, platform::monotonic_milliseconds() + 2000), 2u);
    const int with_left_behind = threads_running(pool);
    const struct {
        std::size_t side;
        std::uint32_t request;
    } expected[] = {{0, 3}, {1, 7}};
    for (const auto& one : expected) {
        SCOPED_TRACE(one.side);
        EXPECT_TRUE(woken(serving[one.side]));
        EXPECT_TRUE(counter::has_done(pool, one.side));
        counter::count_done done[4];
        ASSERT_EQ(counter::collect_done(pool, one.side, done), 1u);
        EXPECT_EQ(done[0].request, one.request);
        EXPECT_TRUE(done[0].given_up);
    }

    // Let go, the threads left behind end, and their counts go nowhere.
    fake_files::hold_reads(false);
    EXPECT_TRUE(eventually([&] { return threads_running(pool) == with_left_behind - 2; }));
    EXPECT_FALSE(counter::has_done(pool, 0));
    EXPECT_FALSE(counter::has_done(pool, 1));
}

// An order handed over by one serving thread after another read its clock
// has not waited at all at that reading: that thread's look does not grow
// the lane for it, however long the workers have been held.
TEST(CountWorkers, AnOrderHandedOverAfterTheCallersReadingDoesNotGrowTheLane) {
    static platform::waker serving[2];
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    // One small-lane thread: none of its own, a file system's share of one.
    settings.small_lane_threads = 0;
    settings.most_threads = 4;
    settings.most_orders = 16;
    settings.done_per_serving = 8;
    settings.stall_ms = 60000;
    fake_files::serve(fake_files::stored_file("e\ne\n"));
    ASSERT_TRUE(start_two_sides(pool, settings, serving));

    const reads_held_in_test held;
    hand_over_one(pool, order_for(1, "file", platform::monotonic_milliseconds()));
    ASSERT_TRUE(eventually([] { return fake_files::reads_held() == 1; }));
    // The caller's reading, long after the worker took its order; the second
    // serving thread read its clock later still.
    const std::uint64_t callers_reading = platform::monotonic_milliseconds() + 1000;
    counter::count_order later = order_for(2, "file", callers_reading + 1000);
    later.serving = 1;
    hand_over_one(pool, later);
    const int running = threads_running(pool);
    EXPECT_TRUE(counter::keep_lanes_moving(pool, callers_reading));
    EXPECT_EQ(threads_running(pool), running);
    // Once it has waited, the lane grows.
    EXPECT_TRUE(counter::keep_lanes_moving(pool, callers_reading + 2000));
    EXPECT_EQ(threads_running(pool), running + 1);

    fake_files::hold_reads(false);
    std::size_t collected = 0;
    EXPECT_TRUE(eventually([&] {
        counter::count_done done[2];
        collected += counter::collect_done(pool, 0, done) + counter::collect_done(pool, 1, done);
        return collected == 2;
    }));
}

// A serving thread has as many orders out as its side holds counts for:
// another of its orders is refused, as a full queue refuses it, while the
// other serving thread's are taken; once it collects, it may hand over again.
TEST(CountWorkers, AServingThreadWithAllItsOrdersOutIsRefusedAndNoOtherIs) {
    static platform::waker serving[2];
    static counter::count_workers pool;
    counter::count_workers_settings settings;
    settings.small_lane_threads = 2;
    settings.most_threads = 8;
    settings.most_orders = 16;
    settings.done_per_serving = 2;
    settings.stall_ms = 60000;
    fake_files::serve(fake_files::stored_file("e\ne\n"));
    ASSERT_TRUE(start_two_sides(pool, settings, serving));

    auto outcome_of = [](std::uint32_t request, std::uint16_t side) {
        counter::count_order order = order_for(request, "file", platform::monotonic_milliseconds());
        order.serving = side;
        counter::hand_over_outcome outcome{};
        counter::hand_over(pool, {&order, 1}, {&outcome, 1});
        return outcome;
    };
    {
        const reads_held_in_test held;
        EXPECT_EQ(outcome_of(1, 0), counter::hand_over_outcome::taken);
        EXPECT_EQ(outcome_of(2, 0), counter::hand_over_outcome::taken);
        EXPECT_EQ(outcome_of(3, 0), counter::hand_over_outcome::queue_full);
        EXPECT_EQ(outcome_of(11, 1), counter::hand_over_outcome::taken);
    }
    // Done but not collected, they are still out.
    ASSERT_TRUE(eventually([] { return counter::has_done(pool, 0) && counter::has_done(pool, 1); }));
    EXPECT_EQ(outcome_of(4, 0), counter::hand_over_outcome::queue_full);
    std::size_t collected = 0;
    ASSERT_TRUE(eventually([&] {
        counter::count_done done[4];
        collected += counter::collect_done(pool, 0, done);
        return collected == 2;
    }));
    EXPECT_EQ(outcome_of(5, 0), counter::hand_over_outcome::taken);
    // Every count back before the next test serves another file.
    EXPECT_TRUE(eventually([&] {
        counter::count_done done[4];
        collected += counter::collect_done(pool, 0, done) + counter::collect_done(pool, 1, done);
        return collected == 4;
    }));
}
