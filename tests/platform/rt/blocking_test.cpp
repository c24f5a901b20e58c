/*
 * Checks that blocking functions run on threads apart from the runtime's workers, and that
 * awaiting the operation brings the result or exception back to the calling task. Further tests
 * cover many calls at once, a caller aborted in the middle, and a runtime destroyed while the
 * function still runs. Those last two hold the function at a promise-backed gate, so the test
 * decides when it may finish. Reference counts on a shared pointer then show who still owns the
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

TEST(SpawnBlocking, RunsOffTheWorkersAndResumesOnThem) {
    rt::Runtime r(2);
    auto body = [](rt::Runtime* r) -> rt::Task<void> {
        auto op = rt::spawn_blocking([r] {
            EXPECT_EQ(rt::Runtime::current(), nullptr);
            EXPECT_FALSE(r->on_worker_thread());
            return std::this_thread::get_id();
        });
        auto pool_thread = co_await std::move(op);
        // Safe to compare here because the pool thread's id was returned as the result, while
        // get_id now names the worker that resumed the task.
        EXPECT_NE(pool_thread, std::this_thread::get_id());
        EXPECT_TRUE(r->on_worker_thread());
    };
    run(r, body(&r));
}

TEST(SpawnBlocking, HandsBackValuesMoveOnlyResultsAndVoid) {
    rt::Runtime r(2);
    auto body = []() -> rt::Task<void> {
        auto a = rt::spawn_blocking([] { return std::string("done"); });
        EXPECT_EQ(co_await std::move(a), "done");
        auto p = std::make_unique<int>(4);
        // The lambda must be mutable: moving the captured pointer out changes the closure, and a
        // unique_ptr cannot be copied instead.
        auto b = rt::spawn_blocking([p = std::move(p)]() mutable { return std::move(p); });
        auto got = co_await std::move(b);
        EXPECT_TRUE(got && *got == 4);
        bool ran = false;
        auto c = rt::spawn_blocking([&ran] { ran = true; });
        co_await std::move(c);
        EXPECT_TRUE(ran);
    };
    run(r, body());
}

TEST(SpawnBlocking, ExceptionReachesTheCaller) {
    rt::Runtime r(2);
    auto body = []() -> rt::Task<void> {
        auto op = rt::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        // The exception is rethrown at this await, leaves the coroutine uncaught and comes out of
        // run in the test thread.
        co_await std::move(op);
    };
    try {
        run(r, body());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk on fire");
    }
}

TEST(SpawnBlocking, ManyConcurrentCallsAllCompleteOnABoundedPool) {
    rt::Runtime r(4);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    auto call = [](int i, std::atomic<int>* running, std::atomic<int>* peak) -> rt::Task<int> {
        auto op = rt::spawn_blocking([i, running, peak] {
            int now = running->fetch_add(1) + 1;
            int seen = peak->load();
            // Raises peak to now unless another thread has already stored more. With now 7 and
            // seen 5 it tries to swap in 7; if another thread got there with 9, seen is reloaded
            // as 9 and the loop ends.
            while (now > seen && !peak->compare_exchange_weak(seen, now)) {
            }
            // Keeps calls overlapping long enough for the peak to climb past the four workers.
            std::this_thread::sleep_for(2ms);
            running->fetch_sub(1);
            return i * 2;
        });
        co_return co_await std::move(op);
    };
    std::vector<rt::JoinHandle<int>> hs;
    for (int i = 0; i < 200; ++i) hs.push_back(rt::spawn(r, call(i, &running, &peak)));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(run(r, hs[i].join()).value(), i * 2);
    EXPECT_GT(peak.load(), 4);  // more at once than the runtime has workers
    EXPECT_LE(peak.load(), static_cast<int>(rt::kMaxBlockingThreads));
}

// Cancelling the caller does not cut fn short; the caller resumes once fn is done, holding its
// result, and ends as cancelled at its next await.
TEST(SpawnBlocking, AbortedCallerGetsTheResultOnceFnHasFinished) {
    rt::Runtime r(2);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> fn_started{false};
    std::atomic<bool> fn_done{false};
    auto kept = std::make_shared<int>(5);
    std::atomic<long> held{0};
    auto h = rt::spawn(r, [](std::shared_future<void> gate, std::atomic<bool>* started, std::atomic<bool>* done,
                             std::shared_ptr<int> kept, std::atomic<long>* held) -> rt::Task<void> {
        auto op = rt::spawn_blocking([gate, started, done, kept] {
            started->store(true);
            gate.wait();
            done->store(true);
            return kept;
        });
        auto result = co_await std::move(op);
        // Counts the owners at this moment, including the test's own kept and the result just
        // received.
        held->store(result.use_count());
        co_await rt::yield_now();  // the pending cancellation lands here
        ADD_FAILURE() << "kept running after the abort";
    }(gate, &fn_started, &fn_done, kept, &held));
    ASSERT_TRUE(eventually([&] { return fn_started.load(); }));
    h.abort();
    // Gives a wrongly immediate cancellation time to show before the handle is checked.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(h.is_finished());  // still waiting for fn
    release.set_value();
    EXPECT_TRUE(run(r, h.join(), 2000ms).is_cancelled());
    EXPECT_TRUE(fn_done.load());
    EXPECT_GE(held.load(), 2);  // the caller held the result
    // Polled, since the last copies go away with the coroutine frame and the pool's closure,
    // perhaps slightly after join returns.
    EXPECT_TRUE(eventually([&] { return kept.use_count() == 1; }));
}

TEST(SpawnBlocking, RuntimeDestroyedWhileFnRunsNeitherHangsNorCrashes) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> fn_started{false};
    std::promise<void> fn_finished;
    auto finished = fn_finished.get_future();
    auto result = std::make_shared<int>(1);
    // Lives outside the block so that it can be inspected after the runtime is gone.
    rt::JoinHandle<void> h;
    {
        rt::Runtime r(2);
        h = rt::spawn(r, [](std::shared_future<void> gate, std::atomic<bool>* started, std::promise<void>* fin,
                            std::shared_ptr<int> result) -> rt::Task<void> {
            auto op = rt::spawn_blocking([gate, started, fin, result] {
                started->store(true);
                gate.wait();
                fin->set_value();
                return result;
            });
            co_await std::move(op);
        }(gate, &fn_started, &fn_finished, result));
        // The function must already be running; otherwise the destruction below might find it
        // still queued.
        ASSERT_TRUE(eventually([&] { return fn_started.load(); }));
    }  // shutdown (waits out its grace period), then the context goes
    // The task has ended although the function is still held at the gate, so destruction did not
    // wait for the function.
    EXPECT_TRUE(h.is_finished());
    release.set_value();
    // Also keeps fn_finished and fn_started alive until the function, which holds plain pointers
    // to them, has signalled.
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    // fn's result is released on the pool thread, not posted anywhere.
    EXPECT_TRUE(eventually([&] { return result.use_count() == 1; }));
    // The first runtime no longer exists, so a second one drives the join; the outcome is kept in
    // the handle.
    rt::Runtime other(1);
    EXPECT_TRUE(run(other, h.join()).is_cancelled());
}

}  // namespace
