// The application's per-room work that grows with a room's history: applying a history when a room
// enters the application (goal: 10,000 messages under 50 ms) and rebuilding the selectable texts
// of the selected room (goal: 10,000 items under 20 ms). Baseline: copying the same history.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/client/app.h"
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

}  // namespace
