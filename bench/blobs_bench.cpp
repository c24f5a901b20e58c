// Throughput of the blob store: adds and reads of 1 KiB and 1 MiB values in memory and on disk,
// and fetches between two nodes on loopback. Baselines in the same run: BLAKE3 alone over the same
// values, and the same bytes pushed through one raw QUIC stream.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include <asio/this_coro.hpp>

#include "bench/temp_dir.h"
#include "platform/blobs/blobs.h"
#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/rt.h"

namespace {

namespace fs = std::filesystem;

// BM_Add and BM_Read cross into the runtime once per batch of 64, so the cost of block_on is
// spread over 64 operations.
constexpr std::size_t kBatch = 64;  // operations per timed iteration

using bench::TempDir;

// Distinct values of `size` bytes: the counter in the first bytes makes each one new.
base::Bytes value(std::size_t size, std::uint64_t n) {
    base::Bytes v(size, 0x5a);
    // The counter goes in lowest byte first, so n = 258 gives 02 01 and then six zero bytes. The
    // bound on size keeps a value shorter than 8 bytes from being overrun; it then holds only the
    // low bytes of n.
    for (std::size_t i = 0; i < 8 && i < size; ++i) v[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return v;
}

// The memory store ignores dir. The persistent one lives under dir.path, so dir has to outlive the
// store. A failed open throws instead of returning a store.
blobs::Store make_store(bool persistent, const TempDir& dir) {
    if (!persistent) return blobs::Store::memory();
    auto s = blobs::Store::open(dir.path);
    if (!s) throw std::runtime_error(to_string(s.error()));
    return *s;
}

const char* variant(bool persistent) { return persistent ? "persistent" : "memory"; }

// A runtime and a store of the kind benchmark argument 1 names.
struct StoreBench {
    // Reads benchmark argument 1, so every benchmark that uses this struct must register at least
    // two arguments.
    explicit StoreBench(benchmark::State& state) : persistent(state.range(1) != 0), store(make_store(persistent, dir)) {
        state.SetLabel(variant(persistent));
    }
    // The destructor body runs before any member is destroyed, so the runtime can still drive the
    // close and the directory still exists.
    ~StoreBench() { rt::block_on(rt, store.close()); }

    // Declaration order matters here: members are initialised top to bottom, and store is built
    // from persistent and dir. Destruction runs in reverse, so store goes before dir and dir
    // before rt.
    rt::Runtime rt{2};
    TempDir dir;
    bool persistent;
    blobs::Store store;
};

// Adds one value after another, each awaited before the next starts, and stops at the first
// failure. The values are numbered first to first + 63.
rt::Task<bool> add_batch(blobs::Store s, std::size_t size, std::uint64_t first) {
    for (std::size_t i = 0; i < kBatch; ++i) {
        auto r = co_await s.add_bytes(value(size, first + i));
        if (!r) co_return false;
    }
    co_return true;
}

// args: value size, persistent (0/1)
void BM_Add(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    StoreBench b(state);
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (!rt::block_on(b.rt, add_batch(b.store, size, n))) {
            state.SkipWithError("add failed");
            break;
        }
        // Moving on by a whole batch keeps the next iteration's values distinct from those already
        // stored. Because a failed batch leaves the loop earlier, n also counts just the completed
        // adds for the totals below.
        n += kBatch;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.SetBytesProcessed(static_cast<std::int64_t>(n * size));
}
// Four runs, each size with each store kind. Real time is used because the calling thread mostly
// waits in block_on while the runtime's threads work, so its processor time would understate the
// cost.
BENCHMARK(BM_Add)->ArgsProduct({{1 << 10, 1 << 20}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The hashes are passed by pointer, which holds because the caller's block_on returns only after
// the task has finished with them.
rt::Task<bool> read_batch(blobs::Store s, std::vector<base::Hash32>* hashes) {
    for (auto& h : *hashes) {
        auto r = co_await s.read_to_bytes(h);
        if (!r) co_return false;
        benchmark::DoNotOptimize(r->data());
    }
    co_return true;
}

void BM_Read(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    StoreBench b(state);
    std::vector<base::Hash32> hashes;
    // Filling the store happens before the timed loop, and the same 64 values are then read in
    // every iteration.
    for (std::size_t i = 0; i < kBatch; ++i) hashes.push_back(*rt::block_on(b.rt, b.store.add_bytes(value(size, i))));
    for (auto _ : state) {
        if (!rt::block_on(b.rt, read_batch(b.store, &hashes))) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * size));
}
BENCHMARK(BM_Read)->ArgsProduct({{1 << 10, 1 << 20}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline for add: hashing alone.
void BM_Baseline_Blake3(benchmark::State& state) {
    const auto v = value(static_cast<std::size_t>(state.range(0)), 1);
    // One value is hashed per iteration, not a batch of 64, so compare this with BM_Add by bytes
    // per second and not by time per iteration.
    for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3(v));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_Baseline_Blake3)->Arg(1 << 10)->Arg(1 << 20);

// Two endpoints on loopback sharing one runtime. An empty alpns list sets up a blob server behind
// a router; a non-empty one leaves the server endpoint bare, for the caller to accept connections
// itself.
struct Nodes {
    rt::Runtime rt{4};
    TempDir dir;
    blobs::Store server_store;
    p2p::Endpoint server, client;
    std::optional<p2p::Router> router;
    p2p::EndpointAddr server_addr;

    explicit Nodes(std::vector<std::string> alpns) {
        p2p::EndpointConfig cfg;
        // Port 0 lets the system pick a free port, so both endpoints can bind with the same
        // configuration. The real port is known only after binding, hence bound_addrs() below.
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        server = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), cfg);
        client = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), cfg);
        server_addr = {server.node_id(), std::nullopt, server.bound_addrs()};
        if (alpns.empty()) {
            // The serving store is on disk in every fetch run; the benchmark's persistent argument
            // changes the receiving side only.
            server_store = make_store(true, dir);
            router = p2p::RouterBuilder(server).accept(std::string(blobs::kAlpn), server_store.protocol_handler()).spawn();
        } else {
            server.set_alpns(alpns);
        }
    }
    ~Nodes() {
        // The router uses the server endpoint, so it is shut down before that endpoint closes. It
        // is empty when the caller supplied its own alpns.
        if (router) rt::block_on(rt, router->shutdown());
        rt::block_on(rt, server.close());
        rt::block_on(rt, client.close());
    }
};

// args: value size, number of values, persistent receiving store (0/1). Each iteration fetches all
// of them into an empty store.
void BM_Fetch(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    const bool persistent = state.range(2) != 0;
    Nodes nodes({});
    std::vector<base::Hash32> hashes;
    for (std::size_t i = 0; i < count; ++i)
        hashes.push_back(*rt::block_on(nodes.rt, nodes.server_store.add_bytes(value(size, i))));
    for (auto _ : state) {
        // Creating and closing the receiving store are kept off the clock, which leaves the fetch
        // as the measured step.
        state.PauseTiming();
        TempDir dir;
        auto client = make_store(persistent, dir);
        state.ResumeTiming();
        auto r = rt::block_on(nodes.rt, client.fetch(nodes.client, nodes.server_addr, hashes));
        if (!r) {
            state.SkipWithError(to_string(r.error()).c_str());
            break;
        }
        state.PauseTiming();
        rt::block_on(nodes.rt, client.close());
        state.ResumeTiming();
    }
    state.SetLabel(variant(persistent));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
// The two products are added together, giving four runs: 1000 values of 1 KiB and 32 values of 1
// MiB, each into a memory and a persistent store.
BENCHMARK(BM_Fetch)->ArgsProduct({{1 << 10}, {1000}, {0, 1}})->ArgsProduct({{1 << 20}, {32}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// Serves a single connection and drains its streams one at a time, discarding the data. It ends
// when accept_uni fails.
rt::Task<void> sink(p2p::Endpoint ep) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    for (;;) {
        auto s = co_await c->accept_uni();
        if (!s) co_return;
        for (;;) {
            auto chunk = co_await s->read_chunk(1 << 20);
            // A failed read and a result without a chunk both end this stream, and the outer loop
            // then waits for the next one.
            if (!chunk || !*chunk) break;
        }
    }
}

// Baseline for fetch: the same number of bytes through one raw stream, no store on either side.
void BM_Baseline_RawStream(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0)) * static_cast<std::size_t>(state.range(1));
    Nodes nodes({"kelu/bench/1"});
    // The sink is started before connecting, since no router accepts connections in this setup.
    rt::spawn(nodes.rt.executor(), sink(nodes.server));
    auto c = rt::block_on(nodes.rt, nodes.client.connect(nodes.server_addr, "kelu/bench/1"));
    if (!c) {
        state.SkipWithError(p2p::to_string(c.error()).c_str());
        return;
    }
    // For 1000 values of 1 KiB the total is 1,024,000 bytes, below 1 MiB, so one write sends it
    // all. For 32 values of 1 MiB the block is 1 MiB and is written 32 times. Both totals are
    // whole multiples of the block, so the byte count is exact.
    base::Bytes block(std::min<std::size_t>(total, 1 << 20), 0x5a);
    for (auto _ : state) {
        // The lambda captures nothing and takes its inputs as parameters, which are kept in the
        // coroutine's own frame. The block is only pointed to, and it outlives the task because
        // block_on waits for the end.
        auto send = [](p2p::Connection conn, base::Bytes* b, std::size_t n) -> rt::Task<bool> {
            auto s = co_await conn.open_uni();
            if (!s) co_return false;
            for (std::size_t sent = 0; sent < n; sent += b->size())
                if (!co_await s->write_all(*b)) co_return false;
            co_return static_cast<bool>(co_await s->finish());
        };
        auto task = send(*c, &block, total);
        if (!rt::block_on(nodes.rt, std::move(task))) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Baseline_RawStream)->Args({1 << 10, 1000})->Args({1 << 20, 32})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
