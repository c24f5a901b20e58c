#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

// What happened to one branch: started, cancelled, and whether its frame is gone.
struct Probe {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ended{false};
};

struct EndMark {
    explicit EndMark(Probe* p) : p(p) {}
    EndMark(EndMark&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~EndMark() {
        if (p) p->ended = true;
    }
    Probe* p;
};

rt::Task<int> after_impl(rt::Duration d, int v, Probe* p, [[maybe_unused]] EndMark mark) {
    p->started = true;
    try {
        co_await rt::sleep(d);
    } catch (const std::system_error&) {
        p->cancelled = true;
        throw;
    }
    co_return v;
}

// Ends with `v` after `d`, recording what happened to it. The mark lives in the frame from its
// creation, so `ended` is set even when the frame is dropped before it ever ran.
rt::Task<int> after(rt::Duration d, int v, Probe* p) { return after_impl(d, v, p, EndMark(p)); }

rt::Task<void> void_after(rt::Duration d, Probe* p) { co_await after(d, 0, p); }

rt::Task<std::string> fails_after(rt::Duration d) {
    co_await rt::sleep(d);
    throw std::runtime_error("branch failed");
}

rt::Task<int> ready(int v) { co_return v; }

TEST(Select, FirstToEndWinsAndTheOthersEndCancelledBeforeItReturns) {
    rt::Runtime r(4);
    Probe slow, fast;
    auto body = [](Probe* slow, Probe* fast) -> rt::Task<void> {
        auto res = co_await rt::select(after(1h, 1, slow), after(1ms, 2, fast));
        EXPECT_EQ(res.index(), 1u);
        EXPECT_EQ(std::get<1>(res), 2);
        // Checked inside the caller, right after select returned.
        EXPECT_TRUE(slow->cancelled.load());
        EXPECT_TRUE(slow->ended.load());
        EXPECT_TRUE(fast->ended.load());
    };
    auto t0 = std::chrono::steady_clock::now();
    run(r, body(&slow, &fast));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Select, VoidBranchesGiveMonostateAndTheIndexTellsWhichWon) {
    rt::Runtime r(4);
    Probe a, b, c;
    auto res = run(r, rt::select(void_after(1h, &a), after(1h, 5, &b), void_after(1ms, &c)));
    static_assert(std::is_same_v<decltype(res), std::variant<std::monostate, int, std::monostate>>);
    EXPECT_EQ(res.index(), 2u);
    EXPECT_TRUE(a.cancelled && b.cancelled);
    EXPECT_FALSE(c.cancelled);
}

TEST(Select, FourBranches) {
    rt::Runtime r(4);
    Probe p[4];
    auto res = run(r, rt::select(after(1h, 0, &p[0]), after(1h, 1, &p[1]), after(1h, 2, &p[2]), after(2ms, 3, &p[3])));
    EXPECT_EQ(res.index(), 3u);
    EXPECT_EQ(std::get<3>(res), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(p[i].cancelled && p[i].ended) << i;
}

TEST(Select, ExceptionFromTheWinnerIsRethrown) {
    rt::Runtime r(4);
    Probe slow;
    EXPECT_THROW(run(r, rt::select(after(1h, 1, &slow), fails_after(1ms))), std::runtime_error);
    EXPECT_TRUE(slow.cancelled && slow.ended);
}

// Turns its cancellation into an error of its own.
rt::Task<int> fails_when_cancelled() {
    try {
        co_await rt::sleep(1h);
    } catch (const std::system_error&) {
        throw std::runtime_error("cleanup failed");
    }
    co_return 0;
}

TEST(Select, ExceptionFromALoserIsDiscarded) {
    rt::Runtime r(4);
    Probe fast;
    auto res = run(r, rt::select(fails_when_cancelled(), after(1ms, 4, &fast)));
    ASSERT_EQ(res.index(), 1u);
    EXPECT_EQ(std::get<1>(res), 4);
}

TEST(Select, BranchEndingAtOnceKeepsTheLaterOnesFromStarting) {
    rt::Runtime r(2);
    Probe late;
    auto res = run(r, rt::select(ready(8), after(1ms, 9, &late)));
    ASSERT_EQ(res.index(), 0u);
    EXPECT_EQ(std::get<0>(res), 8);
    EXPECT_FALSE(late.started.load());
    EXPECT_TRUE(late.ended.load());  // its frame was dropped unrun
}

TEST(Select, CancellingTheCallerCancelsEveryBranch) {
    rt::Runtime r(4);
    Probe a, b;
    auto h = rt::spawn(r, [](Probe* a, Probe* b) -> rt::Task<void> {
        co_await rt::select(after(1h, 1, a), void_after(1h, b));
    }(&a, &b));
    ASSERT_TRUE(eventually([&] { return a.started && b.started; }));
    h.abort();
    EXPECT_TRUE(run(r, h.join(), 2000ms).is_cancelled());
    EXPECT_TRUE(a.cancelled && a.ended);
    EXPECT_TRUE(b.cancelled && b.ended);
}

TEST(Select, TimedOutReceiveLeavesTheItemInTheChannel) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    auto body = [](rt::mpsc::Receiver<int>* rx) -> rt::Task<std::size_t> {
        auto res = co_await rt::select(rx->recv(), rt::sleep(5ms));
        co_return res.index();
    };
    EXPECT_EQ(run(r, body(&rx)), 1u);
    tx.try_send(6);
    EXPECT_EQ(*rx.try_recv(), 6);
    tx.try_send(7);
    EXPECT_EQ(run(r, body(&rx)), 0u);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);
}

TEST(Select, NestedInsideTimeout) {
    rt::Runtime r(4);
    Probe a, b;
    auto res = run(r, rt::timeout(5ms, rt::select(after(1h, 1, &a), after(1h, 2, &b))));
    EXPECT_FALSE(res.has_value());
    EXPECT_TRUE(a.cancelled && a.ended && b.cancelled && b.ended);
}

}  // namespace
