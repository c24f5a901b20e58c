// How long the voice channel's two buttons block the GUI thread, on SDL's dummy audio driver:
// JoinVoice (opens the devices and starts the engine and fan-out) and LeaveVoice (hands the session
// to a background stop; goal: within one 20 ms playout tick). Each reports the median of its
// samples as `median_ms`. Baselines: the bare engine start, and the bare engine drop, which is what
// LeaveVoice would block for if it stopped the engine on the GUI thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/gui/run.h"
#include "platform/rt/rt.h"
#include "src/audio/session.h"
#include "src/client/app.h"
#include "src/client/voice_session.h"
#include "src/core/room.h"

namespace {

using namespace kelu_client;
using Clock = std::chrono::steady_clock;

struct Env {
    Env() {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        gui::detail::set_current_executor(runtime.executor());
    }
    rt::Runtime runtime{2};
};

Env& env() {
    static Env e;
    return e;
}

App app_with_room() {
    App app = app::initial_state();
    RoomState room;
    auto created = kelu_core::room::create_room("bench");
    room.room_public_key = created.room.public_key;
    room.topic = created.room.topic_id;
    app.rooms.push_back(std::move(room));
    app.selected_room = 0;
    return app;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void report(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
}

// The engine runs a little before it is stopped, as after a real join.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

void BM_JoinVoice(benchmark::State& state) {
    env();
    std::vector<double> samples;
    for (auto _ : state) {
        App app = app_with_room();
        const auto t = Clock::now();
        app.update(msg::JoinVoice{});
        const double ms = ms_since(t);
        if (app.voice_sessions.empty()) {
            state.SkipWithError(app.status.c_str());
            break;
        }
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
        app.update(msg::LeaveVoice{});
        VoiceSession::wait_until_stopped(std::chrono::seconds(2));
    }
    report(state, samples);
}
BENCHMARK(BM_JoinVoice)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_LeaveVoice(benchmark::State& state) {
    env();
    std::vector<double> samples;
    for (auto _ : state) {
        App app = app_with_room();
        app.update(msg::JoinVoice{});
        if (app.voice_sessions.empty()) {
            state.SkipWithError(app.status.c_str());
            break;
        }
        settle();
        const auto t = Clock::now();
        app.update(msg::LeaveVoice{});
        const double ms = ms_since(t);
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
        VoiceSession::wait_until_stopped(std::chrono::seconds(2));  // the devices are free again
    }
    report(state, samples);
}
BENCHMARK(BM_LeaveVoice)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_EngineStartBaseline(benchmark::State& state) {
    env();
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t = Clock::now();
        auto engine =
            kelu_audio::AudioEngine::start(env().runtime.executor(), std::nullopt, std::nullopt, false, false);
        const double ms = ms_since(t);
        if (!engine) {
            state.SkipWithError("engine failed");
            break;
        }
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    report(state, samples);
}
BENCHMARK(BM_EngineStartBaseline)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_EngineDropBaseline(benchmark::State& state) {
    env();
    std::vector<double> samples;
    for (auto _ : state) {
        std::optional<kelu_audio::AudioEngine> engine;
        if (auto e = kelu_audio::AudioEngine::start(env().runtime.executor(), std::nullopt, std::nullopt, false, false))
            engine.emplace(std::move(*e));
        if (!engine) {
            state.SkipWithError("engine failed");
            break;
        }
        settle();
        const auto t = Clock::now();
        engine.reset();
        const double ms = ms_since(t);
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    report(state, samples);
}
BENCHMARK(BM_EngineDropBaseline)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
