// Cost of log calls on hot paths: the filter check for dropped and kept records, and formatting.
#include <benchmark/benchmark.h>

#include "platform/log/log.h"

namespace {

// Discards records without any output, so kept calls are timed without I/O. Touching the message
// pointer stops the compiler from treating the message as unused.
struct NullSink final : logging::Sink {
    void write(const logging::Record& r) override { benchmark::DoNotOptimize(r.message.data()); }
};

// Each benchmark that goes through the filter calls this before its loop, so none depends on the
// order they run in.
void install_dev_filter() { logging::install(logging::dev_mode_filter(std::nullopt), std::make_shared<NullSink>()); }

void BM_EnabledDropped(benchmark::State& state) {
    install_dev_filter();
    for (auto _ : state) benchmark::DoNotOptimize(logging::enabled(logging::Level::Trace, "kelu_audio::playout"));
}
BENCHMARK(BM_EnabledDropped);

void BM_EnabledDroppedUnmatched(benchmark::State& state) {
    install_dev_filter();
    for (auto _ : state) benchmark::DoNotOptimize(logging::enabled(logging::Level::Debug, "gui"));
}
BENCHMARK(BM_EnabledDroppedUnmatched);

void BM_DebugCallDropped(benchmark::State& state) {
    install_dev_filter();
    int i = 0;
    // The field list and arguments are prepared at the call, before the level is looked at, so
    // that cost is part of the figure.
    for (auto _ : state) logging::trace("kelu_audio::playout", {{"seq", i++}}, "frame {}", i);
}
BENCHMARK(BM_DebugCallDropped);

void BM_DebugCallKept(benchmark::State& state) {
    install_dev_filter();
    int i = 0;
    for (auto _ : state) logging::debug("kelu_net::gossip", {{"peer", "ab12cd34"}}, "message {}", i++);
}
BENCHMARK(BM_DebugCallKept);

void BM_FormatRecord(benchmark::State& state) {
    // Filled once outside the loop and passed straight to the formatter, so neither filter nor
    // sink is involved.
    logging::Record r;
    r.time = std::chrono::system_clock::now();
    r.level = logging::Level::Info;
    r.target = "kelu_net::gossip";
    r.message = "joined room lobby";
    r.fields = {{"peer", "ab12cd34"}, {"room", "my room"}};
    for (auto _ : state) benchmark::DoNotOptimize(logging::format_record(r, true));
}
BENCHMARK(BM_FormatRecord);

}  // namespace
