/*
 * Tests the rt::oneshot channel, which carries at most one value from a sender to a receiver. The
 * cases cover sending before and during a wait, dropping either end, and a receive that times out.
 * Several tasks take a pointer to an endpoint instead of owning it, so the test can use that
 * endpoint afterwards; it must therefore stay alive until the task has been joined. Values held in
 * a shared_ptr reveal through use_count whether the channel still keeps a copy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

TEST(Oneshot, ValueSentBeforeRecvIsDelivered) {
    rt::Runtime r(2);
    auto [tx, rx] = rt::oneshot::channel<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(7)));
    auto v = run(r, rx.recv());
    // The first check is for a delivered value, the second for a non-null pointer inside it.
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 7);
    // The one value has been taken.
    EXPECT_EQ(run(r, rx.recv()), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Closed);
}

TEST(Oneshot, WaitingReceiverIsWokenBySend) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::oneshot::channel<std::string>();
    auto h = rt::spawn(r, [](rt::oneshot::Receiver<std::string> rx) -> rt::Task<std::optional<std::string>> {
        co_return co_await rx.recv();
    }(std::move(rx)));
    std::this_thread::sleep_for(10ms);
    // Confirms that the task really is waiting, so the send below has to wake it instead of
    // finding no one there.
    EXPECT_FALSE(h.is_finished());
    EXPECT_TRUE(tx.send("reply"));
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), "reply");
}

TEST(Oneshot, DroppingTheSenderUnusedWakesTheReceiverWithNothing) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::oneshot::channel<int>();
    // With the sender alive and nothing sent the error is Empty; the same call after the drop
    // gives Closed.
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Empty);
    auto h = rt::spawn(r, [](rt::oneshot::Receiver<int>* rx) -> rt::Task<std::optional<int>> {
        co_return co_await rx->recv();
    }(&rx));
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::Closed);
}

TEST(Oneshot, DroppingTheReceiverFailsSendAndWakesClosed) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::oneshot::channel<std::shared_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    auto waiter = rt::spawn(r, [](rt::oneshot::Sender<std::shared_ptr<int>>* tx) -> rt::Task<void> {
        co_await tx->closed();
    }(&tx));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(waiter.is_finished());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(run(r, waiter.join()).is_ok());
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_shared<int>(1);
    // Passes a copy of the pointer. The refused send has to release it, which brings the count
    // back to 1.
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1);  // the channel kept no copy
    run(r, tx.closed());              // completes at once now
}

TEST(Oneshot, ValueNeverReceivedIsReleasedWithTheReceiver) {
    auto [tx, rx] = rt::oneshot::channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(value));
    // One reference is the local variable, the other sits in the channel. Dropping the receiver
    // must release the second even though the sender still exists.
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Oneshot, SecondSendIsRefused) {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_TRUE(tx.send(1));
    // A second send is a misuse and throws, unlike a send to a dropped receiver, which returns
    // false. The first value must stay untouched.
    EXPECT_THROW(tx.send(2), std::logic_error);
    EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(Oneshot, TimedOutRecvLosesNothing) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto first = run(r, rt::timeout(10ms, rx.recv()));
    // The timed-out recv must not use up the receiver: the same rx gets the value sent afterwards.
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(run(r, rx.recv()), 5);
}

// A recv timed out at a random moment around the send: the value is delivered exactly once,
// either to the timed-out recv (it won the race) or to the next try_recv.
TEST(Oneshot, RecvTimingOutAsTheValueArrivesNeverLosesIt) {
    rt::Runtime r(8);
    std::minstd_rand rng(3);
    for (int round = 0; round < 300; ++round) {
        auto [tx, rx] = rt::oneshot::channel<int>();
        // The limit and the delay before the send are both drawn from 0 to 200 us, so either can
        // come first.
        const auto limit = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200)(rng));
        auto h = rt::spawn(r, [](rt::oneshot::Receiver<int>* rx, std::chrono::microseconds d) -> rt::Task<int> {
            auto v = co_await rt::timeout(d, rx->recv());
            // The outer optional means the recv finished in time. The inner one then holds the
            // value, since the sender is not dropped during the round.
            if (v) co_return **v;
            co_return -1;
        }(&rx, limit));
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200)(rng)));
        ASSERT_TRUE(tx.send(round));
        auto res = run(r, h.join());
        ASSERT_TRUE(res.is_ok());
        // Rounds run from 0 to 299, so -1 cannot be mistaken for a value. It means the timeout
        // won, and the value must still be in the channel.
        if (res.value() == -1)
            ASSERT_EQ(*rx.try_recv(), round) << "round " << round;
        else
            ASSERT_EQ(res.value(), round);
    }
}

TEST(Oneshot, SenderAndReceiverDroppedOnDifferentThreads) {
    for (int round = 0; round < 200; ++round) {
        auto [tx, rx] = rt::oneshot::channel<std::shared_ptr<int>>();
        auto value = std::make_shared<int>(round);
        // The lambda is mutable because it moves the captured sender out to drop it on this
        // thread.
        std::thread a([tx = std::move(tx), value]() mutable {
            // The result is ignored, as the receiver may or may not be gone by now.
            tx.send(value);
            auto gone = std::move(tx);
        });
        std::thread b([rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
        a.join();
        b.join();
        // Whichever end went last, the channel must have released its copy. With both threads
        // joined, only the local reference remains.
        EXPECT_EQ(value.use_count(), 1);
    }
}

}  // namespace
