/*
 * Checks an actor that builds a value on a thread of its own and runs jobs against it there. Tasks
 * on a runtime await call() for a job's result, which comes in an optional that is empty when the
 * job was dropped or refused; post() queues a job without an answer. Where a test ends the actor
 * itself, stop() comes first and join() is awaited before reading what the thread left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/rt/thread_actor.h"
#include "rt_test_util.h"

using rt_test::run;

namespace {

// Remembers the threads it was built, used and destroyed on.
struct Probe {
    explicit Probe(std::thread::id* died) : died_on(died) {}
    ~Probe() { *died_on = std::this_thread::get_id(); }
    std::thread::id born = std::this_thread::get_id();
    // Written from the destructor, so the id it points to must outlive the actor; tests that build
    // a probe declare it before the actor.
    std::thread::id* died_on;
    int calls = 0;
};

using Made = tl::expected<std::unique_ptr<Probe>, std::string>;

TEST(ThreadActor, TheValueLivesOnOneThreadAndJobsRunThereInTurn) {
    rt::Runtime r(4);
    std::thread::id died;
    auto a = rt::ThreadActor<Probe>::start([&] { return Made(std::make_unique<Probe>(&died)); });
    ASSERT_TRUE(a.has_value());
    std::thread::id born, used;
    auto first = run(r, (*a)->call([&](Probe& p) {
        born = p.born;
        used = std::this_thread::get_id();
        return ++p.calls;
    }));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(born, used);
    EXPECT_NE(used, std::this_thread::get_id());
    // Jobs from many tasks at once never overlap.
    std::vector<rt::JoinHandle<std::optional<int>>> many;
    // calls is a plain int, so overlapping increments could be lost. One from the first call plus
    // these 50 must give exactly 51.
    for (int i = 0; i < 50; ++i) many.push_back(rt::spawn(r, (*a)->call([](Probe& p) { return ++p.calls; })));
    for (auto& h : many) EXPECT_TRUE(run(r, h.join()).value().has_value());
    EXPECT_EQ(run(r, (*a)->call([](Probe& p) { return p.calls; })), 51);
    (*a)->stop();
    run(r, (*a)->join());
    EXPECT_EQ(died, used);
    // After stop, jobs are refused.
    EXPECT_EQ(run(r, (*a)->call([](Probe& p) { return p.calls; })), std::nullopt);
}

TEST(ThreadActor, AFailedStartReturnsTheError) {
    auto a = rt::ThreadActor<Probe>::start([] { return Made(tl::unexpected(std::string("no database"))); });
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "no database");
}

TEST(ThreadActor, AJobsExceptionReachesTheTaskThatWaits) {
    rt::Runtime r(2);
    std::thread::id died;
    auto a = rt::ThreadActor<Probe>::start([&] { return Made(std::make_unique<Probe>(&died)); });
    ASSERT_TRUE(a.has_value());
    EXPECT_THROW(run(r, (*a)->call([](Probe&) -> int { throw std::runtime_error("boom"); })), std::runtime_error);
    // The actor carries on.
    EXPECT_EQ(run(r, (*a)->call([](Probe& p) { return ++p.calls; })), 1);
}

TEST(ThreadActor, StoppingDropsQueuedJobsAndTheirCallersGetNothing) {
    rt::Runtime r(4);
    std::thread::id died;
    auto a = rt::ThreadActor<Probe>::start([&] { return Made(std::make_unique<Probe>(&died)); });
    ASSERT_TRUE(a.has_value());
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    // Keeps the actor's thread busy until release is set, so a job queued meanwhile cannot start.
    auto blocker = rt::spawn(r, (*a)->call([&](Probe&) {
        started = true;
        while (!release) std::this_thread::yield();
        return 1;
    }));
    // Without this wait, stop() could come before the blocker runs and drop it too, and its result
    // 1 would be missing.
    ASSERT_TRUE(rt_test::eventually([&] { return started.load(); }));
    // Queued behind the running job (or, if it comes late, refused): either way it gets nothing.
    auto queued = rt::spawn(r, (*a)->call([](Probe&) { return 2; }));
    (*a)->stop();
    // Checked while the blocker still holds the thread: a dropped job's caller is answered without
    // waiting for the running one.
    EXPECT_EQ(run(r, queued.join()).value(), std::nullopt);
    release = true;
    // The running job still finishes with its result.
    EXPECT_EQ(run(r, blocker.join()).value(), 1);
    run(r, (*a)->join());
}

TEST(ThreadActor, PostedJobsRunInTurnWithOthersAndNotAfterStop) {
    rt::Runtime r(2);
    std::thread::id died;
    auto a = rt::ThreadActor<Probe>::start([&] { return Made(std::make_unique<Probe>(&died)); });
    // The count must reach 11: the first posted job adds 10, the throwing one changes nothing and
    // leaves the thread alive, and the call adds 1.
    ASSERT_TRUE(a.has_value());
    (*a)->post([](Probe& p) { p.calls += 10; });
    (*a)->post([](Probe&) { throw std::runtime_error("nobody hears this"); });
    // Jobs run in the order they came: the posted ones before this call.
    EXPECT_EQ(run(r, (*a)->call([](Probe& p) { return ++p.calls; })), 11);
    (*a)->stop();
    std::atomic<bool> ran_late{false};
    (*a)->post([&](Probe&) { ran_late = true; });
    run(r, (*a)->join());
    // Read after join(), when the thread can run nothing more.
    EXPECT_FALSE(ran_late);
}

}  // namespace
