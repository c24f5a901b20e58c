// The gossip overlay on loopback beside a naive broadcast (the sender unicasting every message to
// every member over its own endpoint), measured in the same run on the same nodes:
//   - latency from one sender to the members, one 1 KiB message at a time: p50/p99 of every
//     delivery, and p50 of the time until the last member has it;
//   - messages per second sustained with 1 KiB payloads (at most 64 messages not yet delivered
//     to everyone), sent from a task on the runtime;
//   - the sender's outgoing bytes per message during that run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/gossip/gossip.h"
#include "platform/p2p/framing.h"
#include "platform/p2p/router.h"
#include "platform/rt/rt.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A protocol name of its own lets each member's router serve the naive streams and the gossip
// overlay on the same endpoint.
constexpr const char* kNaiveAlpn = "kelu/bench-naive/1";
constexpr std::size_t kPayload = 1024;
constexpr int kLatencyMessages = 300;
constexpr std::uint64_t kWindow = 64;

// Monotonic time. Sender and receivers share one process, so a stamp made by one can be subtracted
// from a reading by another.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Bytes 0 to 7 hold the time of creation, 8 to 15 the sequence number, the rest is filler. Both
// are copied in native byte order, which suffices within one process. Latency thus counts from
// here, before the send starts.
base::Bytes payload(std::uint64_t seq) {
    base::Bytes b(kPayload, 0x5a);
    const std::uint64_t ts = now_ns();
    std::memcpy(b.data(), &ts, 8);
    std::memcpy(b.data() + 8, &seq, 8);
    return b;
}

// Deliveries seen by every member, with their latency.
struct Sink {
    // Guards latency_us and delivered, which the members' reading tasks update concurrently.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<double> latency_us;
    // A running total over all members: one message that reaches 9 receivers adds 9. It is never
    // reset, so callers note a base value and wait for the difference.
    std::uint64_t delivered = 0;
    // The delivery count, for tasks on the runtime.
    rt::watch::Sender<std::uint64_t> count_tx = rt::watch::channel<std::uint64_t>(0).first;

    void record(const base::Bytes& b) {
        // The stamp needs 8 bytes; anything shorter is neither timed nor counted.
        if (b.size() < 8) return;
        std::uint64_t ts = 0;
        std::memcpy(&ts, b.data(), 8);
        const double us = static_cast<double>(now_ns() - ts) / 1000.0;
        std::uint64_t d = 0;
        {
            std::lock_guard lk(mu);
            latency_us.push_back(us);
            d = ++delivered;
        }
        // Runs outside the lock, so two tasks may publish in the wrong order. If 9 is published
        // before 8, the maximum keeps 9 and the watched count never goes backwards.
        count_tx.send_modify([d](std::uint64_t& v) { v = std::max(v, d); });
        cv.notify_all();
    }
    template <class Pred>
    bool wait_for(Pred p, std::chrono::milliseconds limit) {
        // The predicate runs with the mutex held, so it must use the count passed to it and not
        // call count(), which would lock the mutex again. On timeout the result is whatever the
        // predicate says then.
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return p(delivered); });
    }
    template <class Pred>
    void wait(Pred p) {
        if (!wait_for(p, 30s)) throw std::runtime_error("messages lost");
    }
    std::uint64_t count() {
        std::lock_guard lk(mu);
        return delivered;
    }
};

// Reads one member's subscription until it ends. Errors and events other than received messages
// are skipped. The parameters are taken by value because the task outlives the call that starts
// it.
rt::Task<void> collect(gossip::Receiver rx, std::shared_ptr<Sink> sink) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        if (!*item) continue;
        if (auto* r = std::get_if<gossip::Received>(&**item)) sink->record(r->content);
    }
}

// The naive baseline's receiving side: frames on the streams of each connection.
class NaiveHandler : public p2p::ProtocolHandler {
public:
    explicit NaiveHandler(std::shared_ptr<Sink> s) : sink_(std::move(s)) {}
    // Reads one stream to its end before accepting the next, which fits the benchmark: it opens a
    // single stream per connection. The task ends when the connection yields no more streams.
    rt::Task<void> accept(p2p::Connection conn) override {
        for (;;) {
            auto s = co_await conn.accept_uni();
            if (!s) co_return;
            for (;;) {
                // Frames of up to 1 MiB are accepted, far above the 1 KiB payload. A failed read
                // or the end of the stream leaves the inner loop.
                auto f = co_await p2p::read_frame(*s, 1 << 20);
                if (!f || !*f) break;
                sink_->record(**f);
            }
        }
    }

private:
    std::shared_ptr<Sink> sink_;
};

struct Member {
    p2p::Endpoint ep;
    p2p::Router router;
    gossip::Gossip gossip;
    std::optional<gossip::Sender> sender;
    rt::JoinHandle<void> reader;
};

struct Cluster {
    // Declared first and so destroyed last, after the members and streams that run on it.
    rt::Runtime rt{4};
    std::vector<std::unique_ptr<Member>> members;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::vector<p2p::SendStream> naive;  // the sender's stream to every other member
    std::uint64_t naive_bytes = 0;

    explicit Cluster(int n) {
        gossip::TopicId topic{};
        topic.fill(7);
        // A fixed seed, so that repeated runs pick the same bootstrap peers.
        std::mt19937 rng(1);
        for (int i = 0; i < n; ++i) {
            p2p::EndpointConfig cfg;
            cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
            cfg.bind_v6.reset();
            auto m = std::make_unique<Member>();
            m->ep = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), cfg);
            gossip::Config gcfg;
            gcfg.max_message_size = 2 << 20;
            m->gossip = gossip::Gossip::spawn(m->ep, gcfg);
            m->router = p2p::RouterBuilder(m->ep)
                            .accept(std::string(gossip::kAlpn), m->gossip.protocol_handler())
                            .accept(kNaiveAlpn, std::make_shared<NaiveHandler>(sink))
                            .spawn();
            std::vector<gossip::NodeId> boot;
            if (i > 0) {
                // Each newcomer joins through one random earlier member: the second can only pick
                // member 0, the third picks 0 or 1. This links all members into one connected
                // overlay.
                auto& b = *members[std::uniform_int_distribution<std::size_t>(0, members.size() - 1)(rng)];
                // The bootstrap list carries ids only, so the address has to be in the book before
                // subscribing.
                m->ep.address_book()->insert({b.ep.node_id(), std::nullopt, b.ep.bound_addrs()});
                boot.push_back(b.ep.node_id());
            }
            auto sub = rt::block_on(rt, m->gossip.subscribe(topic, boot));
            m->sender = sub->sender;
            // Abort on drop ties the task to its handle; the destructor ends it by assigning an
            // empty one.
            m->reader = rt::spawn(rt.executor(), collect(std::move(sub->receiver), sink), rt::AbortOnDrop::Yes);
            members.push_back(std::move(m));
        }
        // Warm up until the overlay has settled and the broadcast tree formed: 20 messages in a
        // row reach everyone (the first ones miss members whose joins are still under way).
        for (int in_a_row = 0, tries = 0; in_a_row < 20 && tries < 500; ++tries) {
            const auto base = sink->count();
            rt::block_on(rt, gossip_send(payload(0)));
            // Member 0 sends and is not counted, so with 10 members 9 new deliveries are expected
            // within 2 seconds.
            const bool all = sink->wait_for([&](std::uint64_t d) { return d >= base + members.size() - 1; }, 2s);
            // One incomplete broadcast starts the row of 20 over.
            in_a_row = all ? in_a_row + 1 : 0;
            std::this_thread::sleep_for(10ms);
        }
        // The naive sender's connections.
        for (std::size_t i = 1; i < members.size(); ++i) {
            auto& to = members[i]->ep;
            auto c = rt::block_on(rt, members[0]->ep.connect({to.node_id(), std::nullopt, to.bound_addrs()}, kNaiveAlpn));
            auto s = rt::block_on(rt, c->open_uni());
            // The streams stay open for the whole run, so connection setup is not part of the
            // naive figures.
            naive.push_back(std::move(*s));
        }
    }
    // Drops the naive streams first, while the endpoints they belong to still exist, then shuts
    // down each member's router before its gossip instance.
    ~Cluster() {
        naive.clear();
        for (auto& m : members) {
            rt::block_on(rt, m->router.shutdown());
            rt::block_on(rt, m->gossip.shutdown());
            m->reader = {};
        }
    }

    std::size_t receivers() const { return members.size() - 1; }

    rt::Task<void> gossip_send(base::Bytes b) {
        auto op = members[0]->sender->broadcast(std::move(b));
        auto r = co_await std::move(op);
        if (!r) throw std::runtime_error(gossip::to_string(r.error()));
    }

    rt::Task<void> naive_send(base::Bytes b) {
        // With 9 streams this adds nine times 1,024 bytes plus the frame header. Only frame bytes
        // are counted, not what the transport adds.
        naive_bytes += (b.size() + p2p::kFrameHeaderSize) * naive.size();
        // Each write is awaited before the next begins, so members later in the list get the
        // message later.
        for (auto& s : naive) {
            auto op = p2p::write_frame(s, b);
            co_await std::move(op);
        }
    }
};

struct Figures {
    double p50_us = 0, p99_us = 0, all_p50_us = 0, msgs_per_s = 0, bytes_per_msg = 0;
};

// Works on a copy, since it has to sort. The index is p times the size, rounded down and held to
// the last element: for 300 values and p = 0.5 it is 150, the 151st smallest.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Sends `count` messages from a task on the runtime, keeping at most kWindow of them not yet
// delivered to everyone.
template <class Send>
rt::Task<void> pump(Send send, rt::watch::Receiver<std::uint64_t> delivered, std::uint64_t base, std::uint64_t n,
                    std::uint64_t count) {
    for (std::uint64_t sent = 0; sent < count; ++sent) {
        // Deliveries since `base` divided by receivers give the number of messages delivered,
        // judged by the total and not per message. With 9 receivers the first 64 go out at once;
        // the 65th (sent = 64) waits until 9 deliveries have arrived.
        auto room = delivered.wait_for([&](const std::uint64_t& d) { return (d - base) / n + kWindow > sent; });
        co_await std::move(room);
        auto op = send(payload(sent));
        co_await std::move(op);
    }
}

// Measures one way of sending in two phases, first latency and then throughput. `sender_bytes`
// must return a running total, because only the difference across the second phase is used.
template <class Send>
Figures measure(Cluster& c, Send send, std::function<std::uint64_t()> sender_bytes) {
    Figures f;
    const std::uint64_t n = c.receivers();
    // 10 members give 9 receivers and 3,000 messages; 50 give 49 receivers and 1,000.
    const std::uint64_t count = n > 20 ? 1000 : 3000;
    // Latency: one message at a time.
    {
        std::lock_guard lk(c.sink->mu);
        // Drops the samples of the warm-up and of any earlier measurement on the same cluster.
        c.sink->latency_us.clear();
    }
    std::vector<double> all;
    for (int i = 0; i < kLatencyMessages; ++i) {
        const auto base = c.sink->count();
        const auto t0 = Clock::now();
        rt::block_on(c.rt, send(payload(static_cast<std::uint64_t>(i))));
        // The next message is sent only when every receiver has this one, so no message queues
        // behind another.
        c.sink->wait([&](std::uint64_t d) { return d >= base + n; });
        all.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
        // Read before the throughput phase, whose messages queue up and would add their longer
        // latencies to the same vector.
        std::lock_guard lk(c.sink->mu);
        f.p50_us = pct(c.sink->latency_us, 0.5);
        f.p99_us = pct(c.sink->latency_us, 0.99);
    }
    f.all_p50_us = pct(all, 0.5);
    // Throughput.
    const auto base = c.sink->count();
    const auto bytes0 = sender_bytes();
    const auto t0 = Clock::now();
    // Returns once the last message has been sent. The wait that follows includes the remaining
    // deliveries in the time: 9 times 3,000 makes 27,000 in all.
    rt::block_on(c.rt, pump(send, c.sink->count_tx.subscribe(), base, n, count));
    c.sink->wait([&](std::uint64_t d) { return d >= base + n * count; });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    f.msgs_per_s = count / secs;
    f.bytes_per_msg = static_cast<double>(sender_bytes() - bytes0) / count;
    return f;
}

void BM_Broadcast(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // Built once, outside the timed loop, and used for both measurements so that they share nodes
    // and runtime.
    Cluster c(n);
    Figures g, naive;
    for (auto _ : state) {
        g = measure(c, [&](base::Bytes b) { return c.gossip_send(std::move(b)); },
                    [&] { return c.members[0]->gossip.stats().bytes_sent; });
        naive = measure(c, [&](base::Bytes b) { return c.naive_send(std::move(b)); }, [&] { return c.naive_bytes; });
    }
    state.counters["gossip_p50_us"] = g.p50_us;
    state.counters["gossip_p99_us"] = g.p99_us;
    state.counters["gossip_all_p50_us"] = g.all_p50_us;
    state.counters["gossip_msgs_per_s"] = g.msgs_per_s;
    state.counters["gossip_sender_B_per_msg"] = g.bytes_per_msg;
    state.counters["naive_p50_us"] = naive.p50_us;
    state.counters["naive_p99_us"] = naive.p99_us;
    state.counters["naive_all_p50_us"] = naive.all_p50_us;
    state.counters["naive_msgs_per_s"] = naive.msgs_per_s;
    state.counters["naive_sender_B_per_msg"] = naive.bytes_per_msg;
    // Gossip divided by naive, so a value below 1 means that gossip needs less. A zero divisor
    // gives 0.
    state.counters["p50_ratio"] = naive.p50_us > 0 ? g.p50_us / naive.p50_us : 0;
    state.counters["sender_bytes_ratio"] = naive.bytes_per_msg > 0 ? g.bytes_per_msg / naive.bytes_per_msg : 0;
}
// Runs with 10 and with 50 members. A single iteration suffices, as measure() sends many messages
// itself; the results are in the counters.
BENCHMARK(BM_Broadcast)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
