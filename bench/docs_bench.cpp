// Loopback figures of the document store's sync: reconciling two replicas of 10,000 entries that
// differ by 10, and a full sync of 10,000 chat-sized entries with their contents into an empty
// replica, each beside the bytes of simply sending every entry.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/temp_dir.h"
#include "platform/blobs/blobs.h"
#include "platform/crypto/crypto.h"
#include "platform/docs/docs.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/rt.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kEntries = 10'000;
constexpr std::size_t kValueSize = 300;  // a sealed chat message

// One peer with its stores. Members are destroyed in reverse order, so router, docs and blobs go
// before the endpoint they were built on.
struct Node {
    p2p::Endpoint ep;
    blobs::Store blobs;
    docs::Docs docs;
    p2p::Router router;
    p2p::EndpointAddr addr;
};

using bench::TempDir;

// Owns the runtime and every node on it. The benchmark thread drives the nodes through run(),
// which blocks until a task has finished, so its steps happen strictly one after another.
class World {
public:
    World() : rt_(4) {}
    ~World() {
        while (!nodes_.empty()) stop(*nodes_.back());
    }

    // A node with both stores in memory, or persistent in `dir`.
    Node& node(const fs::path* dir = nullptr) {
        p2p::EndpointConfig cfg;
        // Port 0 lets the system pick a free port, so several nodes can run side by side. With the
        // IPv6 address reset, the node binds on IPv4 loopback only.
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        auto n = std::make_unique<Node>();
        n->ep = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
        if (dir) {
            // The blob store has to exist first, because the document store is opened on top of
            // it. Both persist in the same directory.
            n->blobs = *blobs::Store::open(*dir);
            n->docs = *docs::Docs::open(*dir, n->ep, n->blobs);
        } else {
            n->blobs = blobs::Store::memory();
            n->docs = *docs::Docs::memory(n->ep, n->blobs);
        }
        n->router = p2p::RouterBuilder(n->ep)
                        .accept(std::string(blobs::kAlpn), n->blobs.protocol_handler())
                        .accept(std::string(docs::kAlpn), n->docs.protocol_handler())
                        .spawn();
        // Taken after binding, since only then are the ports chosen by the system known. sync()
        // hands this address to the other node.
        n->addr = {n->ep.node_id(), std::nullopt, n->ep.bound_addrs()};
        // Nodes are held by pointer, so references returned earlier stay valid when the vector
        // grows.
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

    // Shuts down from the outside in: the router that feeds the protocol handlers, then docs,
    // which uses the blobs, then the blobs. The node is destroyed at the end, so `n` and other
    // references to it must not be used afterwards.
    void stop(Node& n) {
        rt::block_on(rt_, n.router.shutdown());
        rt::block_on(rt_, n.docs.shutdown());
        rt::block_on(rt_, n.blobs.close());
        std::erase_if(nodes_, [&](const std::unique_ptr<Node>& p) { return p.get() == &n; });
    }

    template <class T>
    T run(rt::Task<T> t) {
        return rt::block_on(rt_, std::move(t));
    }

    // Writes `count` chat-sized entries; returns the encoded size of every entry written.
    std::size_t fill(Node& n, const docs::Doc& d, std::size_t count, std::uint64_t first) {
        const auto author = run(n.docs.author_default()).value();
        // The coroutine captures locals by reference. That holds because run() blocks until it has
        // finished, while the lambda and the locals are still alive.
        auto body = [&]() -> rt::Task<std::size_t> {
            std::size_t bytes = 0;
            for (std::uint64_t i = first; i < first + count; ++i) {
                // The number is zero-padded to 16 hex digits, so keys sort in numeric order: entry
                // 10,000 becomes msg/0000000000002710/ followed by the node's short id.
                auto key = fmt::format("msg/{:016x}/{}", i, p2p::short_id(n.ep.node_id()));
                base::Bytes value(kValueSize);
                crypto::random_bytes(value);
                // Counts the entry alone, its fixed part plus the key; the 300 bytes of content
                // are not included.
                bytes += docs::kMinEntrySize + key.size();
                auto op = d.set_bytes(author, base::Bytes(key.begin(), key.end()), std::move(value));
                auto r = co_await std::move(op);
                if (!r) throw std::runtime_error(to_string(r.error()));
            }
            co_return bytes;
        };
        return run(body());
    }

    // Starts a sync and waits for its end (and, with `contents`, for that many contents).
    docs::SyncReport sync(const docs::Doc& d, docs::EventStream& events, const Node& peer, std::size_t contents) {
        // Captures by reference as in fill(), and is likewise run to its end before sync()
        // returns.
        auto body = [&]() -> rt::Task<docs::SyncReport> {
            std::vector<p2p::EndpointAddr> peers{peer.addr};
            auto op = d.start_sync(std::move(peers));
            auto started = co_await std::move(op);
            if (!started) throw std::runtime_error(to_string(started.error()));
            std::optional<docs::SyncReport> report;
            std::size_t ready = 0;
            // The report and the contents may come in either order, so both are tracked until both
            // conditions hold. With `contents` 0 the loop ends at the report.
            while (!report || ready < contents) {
                auto next = events.next();
                auto e = co_await std::move(next);
                // Three layers to unwrap: no value means the stream has ended, an inner error
                // means the stream failed, and only then is there an event.
                if (!e) throw std::runtime_error("event stream ended");
                if (!*e) throw std::runtime_error(to_string(e->error()));
                // A sync that finished with some other peer is passed over; only the one with
                // `peer` gives the report.
                if (auto* f = std::get_if<docs::SyncFinished>(&**e); f && f->peer == peer.ep.node_id()) {
                    if (!f->result) throw std::runtime_error(to_string(f->result.error()));
                    report = *f->result;
                }
                if (std::holds_alternative<docs::ContentReady>(**e)) ++ready;
            }
            co_return *report;
        };
        return run(body());
    }

private:
    // Declared before the nodes so that it is destroyed after them; stopping a node needs a
    // working runtime.
    rt::Runtime rt_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

void BM_ReconcileTenDifferences(benchmark::State& state) {
    World w;
    // One replica of 10,000 entries, copied for each run into two that then diverge by five
    // entries each (the copies share the default author, so no key is written twice).
    TempDir seed_dir;
    std::size_t all_bytes = 0;
    // A placeholder to have a value to assign to; the block below replaces it with the document's
    // write capability, which both copies import.
    docs::Capability cap = docs::Capability::read({});
    {
        auto& seed = w.node(&seed_dir.path);
        auto doc = w.run(seed.docs.create()).value();
        cap = w.run(doc.share(docs::Capability::Kind::Write)).value().capability;
        all_bytes = w.fill(seed, doc, kEntries, 0);
        // Stopped before its directory is copied, so that the stores are closed and no longer
        // write to the files.
        w.stop(seed);
    }
    docs::SyncReport last;
    std::size_t max_rt = 0, max_out = 0, max_in = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TempDir dir_a, dir_b;
        fs::copy(seed_dir.path, dir_a.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy(seed_dir.path, dir_b.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        auto& a = w.node(&dir_a.path);
        auto& b = w.node(&dir_b.path);
        auto doc_a = w.run(a.docs.import(cap)).value();
        auto doc_b = w.run(b.docs.import(cap)).value();
        // Node a writes numbers 10,000 to 10,004 and node b 10,005 to 10,009, so each side lacks
        // exactly five entries of the other.
        w.fill(a, doc_a, 5, kEntries);
        w.fill(b, doc_b, 5, kEntries + 5);
        // Subscribed before the sync starts, so that its end cannot be missed.
        auto events = w.run(doc_b.subscribe()).value();
        state.ResumeTiming();
        // The only timed step. It waits for the report but not for the contents of the new
        // entries.
        last = w.sync(doc_b, events, a, 0);
        state.PauseTiming();
        // The largest value over all runs is reported, while the entry counts below come from the
        // last run.
        max_rt = std::max(max_rt, last.round_trips);
        max_out = std::max<std::size_t>(max_out, last.bytes_sent);
        max_in = std::max<std::size_t>(max_in, last.bytes_received);
        w.stop(a);
        w.stop(b);
        state.ResumeTiming();
    }
    state.counters["round_trips"] = static_cast<double>(max_rt);
    state.counters["bytes_out"] = static_cast<double>(max_out);
    state.counters["bytes_in"] = static_cast<double>(max_in);
    state.counters["bytes_every_entry"] = static_cast<double>(all_bytes);
    state.counters["entries_in"] = static_cast<double>(last.entries_received);
    state.counters["entries_out"] = static_cast<double>(last.entries_sent);
}
// Wall-clock time is used because the work happens on the runtime's threads while this thread only
// waits.
BENCHMARK(BM_ReconcileTenDifferences)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullSyncIntoEmptyReplica(benchmark::State& state) {
    World w;
    auto& a = w.node();
    auto doc_a = w.run(a.docs.create()).value();
    const auto cap = w.run(doc_a.share(docs::Capability::Kind::Write)).value().capability;
    // The full replica is written once, before the loop, and serves every iteration.
    const std::size_t all_bytes = w.fill(a, doc_a, kEntries, 0);
    docs::SyncReport last;
    for (auto _ : state) {
        state.PauseTiming();
        // A new node in memory for each run, so the importing replica starts with no entries.
        auto& b = w.node();
        auto doc_b = w.run(b.docs.import(cap)).value();
        auto events = w.run(doc_b.subscribe()).value();
        state.ResumeTiming();
        // Waits for 10,000 ContentReady events as well as the report, so the time covers both
        // entries and contents.
        last = w.sync(doc_b, events, a, kEntries);
    }
    state.counters["round_trips"] = static_cast<double>(last.round_trips);
    state.counters["bytes_out"] = static_cast<double>(last.bytes_sent);
    state.counters["bytes_in"] = static_cast<double>(last.bytes_received);
    // 10,000 entries of 300 bytes make 3,000,000 bytes of content, given apart because
    // bytes_every_entry leaves contents out.
    state.counters["content_bytes"] = static_cast<double>(kEntries * kValueSize);
    state.counters["bytes_every_entry"] = static_cast<double>(all_bytes);
    state.counters["entries_in"] = static_cast<double>(last.entries_received);
}
BENCHMARK(BM_FullSyncIntoEmptyReplica)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
