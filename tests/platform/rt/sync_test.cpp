/*
 * Tests the runtime's mutex and reader-writer lock, mostly with tasks that contend on a pool of
 * worker threads. The locks and counters are locals of the test body and reach the tasks as
 * pointer parameters, which live in the coroutine frame. The test thread joins its tasks through
 * run() before it checks the final values, so a lost wake-up shows as a timeout. Where arrival
 * order matters, a guard taken on the test thread keeps the lock busy until the tasks have queued.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

TEST(Mutex, MutualExclusionUnderContention) {
    rt::Runtime r(8);
    rt::Mutex m;
    std::atomic<int> inside{0}, max_inside{0};
    long counter = 0;  // deliberately unsynchronised apart from the mutex
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 32; ++t)
        hs.push_back(rt::spawn(r, [](rt::Mutex* m, std::atomic<int>* in, std::atomic<int>* mx, long* c) -> rt::Task<void> {
            for (int i = 0; i < 200; ++i) {
                auto g = co_await m->lock();
                int now = in->fetch_add(1) + 1;
                int seen = mx->load();
                // Raises the recorded maximum to `now`. A failed exchange reloads `seen`, so the
                // loop also ends when another task has stored a value at least as high.
                while (now > seen && !mx->compare_exchange_weak(seen, now)) {
                }
                // Read and write are split around the yield: a second holder let in there would
                // read the same value, and one of the two increments would be lost from the
                // expected 6400.
                long v = *c;
                if (i % 16 == 0) co_await rt::yield_now();  // hold it across a suspension
                *c = v + 1;
                in->fetch_sub(1);
            }
        }(&m, &inside, &max_inside, &counter)));
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join(), 30000ms).is_ok());
    EXPECT_EQ(counter, 32 * 200);
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, TryLockFailsWhileHeld) {
    rt::Mutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    // The explicit unlock frees the mutex, as `g` is still alive when the last try_lock has to
    // succeed.
    g->unlock();
    EXPECT_TRUE(m.try_lock());
}

TEST(Mutex, WaitersAreServedInArrivalOrder) {
    // One worker runs each task up to its wait before it starts the next, so the tasks queue in
    // the order they were spawned, whatever the load.
    rt::Runtime r(1);
    rt::Mutex m;
    auto held = m.try_lock();
    std::vector<int> order;
    std::atomic<int> arrived{0};
    std::vector<rt::JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i)
        hs.push_back(rt::spawn(r, [](rt::Mutex* m, std::vector<int>* o, std::atomic<int>* a, int i) -> rt::Task<void> {
            // Counted just before the wait, so the test may see 5 while the last task is still on
            // its way to the lock; the four before it are queued by then.
            a->fetch_add(1);
            auto g = co_await m->lock();
            o->push_back(i);
        }(&m, &order, &arrived, i)));
    ASSERT_TRUE(eventually([&] { return arrived.load() == 5; }));
    held->unlock();
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join()).is_ok());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RwLock, ReadersHoldItTogether) {
    rt::Runtime r(8);
    rt::RwLock l;
    std::atomic<int> readers{0};
    std::vector<rt::JoinHandle<bool>> hs;
    for (int i = 0; i < 6; ++i)
        hs.push_back(rt::spawn(r, [](rt::RwLock* l, std::atomic<int>* n) -> rt::Task<bool> {
            auto g = co_await l->read();
            // The count is never lowered, so a reader that leaves early cannot hide the moment all
            // six were in. If readers shut each other out, the loop gives up after 2000 sleeps and
            // returns false.
            n->fetch_add(1);
            // Every reader waits (holding its read lock) until all six are in at once.
            for (int k = 0; k < 2000 && n->load() < 6; ++k) co_await rt::sleep(1ms);
            co_return n->load() == 6;
        }(&l, &readers)));
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join()).value());
}

TEST(RwLock, WriterExcludesReadersAndWriters) {
    rt::Runtime r(8);
    rt::RwLock l;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> violated{false};
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 16; ++t)
        hs.push_back(rt::spawn(r, [](rt::RwLock* l, std::atomic<int>* rd, std::atomic<int>* wr, std::atomic<bool>* bad,
                                     int t) -> rt::Task<void> {
            for (int i = 0; i < 100; ++i) {
                // Each task writes on 25 of its 100 rounds, and `t` staggers them: on round 0,
                // tasks 0, 4, 8 and 12 write while the other twelve read.
                if ((i + t) % 4 == 0) {
                    auto g = co_await l->write();
                    if (wr->fetch_add(1) != 0 || rd->load() != 0) bad->store(true);
                    co_await rt::yield_now();
                    wr->fetch_sub(1);
                } else {
                    auto g = co_await l->read();
                    rd->fetch_add(1);
                    if (wr->load() != 0) bad->store(true);
                    co_await rt::yield_now();
                    rd->fetch_sub(1);
                }
            }
        }(&l, &readers, &writers, &violated, t)));
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join(), 30000ms).is_ok());
    EXPECT_FALSE(violated.load());
}

TEST(RwLock, QueuedWriterIsNotStarvedByNewReaders) {
    rt::Runtime r(4);
    rt::RwLock l;
    auto first = l.try_read();
    ASSERT_TRUE(first);
    std::atomic<bool> wrote{false};
    auto writer = rt::spawn(r, [](rt::RwLock* l, std::atomic<bool>* w) -> rt::Task<void> {
        auto g = co_await l->write();
        w->store(true);
    }(&l, &wrote));
    // Once the writer is queued, a newcomer queues behind it.
    EXPECT_TRUE(eventually([&] { return !l.try_read(); }));
    std::atomic<bool> late_reader_saw_write{false};
    auto reader = rt::spawn(r, [](rt::RwLock* l, std::atomic<bool>* wrote, std::atomic<bool>* saw) -> rt::Task<void> {
        auto g = co_await l->read();
        saw->store(wrote->load());
    }(&l, &wrote, &late_reader_saw_write));
    // Gives the reader time to queue while `first` still blocks the writer. A reader that comes
    // later is behind the writer anyway, so the final check does not depend on this sleep.
    std::this_thread::sleep_for(5ms);
    first->unlock();
    EXPECT_TRUE(run(r, writer.join()).is_ok());
    EXPECT_TRUE(run(r, reader.join()).is_ok());
    EXPECT_TRUE(late_reader_saw_write.load());
}

TEST(RwLock, CancelledQueuedWriterLetsTheReadersBehindItIn) {
    rt::Runtime r(4);
    rt::RwLock l;
    auto first = l.try_read();
    auto writer = rt::spawn(r, [](rt::RwLock* l) -> rt::Task<void> { auto g = co_await l->write(); }(&l));
    // Only read locks are held, so try_read keeps succeeding until the writer waits; the guard of
    // a successful probe dies with the temporary.
    ASSERT_TRUE(eventually([&] { return !l.try_read(); }));  // the writer is queued
    auto reader = rt::spawn(r, [](rt::RwLock* l) -> rt::Task<void> { auto g = co_await l->read(); }(&l));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(reader.is_finished());
    // The abort must take the writer out of the queue and also wake the reader behind it; without
    // that wake-up the reader's join would run into its limit.
    writer.abort();
    EXPECT_TRUE(run(r, writer.join(), 2000ms).is_cancelled());
    EXPECT_TRUE(run(r, reader.join(), 2000ms).is_ok());  // while `first` is still held
    first->unlock();
    EXPECT_TRUE(l.try_write());
}

}  // namespace
