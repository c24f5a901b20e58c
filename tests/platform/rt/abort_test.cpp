// Aborting a task that is suspended in each of the runtime's primitives ends it promptly as
// cancelled and leaves the primitive usable.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::eventually;
using rt_test::run;

namespace {

// One instance of each primitive, set up so that the wait in the matching case cannot complete by
// itself: empty channels, a full channel, a held mutex, a held write lock and an uncancelled
// token.
struct Primitives {
    Primitives() {
        auto [t, r] = rt::mpsc::channel<int>(1);
        mtx = std::move(t);
        mrx = std::move(r);
        auto [ft, fr] = rt::mpsc::channel<int>(1);
        full_tx = std::move(ft);
        full_rx = std::move(fr);
        // Fills the single slot, so the next send has to wait.
        full_tx.try_send(0);
        auto [bt, br] = rt::broadcast::channel<int>(4);
        btx = std::move(bt);
        brx = std::move(br);
        held_mutex = mutex.try_lock();
        held_write = rwlock.try_write();
    }
    rt::mpsc::Sender<int> mtx;
    rt::mpsc::Receiver<int> mrx;
    rt::mpsc::Sender<int> full_tx;
    rt::mpsc::Receiver<int> full_rx;
    rt::broadcast::Sender<int> btx;
    rt::broadcast::Receiver<int> brx;
    rt::Mutex mutex;
    // Declared after the mutex, so the guard is destroyed before the mutex it belongs to. The same
    // order holds for the write guard below.
    std::optional<rt::MutexGuard> held_mutex;
    rt::RwLock rwlock;
    std::optional<rt::WriteGuard> held_write;
    rt::CancellationToken token;
};

// A named wait to be aborted, and a check run afterwards that the primitive still works. Cases
// with nothing shared to inspect leave the check empty.
struct Case {
    const char* name;
    std::function<rt::Task<void>(Primitives&)> wait;
    std::function<void(rt::Runtime&, Primitives&)> still_works;
};

const Case kCases[] = {
    {"sleep", [](Primitives&) { return rt::sleep(1h); }, [](rt::Runtime&, Primitives&) {}},
    {"mpsc_recv",
     [](Primitives& p) -> rt::Task<void> { co_await p.mrx.recv(); },
     [](rt::Runtime& r, Primitives& p) {
         // A leftover registration of the aborted receiver must not swallow this value; the next
         // receive has to get it.
         EXPECT_EQ(p.mtx.try_send(1), rt::mpsc::TrySendResult::Ok);
         EXPECT_EQ(run(r, p.mrx.recv()), 1);
     }},
    {"mpsc_send_full",
     [](Primitives& p) -> rt::Task<void> { co_await p.full_tx.send(1); },
     [](rt::Runtime& r, Primitives& p) {
         EXPECT_EQ(run(r, p.full_rx.recv()), 0);
         // Only the 0 from the setup was queued; the aborted send must not deliver its 1 later.
         EXPECT_EQ(p.full_rx.try_recv().error(), rt::mpsc::TryRecvError::Empty);
     }},
    {"broadcast_recv",
     [](Primitives& p) -> rt::Task<void> { co_await p.brx.recv(); },
     [](rt::Runtime& r, Primitives& p) {
         p.btx.send(3);
         EXPECT_EQ(run(r, p.brx.recv()).value(), 3);
     }},
    {"mutex_lock",
     [](Primitives& p) -> rt::Task<void> { co_await p.mutex.lock(); },
     [](rt::Runtime&, Primitives& p) {
         p.held_mutex.reset();
         EXPECT_TRUE(p.mutex.try_lock());  // the aborted waiter did not take it
     }},
    {"rwlock_read",
     [](Primitives& p) -> rt::Task<void> { co_await p.rwlock.read(); },
     [](rt::Runtime&, Primitives& p) {
         p.held_write.reset();
         EXPECT_TRUE(p.rwlock.try_write());
     }},
    {"token_wait",
     [](Primitives& p) -> rt::Task<void> { co_await p.token.cancelled(); },
     [](rt::Runtime& r, Primitives& p) {
         p.token.cancel();
         run(r, p.token.cancelled());
     }},
    {"join",
     [](Primitives&) -> rt::Task<void> {
         // With AbortOnDrop, the inner one-hour sleep goes away with the handle when the waiting
         // task is aborted.
         auto h = rt::spawn(co_await asio::this_coro::executor, rt::sleep(1h), rt::AbortOnDrop::Yes);
         co_await h.join();
     },
     [](rt::Runtime&, Primitives&) {}},
    {"timeout",
     [](Primitives& p) -> rt::Task<void> { co_await rt::timeout(1h, p.mrx.recv()); },
     [](rt::Runtime& r, Primitives& p) {
         // Aborting the timeout must also end the receive inside it, or that receive could take
         // the 2.
         EXPECT_EQ(p.mtx.try_send(2), rt::mpsc::TrySendResult::Ok);
         EXPECT_EQ(run(r, p.mrx.recv()), 2);
     }},
};

class AbortWhileWaiting : public ::testing::TestWithParam<Case> {};

TEST_P(AbortWhileWaiting, EndsPromptlyAsCancelled) {
    const Case& c = GetParam();
    rt::Runtime r(4);
    Primitives p;
    std::atomic<bool> entered{false};
    // The lambda captures nothing and takes pointers as parameters, because parameters are copied
    // into the coroutine frame while captures would die with the temporary lambda.
    auto h = rt::spawn(r, [](const Case* c, Primitives* p, std::atomic<bool>* e) -> rt::Task<void> {
        e->store(true);
        co_await c->wait(*p);
    }(&c, &p, &entered));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    // The flag is set just before the wait begins, so this pause gives the task time to actually
    // suspend.
    std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(h.is_finished());
    auto t0 = std::chrono::steady_clock::now();
    h.abort();
    auto res = run(r, h.join(), 2000ms);
    EXPECT_TRUE(res.is_cancelled()) << res.description();
    // The waits last an hour or have no end, so finishing within 500ms can only come from the
    // abort.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    c.still_works(r, p);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Primitives, AbortWhileWaiting, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
