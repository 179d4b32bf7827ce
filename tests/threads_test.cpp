// The platform's wake-up call (threads.h): a call is taken by one wait, and
// never lost, even when it comes as a timed wait runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "threads.h"

namespace {

using namespace std::chrono_literals;

struct lock_and_call {
    platform::lock held;
    platform::wake_up call;
    lock_and_call() {
        EXPECT_TRUE(platform::init_lock(held));
        EXPECT_TRUE(platform::init_wake_up(call));
    }
};

TEST(WakeUp, ACallSentWhileNobodyWaitsIsTakenByTheNextWaitAndByNoOther) {
    static lock_and_call own;
    platform::acquire(own.held);
    platform::send_wake_up(own.call);
    platform::send_wake_up(own.call);  // several calls before a wait count as one
    EXPECT_TRUE(platform::wait_for_wake_up(own.call, own.held, 1000));
    EXPECT_FALSE(platform::wait_for_wake_up(own.call, own.held, 20));
    platform::release(own.held);
}

TEST(WakeUp, ACallThatComesAsATimedWaitRunsOutIsTakenByItOrLeftForTheNextWait) {
    static lock_and_call own;
    // The caller gets the lock only once the wait below has let it go, and
    // holds it well past the wait's time: the wait's time runs out, and the
    // call comes before the wait has the lock back. A loaded machine may
    // start the caller only after the wait's time: that try shows nothing,
    // and the case is made again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::atomic<bool> caller_in{false};
        platform::acquire(own.held);
        std::thread caller([&caller_in] {
            platform::acquire(own.held);
            caller_in = true;
            std::this_thread::sleep_for(300ms);
            platform::send_wake_up(own.call);
            platform::release(own.held);
        });
        const bool taken = platform::wait_for_wake_up(own.call, own.held, 20);
        const bool came_while_waiting = caller_in;
        const bool taken_next = !taken && platform::wait_for_wake_up(own.call, own.held, 0);
        platform::release(own.held);
        caller.join();
        if (came_while_waiting) {
            EXPECT_TRUE(taken || taken_next);
            return;
        }
        // The call came after: taken here, before the next try.
        platform::acquire(own.held);
        platform::wait_for_wake_up(own.call, own.held, 0);
        platform::release(own.held);
    }
    FAIL() << "the caller never took the lock within 20 ms of a wait, in 20 tries";
}

}  // namespace
