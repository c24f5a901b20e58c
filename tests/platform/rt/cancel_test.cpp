/*
 * Checks that a cancellation token wakes the tasks waiting on it, that copies share one state, and
 * that cancelling passes from parent to child but never upward. Waiters are spawned tasks joined
 * with a time limit, so a lost wakeup fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

TEST(CancellationToken, CancelWakesEveryWaiter) {
    rt::Runtime r(4);
    rt::CancellationToken token;
    std::atomic<int> waiting{0};
    std::vector<rt::JoinHandle<void>> hs;
    for (int i = 0; i < 50; ++i)
        hs.push_back(rt::spawn(r, [](rt::CancellationToken t, std::atomic<int>* w) -> rt::Task<void> {
            w->fetch_add(1);
            co_await t.cancelled();
        }(token, &waiting)));
    ASSERT_TRUE(eventually([&] { return waiting.load() == 50; }));
    // The counter rises just before the wait, so this pause lets the tasks suspend before they are
    // checked.
    std::this_thread::sleep_for(5ms);
    for (auto& h : hs) EXPECT_FALSE(h.is_finished());
    rt::CancellationToken copy = token;
    copy.cancel();
    EXPECT_TRUE(token.is_cancelled());
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join(), 2000ms).is_ok());
}

TEST(CancellationToken, WaitOnACancelledTokenReturnsAtOnce) {
    rt::Runtime r(2);
    rt::CancellationToken token;
    token.cancel();
    // Cancelling again has no further effect.
    token.cancel();
    run(r, token.cancelled(), 1000ms);
}

TEST(CancellationToken, WaitIsAbortable) {
    rt::Runtime r(2);
    rt::CancellationToken token;
    auto h = rt::spawn(r, token.cancelled());
    std::this_thread::sleep_for(5ms);
    h.abort();
    EXPECT_TRUE(run(r, h.join(), 2000ms).is_cancelled());
    // Aborting a waiter ends only that task; the token itself stays uncancelled.
    EXPECT_FALSE(token.is_cancelled());
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
    rt::Runtime r(2);
    rt::CancellationToken parent;
    auto a = parent.child_token();
    auto b = parent.child_token();
    auto grandchild = a.child_token();
    b.cancel();
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(a.is_cancelled());
    // Waits two levels down, so the parent's cancel must travel through a to wake it.
    auto h = rt::spawn(r, grandchild.cancelled());
    parent.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(run(r, h.join(), 2000ms).is_ok());
    // A child made after the cancel starts out cancelled, since it would otherwise miss it.
    EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, CancelFromManyThreadsAtOnce) {
    rt::Runtime r(4);
    // The waiter may register before, during or after the four competing cancels; repeating with a
    // fresh token gives these orders a chance to occur.
    for (int round = 0; round < 20; ++round) {
        rt::CancellationToken token;
        auto h = rt::spawn(r, token.cancelled());
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; ++i) ts.emplace_back([token] { token.cancel(); });
        for (auto& t : ts) t.join();
        EXPECT_TRUE(run(r, h.join(), 2000ms).is_ok());
    }
}

}  // namespace
