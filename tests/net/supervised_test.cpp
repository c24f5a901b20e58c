/*
 * Runs short jobs under the supervisor and checks what the log holds after each way a job can end:
 * nothing for a normal end, one error record for an exception or an abort. Some tests hand a
 * running job to watch and join the watcher. Others use spawn and have no handle to join, so they
 * poll the log or a shared run counter. The log capture is declared before the runtime, so it is
 * destroyed after it and still catches what the last tasks write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/rt/rt.h"
#include "src/net/supervised.h"

using namespace std::chrono_literals;

namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The condition is tested before the clock, so one that already holds passes without a sleep.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string field(const logging::Record& r, std::string_view name) {
    for (const auto& f : r.fields)
        if (f.name == name) return f.value;
    return "<missing>";
}

// Counts the start, not the end, so a restarted job would show as a second run. The yield puts the
// exception after a suspension, when the job is no longer inside the call that started it. `runs`
// may be null; otherwise it must outlive the job.
rt::Task<void> counting_job(std::atomic<int>* runs, bool panic) {
    if (runs) runs->fetch_add(1);
    co_await rt::yield_now();
    if (panic) throw std::runtime_error("loop exploded");
}

// Starts supervised jobs from a runtime task, as the room code does.
void spawn_on_runtime(rt::Runtime& r, std::string_view name, rt::Task<void> job) {
    // Spawning without an executor works only inside a runtime, so a small task does it. block_on
    // returns once the job has been handed over, not when it ends.
    rt::block_on(r, [](std::string_view name, rt::Task<void> job) -> rt::Task<void> {
        kelu_net::supervised::spawn(name, std::move(job));
        co_return;
    }(name, std::move(job)));
}

TEST(Supervised, NormalEndWritesNoRecord) {
    logging::Capture cap;
    rt::Runtime r(4);
    auto job = rt::spawn(r, [](std::atomic<int>*) -> rt::Task<void> { co_return; }(nullptr));
    auto watcher = rt::spawn(r, kelu_net::supervised::watch("gossip::receive_loop", std::move(job)));
    EXPECT_TRUE(rt::block_on(r, watcher.join()).is_ok());
    EXPECT_TRUE(cap.find("supervised task").empty());

    std::atomic<int> runs{0};
    spawn_on_runtime(r, "gossip::receive_loop", counting_job(&runs, false));
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    // The counter rises before the job ends, so this pause gives a wrong record time to appear.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(cap.find("supervised task").empty());
}

TEST(Supervised, PanicIsLoggedOnceWithTheNameAndNotRestarted) {
    logging::Capture cap;
    rt::Runtime r(4);
    std::atomic<int> runs{0};
    spawn_on_runtime(r, "doc_room::doc_event_loop", counting_job(&runs, true));
    ASSERT_TRUE(eventually([&] { return !cap.find("supervised task panicked").empty(); }));
    // Leaves time for a second record or a restart, which the checks for one record and one run
    // would then catch.
    std::this_thread::sleep_for(30ms);
    auto recs = cap.find("supervised task", kelu_net::supervised::kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Error);
    EXPECT_EQ(recs[0].target, "kelu_net::supervised");
    // Three layers in one text: the supervisor's prefix, the runtime's word for a task that threw,
    // and the exception's own message.
    EXPECT_EQ(recs[0].message, "supervised task panicked: task panicked: loop exploded");
    EXPECT_EQ(field(recs[0], "task"), "doc_room::doc_event_loop");
    EXPECT_EQ(runs.load(), 1);
}

TEST(Supervised, CancelledJobIsLoggedAsCancelled) {
    logging::Capture cap;
    rt::Runtime r(4);
    // An hour cannot run out before the abort, so the job can only end as cancelled.
    auto job = rt::spawn(r, rt::sleep(1h));
    job.abort();
    auto watcher = rt::spawn(r, kelu_net::supervised::watch("gossip::retry_addr_exchange", std::move(job)));
    // The watcher itself ends normally even though its job was cancelled.
    EXPECT_TRUE(rt::block_on(r, watcher.join()).is_ok());
    auto recs = cap.find("supervised task", kelu_net::supervised::kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Error);
    EXPECT_EQ(recs[0].message, "supervised task cancelled: task was cancelled");
    EXPECT_EQ(field(recs[0], "task"), "gossip::retry_addr_exchange");
}

TEST(Supervised, WatcherKeepsItsOwnCopyOfTheName) {
    logging::Capture cap;
    rt::Runtime r(2);
    auto job = rt::spawn(r, counting_job(nullptr, true));
    rt::Task<void> watcher_body;
    {
        // The name given to the watcher is gone before the watcher first runs.
        std::string name = "doc_room::forward_gossip_events";
        watcher_body = kelu_net::supervised::watch(name, std::move(job));
        // Overwrites the characters in place, so a watcher that kept only a view would not log the
        // expected name.
        name.assign(name.size(), 'x');
    }
    auto watcher = rt::spawn(r, std::move(watcher_body));
    EXPECT_TRUE(rt::block_on(r, watcher.join()).is_ok());
    auto recs = cap.find("supervised task panicked", kelu_net::supervised::kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(field(recs[0], "task"), "doc_room::forward_gossip_events");
}

TEST(Supervised, TwoRoomsGiveFourIndependentSupervisors) {
    logging::Capture cap;
    rt::Runtime r(4);
    std::atomic<int> runs{0};
    for (int room = 0; room < 2; ++room) {
        spawn_on_runtime(r, "doc_room::doc_event_loop", counting_job(&runs, true));
        spawn_on_runtime(r, "doc_room::forward_gossip_events", counting_job(&runs, true));
    }
    ASSERT_TRUE(eventually([&] { return cap.find("supervised task panicked").size() == 4; }));
    int events = 0, forwards = 0;
    for (const auto& rec : cap.find("supervised task panicked")) {
        // Each comparison adds 0 or 1. Counting the names separately shows two records for each
        // job, which a total of four alone would not.
        events += field(rec, "task") == "doc_room::doc_event_loop";
        forwards += field(rec, "task") == "doc_room::forward_gossip_events";
    }
    EXPECT_EQ(events, 2);
    EXPECT_EQ(forwards, 2);
    EXPECT_EQ(runs.load(), 4);
}

TEST(Supervised, PanicNeverReachesTheCaller) {
    logging::Capture cap;
    rt::Runtime r(2);
    std::atomic<int> runs{0};
    auto caller = rt::spawn(r, [](std::atomic<int>* runs) -> rt::Task<int> {
        kelu_net::supervised::spawn("gossip::receive_loop", counting_job(runs, true));
        // Keeps the caller alive while the job throws, so an exception that spread to it would
        // replace the 7.
        co_await rt::sleep(20ms);
        co_return 7;
    }(&runs));
    auto res = rt::block_on(r, caller.join());
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), 7);
    EXPECT_TRUE(eventually([&] { return cap.find("supervised task panicked").size() == 1; }));
}

TEST(Supervised, SpawnOffTheRuntimeIsRefused) {
    rt::Runtime r(1);
    // The test thread does not belong to the runtime, even though one exists. The overload below
    // is given the executor and so works from here.
    EXPECT_THROW(kelu_net::supervised::spawn("gossip::receive_loop", rt::sleep(1ms)), std::logic_error);
    std::atomic<int> runs{0};
    kelu_net::supervised::spawn(r.executor(), "gossip::receive_loop", counting_job(&runs, false));
    EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
}

}  // namespace
