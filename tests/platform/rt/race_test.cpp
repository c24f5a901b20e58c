// Races between the runtime's own moving parts: shutdown against spawn and block_on, abort
// against completion, cancellation against a lock grant or a channel hand-over. Every test is
// bounded in time and repeats the racy step many times on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/log/log.h"
#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

// Completes without suspending, which makes it the shortest task available for racing a spawn, a
// block_on or an abort.
rt::Task<int> answer() { co_return 42; }

// Small pseudo-random waits, different per task, so cancellations land at varied points.
std::chrono::microseconds jitter(std::minstd_rand& rng, int max_us) {
    // Both bounds are included, so 0 is possible and gives a wait that expires at once. The caller
    // supplies the generator, so tasks that each own one need no lock.
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(rng));
}

TEST(RuntimeRace, TaskSpawnedAfterShutdownEndsAsCancelledWithTheRuntime) {
    // Declared outside the runtime's block so it can be examined after the runtime is destroyed.
    rt::JoinHandle<int> h;
    {
        rt::Runtime r(2);
        r.shutdown();
        h = rt::spawn(r, answer());
        // After shutdown no worker picks up the task, so it stays unfinished until the runtime is
        // destroyed.
        EXPECT_FALSE(h.is_finished());
    }
    // The task never ran; it ended with the runtime and its handle outlives it safely.
    ASSERT_TRUE(h.is_finished());
    // The join needs a live executor, so a second runtime reads the result left by the first.
    rt::Runtime other(1);
    EXPECT_TRUE(run(other, h.join(), 2000ms).is_cancelled());
}

TEST(RuntimeRace, BlockOnRacingShutdownNeverHangs) {
    for (int round = 0; round < 200; ++round) {
        auto r = std::make_unique<rt::Runtime>(2);
        // Holds the caller back until the main thread is ready, so that thread start-up does not
        // use up the short delay before shutdown.
        std::atomic<bool> go{false};
        std::promise<std::string> outcome;
        auto ended = outcome.get_future();
        std::thread caller([&] {
            while (!go.load()) std::this_thread::yield();
            try {
                // The loop has no normal exit. Only an exception from block_on ends it, so
                // shutdown must reach the caller either during a call or at the start of the next
                // one.
                for (;;) rt::block_on(*r, answer());
            } catch (const std::system_error& e) {
                // A call cut off while in progress ends with operation_aborted. Any other code is
                // stored as its message and fails the check below.
                outcome.set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
            } catch (const std::logic_error&) {
                // A call begun after the shutdown is turned down with a logic_error. Both specific
                // handlers must precede the one for std::exception, which would otherwise catch
                // them too.
                outcome.set_value("refused");
            } catch (const std::exception& e) {
                outcome.set_value(std::string("unexpected: ") + e.what());
            }
        });
        go = true;
        // Moves the shutdown through 0 to 49 us after the start, so it meets block_on at different
        // stages.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
        r->shutdown();
        // Waits with a limit instead of joining first: joining a stuck caller would hang the whole
        // test rather than fail it.
        const bool returned = ended.wait_for(5s) == std::future_status::ready;
        r.reset();  // frees a caller that is still stuck, so the thread can be joined
        caller.join();
        ASSERT_TRUE(returned) << "block_on still blocked after shutdown, round " << round;
        auto what = ended.get();
        EXPECT_TRUE(what == "aborted" || what == "refused") << what;
    }
}

TEST(RuntimeRace, ExceptionFromAPlainHandlerDoesNotStopTheWorker) {
    // Installed before the runtime so that the worker's log record is captured.
    logging::Capture cap;
    rt::Runtime r(1);
    // Posted directly to the executor, so there is no task or join handle to carry the exception.
    // It escapes into the worker's own loop.
    asio::post(r.executor(), [] { throw std::runtime_error("handler exploded"); });
    EXPECT_EQ(run(r, answer(), 5000ms), 42);  // the only worker is still serving
    auto recs = cap.find("handler exploded", "rt");
    // The exception must be logged exactly once under rt, neither swallowed nor repeated.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Error);
}

TEST(RuntimeRace, AbortRacingCompletionAlwaysEndsOkOrCancelled) {
    rt::Runtime r(8);
    std::minstd_rand rng(1);
    for (int round = 0; round < 50; ++round) {
        std::vector<rt::JoinHandle<int>> hs;
        for (int i = 0; i < 64; ++i)
            hs.push_back(rt::spawn(r, [](int i) -> rt::Task<int> {
                // Odd tasks suspend once and even ones run straight through. The aborter targets
                // the even indices, whose tasks may already have finished when the abort arrives.
                if (i % 2) co_await rt::yield_now();
                co_return i;
            }(i), (i % 3 == 0) ? rt::AbortOnDrop::Yes : rt::AbortOnDrop::No));
        // Aborts from a separate thread while the workers run the tasks. The vector is complete by
        // now and keeps its size, so the references to its handles stay valid.
        std::thread aborter([&] {
            for (std::size_t i = 0; i < hs.size(); i += 2) hs[i].abort();
        });
        std::this_thread::sleep_for(jitter(rng, 50));
        aborter.join();
        for (std::size_t i = 0; i < hs.size(); ++i) {
            // Task 3 is never aborted and must return 3, while task 4 may return 4 or be
            // cancelled. Joining before the handles are dropped also keeps AbortOnDrop from
            // cancelling a task here.
            auto res = run(r, hs[i].join(), 5000ms);
            if (res.is_ok())
                EXPECT_EQ(res.value(), static_cast<int>(i));
            else
                EXPECT_TRUE(res.is_cancelled() && i % 2 == 0) << i << " " << res.description();
        }
    }
}

TEST(RuntimeRace, RuntimesTornDownWithTasksWaitingEverywhere) {
    for (int round = 0; round < 30; ++round) {
        rt::Mutex m;
        // The guards for the mutex and the read-write lock are held outside the runtime's block,
        // so every locker below stays queued until the runtime is torn down.
        auto held = m.try_lock();
        rt::RwLock l;
        auto held_w = l.try_write();
        auto [tx, rx] = rt::mpsc::channel<int>(1);
        // Fills the single slot, so that the eight senders have to wait.
        tx.try_send(0);
        auto [btx, brx] = rt::broadcast::channel<int>(2);
        rt::CancellationToken token;
        std::vector<rt::JoinHandle<void>> hs;
        {
            rt::Runtime r(4);
            // Seven kinds of waiting task, eight of each, give 56 tasks for the destructor to
            // cancel.
            for (int i = 0; i < 8; ++i) {
                hs.push_back(rt::spawn(r, [](rt::Mutex* m) -> rt::Task<void> { co_await m->lock(); }(&m)));
                hs.push_back(rt::spawn(r, [](rt::RwLock* l) -> rt::Task<void> { co_await l->read(); }(&l)));
                hs.push_back(rt::spawn(r, [](rt::mpsc::Sender<int> tx) -> rt::Task<void> { co_await tx.send(1); }(tx)));
                hs.push_back(rt::spawn(r, [](rt::broadcast::Receiver<int> rx) -> rt::Task<void> {
                    co_await rx.recv();
                }(btx.subscribe())));
                hs.push_back(rt::spawn(r, token.cancelled()));
                hs.push_back(rt::spawn(r, []() -> rt::Task<void> {
                    co_await rt::timeout(1h, rt::sleep(1h));
                }()));
                hs.push_back(rt::spawn(r, [](rt::Mutex* m) -> rt::Task<void> {
                    co_await rt::timeout(1h, m->lock());
                }(&m)));
            }
            // Waits 0, 1 or 2 ms, so teardown meets tasks that have barely started as well as
            // tasks that are already suspended.
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        }
        for (auto& h : hs) EXPECT_TRUE(h.is_finished());
        // The primitives are intact: nothing was granted to a task that is gone.
        held.reset();
        // If releasing the guard had passed the mutex to a destroyed waiter, this try_lock would
        // fail. The guard it returns is a temporary and unlocks at the end of the statement.
        EXPECT_TRUE(m.try_lock());
        held_w.reset();
        EXPECT_TRUE(l.try_write());
        // Only the 0 queued at the start may be present; a 1 here would come from a cancelled
        // send.
        EXPECT_EQ(*rx.try_recv(), 0);
        // Empty and not Closed, because the test still holds tx.
        EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);
    }
}

TEST(LockRace, TimedOutLockersNeverBreakExclusionOrLeaveTheMutexHeld) {
    rt::Runtime r(8);
    rt::Mutex m;
    // Counts the holders between lock and unlock. It goes up after the guard is obtained and down
    // before the guard is destroyed, so a correct mutex keeps it at 0 or 1.
    std::atomic<int> inside{0};
    std::atomic<bool> violated{false};
    std::atomic<int> acquired{0};
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 32; ++t)
        hs.push_back(rt::spawn(r, [](rt::Mutex* m, std::atomic<int>* in, std::atomic<bool>* bad, std::atomic<int>* got,
                                     int t) -> rt::Task<void> {
            std::minstd_rand rng(t);
            for (int i = 0; i < 300; ++i) {
                // A limit of 0 to 40 us makes some waits expire while the mutex is being granted.
                // A grant that arrives too late must be passed on, or the mutex would stay locked.
                auto g = co_await rt::timeout(jitter(rng, 40), m->lock());
                if (!g) continue;
                got->fetch_add(1);
                // fetch_add returns the previous count, so anything other than 0 means another
                // task is inside.
                if (in->fetch_add(1) != 0) bad->store(true);
                // Suspends with the mutex held on every fourth pass, which makes others queue and
                // time out.
                if (i % 4 == 0) co_await rt::yield_now();
                in->fetch_sub(1);
            }
        }(&m, &inside, &violated, &acquired, t)));
    // Aborting lockers at random points on top of the timeouts.
    std::vector<rt::JoinHandle<void>> victims;
    // Half of the 200 extra lockers, those with odd v, are aborted right after being spawned,
    // whether not yet started, queued or holding the mutex.
    for (int v = 0; v < 200; ++v) {
        victims.push_back(rt::spawn(r, [](rt::Mutex* m) -> rt::Task<void> {
            auto g = co_await m->lock();
            co_await rt::yield_now();
        }(&m)));
        if (v % 2) victims.back().abort();
    }
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join(), 30000ms).is_ok());
    // The outcome is ignored, since an aborted locker may end either way. The join still matters:
    // it ensures that no task uses the mutex during the final checks.
    for (auto& h : victims) run(r, h.join(), 30000ms);
    EXPECT_FALSE(violated.load());
    EXPECT_GT(acquired.load(), 0);
    // With every task ended, a locked mutex could only mean a grant that nobody released.
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock());
}

TEST(LockRace, TimedOutReadersAndWritersNeverBreakTheRwLock) {
    rt::Runtime r(8);
    rt::RwLock l;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> violated{false};
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 24; ++t)
        hs.push_back(rt::spawn(r, [](rt::RwLock* l, std::atomic<int>* rd, std::atomic<int>* wr, std::atomic<bool>* bad,
                                     int t) -> rt::Task<void> {
            std::minstd_rand rng(t);
            for (int i = 0; i < 300; ++i) {
                // Adding t staggers the writers: task 0 writes at i = 0, 3, 6 and task 1 at i = 2,
                // 5, 8. Each task makes 100 write and 200 read attempts.
                if ((i + t) % 3 == 0) {
                    auto g = co_await rt::timeout(jitter(rng, 40), l->write());
                    if (!g) continue;
                    // A writer must be alone, so it checks for other writers and for readers.
                    if (wr->fetch_add(1) != 0 || rd->load() != 0) bad->store(true);
                    co_await rt::yield_now();
                    wr->fetch_sub(1);
                } else {
                    auto g = co_await rt::timeout(jitter(rng, 40), l->read());
                    if (!g) continue;
                    // Registers before looking for a writer. Other readers are allowed, so only
                    // the writer count can show a violation.
                    rd->fetch_add(1);
                    if (wr->load() != 0) bad->store(true);
                    co_await rt::yield_now();
                    // Counted out while the guard is still held, so a writer that gets in next
                    // does not see a stale reader.
                    rd->fetch_sub(1);
                }
            }
        }(&l, &readers, &writers, &violated, t)));
    for (auto& h : hs) EXPECT_TRUE(run(r, h.join(), 30000ms).is_ok());
    EXPECT_FALSE(violated.load());
    // Succeeds only when neither a reader nor a writer holds the lock, so a grant leaked by a
    // timeout would show here.
    EXPECT_TRUE(l.try_write());
}

TEST(ChannelRace, TimedSendsAndRecvsAgreeOnWhatWasDelivered) {
    rt::Runtime r(8);
    constexpr int kProducers = 6, kEach = 1500;
    // A buffer of 3 for six producers keeps the channel full for much of the run, so sends often
    // wait and time out.
    auto [tx, rx] = rt::mpsc::channel<std::pair<int, int>>(3);
    std::vector<rt::JoinHandle<int>> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.push_back(rt::spawn(r, [](rt::mpsc::Sender<std::pair<int, int>> tx, int p) -> rt::Task<int> {
            std::minstd_rand rng(p);
            int delivered = 0;
            for (int i = 0; i < kEach; ++i) {
                // Three outcomes are possible: an empty outer optional for a timeout, false for a
                // closed channel and true for a queued item. Only the last is counted.
                auto res = co_await rt::timeout(jitter(rng, 30), tx.send({p, i}));
                if (res && *res) ++delivered;  // true: queued exactly once; timed out: not queued
            }
            co_return delivered;
        }(tx, p)));
    { auto gone = std::move(tx); }
    auto got = run(r, [](rt::mpsc::Receiver<std::pair<int, int>> rx) -> rt::Task<std::vector<int>> {
        // Starting last at -1 lets index 0 pass the check for increasing order.
        std::vector<int> count(kProducers, 0), last(kProducers, -1);
        std::minstd_rand rng(99);
        for (;;) {
            auto res = co_await rt::timeout(jitter(rng, 30), rx.recv());
            if (!res) continue;
            // Closed: the test's sender was dropped above and each producer's copy went with its
            // task.
            if (!*res) break;
            auto [p, i] = **res;
            // Uses greater-than instead of the next index, because a timed-out send leaves a gap:
            // 4 followed by 6 is fine, but 4 after 4 or after 6 is not.
            EXPECT_GT(i, last[p]) << "producer " << p;  // order kept, nothing twice
            last[p] = i;
            ++count[p];
        }
        co_return count;
    }(std::move(rx)), 60000ms);
    // Equal counts show that both sides agree. A send that timed out but was still queued would
    // make got larger, and a lost item would make it smaller.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(got[p], run(r, producers[p].join()).value()) << p;
}

TEST(ChannelRace, BroadcastReceiversWithTimeoutsSeeEveryValueInOrder) {
    rt::Runtime r(8);
    constexpr int kItems = 5000;
    // The capacity equals the number of values sent, so no receiver can fall behind far enough to
    // miss one.
    auto [tx, rx] = rt::broadcast::channel<int>(kItems);
    std::vector<rt::JoinHandle<int>> hs;
    // All four receivers exist before the producer starts, so each must see the sequence from 0.
    // The first uses the original rx, and the others subscribe.
    for (int i = 0; i < 4; ++i)
        hs.push_back(rt::spawn(r, [](rt::broadcast::Receiver<int> rx, int seed) -> rt::Task<int> {
            std::minstd_rand rng(seed);
            int next = 0;
            for (;;) {
                auto v = co_await rt::timeout(jitter(rng, 30), rx.recv());
                if (!v) continue;
                if (v->is_closed()) break;
                // Anything but the expected value, such as a lag report, a gap or a repeat, ends
                // the task with -1, which cannot equal kItems.
                if (!v->is_value() || v->value() != next) co_return -1;
                ++next;
            }
            co_return next;
        }(i == 0 ? std::move(rx) : tx.subscribe(), i)));
    // Takes the only sender, so the channel closes when the producer ends and the receivers leave
    // their loops.
    auto producer = rt::spawn(r, [](rt::broadcast::Sender<int> tx) -> rt::Task<void> {
        for (int i = 0; i < kItems; ++i) {
            tx.send(i);
            if (i % 7 == 0) co_await rt::sleep(std::chrono::microseconds(20));
        }
    }(std::move(tx)));
    EXPECT_TRUE(run(r, producer.join(), 30000ms).is_ok());
    for (auto& h : hs) EXPECT_EQ(run(r, h.join(), 30000ms).value(), kItems);
}

TEST(TimeRace, ItemReceivedUnderATimeoutIsNeverLostWhenTheCallerIsAborted) {
    rt::Runtime r(4);
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    int lost = 0;
    // Starts at 1 so that the initial 0 in got means that nothing was received. The item's value
    // is the round number, which tells it from items of other rounds.
    for (int i = 1; i <= 600; ++i) {
        std::atomic<int> got{0};
        std::atomic<bool> waiting{false};
        // Odd rounds wait under a timeout, even rounds on the bare recv.
        auto consumer = rt::spawn(r, [](rt::mpsc::Receiver<int>* rx, std::atomic<int>* got,
                                        std::atomic<bool>* waiting, bool timed) -> rt::Task<void> {
            for (;;) {
                // Set just before the await. The test thread may therefore act while the consumer
                // is still on its way into recv, which is one of the moments to cover.
                waiting->store(true);
                std::optional<int> v;
                if (timed) {
                    auto res = co_await rt::timeout(1h, rx->recv());
                    if (res) v = *res;
                } else {
                    v = co_await rx->recv();
                }
                // No suspension lies between receiving and storing, so an abort cannot take effect
                // between the two and drop the value unnoticed.
                if (v) got->store(*v);  // in hand before the next await
            }
        }(&rx, &got, &waiting, i % 2 == 1));
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i % 7));
        // Together with the odd and even rounds, four rounds cover each combination: 1 is timed
        // with the send first, 2 bare with the abort first, 3 timed with the abort first, and 4
        // bare with the send first.
        if (i % 4 < 2) {
            ASSERT_EQ(tx.try_send(i), rt::mpsc::TrySendResult::Ok);
            consumer.abort();
        } else {
            consumer.abort();
            ASSERT_EQ(tx.try_send(i), rt::mpsc::TrySendResult::Ok);
        }
        // The consumer loops for ever while the sender lives, so cancelled is the only valid
        // ending. The join also ends its use of this round's locals.
        EXPECT_TRUE(run(r, consumer.join(), 5000ms).is_cancelled());
        if (got.load() == i) continue;
        // Not received, so the item must still be queued. Taking it out also frees the single slot
        // for the next round's try_send.
        auto left = rx.try_recv();
        if (!left || *left != i) ++lost;  // neither delivered nor left in the channel
    }
    EXPECT_EQ(lost, 0);
}

TEST(TimeRace, TimeoutRacingItsInnerAndTheCallersAbort) {
    rt::Runtime r(8);
    std::atomic<int> values{0}, elapsed{0};
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 400; ++t) {
        hs.push_back(rt::spawn(r, [](int t, std::atomic<int>* v, std::atomic<int>* e) -> rt::Task<void> {
            auto d = std::chrono::microseconds(t % 20);
            // The inner task sleeps exactly as long as the limit, 0 to 19 us, so either side may
            // win. A result counts as a value, an expiry as elapsed.
            auto res = co_await rt::timeout(d, [](rt::Duration d) -> rt::Task<int> {
                co_await rt::sleep(d);
                co_return 1;
            }(d));
            (res ? v : e)->fetch_add(1);
        }(t, &values, &elapsed)));
        // Adds a third contender to every third task: the abort may arrive before, during or after
        // the timeout settles.
        if (t % 3 == 0) hs.back().abort();
    }
    int ok = 0;
    for (auto& h : hs) {
        auto res = run(r, h.join(), 10000ms);
        EXPECT_TRUE(res.is_ok() || res.is_cancelled()) << res.description();
        ok += res.is_ok();
    }
    // Counting is each task's last step. A task that counted must therefore end as ok, and a
    // cancelled one must have added nothing.
    EXPECT_EQ(values.load() + elapsed.load(), ok);
}

TEST(RuntimeRace, AbortOnDropHandleDroppedWhileTheTaskEndsOnAnotherThread) {
    rt::Runtime r(8);
    for (int round = 0; round < 2000; ++round) {
        // The handle is destroyed at the end of each pass, so its abort meets a task that is
        // queued, running or just finished on another thread.
        auto h = rt::spawn(r, answer(), rt::AbortOnDrop::Yes);
        // The yield on odd rounds gives the task slightly longer, which shifts the point where the
        // drop hits it.
        if (round % 2) std::this_thread::yield();
    }
    // After 2000 such drops the runtime must still run a task to completion.
    EXPECT_EQ(rt::block_on(r, answer()), 42);
}

}  // namespace
