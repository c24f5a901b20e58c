/*
 * Checks how a spawned task ends and what its handle then reports: a value, an escaped exception
 * (a panic) or a cancellation. Further tests cover dropped handles, runtime shutdown and the rules
 * of block_on. Where an abort must hit a running task, the test first polls a started flag with
 * eventually(). Joining through run() spawns the join as one more task on the given runtime, so it
 * needs a free worker there; the joined task's failure comes back as a result to inspect, not as a
 * throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

rt::Task<int> answer() { co_return 42; }

rt::Task<int> boom() {
    co_await rt::sleep(1ms);
    throw std::runtime_error("boom");
}

// Throws a type not derived from std::exception, so there is no what() to take a message from.
rt::Task<void> throw_int() {
    co_await rt::yield_now();
    throw 7;
}

// Within a test's time only cancellation ends this sleep. `started` is set before the wait, so a
// caller that sees it may abort a task that has not suspended yet.
rt::Task<int> sleep_forever(std::atomic<bool>* started = nullptr) {
    if (started) started->store(true);
    co_await rt::sleep(1h);
    co_return 0;
}

TEST(Task, JoinGivesValue) {
    rt::Runtime r(4);
    auto h = rt::spawn(r, answer());
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), 42);
    EXPECT_EQ(res.description(), "task completed");
    EXPECT_TRUE(h.is_finished());
}

TEST(Task, EscapedExceptionIsAPanicWithItsText) {
    rt::Runtime r(4);
    auto h = rt::spawn(r, boom());
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_panic());
    EXPECT_EQ(res.panic_message(), "boom");
    EXPECT_EQ(res.description(), "task panicked: boom");
    // Asking a failed result for its value throws a logic_error, not the task's own runtime_error.
    EXPECT_THROW(res.value(), std::logic_error);
}

TEST(Task, NonStandardExceptionIsAPanicWithoutText) {
    rt::Runtime r(2);
    // The handle is a temporary, but it lives to the end of the full expression, so it outlasts
    // the join that run() waits for.
    auto res = run(r, rt::spawn(r, throw_int()).join());
    ASSERT_TRUE(res.is_panic());
    EXPECT_EQ(res.description(), "task panicked");
}

TEST(Task, AbortedSleepingTaskIsCancelled) {
    rt::Runtime r(4);
    std::atomic<bool> started{false};
    auto h = rt::spawn(r, sleep_forever(&started));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    auto t0 = std::chrono::steady_clock::now();
    h.abort();
    auto res = run(r, h.join(), 2000ms);
    EXPECT_TRUE(res.is_cancelled());
    EXPECT_EQ(res.description(), "task was cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(Task, AbortBeforeTheTaskRunsCancelsIt) {
    rt::Runtime r(1);
    // Keep the only worker busy so the spawned task cannot start before the abort.
    std::atomic<bool> release{false};
    // Blocks the thread with sleep_for on purpose: a co_await would suspend this task and free the
    // worker for the next one. Its handle is dropped at once, which leaves it running.
    rt::spawn(r, [](std::atomic<bool>* rel) -> rt::Task<void> {
        while (!rel->load()) std::this_thread::sleep_for(1ms);
        co_return;
    }(&release));
    std::atomic<bool> ran{false};
    auto h = rt::spawn(r, [](std::atomic<bool>* ran) -> rt::Task<int> {
        ran->store(true);
        co_return 1;
    }(&ran));
    h.abort();
    // Must follow the abort, or the worker could start the second task first, and precede the
    // join, which needs the same worker.
    release = true;
    auto res = run(r, h.join());
    EXPECT_TRUE(res.is_cancelled());
    EXPECT_FALSE(ran.load());
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
    rt::Runtime r(2);
    auto h = rt::spawn(r, answer());
    // Waits for the real end, so that the abort is certain to come too late to change the result.
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    h.abort();
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), 42);
}

TEST(Task, TaskThatHandlesCancellationEndsNormally) {
    rt::Runtime r(2);
    std::atomic<bool> started{false};
    auto h = rt::spawn(r, [](std::atomic<bool>* started) -> rt::Task<int> {
        started->store(true);
        try {
            co_await rt::sleep(1h);
        } catch (const std::system_error&) {
            // Cancellation arrives as an exception thrown out of the co_await. A task that catches
            // it and returns has a normal result, here 5, so an abort is a request the task may
            // absorb.
            co_return 5;
        }
        co_return 0;
    }(&started));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    h.abort();
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), 5);
}

TEST(Task, DroppedHandleDetachesByDefault) {
    rt::Runtime r(4);
    std::atomic<bool> done{false};
    {
        auto h = rt::spawn(r, [](std::atomic<bool>* d) -> rt::Task<void> {
            co_await rt::sleep(20ms);
            d->store(true);
        }(&done));
    }
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(Task, AbortOnDropCancelsTheTask) {
    rt::Runtime r(4);
    // Serves as a flag: the task gets a copy that shares its state, so the cancel() in the handler
    // shows here.
    rt::CancellationToken observed;
    std::atomic<bool> started{false};
    auto body = [](std::atomic<bool>* started, rt::CancellationToken seen) -> rt::Task<void> {
        started->store(true);
        try {
            co_await rt::sleep(1h);
        } catch (const std::system_error&) {
            seen.cancel();
            throw;
        }
    };
    {
        auto h = rt::spawn(r, body(&started, observed), rt::AbortOnDrop::Yes);
        // The handle may go only after the task has started: one cancelled before its first run
        // would never reach the handler, and `observed` would stay unset.
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(eventually([&] { return observed.is_cancelled(); }));

    // Without this reset the second wait would pass on the first round's flag, and the handle
    // could be dropped before the new task ran.
    started = false;
    rt::CancellationToken observed2;
    {
        auto h = rt::spawn(r, body(&started, observed2));
        h.abort_on_drop();
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(eventually([&] { return observed2.is_cancelled(); }));
}

TEST(Task, AbortingTheJoinerLeavesTheJoinedTaskRunning) {
    rt::Runtime r(4);
    std::atomic<bool> started{false};
    // Shared because the joiner keeps the handle in its frame while the test still needs it after
    // the joiner is gone.
    auto inner = std::make_shared<rt::JoinHandle<int>>(rt::spawn(r, sleep_forever(&started)));
    auto joiner = rt::spawn(r, [](std::shared_ptr<rt::JoinHandle<int>> h) -> rt::Task<int> {
        auto res = co_await h->join();
        co_return res.is_ok() ? 1 : 2;
    }(inner));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // No flag tells when the joiner has reached its join, so this only makes it likely that the
    // abort finds it waiting there.
    std::this_thread::sleep_for(5ms);
    joiner.abort();
    EXPECT_TRUE(run(r, joiner.join()).is_cancelled());
    EXPECT_FALSE(inner->is_finished());
    inner->abort();
    EXPECT_TRUE(run(r, inner->join()).is_cancelled());
}

TEST(Task, TasksRunInParallelOnSeveralThreads) {
    rt::Runtime r(4);
    // Four tasks that each wait (blocking their thread) until all four are running at once.
    std::atomic<int> arrived{0};
    std::vector<rt::JoinHandle<bool>> hs;
    for (int i = 0; i < 4; ++i)
        hs.push_back(rt::spawn(r, [](std::atomic<int>* a) -> rt::Task<bool> {
            a->fetch_add(1);
            // Shorter than run()'s default limit of 10 s, so with too few threads the task returns
            // false instead of the join timing out.
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (a->load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            co_return a->load() == 4;
        }(&arrived)));
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join()).value());
}

TEST(Task, SpawnedChildDoesNotShareItsParentsStrand) {
    rt::Runtime r(4);
    // The parent blocks its thread until the child has run; on a shared strand this would hang.
    auto res = run(r, []() -> rt::Task<bool> {
        std::atomic<bool> child_ran{false};
        // The executor passed here is the parent's own, so spawn itself has to give the child a
        // separate strand.
        auto h = rt::spawn(co_await asio::this_coro::executor, [](std::atomic<bool>* f) -> rt::Task<void> {
            f->store(true);
            co_return;
        }(&child_ran));
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!child_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        // The child writes to a variable in this frame, so the parent must not return before the
        // child has ended.
        co_await h.join();
        co_return child_ran.load();
    }());
    EXPECT_TRUE(res);
}

TEST(Task, SpawnWithoutExecutorUsesTheCurrentRuntime) {
    rt::Runtime r(2);
    // The test thread belongs to no runtime, so there is none to fall back on; inside run() the
    // same call finds the worker's runtime.
    EXPECT_THROW(rt::spawn(answer()), std::logic_error);
    auto v = run(r, []() -> rt::Task<int> {
        auto h = rt::spawn(answer());
        co_return (co_await h.join()).value();
    }());
    EXPECT_EQ(v, 42);
}

TEST(Task, ManyTasksAllComplete) {
    rt::Runtime r(8);
    std::atomic<int> sum{0};
    std::vector<rt::JoinHandle<void>> hs;
    for (int i = 1; i <= 1000; ++i)
        hs.push_back(rt::spawn(r, [](std::atomic<int>* s, int v) -> rt::Task<void> {
            co_await rt::yield_now();
            s->fetch_add(v);
        }(&sum, i)));
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join()).is_ok());
    // 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500, so a task lost or run twice changes the sum.
    EXPECT_EQ(sum.load(), 500500);
}

TEST(Runtime, ShutdownCancelsPendingTasks) {
    auto r = std::make_unique<rt::Runtime>(4);
    std::atomic<bool> started{false};
    auto h = rt::spawn(*r, sleep_forever(&started));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    auto t0 = std::chrono::steady_clock::now();
    r->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_TRUE(h.is_finished());
    r->shutdown();  // idempotent
    EXPECT_TRUE(r->is_shut_down());
    // The handle is asked once more after this, as it must stay usable when its runtime no longer
    // exists.
    r.reset();
    EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, DestroyingTheRuntimeFinishesTasksThatIgnoreCancellation) {
    std::atomic<bool> started{false};
    // Declared outside the block so that it outlives the runtime its task runs on.
    rt::JoinHandle<void> h;
    auto t0 = std::chrono::steady_clock::now();
    {
        rt::Runtime r(2);
        h = rt::spawn(r, [](std::atomic<bool>* s) -> rt::Task<void> {
            s->store(true);
            // A wait that does not listen to cancellation.
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            // The empty slot replaces the coroutine's own, so a cancellation signal never reaches
            // the timer.
            co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        }(&started));
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    // Shutdown gave up after its grace period; the frame was destroyed with the context, so the
    // task reads as cancelled, and an abort-on-drop handle dropped afterwards is harmless.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(h.is_finished());
    // The task's runtime is gone, so the join runs on a fresh one, a temporary that lasts until
    // block_on has returned.
    auto res = rt::block_on(*std::make_unique<rt::Runtime>(1), h.join());
    EXPECT_TRUE(res.is_cancelled());
    h.abort_on_drop();
}

TEST(Runtime, WorkerThreadKnowsItsRuntime) {
    rt::Runtime r(2);
    EXPECT_EQ(rt::Runtime::current(), nullptr);
    EXPECT_FALSE(r.on_worker_thread());
    auto* seen = run(r, []() -> rt::Task<rt::Runtime*> { co_return rt::Runtime::current(); }());
    EXPECT_EQ(seen, &r);
    EXPECT_EQ(r.thread_count(), 2u);
    rt::Runtime d;
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of one
    // thread.
    EXPECT_EQ(d.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(BlockOn, RunsATaskFromAPlainThread) {
    rt::Runtime r(4);
    EXPECT_EQ(rt::block_on(r, answer()), 42);
    int from_thread = 0;
    // A second plain thread uses the same runtime. `from_thread` needs no atomic, as it is read
    // only after t.join().
    std::thread t([&] { from_thread = rt::block_on(r, answer()); });
    t.join();
    EXPECT_EQ(from_thread, 42);
    rt::block_on(r, rt::sleep(1ms));
}

TEST(BlockOn, RethrowsTheTasksException) {
    rt::Runtime r(2);
    try {
        // Unlike a join, which wraps the failure in a result, block_on lets the task's own
        // exception through with type and text.
        rt::block_on(r, boom());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
}

TEST(BlockOn, RefusesARuntimeWorkerThread) {
    rt::Runtime r(2);
    auto res = rt::block_on(r, [](rt::Runtime* r) -> rt::Task<bool> {
        try {
            // Waiting here would tie up a worker that the awaited task may need, so the call
            // throws at once and the task reports that as true.
            rt::block_on(*r, answer());
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }(&r));
    EXPECT_TRUE(res);
    auto shutdown_refused = rt::block_on(r, [](rt::Runtime* r) -> rt::Task<bool> {
        try {
            // Refused for a similar reason: shutdown waits for the runtime's tasks to end, and the
            // caller is itself one of them.
            r->shutdown();
        } catch (const std::logic_error&) {
            co_return true;
        }
        co_return false;
    }(&r));
    EXPECT_TRUE(shutdown_refused);
}

}  // namespace
