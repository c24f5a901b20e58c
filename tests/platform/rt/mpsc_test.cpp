/*
 * Tests the bounded rt::mpsc channel: its capacity limit, the order of items, closing from either
 * end, and waits cancelled by a timeout. Tests without a runtime use only try_send and try_recv;
 * the others spawn coroutines that wait in send or recv while the test thread acts on the opposite
 * end. An endpoint is dropped by moving it into a local named gone inside a small block. Since
 * senders are copyable, the channel closes for the receiver only when the last copy is gone, so
 * tests that expect a close must also give up their own sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

TEST(Mpsc, TrySendReportsFullAndKeepsTheValue) {
    auto [tx, rx] = rt::mpsc::channel<std::unique_ptr<int>>(2);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), rt::mpsc::TrySendResult::Ok);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(2)), rt::mpsc::TrySendResult::Ok);
    // Kept in a named variable so the test can see whether the failed call below took the pointer.
    auto third = std::make_unique<int>(3);
    // std::move only offers the value. The buffer already holds 1 and 2, so the call must fail
    // without moving from third, and the caller can retry with it.
    EXPECT_EQ(tx.try_send(std::move(third)), rt::mpsc::TrySendResult::Full);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(*third, 3);
    EXPECT_EQ(**rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(std::move(third)), rt::mpsc::TrySendResult::Ok);
    EXPECT_EQ(third, nullptr);
    // Taking 1 made room for 3, so the two items counted here are 2 and 3.
    EXPECT_EQ(rx.len(), 2u);
}

TEST(Mpsc, TrySendAfterReceiverDropIsClosed) {
    auto [tx, rx] = rt::mpsc::channel<std::string>(4);
    { auto gone = std::move(rx); }
    std::string v = "kept";
    EXPECT_EQ(tx.try_send(std::move(v)), rt::mpsc::TrySendResult::Closed);
    // As with a full channel, a refused value stays with the caller.
    EXPECT_EQ(v, "kept");
    EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, TryRecvTellsEmptyFromClosed) {
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);
    tx.try_send(9);
    { auto gone = std::move(tx); }
    // The sender is already gone, yet the buffered 9 comes out first. Closed is reported only once
    // the buffer is drained.
    EXPECT_EQ(*rx.try_recv(), 9);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Closed);
}

TEST(Mpsc, SendWaitsWhileFullUntilTheReceiverTakesOne) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    std::atomic<int> sent{0};
    auto producer = rt::spawn(r, [](rt::mpsc::Sender<int> tx, std::atomic<int>* sent) -> rt::Task<void> {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(co_await tx.send(i));
            sent->fetch_add(1);
        }
    }(tx, &sent));
    // Capacity 2 lets the sends of 0 and 1 complete, while the send of 2 has to wait.
    ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
    // The pause gives a send that wrongly ignores the limit time to show up in the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.load(), 2);  // blocked on the full buffer
    // Removing 0 frees one slot, so the waiting send of 2 completes and the count becomes 3. The
    // send of 3 then waits in its turn.
    EXPECT_EQ(*rx.try_recv(), 0);
    ASSERT_TRUE(eventually([&] { return sent.load() == 3; }));
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sent.load(), 3);
    // Each recv frees a slot for the producer, so the remaining values 1 to 4 arrive in order and
    // the producer can finish.
    for (int want = 1; want < 5; ++want) EXPECT_EQ(run(r, rx.recv()), want);
    EXPECT_TRUE(run(r, producer.join()).is_ok());
}

TEST(Mpsc, BufferedItemsSurviveTheLastSenderAndThenItCloses) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(8);
    // The only sender moves into the task and is destroyed with it. Capacity 8 lets all eight
    // sends finish with no one receiving.
    auto h = rt::spawn(r, [](rt::mpsc::Sender<int> tx) -> rt::Task<void> {
        for (int i = 0; i < 8; ++i) co_await tx.send(i);
    }(std::move(tx)));
    EXPECT_TRUE(run(r, h.join()).is_ok());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(run(r, rx.recv()), i);
    EXPECT_EQ(run(r, rx.recv()), std::nullopt);
}

TEST(Mpsc, WaitingReceiverSeesCloseWhenTheLastSenderGoes) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto h = rt::spawn(r, [](rt::mpsc::Receiver<int> rx) -> rt::Task<bool> {
        co_return !(co_await rx.recv()).has_value();
    }(std::move(rx)));
    // The second sender must exist before the first is dropped, or the channel would close too
    // early.
    auto tx2 = tx;
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
    std::this_thread::sleep_for(10ms);
    // One sender is left, so the receiver has to go on waiting.
    EXPECT_FALSE(h.is_finished());
    { auto gone = std::move(tx2); }
    EXPECT_TRUE(run(r, h.join(), 2000ms).value());
}

TEST(Mpsc, BlockedSendFailsWhenTheReceiverIsDropped) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    tx.try_send(1);
    // The buffer holds 1, so this send must wait. Its false result can then come only from the
    // receiver's drop.
    auto h = rt::spawn(r, [](rt::mpsc::Sender<int> tx) -> rt::Task<bool> { co_return co_await tx.send(2); }(tx));
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(run(r, h.join(), 2000ms).value());
}

TEST(Mpsc, ManyProducersLoseAndDuplicateNothing) {
    rt::Runtime r(8);
    constexpr int kProducers = 8, kEach = 5000;
    auto [tx, rx] = rt::mpsc::channel<std::pair<int, int>>(16);
    std::vector<rt::JoinHandle<void>> hs;
    for (int p = 0; p < kProducers; ++p)
        hs.push_back(rt::spawn(r, [](rt::mpsc::Sender<std::pair<int, int>> tx, int p) -> rt::Task<void> {
            for (int i = 0; i < kEach; ++i) {
                // Every third item goes through a try_send loop and the others through an awaited
                // send, so both paths compete for the same 16 slots. The yield lets the receiver
                // run while the buffer is full.
                if (i % 3 == 0) {
                    while (tx.try_send(std::pair{p, i}) == rt::mpsc::TrySendResult::Full) co_await rt::yield_now();
                } else {
                    co_await tx.send({p, i});
                }
            }
        }(tx, p)));
    { auto gone = std::move(tx); }
    // The test's own sender was dropped just above, so recv returns nullopt once all eight
    // producers have finished, which ends the loop.
    auto counts = run(r, [](rt::mpsc::Receiver<std::pair<int, int>> rx) -> rt::Task<std::vector<int>> {
        // Holds the next expected index per producer. After item 4999 the entry is 5000, which
        // equals kEach.
        std::vector<int> next(kProducers, 0);
        while (auto item = co_await rx.recv()) {
            auto [p, i] = *item;
            EXPECT_EQ(i, next[p]) << "producer " << p;  // per-producer order, no gap, no duplicate
            next[p] = i + 1;
        }
        co_return next;
    }(std::move(rx)), 30000ms);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(counts[p], kEach);
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join()).is_ok());
}

TEST(Mpsc, RecvCancelledByTimeoutLeavesTheChannelIntact) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    // Repeats the cancelled wait, so that a slot or waiter left behind by one round would add up.
    for (int round = 0; round < 3; ++round) {
        auto res = run(r, rt::timeout(5ms, rx.recv()));
        EXPECT_FALSE(res.has_value());
    }
    // Full capacity is still there, and values flow in order.
    EXPECT_EQ(tx.try_send(1), rt::mpsc::TrySendResult::Ok);
    EXPECT_EQ(tx.try_send(2), rt::mpsc::TrySendResult::Ok);
    EXPECT_EQ(tx.try_send(3), rt::mpsc::TrySendResult::Full);
    EXPECT_EQ(run(r, rx.recv()), 1);
    EXPECT_EQ(run(r, rx.recv()), 2);
    // A waiting receiver is still woken by a later send.
    auto h = rt::spawn(r, [](rt::mpsc::Receiver<int>* rx) -> rt::Task<int> { co_return (co_await rx->recv()).value(); }(&rx));
    // Gives the task time to block in recv, so that the send has a waiter to wake.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(run(r, tx.send(4)));
    EXPECT_EQ(run(r, h.join(), 2000ms).value(), 4);
}

TEST(Mpsc, SendCancelledByTimeoutInsertsNothing) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    tx.try_send(1);
    auto res = run(r, rt::timeout(5ms, tx.send(2)));
    EXPECT_FALSE(res.has_value());
    EXPECT_EQ(*rx.try_recv(), 1);
    // Empty after the 1 shows that the cancelled send of 2 was not left queued, and the following
    // try_send shows that it holds no slot either.
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);
    EXPECT_EQ(tx.try_send(3), rt::mpsc::TrySendResult::Ok);
}

TEST(Mpsc, TimedRecvsRacingSendsNeverLoseAnItem) {
    rt::Runtime r(8);
    constexpr int kItems = 3000;
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    auto producer = rt::spawn(r, [](rt::mpsc::Sender<int> tx) -> rt::Task<void> {
        for (int i = 0; i < kItems; ++i) {
            // A 200 us pause every 64 items outlasts the receiver's 50 us limit, so some receives
            // time out while others race a send.
            if (i % 64 == 0) co_await rt::sleep(std::chrono::microseconds(200));
            co_await tx.send(i);
        }
    }(std::move(tx)));
    auto got = run(r, [](rt::mpsc::Receiver<int> rx) -> rt::Task<int> {
        int next = 0;
        for (;;) {
            auto res = co_await rt::timeout(std::chrono::microseconds(50), rx.recv());
            if (!res) continue;  // timed out; try again
            if (!*res) break;    // closed
            // Strict equality catches both a lost and a repeated item. After the last item, 2999,
            // next is 3000, the value compared with kItems.
            EXPECT_EQ(**res, next);
            next = **res + 1;
        }
        co_return next;
    }(std::move(rx)), 30000ms);
    EXPECT_EQ(got, kItems);
    EXPECT_TRUE(run(r, producer.join()).is_ok());
}

}  // namespace
