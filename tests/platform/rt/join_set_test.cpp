/*
 * Exercises rt::JoinSet through joining, timing out, aborting, shutting down, moving and losing
 * the runtime under it. Tests that need to decide when a member ends hold the oneshot sender that
 * gated waits on, while forever and the long sleeps give members that end only by cancellation.
 * EndCounter lives in a member's frame, so its count shows when frames are really destroyed. Some
 * tests drive join_next from the test thread through run and pass an executor to spawn; others
 * keep the set inside a coroutine and spawn without one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

// Counts the members whose frames are gone (ended, whichever way).
struct EndCounter {
    explicit EndCounter(std::atomic<int>* n) : n(n) {}
    // Passing the counter into a coroutine moves it, so the source gives up its pointer. Otherwise
    // the temporary and the copy in the frame would both count, and one member would add more than
    // 1.
    EndCounter(EndCounter&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
    ~EndCounter() {
        if (n) n->fetch_add(1);
    }
    std::atomic<int>* n;
};

// Ends with `id` once its gate opens.
rt::Task<int> gated(int id, rt::oneshot::Receiver<int> gate) {
    co_await gate.recv();
    co_return id;
}

// The counter is a parameter rather than a local, so it belongs to the frame from creation. It
// counts even when the member is cancelled before its body runs.
rt::Task<int> forever([[maybe_unused]] EndCounter c) {
    co_await rt::sleep(1h);
    co_return 0;
}

TEST(JoinSet, ResultsComeInTheOrderTheMembersEnd) {
    rt::Runtime r(4);
    rt::JoinSet<int> set;
    std::vector<rt::oneshot::Sender<int>> gates;
    for (int i = 0; i < 4; ++i) {
        auto [tx, rx] = rt::oneshot::channel<int>();
        gates.push_back(std::move(tx));
        set.spawn(r.executor(), gated(i, std::move(rx)));
    }
    EXPECT_EQ(set.size(), 4u);
    // A scrambled order, different from the spawn order 0, 1, 2, 3, so a set that returned results
    // by spawn position would fail on the first pass, giving 0 instead of 2.
    for (int i : {2, 0, 3, 1}) {
        gates[i].send(0);
        // Joins before the next gate opens. Just one member can have ended at this point, which
        // makes the expected id certain despite four workers.
        auto res = run(r, set.join_next());
        ASSERT_TRUE(res && res->is_ok());
        EXPECT_EQ(res->value(), i);
    }
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(run(r, set.join_next()), std::nullopt);
}

TEST(JoinSet, DrainingLoopGetsEveryResultOnce) {
    rt::Runtime r(4);
    auto body = []() -> rt::Task<std::multiset<int>> {
        rt::JoinSet<int> set;
        for (int i = 0; i < 50; ++i)
            set.spawn([](int i) -> rt::Task<int> {
                co_await rt::yield_now();
                co_return i;
            }(i));
        // A multiset keeps duplicates, so a result delivered twice shows up in the size.
        std::multiset<int> got;
        while (auto res = co_await set.join_next()) got.insert(res->value());
        co_return got;
    };
    auto got = run(r, body());
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(*got.begin(), 0);
    EXPECT_EQ(*got.rbegin(), 49);
    // With 50 entries, lowest 0, highest 49 and 50 distinct values, the results are exactly 0 to
    // 49, once each.
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 50u);
}

TEST(JoinSet, EmptySetHasNothingToJoin) {
    rt::Runtime r(1);
    rt::JoinSet<void> set;
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(run(r, set.join_next()), std::nullopt);
}

TEST(JoinSet, ReportsPanicsAndCancellations) {
    rt::Runtime r(4);
    auto body = []() -> rt::Task<void> {
        rt::JoinSet<void> set;
        set.spawn([]() -> rt::Task<void> {
            co_await rt::yield_now();
            throw std::runtime_error("boom");
        }());
        auto first = co_await set.join_next();
        EXPECT_TRUE(first && first->is_panic());
        EXPECT_EQ(first->panic_message(), "boom");
        // The sleep is far longer than the test, so this member can end only through abort_all.
        set.spawn(rt::sleep(1h));
        set.abort_all();
        // An aborted member still has to be joined: its cancellation comes out as a result, and
        // only then is the set empty.
        auto second = co_await set.join_next();
        EXPECT_TRUE(second && second->is_cancelled());
        EXPECT_TRUE(set.empty());
    };
    run(r, body());
}

TEST(JoinSet, TimedOutJoinNextLosesNothing) {
    rt::Runtime r(4);
    rt::JoinSet<int> set;
    auto [tx, rx] = rt::oneshot::channel<int>();
    set.spawn(r.executor(), gated(7, std::move(rx)));
    // The outer optional is empty when the timeout expires, which differs from a join_next that
    // completed with nullopt. The cancelled wait must leave the member in the set, as the size
    // check confirms.
    EXPECT_FALSE(run(r, rt::timeout(5ms, set.join_next())).has_value());
    EXPECT_EQ(set.size(), 1u);
    tx.send(0);
    auto res = run(r, set.join_next());
    ASSERT_TRUE(res && res->is_ok());
    EXPECT_EQ(res->value(), 7);
}

// Members end at random moments while join_next keeps timing out around them: every result
// comes out exactly once.
TEST(JoinSet, JoinNextTimingOutAsMembersEndNeverLosesAResult) {
    rt::Runtime r(8);
    auto body = []() -> rt::Task<std::multiset<int>> {
        rt::JoinSet<int> set;
        // The fixed seed repeats the same delays and limits on each run; only the scheduling
        // varies.
        std::minstd_rand rng(11);
        for (int i = 0; i < 200; ++i)
            set.spawn([](int i, std::chrono::microseconds d) -> rt::Task<int> {
                co_await rt::sleep(d);
                co_return i;
            }(i, std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng))));
        std::multiset<int> got;
        // Loops on empty() and not on the result, because an expired timeout also yields nothing
        // while members are still pending.
        while (!set.empty()) {
            // Limits of 0 to 50 us against member delays of 0 to 3000 us make many waits expire,
            // some of them just as a member ends.
            auto limit = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50)(rng));
            auto res = co_await rt::timeout(limit, set.join_next());
            // The outer optional tells whether join_next beat the limit, the inner one whether the
            // set had a result to give.
            if (res && *res) got.insert((*res)->value());
        }
        co_return got;
    };
    auto got = run(r, body());
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got.count(i), 1u) << i;
}

TEST(JoinSet, DroppingTheSetAbortsItsMembers) {
    rt::Runtime r(4);
    std::atomic<int> ended{0};
    {
        rt::JoinSet<int> set;
        for (int i = 0; i < 5; ++i) set.spawn(r.executor(), forever(EndCounter(&ended)));
        // Gives the members time to reach their sleep, so the zero below shows that none ends by
        // itself.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(ended.load(), 0);
    }
    // Polls because the set's destructor is not expected to wait for the members; their frames may
    // go shortly after it returns.
    EXPECT_TRUE(eventually([&] { return ended.load() == 5; }, 2000ms));
}

TEST(JoinSet, ShutdownWaitsUntilEveryMemberHasEnded) {
    rt::Runtime r(4);
    std::atomic<int> ended{0};
    auto body = [](std::atomic<int>* ended) -> rt::Task<int> {
        rt::JoinSet<void> set;
        for (int i = 0; i < 6; ++i)
            set.spawn([](std::atomic<int>* ended) -> rt::Task<void> {
                // Takes a while to clean up after the abort (a blocking step, as a file close
                // might be), so only a shutdown that waits sees every member ended.
                struct SlowCleanup {
                    std::atomic<int>* n;
                    ~SlowCleanup() {
                        std::this_thread::sleep_for(20ms);
                        n->fetch_add(1);
                    }
                } cleanup{ended};
                co_await rt::sleep(1h);
            }(ended));
        // Lets members start before the shutdown. The cleanup object exists only once a body has
        // run that far, and only then can it count.
        co_await rt::yield_now();
        co_await set.shutdown();
        EXPECT_TRUE(set.empty());
        // Reads the count straight after shutdown, with no polling. A shutdown that merely
        // requested the aborts would return within the 20 ms cleanups and give less than 6.
        co_return ended->load();
    };
    EXPECT_EQ(run(r, body(&ended)), 6);
}

TEST(JoinSet, MovedSetKeepsItsMembers) {
    rt::Runtime r(2);
    rt::JoinSet<int> a;
    auto [tx, rx] = rt::oneshot::channel<int>();
    a.spawn(r.executor(), gated(3, std::move(rx)));
    rt::JoinSet<int> b = std::move(a);
    // The member travels with the set: it was spawned through a, but b reports it and later joins
    // it.
    EXPECT_EQ(b.size(), 1u);
    tx.send(0);
    auto res = run(r, b.join_next());
    ASSERT_TRUE(res && res->is_ok());
    EXPECT_EQ(res->value(), 3);
}

TEST(JoinSet, MembersOutliveARuntimeTornDownUnderThem) {
    std::atomic<int> ended{0};
    // Declared before the runtime and after the counter, so the set outlives its executor while
    // the members' pointers to ended stay valid.
    rt::JoinSet<int> set;
    {
        rt::Runtime r(2);
        for (int i = 0; i < 4; ++i) set.spawn(r.executor(), forever(EndCounter(&ended)));
    }
    // Checked without polling, so the runtime's destructor must have destroyed all four frames
    // before returning.
    EXPECT_EQ(ended.load(), 4);
    // The members have ended but nobody has joined them, so they still count towards the size.
    EXPECT_EQ(set.size(), 4u);
    // Joining needs a running executor, and the first runtime is gone. Results must therefore be
    // retrievable from a different one.
    rt::Runtime other(1);
    for (int i = 0; i < 4; ++i) {
        auto res = run(other, set.join_next());
        ASSERT_TRUE(res);
        EXPECT_TRUE(res->is_cancelled());
    }
    EXPECT_TRUE(set.empty());
}

}  // namespace
