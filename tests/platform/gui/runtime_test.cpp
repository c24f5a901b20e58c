/*
 * Runs the program loop without a window: a fake backend records actions, a test program logs
 * messages, and tasks and subscriptions run on a two-thread runtime. A message goes from queue(),
 * or from a task or stream on a worker, into the core; process() then passes it to update(),
 * starts the returned task and brings the subscriptions in line with the program's list. The tests
 * call process() themselves, mostly through pump_until(). Shutdown goes from the core to the
 * runtime below it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/gui/runtime.h"
#include "platform/rt/rt.h"

using namespace gui;
using namespace std::chrono_literals;

namespace {

using Msg = std::string;

struct FakeBackend : Backend {
    std::mutex mu;
    std::condition_variable cv;
    int wakes = 0;
    std::vector<Action> performed;
    std::optional<std::string> clipboard;

    ActionResult perform(const Action& a) override {
        performed.push_back(a);
        ActionResult r;
        // Other actions get an empty result, and clipboard starts unset, which is how a read comes
        // to report no text.
        if (std::holds_alternative<action::MainWindowId>(a)) r.window = WindowId{7};
        if (std::holds_alternative<action::ClipboardRead>(a)) r.text = clipboard;
        return r;
    }
    void wake() override {
        // wake() can come from a worker thread while the test waits on cv, so the count changes
        // under the lock.
        std::lock_guard lk(mu);
        ++wakes;
        cv.notify_all();
    }
};

// Records every message; the update and subscription hooks are set per test.
struct TestProgram : Program<Msg> {
    std::vector<Msg> log;
    // The defaults do nothing, so a test sets just the hooks it needs.
    std::function<Task<Msg>(const Msg&)> on_update = [](const Msg&) { return Task<Msg>::none(); };
    std::function<Subscription<Msg>()> subs = [] { return Subscription<Msg>::none(); };
    Task<Msg> init() override { return Task<Msg>::none(); }
    Task<Msg> update(Msg m) override {
        log.push_back(m);
        return on_update(m);
    }
    Element view() const override { return text("x"); }
    std::string title() const override { return "t"; }
    Subscription<Msg> subscription() const override { return subs(); }
};

struct Fixture : ::testing::Test {
    rt::Runtime rtm{2};
    FakeBackend backend;
    TestProgram program;
    // Declared last and so destroyed first, because it is built from the program, the backend and
    // the executor above.
    Runtime<Msg> core{program, backend, rtm.executor()};

    // Handles batches until `pred` holds or two seconds pass.
    bool pump_until(const std::function<bool()>& pred) {
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < deadline) {
            core.process();
            if (pred()) return true;
            std::unique_lock lk(backend.mu);
            // A wake-up that lands between process() and this wait is missed; the 5 ms limit
            // bounds the delay that causes.
            backend.cv.wait_for(lk, 5ms);
        }
        return pred();
    }
    ~Fixture() override {
        // The core goes first, so its tasks are stopped while the runtime can still run them. A
        // test may have shut the core down already, so a second call must do no harm.
        core.shutdown();
        rtm.shutdown();
    }
};

rt::Task<Msg> after(std::chrono::milliseconds d, Msg m) {
    co_await rt::sleep(d);
    co_return m;
}

// Sets `flag` when the coroutine frame holding it is destroyed (finished or aborted).
struct Guard {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Guard() { flag->store(true); }
};

// Both flags are shared pointers taken by value, so the coroutine frame keeps them alive. ran
// shows that the body started, ended that its frame was destroyed.
rt::Task<Msg> never(std::shared_ptr<std::atomic<bool>> ran, std::shared_ptr<std::atomic<bool>> ended) {
    Guard g{ended};
    ran->store(true);
    co_await rt::sleep(1h);
    co_return "late";
}

}  // namespace

TEST_F(Fixture, TasksDeliverMessagesInOrderAndChainsWaitForTheirFirstPart) {
    program.on_update = [](const Msg& m) {
        if (m != "go") return Task<Msg>::none();
        return Task<Msg>::batch(
            Task<Msg>::future(after(30ms, "a")).then(Task<Msg>::done("b")).then(Task<Msg>::future(after(1ms, "c"))),
            Task<Msg>::done("x"));
    };
    core.queue("go");
    ASSERT_TRUE(pump_until([&] { return program.log.size() >= 5; }));
    // "x" has nothing to wait for and overtakes the chain. "b" is ready at once too, but has to
    // wait the 30 ms for "a", and "c" starts after "b".
    EXPECT_EQ(program.log, (std::vector<Msg>{"go", "x", "a", "b", "c"}));
    // The last message may arrive before its task is counted as finished, so the count is polled.
    EXPECT_TRUE(pump_until([&] { return core.running_tasks() == 0; }));
}

TEST_F(Fixture, QueuedMessagesAreHandledFirstInFirstOut) {
    for (int i = 0; i < 50; ++i) core.queue(std::to_string(i));
    core.process();
    ASSERT_EQ(program.log.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(program.log[i], std::to_string(i));
}

TEST_F(Fixture, DroppedTaskNeverRunsAndShutdownAbortsRunningOnes) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        // The body does not start before the task is handed to the core, so Guard is not built
        // either and ended stays false for the second half of the test.
        Task<Msg> dropped = Task<Msg>::future(never(ran, ended));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran->load());

    core.start(Task<Msg>::future(never(ran, ended)));
    ASSERT_TRUE(pump_until([&] { return ran->load(); }));
    EXPECT_FALSE(ended->load());
    core.shutdown();
    // The worker may destroy the aborted frame a little later, so the flag is polled up to a
    // limit.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!ended->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(ended->load());
}

TEST_F(Fixture, WindowAndClipboardTasksReachTheBackend) {
    core.start(Task<Msg>::main_window_id([](std::optional<WindowId> id) { return id ? "id " + std::to_string(id->value) : "none"; }));
    core.start(Task<Msg>::clipboard_read([](std::optional<std::string> t) { return t ? "text " + *t : "no text"; }));
    core.start(Task<Msg>::window_close(WindowId{7}));
    core.start(Task<Msg>::snap_to("messages", Point{0, 3.4028235e38f}));
    // Four tasks are started, but closing a window and snapping send no message, so two are
    // awaited.
    ASSERT_TRUE(pump_until([&] { return program.log.size() == 2; }));
    EXPECT_EQ(program.log, (std::vector<Msg>{"id 7", "no text"}));
    // Actions are recorded in the order of start(): window id, clipboard, close, snap.
    ASSERT_EQ(backend.performed.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<action::WindowClose>(backend.performed[2]));
    auto snap = std::get<action::ScrollSnap>(backend.performed[3]);
    EXPECT_EQ(snap.scrollable, "messages");
}

namespace {

struct Streams {
    std::mutex mu;
    std::map<int, int> starts;
    std::set<int> stopped;
};

rt::Task<void> room_stream(int room, std::shared_ptr<Streams> st, Emitter<Msg> emit) {
    // Its destructor runs when the frame is destroyed, so an aborted stream is recorded as well as
    // a finished one.
    struct Stop {
        int room;
        std::shared_ptr<Streams> st;
        ~Stop() {
            std::lock_guard lk(st->mu);
            st->stopped.insert(room);
        }
    } stop{room, st};
    {
        // The inner scope frees the lock before the emit and the sleep; held across the co_await,
        // it would block the test for the whole hour.
        std::lock_guard lk(st->mu);
        ++st->starts[room];
    }
    emit("started " + std::to_string(room));
    co_await rt::sleep(1h);
}

}  // namespace

TEST_F(Fixture, SubscriptionsAreStartedKeptAndStoppedByIdentity) {
    auto st = std::make_shared<Streams>();
    std::set<int> rooms;
    program.on_update = [&](const Msg& m) {
        if (m.rfind("add ", 0) == 0) rooms.insert(std::stoi(m.substr(4)));
        if (m.rfind("remove ", 0) == 0) rooms.erase(std::stoi(m.substr(7)));
        return Task<Msg>::none();
    };
    // The list is built anew from rooms each time. "room" with the room number is the identity, so
    // a room still listed keeps its running stream and one that is gone has its stream stopped.
    program.subs = [&] {
        std::vector<Subscription<Msg>> list;
        for (int r : rooms)
            list.push_back(Subscription<Msg>::run("room", std::to_string(r), [r, st](Emitter<Msg> e) {
                return room_stream(r, st, std::move(e));
            }));
        return Subscription<Msg>::batch(std::move(list));
    };
    auto starts = [&](int r) {
        std::lock_guard lk(st->mu);
        return st->starts[r];
    };
    auto stopped = [&](int r) {
        std::lock_guard lk(st->mu);
        return st->stopped.count(r) > 0;
    };

    core.queue("add 1");
    ASSERT_TRUE(pump_until([&] { return starts(1) == 1; }));
    core.queue("add 2");
    core.queue("noop");
    ASSERT_TRUE(pump_until([&] { return starts(2) == 1; }));
    // A message that changes no room still rebuilds the list, and the count must stay at 2.
    core.queue("noop");
    core.process();
    EXPECT_EQ(core.running_subscriptions(), 2u);
    core.queue("remove 1");
    ASSERT_TRUE(pump_until([&] { return stopped(1); }));
    EXPECT_FALSE(stopped(2));
    EXPECT_EQ(starts(1), 1);  // kept, never restarted, while it was listed
    EXPECT_EQ(starts(2), 1);
    EXPECT_EQ(core.running_subscriptions(), 1u);
    // A room is counted before it emits, so its "started" message may still be on the way and is
    // waited for.
    EXPECT_TRUE(pump_until([&] {
        return std::count(program.log.begin(), program.log.end(), "started 1") == 1 &&
               std::count(program.log.begin(), program.log.end(), "started 2") == 1;
    }));
}

TEST_F(Fixture, BroadcastStreamLosesNothingSentAfterItsRecipeWasBuilt) {
    // The channel holds 64 values and the test sends 20, so a slow reader loses none to overflow.
    auto [tx, rx0] = rt::broadcast::channel<int>(64);
    program.subs = [&, tx = tx] {
        // subscribe() runs while the list is being built, so values sent before the stream gets
        // its first turn already wait in its receiver.
        return Subscription<Msg>::from_broadcast("events", "topic", tx.subscribe(),
                                                  [](int v) { return std::optional<Msg>("v" + std::to_string(v)); });
    };
    core.update_subscriptions();
    for (int i = 0; i < 10; ++i) tx.send(i);
    // further updates rebuild the list (with fresh receivers that are dropped) but keep the stream
    core.queue("noop");
    core.process();
    for (int i = 10; i < 20; ++i) tx.send(i);
    // Twenty values and the one "noop" make 21.
    ASSERT_TRUE(pump_until([&] { return program.log.size() >= 21; }));
    // Gives a value delivered twice time to show up before the exact count.
    std::this_thread::sleep_for(20ms);
    core.process();
    std::vector<Msg> values;
    for (auto& m : program.log)
        if (m != "noop") values.push_back(m);
    ASSERT_EQ(values.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(values[i], "v" + std::to_string(i));
}

namespace {
// Returning nullopt drops the event without a message, as happens to the hover event in the test
// below.
std::optional<Msg> on_drop(const Event& e, EventStatus, WindowId) {
    if (e.kind == Event::Kind::FileDropped) return "dropped " + e.path.string();
    return std::nullopt;
}
}  // namespace

TEST_F(Fixture, ClockBeatsAndEventListenersProduceMessages) {
    program.subs = [] {
        return Subscription<Msg>::batch({Subscription<Msg>::every(10ms, [] { return Msg("tick"); }),
                                         Subscription<Msg>::events(&on_drop)});
    };
    // No message has been handled yet, so the subscriptions are started by hand; events dispatched
    // before this would find no listener.
    core.update_subscriptions();
    EXPECT_EQ(core.running_subscriptions(), 2u);
    core.dispatch(Event{.kind = Event::Kind::FileHovered, .path = "/tmp/a"}, EventStatus::Ignored, WindowId{1});
    core.dispatch(Event{.kind = Event::Kind::FileDropped, .path = "/tmp/a"}, EventStatus::Ignored, WindowId{1});
    ASSERT_TRUE(pump_until([&] { return std::count(program.log.begin(), program.log.end(), "tick") >= 3; }));
    EXPECT_EQ(std::count(program.log.begin(), program.log.end(), "dropped /tmp/a"), 1);
}

namespace {

// A backend whose wake-up is slow, and which notices a wake-up that lands after the program
// loop was shut down (when the real window may already be gone).
struct SlowWakeBackend : Backend {
    std::atomic<bool> in_wake{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> woken_after_gone{false};
    ActionResult perform(const Action&) override { return {}; }
    void wake() override {
        in_wake = true;
        std::this_thread::sleep_for(100ms);
        // Read after the sleep, so a shutdown that returned in the middle of this wake-up is
        // noticed: gone would be set within the 100 ms.
        if (gone) woken_after_gone = true;
        in_wake = false;
    }
};

}  // namespace

TEST(RuntimeShutdown, NoWakeUpReachesTheBackendAfterShutdownReturns) {
    rt::Runtime rtm{2};
    SlowWakeBackend backend;
    TestProgram program;
    auto core = std::make_unique<Runtime<Msg>>(program, backend, rtm.executor());
    core->start(Task<Msg>::future(after(1ms, "late")));
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!backend.in_wake && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(backend.in_wake.load());
    core->shutdown();
    core.reset();
    backend.gone = true;  // from here on the backend counts as destroyed
    deadline = std::chrono::steady_clock::now() + 2s;
    while (backend.in_wake && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(backend.woken_after_gone.load());
    rtm.shutdown();
}
