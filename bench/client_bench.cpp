// The application's per-room work that grows with a room's history: applying a history when a room
// enters the application (goal: 10,000 messages under 50 ms) and rebuilding the selectable texts
// of the selected room (goal: 10,000 items under 20 ms); 10,000 chat events arriving one by one
// through the network handler into a selected room of 10,000 items (goal: under 1 s; baseline: the
// same inserts straight into the list). Baseline: copying the same history.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/core/room.h"
#include "src/client/types.h"

namespace {

using namespace kelu_client;

std::vector<RoomEvent> history(std::size_t n) {
    std::vector<RoomEvent> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        base::NodeId sender{};
        sender[0] = static_cast<std::uint8_t>(i % 7);
        // mostly ascending, as a document's history is, with some out-of-order stamps
        const std::uint64_t ts = 1'700'000'000'000'000'000ULL + (i % 10 == 0 ? i / 2 : i) * 1'000'000ULL;
        out.push_back({RoomEvent::ChatMessage{sender, "Member " + std::to_string(i % 7),
                                              "message number " + std::to_string(i) + " with https://example.com",
                                              ts}});
    }
    return out;
}

void BM_CopyHistory(benchmark::State& state) {
    const auto h = history(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto copy = h;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyHistory)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ApplyHistory(benchmark::State& state) {
    const auto h = history(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        RoomItems items;
        Members members;
        types::apply_history(items, members, h);
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_ApplyHistory)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_RebuildMessageContents(benchmark::State& state) {
    App app = app::initial_state();
    RoomState room;
    Members members;
    types::apply_history(room.items, members, history(static_cast<std::size_t>(state.range(0))));
    app.rooms.push_back(std::move(room));
    app.selected_room = 0;
    for (auto _ : state) {
        app::rebuild_message_contents(app);
        benchmark::DoNotOptimize(app.message_contents.data());
    }
}
BENCHMARK(BM_RebuildMessageContents)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The selected room of `n` items, its contents built, and `n` later chat events for it.
struct Arrival {
    App app = app::initial_state();
    std::vector<Message> events;
};
Arrival arrival(std::size_t n) {
    Arrival a;
    auto created = kelu_core::room::create_room("bench");
    RoomState room;
    room.room_public_key = created.room.public_key;
    room.topic = created.room.topic_id;
    types::apply_history(room.items, room.members, history(n));
    a.app.rooms.push_back(std::move(room));
    a.app.selected_room = 0;
    app::rebuild_message_contents(a.app);
    for (const auto& e : history(n)) {
        auto later = e;
        std::get<RoomEvent::ChatMessage>(later.value).timestamp_ns += 1'000'000'000'000ULL;
        a.events.push_back(msg::RoomEventMsg{std::make_shared<const RoomEvent>(std::move(later)), created.room.topic_id});
    }
    return a;
}

void BM_ChatEventsIntoSelectedRoom(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Arrival a = arrival(static_cast<std::size_t>(state.range(0)));
        state.ResumeTiming();
        for (auto& m : a.events) benchmark::DoNotOptimize(a.app.update(std::move(m)));
        state.PauseTiming();
        a = Arrival{};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ChatEventsIntoSelectedRoom)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChatEventsInsertOnly(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Arrival a = arrival(static_cast<std::size_t>(state.range(0)));
        auto& room = a.app.rooms[0];
        state.ResumeTiming();
        for (auto& m : a.events)
            types::insert_message_event(room.items, room.members, *std::get<msg::RoomEventMsg>(m.value).event);
        state.PauseTiming();
        a = Arrival{};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ChatEventsInsertOnly)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
