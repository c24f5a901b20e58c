#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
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

// A branch that does not react to cancellation (a blocking call) when the runtime goes: the
// shutdown gives up on it after its grace period and the context drops the branch's frame. The
// task running select still ends (as cancelled) instead of staying parked forever with its frame.
TEST(Select, TaskStillEndsWhenTheRuntimeDropsABranchThatIgnoredCancellation) {
    bool started = false;
    auto h = rt_test::spawn_and_drop_the_runtime_under_a_blocking_call(
        [](rt::Task<void> call) -> rt::Task<void> { co_await rt::select(std::move(call), rt::sleep(1h)); }, started);
    ASSERT_TRUE(started);
    EXPECT_TRUE(h.is_finished());
    rt::Runtime other(1);
    EXPECT_TRUE(run(other, h.join(), 2000ms).is_cancelled());
}

// A waiting take (a channel receive, a join) woken in the same moment as the branch that wins:
// on a one-worker runtime, `trigger` queues both completions on select's strand before either
// runs, the winner's first. The loser must leave what it was woken for where it was.
struct LoserCase {
    const char* name;
    // Sets up the primitive; returns the take to race, the trigger (which also cancels `token`)
    // and the check that what it delivered can still be taken.
    std::function<void(rt::Runtime&, rt::CancellationToken, rt::Task<std::size_t>&, std::function<void()>&,
                       std::function<void(rt::Runtime&)>&)>
        setup;
    friend void PrintTo(const LoserCase& c, std::ostream* os) { *os << c.name; }
};

template <class T>
rt::Task<std::size_t> race_with_token(rt::Task<T> take, rt::CancellationToken token) {
    auto cancelled = token.cancelled();
    auto res = co_await rt::select(std::move(take), std::move(cancelled));
    co_return res.index();
}

rt::Task<std::string> gated_text(rt::oneshot::Receiver<int> gate) {
    co_await gate.recv();
    co_return std::string("kept result");
}

const LoserCase kLoserCases[] = {
    {"mpsc_recv",
     [](rt::Runtime&, rt::CancellationToken token, rt::Task<std::size_t>& race, std::function<void()>& trigger,
        std::function<void(rt::Runtime&)>& check) {
         auto ch =
             std::make_shared<std::pair<rt::mpsc::Sender<int>, rt::mpsc::Receiver<int>>>(rt::mpsc::channel<int>(4));
         race = race_with_token(ch->second.recv(), token);
         trigger = [ch, token] {
             token.cancel();
             ch->first.try_send(6);
         };
         check = [ch](rt::Runtime&) { EXPECT_EQ(ch->second.try_recv().value_or(-1), 6); };
     }},
    {"broadcast_recv",
     [](rt::Runtime&, rt::CancellationToken token, rt::Task<std::size_t>& race, std::function<void()>& trigger,
        std::function<void(rt::Runtime&)>& check) {
         auto ch = std::make_shared<std::pair<rt::broadcast::Sender<int>, rt::broadcast::Receiver<int>>>(
             rt::broadcast::channel<int>(4));
         race = race_with_token(ch->second.recv(), token);
         trigger = [ch, token] {
             token.cancel();
             ch->first.send(6);
         };
         check = [ch](rt::Runtime&) {
             auto got = ch->second.try_recv();
             ASSERT_TRUE(got && got->is_value());
             EXPECT_EQ(got->value(), 6);
         };
     }},
    {"oneshot_recv",
     [](rt::Runtime&, rt::CancellationToken token, rt::Task<std::size_t>& race, std::function<void()>& trigger,
        std::function<void(rt::Runtime&)>& check) {
         auto ch = std::make_shared<std::pair<rt::oneshot::Sender<int>, rt::oneshot::Receiver<int>>>(
             rt::oneshot::channel<int>());
         race = race_with_token(ch->second.recv(), token);
         trigger = [ch, token] {
             token.cancel();
             ch->first.send(6);
         };
         check = [ch](rt::Runtime&) { EXPECT_EQ(ch->second.try_recv().value_or(-1), 6); };
     }},
    // A member ends (its completion queued first), then the token is cancelled before the
    // set's waiter has run.
    {"join_set_join_next",
     [](rt::Runtime& r, rt::CancellationToken token, rt::Task<std::size_t>& race, std::function<void()>& trigger,
        std::function<void(rt::Runtime&)>& check) {
         auto set = std::make_shared<rt::JoinSet<std::string>>();
         auto gate = std::make_shared<std::pair<rt::oneshot::Sender<int>, rt::oneshot::Receiver<int>>>(
             rt::oneshot::channel<int>());
         set->spawn(r.executor(), gated_text(std::move(gate->second)));
         race = race_with_token(set->join_next(), token);
         trigger = [gate, token] {
             gate->first.send(0);
             token.cancel();
         };
         check = [set](rt::Runtime& r) {
             ASSERT_EQ(set->size(), 1u);
             auto res = run(r, set->join_next());
             ASSERT_TRUE(res && res->is_ok());
             EXPECT_EQ(res->value(), "kept result");
         };
     }},
    {"join_handle_join",
     [](rt::Runtime& r, rt::CancellationToken token, rt::Task<std::size_t>& race, std::function<void()>& trigger,
        std::function<void(rt::Runtime&)>& check) {
         auto gate = std::make_shared<std::pair<rt::oneshot::Sender<int>, rt::oneshot::Receiver<int>>>(
             rt::oneshot::channel<int>());
         auto h = std::make_shared<rt::JoinHandle<std::string>>(rt::spawn(r, gated_text(std::move(gate->second))));
         race = race_with_token(h->join(), token);
         trigger = [gate, token] {
             gate->first.send(0);
             token.cancel();
         };
         check = [h](rt::Runtime& r) {
             auto res = run(r, h->join());
             ASSERT_TRUE(res.is_ok());
             EXPECT_EQ(res.value(), "kept result");
         };
     }},
};

class LoserWokenWithTheWinner : public ::testing::TestWithParam<LoserCase> {};

TEST_P(LoserWokenWithTheWinner, LeavesWhatItWasWokenFor) {
    rt::Runtime r(1);
    rt::CancellationToken token;
    rt::Task<std::size_t> race;
    std::function<void()> trigger;
    std::function<void(rt::Runtime&)> check;
    GetParam().setup(r, token, race, trigger, check);
    auto h = rt::spawn(r, std::move(race));
    // Runs after select has started its branches and they are parked (one worker: the queue is
    // served in order, and a few rounds of it are plenty).
    auto fire = rt::spawn(r, [](std::function<void()> trigger) -> rt::Task<void> {
        for (int i = 0; i < 20; ++i) co_await rt::yield_now();
        trigger();
    }(trigger));
    run(r, fire.join());
    auto won = run(r, h.join());
    ASSERT_TRUE(won.is_ok()) << won.description();
    ASSERT_EQ(won.value(), 1u) << "the token's branch no longer completes first: the race is not set up";
    check(r);
}

INSTANTIATE_TEST_SUITE_P(Select, LoserWokenWithTheWinner, ::testing::ValuesIn(kLoserCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
