/*
 * Checks sleeping, time limits and periodic ticks against the real clock. Lower bounds are exact
 * because a timer must not fire early, while upper bounds are loose because a busy machine may
 * wake a task late. An inner coroutine that sets a flag when it is cancelled shows whether a time
 * limit or an abort reached the work underneath.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

// Cancellation arrives as a std::system_error thrown out of the sleep. The flag is held by raw
// pointer, so it must outlive the coroutine.
rt::Task<int> slow_value(rt::Duration d, int v, std::atomic<bool>* cancelled = nullptr) {
    try {
        co_await rt::sleep(d);
    } catch (const std::system_error&) {
        if (cancelled) cancelled->store(true);
        // Rethrown so that the coroutine ends as cancelled; going on to co_return would hand back
        // v as if the sleep had completed.
        throw;
    }
    co_return v;
}

TEST(Time, SleepWaitsAtLeastTheDuration) {
    rt::Runtime r(2);
    auto t0 = std::chrono::steady_clock::now();
    run(r, rt::sleep(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(Time, TimeoutPassesTheValueThrough) {
    rt::Runtime r(4);
    auto res = run(r, rt::timeout(5s, slow_value(1ms, 7)));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(*res, 7);
    auto v = run(r, rt::timeout(5s, rt::sleep(1ms)));
    EXPECT_TRUE(v.has_value());
}

TEST(Time, TimeoutExpiresAndCancelsTheInnerAwaitable) {
    rt::Runtime r(4);
    std::atomic<bool> inner_cancelled{false};
    auto t0 = std::chrono::steady_clock::now();
    auto res = run(r, rt::timeout(20ms, slow_value(1h, 7, &inner_cancelled)));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), rt::Elapsed{});
    EXPECT_EQ(to_string(res.error()), "deadline has elapsed");
    // Read with no wait after run() returns, so timeout() must let the inner coroutine unwind
    // before it reports Elapsed.
    EXPECT_TRUE(inner_cancelled.load());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 2s);
}

TEST(Time, TimeoutRethrowsTheInnerException) {
    rt::Runtime r(2);
    auto failing = []() -> rt::Task<int> {
        // Suspends once so that the exception is thrown after a resume, not during the first step.
        co_await rt::yield_now();
        throw std::runtime_error("inner failed");
    };
    EXPECT_THROW(run(r, rt::timeout(5s, failing())), std::runtime_error);
}

TEST(Time, AbortingTheCallerCancelsTheInnerAwaitable) {
    rt::Runtime r(4);
    std::atomic<bool> inner_cancelled{false};
    // The pointer is a parameter and not a capture: parameters are copied into the coroutine
    // frame, while captures would die with the temporary lambda.
    auto h = rt::spawn(r, [](std::atomic<bool>* c) -> rt::Task<void> {
        co_await rt::timeout(1h, slow_value(1h, 1, c));
    }(&inner_cancelled));
    std::this_thread::sleep_for(10ms);
    h.abort();
    EXPECT_TRUE(run(r, h.join(), 2000ms).is_cancelled());
    EXPECT_TRUE(inner_cancelled.load());
}

TEST(Time, NestedTimeoutsInnerExpiresFirst) {
    rt::Runtime r(4);
    auto res = run(r, rt::timeout(5s, rt::timeout(10ms, slow_value(1h, 1))));
    // The outer limit is met, so its result holds a value, and that value is the inner timeout's
    // own expired result.
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(res->has_value());
}

TEST(Time, IntervalFirstTickIsImmediateThenPeriodic) {
    rt::Runtime r(2);
    auto elapsed = run(r, []() -> rt::Task<std::vector<rt::Duration>> {
        rt::Interval iv(20ms);
        std::vector<rt::Duration> at;
        auto t0 = rt::Clock::now();
        for (int i = 0; i < 4; ++i) {
            co_await iv.tick();
            at.push_back(rt::Clock::now() - t0);
        }
        co_return at;
    }());
    ASSERT_EQ(elapsed.size(), 4u);
    EXPECT_LT(elapsed[0], 10ms);
    // Tick i may not come before i periods have passed, so the last one is due at 60ms or later.
    for (int i = 1; i < 4; ++i) EXPECT_GE(elapsed[i], i * 20ms);
    EXPECT_LT(elapsed[3], 1s);
}

TEST(Time, IntervalSkipsMissedTicks) {
    rt::Runtime r(2);
    auto elapsed = run(r, []() -> rt::Task<std::vector<rt::Duration>> {
        rt::Interval iv(20ms);
        std::vector<rt::Duration> at;
        auto t0 = rt::Clock::now();
        co_await iv.tick();                          // t = 0
        co_await rt::sleep(75ms);                    // misses ticks at 20, 40, 60
        co_await iv.tick();                          // late tick, at once (~75)
        at.push_back(rt::Clock::now() - t0);
        co_await iv.tick();                          // next grid point: 80, not a burst
        at.push_back(rt::Clock::now() - t0);
        co_await iv.tick();                          // 100
        at.push_back(rt::Clock::now() - t0);
        co_return at;
    }());
    EXPECT_GE(elapsed[0], 75ms);
    EXPECT_GE(elapsed[1], 80ms);
    EXPECT_GE(elapsed[2], 100ms);
    // The ticks are due at 80 and 100. The 10ms bound leaves room for a late first one, yet a
    // burst, with a gap near zero, would fail.
    EXPECT_GE(elapsed[2] - elapsed[1], 10ms);
}

// The awaitable under a time limit ignores cancellation (a blocking call) when the runtime goes:
// once the context drops its frame, the task waiting in timeout ends (as cancelled) rather than
// staying parked forever.
TEST(Time, TaskInTimeoutStillEndsWhenTheRuntimeDropsAnInnerThatIgnoredCancellation) {
    bool started = false;
    auto h = rt_test::spawn_and_drop_the_runtime_under_a_blocking_call(
        [](rt::Task<void> call) -> rt::Task<void> { co_await rt::timeout(1h, std::move(call)); }, started);
    ASSERT_TRUE(started);
    EXPECT_TRUE(h.is_finished());
    // The first runtime is gone by now, so awaiting the handle needs another one.
    rt::Runtime other(1);
    EXPECT_TRUE(run(other, h.join(), 2000ms).is_cancelled());
}

}  // namespace
