/*
 * Exercises a broadcast channel in which each receiver reads the sent values at its own pace.
 * Sending never waits: a receiver that falls more than the capacity behind is told how many values
 * it missed and goes on from the oldest one still held. The tests follow that cursor through
 * subscribing, copying and resubscribing, and check that closing is reported only after the held
 * values are read. Where timing does not matter they use try_recv without a runtime; waking and
 * ordering are tested with spawned tasks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

TEST(Broadcast, SendWithoutReceiversDropsAndReportsZero) {
    auto [tx, rx] = rt::broadcast::channel<int>(4);
    // send returns how many receivers the value is meant for, here just rx.
    EXPECT_EQ(tx.send(1), 1u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(2), 0u);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv(), std::nullopt);  // nothing from before it subscribed
    EXPECT_EQ(tx.send(3), 1u);
    EXPECT_EQ(late.try_recv()->value(), 3);
}

TEST(Broadcast, SubscriberSeesOnlyLaterSends) {
    rt::Runtime r(2);
    auto [tx, rx] = rt::broadcast::channel<int>(8);
    tx.send(1);
    auto rx2 = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(run(r, rx.recv()).value(), 1);
    EXPECT_EQ(run(r, rx.recv()).value(), 2);
    EXPECT_EQ(run(r, rx2.recv()).value(), 2);
}

TEST(Broadcast, LaggedReportsTheExactCountThenContinuesWithTheOldestHeld) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t lagged;
    };
    // The lag is sent minus capacity. With capacity 4 and 6 sends, values 0 to 5 go out, 0 and 1
    // are overwritten, and reading resumes at 2. The 2048 and 2049 pair tests being exactly one
    // over.
    for (Case c : {Case{4, 6, 2}, Case{4, 5, 1}, Case{2048, 2049, 1}, Case{3, 30, 27}}) {
        auto [tx, rx] = rt::broadcast::channel<int>(c.capacity);
        for (int i = 0; i < c.sent; ++i) tx.send(i);
        auto first = rx.try_recv();
        ASSERT_TRUE(first && first->is_lagged()) << c.capacity;
        EXPECT_EQ(first->lagged(), c.lagged);
        EXPECT_EQ(*first, rt::broadcast::RecvResult<int>(rt::broadcast::Lagged{c.lagged}));
        // Values equal their send index, so the lag count is also the first value still held.
        for (int want = static_cast<int>(c.lagged); want < c.sent; ++want) {
            auto r = rx.try_recv();
            ASSERT_TRUE(r && r->is_value());
            EXPECT_EQ(r->value(), want);
        }
        EXPECT_EQ(rx.try_recv(), std::nullopt);
    }
}

TEST(Broadcast, ClosedOnlyAfterEveryHeldValueWasRead) {
    rt::Runtime r(2);
    auto [tx, rx] = rt::broadcast::channel<std::string>(4);
    // The channel stays open while either sender exists; dropping tx alone must not close it.
    auto tx2 = tx;
    tx.send("a");
    tx2.send("b");
    { auto gone = std::move(tx); }
    tx2.send("c");
    { auto gone = std::move(tx2); }
    EXPECT_EQ(run(r, rx.recv()).value(), "a");
    EXPECT_EQ(run(r, rx.recv()).value(), "b");
    EXPECT_EQ(run(r, rx.recv()).value(), "c");
    EXPECT_TRUE(run(r, rx.recv()).is_closed());
    // Closed is a lasting state, not a one-time message.
    EXPECT_TRUE(run(r, rx.recv()).is_closed());
}

TEST(Broadcast, WaitingReceiverWakesOnCloseAndOnSend) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::broadcast::channel<int>(4);
    auto rx2 = tx.subscribe();
    auto a = rt::spawn(r, [](rt::broadcast::Receiver<int> rx) -> rt::Task<int> {
        auto v = co_await rx.recv();
        co_return v.value();
    }(std::move(rx)));
    auto b = rt::spawn(r, [](rt::broadcast::Receiver<int> rx) -> rt::Task<bool> {
        auto v = co_await rx.recv();
        EXPECT_EQ(v.value(), 5);
        co_return (co_await rx.recv()).is_closed();
    }(std::move(rx2)));
    // Lets both tasks reach their first recv, so that the send has to wake them rather than find
    // them arriving late.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tx.send(5), 2u);
    EXPECT_EQ(run(r, a.join(), 2000ms).value(), 5);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(run(r, b.join(), 2000ms).value());
}

TEST(Broadcast, CopiedReceiverIsAnIndependentCursor) {
    auto [tx, rx] = rt::broadcast::channel<int>(8);
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(rx.try_recv()->value(), 1);
    // The copy starts at the original's current position, after 1, and from then on they move
    // separately.
    auto copy = rx;
    EXPECT_EQ(rx.try_recv()->value(), 2);
    EXPECT_EQ(copy.try_recv()->value(), 2);
    tx.send(3);
    EXPECT_EQ(copy.try_recv()->value(), 3);
    EXPECT_EQ(rx.len(), 1u);
    EXPECT_EQ(rx.try_recv()->value(), 3);
    // Unlike a copy, resubscribing starts at the end, so earlier values are not seen.
    auto fresh = rx.resubscribe();
    EXPECT_EQ(fresh.try_recv(), std::nullopt);
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasThem) {
    auto [tx, rx] = rt::broadcast::channel<std::shared_ptr<int>>(8);
    auto rx2 = tx.subscribe();
    auto tracked = std::make_shared<int>(1);
    tx.send(tracked);
    // One reference is tracked itself, the other the single stored value that both receivers
    // share.
    EXPECT_EQ(tracked.use_count(), 2);
    { auto got = rx.try_recv(); }
    EXPECT_EQ(tracked.use_count(), 2);  // rx2 has not read it yet
    { auto got = rx2.try_recv(); }
    EXPECT_EQ(tracked.use_count(), 1);

    tx.send(tracked);
    EXPECT_EQ(tracked.use_count(), 2);
    { auto gone = std::move(rx2); }  // dropping an unread receiver releases its share
    { auto got = rx.try_recv(); }
    // With rx2 gone, rx was the last receiver due the value, so its read frees the channel's
    // reference.
    EXPECT_EQ(tracked.use_count(), 1);
}

TEST(Broadcast, FourReceiversOnSeveralThreadsGetEverythingInOrder) {
    rt::Runtime r(8);
    constexpr int kItems = 20000;
    // One slot more than the number of items, so even a receiver that has read nothing cannot lag.
    auto [tx, rx] = rt::broadcast::channel<int>(kItems + 1);
    std::vector<rt::JoinHandle<int>> hs;
    for (int i = 0; i < 4; ++i)
        hs.push_back(rt::spawn(r, [](rt::broadcast::Receiver<int> rx) -> rt::Task<int> {
            int next = 0;
            for (;;) {
                auto v = co_await rx.recv();
                if (v.is_closed()) break;
                EXPECT_TRUE(v.is_value());
                // Returning -1 on a gap or wrong order makes the final comparison with kItems
                // fail.
                if (!v.is_value() || v.value() != next) co_return -1;
                ++next;
            }
            co_return next;
        }(i == 0 ? std::move(rx) : tx.subscribe())));
    // The four receivers already exist here, so each starts at 0. The producer owns the only
    // sender, and its end closes the channel and lets the receiving loops finish.
    auto producer = rt::spawn(r, [](rt::broadcast::Sender<int> tx) -> rt::Task<void> {
        for (int i = 0; i < kItems; ++i) {
            tx.send(i);
            if (i % 100 == 0) co_await rt::yield_now();
        }
    }(std::move(tx)));
    EXPECT_TRUE(run(r, producer.join(), 20000ms).is_ok());
    for (auto& h : hs) EXPECT_EQ(run(r, h.join(), 20000ms).value(), kItems);
}

TEST(Broadcast, SlowReceiverLagsWhileSenderNeverWaits) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::broadcast::channel<int>(16);
    for (int i = 0; i < 1000; ++i) tx.send(i);  // would block forever if sends waited
    auto res = run(r, rx.recv());
    ASSERT_TRUE(res.is_lagged());
    EXPECT_EQ(res.lagged(), 1000u - 16u);
    // Values 984 to 999 are the 16 still held, so reading resumes at 984.
    EXPECT_EQ(run(r, rx.recv()).value(), 1000 - 16);
}

}  // namespace
