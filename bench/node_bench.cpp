// The node's start (to its ready record, without any relay wait) with in-memory and with persistent
// stores, and its shutdown. Each figure is the median (p50_ms) of 20 runs; the baseline is a bare
// endpoint bind and close in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/temp_dir.h"
#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "platform/rt/rt.h"
#include "src/net/iroh_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace it = kelu_net::iroh_transport;

// Times bringing a node up and taking it down on one process-wide runtime, with a bare endpoint
// bind as the yardstick. The benchmarks block on the async call, time it by hand, pass the seconds
// to the library and keep the milliseconds for the p50_ms counter. The half of the cycle not being
// measured, such as shutdown in the start benchmark, runs outside the clock but is still waited
// for, so one node is finished with before the next begins.
constexpr int kRuns = 20;

rt::Runtime& runtime() {
    static rt::Runtime r(4);
    return r;
}

double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper of the two middle values: 20 samples give index 10,
    // the 11th smallest.
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

it::TransportConfig config(bool persistent, const bench::TempDir& dir) {
    it::TransportConfig cfg;
    cfg.secret_key = crypto::SigningKey::generate().seed();
    if (persistent) cfg.data_dir = dir.path / "kelu";
    return cfg;
}

void BM_EndpointBindBaseline(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto ep = p2p::Endpoint::bind(runtime().executor(), crypto::SigningKey::generate());
        const double ms = ms_since(t0);
        if (!ep) {
            // SkipWithError does not leave a range-for loop by itself, hence the break; the median
            // then covers the runs that succeeded, or is 0.
            state.SkipWithError(to_string(ep.error()).c_str());
            break;
        }
        // SetIterationTime takes seconds, so 3 ms goes in as 0.003.
        state.SetIterationTime(ms / 1000);
        samples.push_back(ms);
        rt::block_on(runtime(), ep->close());
    }
    state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_EndpointBindBaseline)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeStart(benchmark::State& state) {
    const bool persistent = state.range(0) != 0;
    // One directory serves all iterations of a run, so persistent starts after the first open a
    // path that an earlier node has used.
    bench::TempDir dir("kelu-node-bench");
    std::vector<double> samples;
    for (auto _ : state) {
        // Built before the clock starts, so key generation stays out of the figure.
        auto cfg = config(persistent, dir);
        const auto t0 = Clock::now();
        auto node = rt::block_on(runtime(), it::start(std::move(cfg)));
        const double ms = ms_since(t0);
        if (!node) {
            state.SkipWithError(to_string(node.error()).c_str());
            break;
        }
        state.SetIterationTime(ms / 1000);
        samples.push_back(ms);
        rt::block_on(runtime(), it::shutdown(*node));
    }
    state.counters["p50_ms"] = median_ms(samples);
    state.SetLabel(persistent ? "persistent stores" : "in-memory stores");
}
BENCHMARK(BM_NodeStart)->Arg(0)->Arg(1)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeShutdown(benchmark::State& state) {
    const bool persistent = state.range(0) != 0;
    bench::TempDir dir("kelu-node-bench");
    std::vector<double> samples;
    for (auto _ : state) {
        auto node = rt::block_on(runtime(), it::start(config(persistent, dir)));
        if (!node) {
            state.SkipWithError(to_string(node.error()).c_str());
            break;
        }
        const auto t0 = Clock::now();
        rt::block_on(runtime(), it::shutdown(*node));
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1000);
        samples.push_back(ms);
    }
    state.counters["p50_ms"] = median_ms(samples);
    state.SetLabel(persistent ? "persistent stores" : "in-memory stores");
}
BENCHMARK(BM_NodeShutdown)->Arg(0)->Arg(1)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
