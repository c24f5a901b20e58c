// Loopback figures of the QUIC endpoint: handshake time, bulk stream throughput on one
// connection, and datagram round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/this_coro.hpp>

#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "platform/rt/rt.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Measures two endpoints in one process that talk over IPv4 loopback: the benchmark thread drives
// the client through block_on, while the server side runs as a coroutine on the same runtime or is
// accepted inline. Each benchmark builds its own pair, so no connection carries over from one to
// the next. The server coroutines serve a single connection and end when it fails or closes, which
// is why they are spawned before the client connects.
constexpr const char* kAlpn = "kelu/bench/1";

struct Pair {
    // Declared first so that it is destroyed last: the endpoints are bound on its executor, and
    // the destructor still needs it to run their closes.
    rt::Runtime rt{4};
    p2p::Endpoint server, client;
    p2p::EndpointAddr server_addr;

    Pair() {
        p2p::EndpointConfig cfg;
        // Port 0 lets the system pick a free port; the real one is read back through bound_addrs()
        // once the server is bound.
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        cfg.incoming_queue = 1024;
        auto scfg = cfg;
        // Only the server lists a protocol, because it is the side that accepts; the client names
        // kAlpn when it connects.
        scfg.alpns = {kAlpn};
        server = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), scfg);
        client = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), cfg);
        server_addr = {server.node_id(), std::nullopt, server.bound_addrs()};
    }
    ~Pair() {
        rt::block_on(rt, server.close());
        rt::block_on(rt, client.close());
    }
};

double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_Handshake(benchmark::State& state) {
    Pair p;
    std::vector<double> samples;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto c = rt::block_on(p.rt, p.client.connect(p.server_addr, kAlpn));
        auto t1 = Clock::now();
        if (!c) {
            state.SkipWithError(to_string(c.error()).c_str());
            break;
        }
        // Taken after t1, so the figure is the client's wait alone. Accepting in each iteration
        // also keeps finished handshakes from piling up in the server's queue.
        auto in = rt::block_on(p.rt, p.server.accept());
        double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        // The same sample in two units: 0.0012 s for the library is kept as 1.2 ms for the
        // counter.
        samples.push_back(s * 1000);
        c->close(0, {});
    }
    state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_Handshake)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

p2p::Task<void> sink(p2p::Endpoint ep) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    for (;;) {
        auto s = co_await c->accept_uni();
        if (!s) co_return;
        std::uint64_t total = 0;
        for (;;) {
            auto chunk = co_await s->read_chunk(1 << 20);
            // Two ways out: a read error, or a successful read without a chunk, which marks the
            // end of the stream. Either way the outer loop goes on to wait for the next stream.
            if (!chunk || !*chunk) break;
            total += (*chunk)->size();
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_StreamThroughput(benchmark::State& state) {
    Pair p;
    rt::spawn(p.rt.executor(), sink(p.server));
    auto c = rt::block_on(p.rt, p.client.connect(p.server_addr, kAlpn));
    if (!c) {
        state.SkipWithError(to_string(c.error()).c_str());
        return;
    }
    // 64 MiB, sent as 64 writes of the 1 MiB block.
    const std::size_t total = 64u << 20;
    std::vector<std::uint8_t> block(1 << 20, 0x5a);
    for (auto _ : state) {
        // The task borrows the block by pointer instead of copying 1 MiB into its frame; that
        // holds because block_on returns only once the task is done.
        auto send = [](p2p::Connection conn, std::vector<std::uint8_t>* b, std::size_t n) -> p2p::Task<bool> {
            auto s = co_await conn.open_uni();
            if (!s) co_return false;
            for (std::size_t sent = 0; sent < n; sent += b->size())
                if (!co_await s->write_all(*b)) co_return false;
            co_return static_cast<bool>(co_await s->finish());
        };
        if (!rt::block_on(p.rt, send(*c, &block, total))) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    // Counts bits in units of 1e9, and kIsRate divides by the elapsed time: 5 iterations of
    // 67,108,864 bytes are about 2.68 Gbit, so 2 s would show as 1.34.
    state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * total * 8) / 1e9,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

p2p::Task<void> echo_datagrams(p2p::Endpoint ep) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    for (;;) {
        auto d = co_await c->read_datagram();
        if (!d) co_return;
        (void)c->send_datagram(std::move(*d));
    }
}

void BM_DatagramRoundTrip(benchmark::State& state) {
    Pair p;
    rt::spawn(p.rt.executor(), echo_datagrams(p.server));
    auto c = rt::block_on(p.rt, p.client.connect(p.server_addr, kAlpn));
    if (!c) {
        state.SkipWithError(to_string(c.error()).c_str());
        return;
    }
    std::vector<double> samples;
    std::vector<std::uint8_t> payload(160, 1);
    for (auto _ : state) {
        auto one = [](p2p::Connection conn, std::vector<std::uint8_t> d) -> p2p::Task<bool> {
            if (!conn.send_datagram(d)) co_return false;
            auto r = co_await rt::timeout(1s, conn.read_datagram());
            // Two layers to check: r is empty when the second ran out, and *r is an error when the
            // read itself failed.
            co_return r && *r;
        };
        auto t0 = Clock::now();
        bool ok = rt::block_on(p.rt, one(*c, payload));
        auto t1 = Clock::now();
        if (!ok) continue;  // a lost datagram is not a round trip
        double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        samples.push_back(s * 1000);
    }
    state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_DatagramRoundTrip)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
