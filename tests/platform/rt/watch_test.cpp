/*
 * Checks a channel that holds one current value and lets each receiver track which version it has
 * seen. changed() waits for a version the receiver has not seen and gives false once the senders
 * are gone and nothing unseen is left; borrow_and_update() reads the value and marks it seen,
 * while borrow() only reads. Tests that must show that nothing is pending put changed() under a
 * short timeout and expect it to expire.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

// Works on the caller's own receiver through a pointer, so that receiver must stay alive and in
// place until the task ends.
rt::Task<bool> changed(rt::watch::Receiver<int>* rx) { co_return co_await rx->changed(); }

TEST(Watch, ReceiverSeesOnlyTheLatestValue) {
    rt::Runtime r(2);
    auto [tx, rx] = rt::watch::channel<int>(0);
    EXPECT_EQ(rx.borrow(), 0);
    EXPECT_TRUE(run(r, rt::timeout(5ms, rx.changed())).error() == rt::Elapsed{});  // nothing new yet
    for (int i = 1; i <= 5; ++i) tx.send(i);
    EXPECT_TRUE(run(r, rx.changed()));
    EXPECT_TRUE(run(r, rx.changed()));  // changed() marks nothing seen
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_EQ(rx.borrow_and_update(), 5);  // 1..4 were replaced, never queued
    EXPECT_FALSE(run(r, rt::timeout(5ms, rx.changed())).has_value());
    // An edit in place counts as a new version just as send() does: 5 becomes 50 and changed()
    // fires again.
    tx.send_modify([](int& v) { v *= 10; });
    EXPECT_TRUE(run(r, rx.changed()));
    EXPECT_EQ(rx.borrow_and_update(), 50);
    EXPECT_EQ(tx.borrow(), 50);
}

TEST(Watch, EverySubscriberIsWokenByOneSend) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::watch::channel<std::string>("idle");
    std::vector<rt::watch::Receiver<std::string>> rxs;
    rxs.push_back(rx);                // a copy
    rxs.push_back(tx.subscribe());    // a fresh subscriber
    rxs.push_back(std::move(rx));
    // The moved-from rx no longer counts: the copy, the new subscriber and the moved receiver make
    // three.
    EXPECT_EQ(tx.receiver_count(), 3u);
    std::atomic<int> waiting{0};
    std::vector<rt::JoinHandle<std::string>> hs;
    // The tasks keep pointers into rxs, so it must be full before this loop; a later push_back
    // could reallocate and leave them dangling.
    for (auto& x : rxs)
        hs.push_back(rt::spawn(r, [](rt::watch::Receiver<std::string>* rx, std::atomic<int>* w) -> rt::Task<std::string> {
            w->fetch_add(1);
            const bool changed = co_await rx->changed();
            EXPECT_TRUE(changed);
            co_return rx->borrow_and_update();
        }(&x, &waiting)));
    ASSERT_TRUE(eventually([&] { return waiting.load() == 3; }));
    // The counter goes up before the co_await, so it does not prove that the tasks are parked; the
    // pause gives them time to get there.
    std::this_thread::sleep_for(5ms);
    tx.send("busy");
    for (auto& h : hs) EXPECT_EQ(run(r, h.join()).value(), "busy");
}

TEST(Watch, EachCopyKeepsItsOwnSeenVersion) {
    rt::Runtime r(2);
    auto [tx, rx] = rt::watch::channel<int>(0);
    tx.send(1);
    // The copy takes over the seen version as it is now, with 1 still unseen, so it must be made
    // before rx marks 1 as seen.
    auto copy = rx;
    EXPECT_EQ(rx.borrow_and_update(), 1);
    EXPECT_FALSE(run(r, rt::timeout(5ms, rx.changed())).has_value());
    EXPECT_TRUE(run(r, copy.changed()));  // the copy has not seen 1 yet
    auto late = tx.subscribe();
    EXPECT_FALSE(run(r, rt::timeout(5ms, late.changed())).has_value());  // subscribed after 1
    { auto gone = std::move(copy); }
    // Only rx and late are left, as copy was moved into gone and destroyed with it.
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, ChangedIsFalseOnceEverySenderIsGone) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::watch::channel<int>(0);
    // A copied sender keeps the channel open by itself, so both must go before changed() gives
    // false.
    auto tx2 = tx;
    auto h = rt::spawn(r, changed(&rx));
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(h.is_finished());  // one sender left
    { auto gone = std::move(tx2); }
    EXPECT_FALSE(run(r, h.join()).value());
    EXPECT_FALSE(run(r, rx.changed()));
    EXPECT_EQ(rx.borrow(), 0);  // the value stays readable
}

TEST(Watch, UnseenValueIsReportedBeforeTheClose) {
    rt::Runtime r(2);
    auto [tx, rx] = rt::watch::channel<int>(0);
    tx.send(9);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(run(r, rx.changed()));
    EXPECT_EQ(rx.borrow_and_update(), 9);
    EXPECT_FALSE(run(r, rx.changed()));
}

TEST(Watch, TimedOutChangedLosesNothing) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::watch::channel<int>(0);
    // The expired wait must leave the receiver's seen version alone, or the 3 sent next could be
    // missed.
    EXPECT_FALSE(run(r, rt::timeout(5ms, rx.changed())).has_value());
    tx.send(3);
    EXPECT_TRUE(run(r, rx.changed()));
    EXPECT_EQ(rx.borrow_and_update(), 3);
}

TEST(Watch, WaitForReturnsTheFirstMatchingValue) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::watch::channel<int>(4);
    auto even = [](const int& v) { return v % 2 == 0; };
    EXPECT_EQ(run(r, rx.wait_for(even)), 4);  // the current value already matches
    std::atomic<bool> started{false};
    auto h = rt::spawn(r, [](rt::watch::Receiver<int>* rx, std::atomic<bool>* s) -> rt::Task<std::optional<int>> {
        s->store(true);
        // A local of the coroutine, so the predicate stays alive in its frame across the suspended
        // wait.
        auto big = [](const int& v) { return v >= 10; };
        co_return co_await rx->wait_for(big);
    }(&rx, &started));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // All three are below 10, so each may wake the task but must not end its wait. The pause gives
    // it time to look before the next send replaces the value.
    for (int v : {5, 7, 9}) {
        tx.send(v);
        std::this_thread::sleep_for(2ms);
        EXPECT_FALSE(h.is_finished()) << v;
    }
    tx.send(12);
    EXPECT_EQ(run(r, h.join()).value(), 12);
    // The returned value counts as seen.
    EXPECT_FALSE(run(r, rt::timeout(5ms, rx.changed())).has_value());
}

TEST(Watch, WaitForGivesUpWhenTheSendersAreGone) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::watch::channel<int>(1);
    auto h = rt::spawn(r, [](rt::watch::Receiver<int>* rx) -> rt::Task<std::optional<int>> {
        auto hundred = [](const int& v) { return v == 100; };
        co_return co_await rx->wait_for(hundred);
    }(&rx));
    std::this_thread::sleep_for(10ms);
    // The 2 does not match either, so the close that follows must end the wait with no value.
    tx.send(2);
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(r, h.join()).value(), std::nullopt);
}

TEST(Watch, LastValueSentBeforeTheCloseStillSatisfiesWaitFor) {
    rt::Runtime r(2);
    auto [tx, rx] = rt::watch::channel<int>(1);
    tx.send(100);
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(r, rx.wait_for([](const int& v) { return v == 100; })), 100);
}

// A burst of sends from one thread against a reader that only keeps up with some: the reader
// never sees a value go backwards and always ends on the last one.
TEST(Watch, ConcurrentSendsNeverGoBackwards) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::watch::channel<int>(0);
    auto reader = rt::spawn(r, [](rt::watch::Receiver<int> rx) -> rt::Task<int> {
        int last = 0;
        // Ends when the sender is gone, but not before an unseen last value has been reported, so
        // last ends at 20000.
        while (co_await rx.changed()) {
            int v = rx.borrow_and_update();
            // Strictly greater: a wake-up that brought the same value again would fail as well as
            // one that went back.
            EXPECT_GT(v, last);
            last = v;
        }
        co_return last;
    }(std::move(rx)));
    // The thread owns the only sender, so the channel closes when the thread's function is done.
    // Left in the test's scope, the sender would keep the reader waiting forever.
    std::thread writer([tx = std::move(tx)]() mutable {
        for (int i = 1; i <= 20000; ++i) tx.send(i);
    });
    writer.join();
    EXPECT_EQ(run(r, reader.join()).value(), 20000);
}

}  // namespace
