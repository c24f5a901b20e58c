// Rooms on loopback nodes (started Transports, in-memory stores, no relay), beside the platform
// layers they stand on, measured in the same run on the same nodes:
//   - latency from a chat send on one member (document write, then gossip broadcast) to the room
//     event on each other member, one message at a time: p50/p99 over every delivery, with 3 and
//     10 members; baseline: a bare gossip broadcast of the same size on the same nodes' overlays.
//     Measured once the room has settled (no neighbour changes or address exchanges for a while):
//     `settle_s` is how long forming took, `room_send_p50_us` the sender's own wait (write +
//     broadcast), `*_cpu_per_msg_us` the process's CPU time per message (all members together);
//   - chat messages per second sustained into one room by one sender (each send awaited), until
//     every other member has had every message as a room event; baseline: bare broadcasts;
//   - time for a member joining through an invite to get a 10,000-message history (the history
//     list and the room events that document sync brings); baseline: a bare document import of the
//     same document on a fresh node until every entry's content is there.
// Every wait has a deadline; one that passes ends the benchmark with what was missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "platform/crypto/crypto.h"
#include "platform/rt/rt.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"
#include "src/net/iroh_transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelu_net::NodeAddress;
using kelu_net::doc_room::DocRoom;
using kelu_net::gossip::RoomEvent;
using kelu_net::gossip::RoomPayload;
using kelu_net::iroh_transport::Transport;
namespace gossip_room = kelu_net::gossip;
namespace doc_room = kelu_net::doc_room;

constexpr std::size_t kTextSize = 200;
constexpr int kLatencyMessages = 200;
// The room counts as settled after this long without neighbour changes or address exchanges
// (longer than the pause between an announcement's repeats).
constexpr auto kQuietFor = 4s;

// A wait that passed its deadline; the text says what was missing.
struct Missing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
T run(rt::Runtime& rt, rt::Task<T> task, std::chrono::milliseconds limit, const char* what) {
    auto r = rt::block_on(rt, rt::timeout(limit, std::move(task)));
    if (!r) throw Missing(std::string(what) + ": no answer within " + std::to_string(limit.count()) + " ms");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double us_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// CPU time of the whole process (every member's node), in microseconds.
double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A text whose first digits are its sequence number, padded to kTextSize.
std::string text_of(std::uint64_t seq) {
    std::string t = std::to_string(seq) + " ";
    t.resize(kTextSize, 'x');
    return t;
}
std::uint64_t seq_of(const std::string& text) { return std::stoull(text.substr(0, text.find(' '))); }

// When one member received each sequence number (as a room event or a bare gossip message).
struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, Clock::time_point> at;
    std::uint64_t lagged = 0;  // events lost by the reader

    void add(std::uint64_t seq) {
        {
            std::lock_guard lk(mu);
            at.emplace(seq, Clock::now());
        }
        cv.notify_all();
    }
    void lost(std::uint64_t n) {
        std::lock_guard lk(mu);
        lagged += n;
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return at.size();
    }
};

// The overlay's and the room's own traffic, across all members: when the last neighbour change or
// address exchange came.
struct Churn {
    std::atomic<std::int64_t> last_ns{Clock::now().time_since_epoch().count()};
    std::atomic<std::uint64_t> neighbour_changes{0};
    std::atomic<std::uint64_t> addr_exchanges{0};
    void touch() { last_ns = Clock::now().time_since_epoch().count(); }
    Clock::duration quiet() const { return Clock::now() - Clock::time_point(Clock::duration(last_ns.load())); }
};

rt::Task<void> read_room(kelu_net::gossip::EventReceiver rx, std::shared_ptr<Arrivals> arr, std::shared_ptr<Churn> churn) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.is_closed()) co_return;
        if (r.is_lagged()) {
            arr->lost(r.lagged());
            continue;
        }
        const auto& v = r.value().value;
        if (const auto* m = std::get_if<RoomEvent::ChatMessage>(&v)) {
            arr->add(seq_of(m->text));
        } else if (std::holds_alternative<RoomEvent::NeighborUp>(v) || std::holds_alternative<RoomEvent::NeighborDown>(v)) {
            ++churn->neighbour_changes;
            churn->touch();
        } else if (std::holds_alternative<RoomEvent::PeerAddrExchanged>(v)) {
            ++churn->addr_exchanges;
            churn->touch();
        }
    }
}

rt::Task<void> read_bare(::gossip::Receiver rx, std::shared_ptr<Arrivals> arr) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        if (!*item) continue;
        if (auto* r = std::get_if<::gossip::Received>(&**item)) {
            arr->add(seq_of(std::string(r->content.begin(), r->content.end())));
        } else if (std::holds_alternative<::gossip::Lagged>(**item)) {
            arr->lost(1);
        }
    }
}

kelu_net::iroh_transport::TransportConfig loopback(const crypto::Seed& key) {
    kelu_net::iroh_transport::TransportConfig cfg;
    cfg.relay_mode = p2p::RelayMode::disabled();
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    cfg.bind_v6.reset();
    cfg.secret_key = key;
    return cfg;
}

struct Member {
    crypto::SigningKey key = crypto::SigningKey::generate();
    std::optional<Transport> t;
    std::shared_ptr<DocRoom> room;
    std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
    std::size_t history = 0;
    rt::JoinHandle<void> reader;
    // The bare overlay beside the room, on a topic of its own.
    std::optional<::gossip::Sender> bare;
    std::shared_ptr<Arrivals> bare_arrivals = std::make_shared<Arrivals>();
    rt::JoinHandle<void> bare_reader;
};

struct RoomCluster {
    rt::Runtime rt{4};
    kelu_core::room::CreatedRoom created = kelu_core::room::create_room("Bench");
    std::vector<std::unique_ptr<Member>> members;
    ::gossip::TopicId bare_topic{};
    std::shared_ptr<Churn> churn = std::make_shared<Churn>();
    Clock::time_point formed_at = Clock::now();

    Member& start_member() {
        auto m = std::make_unique<Member>();
        auto started = run(rt, kelu_net::iroh_transport::start(loopback(m->key.seed())), 30s, "node start");
        if (!started) throw std::runtime_error("node start: " + to_string(started.error()));
        m->t = std::move(*started);
        members.push_back(std::move(m));
        return *members.back();
    }

    std::string invite(Member& inviter) {
        auto ticket = run(rt, inviter.room->doc().share(docs::Capability::Kind::Write), 10s, "share").value();
        kelu_core::room::RoomInvite inv;
        inv.room_name = "Bench";
        inv.doc_ticket = kelu_net::encode_room_doc_ticket(kelu_net::endpoint_addr::from_doc_ticket(ticket).value());
        inv.bootstrap =
            kelu_net::encode_endpoint_addr(kelu_net::from_endpoint_addr(inviter.t->endpoint().own_addr()).value());
        inv.room_key = created.room.public_key;
        return kelu_core::room::encode_invite_v2(inv, created.signing_key);
    }

    // Subscribe, import (or create), start the chat room, open the document room, announce.
    rt::Task<void> enter(Member& m, std::optional<std::string> invite_text) {
        std::vector<NodeAddress> bootstrap;
        base::Bytes ticket;
        if (invite_text) {
            auto inv = kelu_core::room::parse_invite(*invite_text).value();
            bootstrap.push_back(kelu_net::decode_endpoint_addr(inv.bootstrap).value());
            ticket = inv.doc_ticket;
        }
        const auto& room = created.room;
        auto sub = (co_await m.t->subscribe_topic(room.topic_id, bootstrap)).value();
        auto imported = (co_await m.t->import_doc(ticket)).value();
        auto chat = gossip_room::start_chat_room(room.topic_id, sub.sender, std::move(sub.receiver), room.room_key,
                                                 room.public_key, kelu_core::room::new_member_list(room.topic_id),
                                                 m.key, m.t->endpoint());
        auto opened = (co_await doc_room::open(imported.doc, imported.author, m.t->blob_store(), chat.room,
                                               std::move(chat.events), m.t->address_book()))
                          .value();
        m.room = opened.room;
        for (const auto& e : opened.history)
            if (const auto* c = std::get_if<RoomEvent::ChatMessage>(&e.value)) m.arrivals->add(seq_of(c->text));
        m.history = opened.history.size();
        const auto ex = co_await asio::this_coro::executor;
        m.reader = rt::spawn(ex, read_room(std::move(opened.events), m.arrivals, churn), rt::AbortOnDrop::Yes);
        (void)co_await doc_room::announce_join(*opened.room, "member");
        // The bare overlay's topic, through the same bootstrap node.
        auto bare = (co_await m.t->subscribe_topic(bare_topic, std::move(bootstrap))).value();
        m.bare = bare.sender;
        m.bare_reader = rt::spawn(ex, read_bare(std::move(bare.receiver), m.bare_arrivals), rt::AbortOnDrop::Yes);
    }

    // `n` members; each joins through the invite of a member already in.
    explicit RoomCluster(int n) {
        bare_topic.fill(0x3c);
        std::mt19937 rng(1);
        for (int i = 0; i < n; ++i) {
            Member& m = start_member();
            std::optional<std::string> inv;
            if (i > 0) inv = invite(*members[std::uniform_int_distribution<std::size_t>(0, members.size() - 2)(rng)]);
            run(rt, enter(m, inv), 30s, "entering the room");
        }
    }

    ~RoomCluster() {
        for (auto& m : members) {
            if (m->room) m->room->close();
            m->room.reset();
            m->bare.reset();
            m->bare_reader = {};
            try {
                run(rt, kelu_net::iroh_transport::shutdown(*m->t), 30s, "node shutdown");
            } catch (const Missing&) {
            }
            m->reader = {};
        }
    }

    Member& sender() { return *members[0]; }

    void send(std::uint64_t seq) {
        auto task = doc_room::write_message(
            sender().room, RoomPayload::ChatMessage{text_of(seq), kelu_net::gossip::timestamp_ns_now(), "bench"});
        auto r = run(rt, std::move(task), 10s, "room send");
        if (!r) throw std::runtime_error("room send: " + to_string(r.error()));
    }

    void send_bare(std::uint64_t seq) {
        const std::string t = text_of(seq);
        auto r = run(rt, sender().bare->broadcast(base::Bytes(t.begin(), t.end())), 10s, "bare broadcast");
        if (!r) throw std::runtime_error("bare broadcast: " + ::gossip::to_string(r.error()));
    }

    Arrivals& arrivals(std::size_t member, bool bare) {
        return bare ? *members[member]->bare_arrivals : *members[member]->arrivals;
    }

    // Waits until every other member has `seq`. Empty when they all have; otherwise each member
    // still without it, with how many messages it has and how many its reader lost.
    std::string wait_all(bool bare, std::uint64_t seq, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        std::string missing;
        for (std::size_t i = 1; i < members.size(); ++i) {
            auto& arr = arrivals(i, bare);
            std::unique_lock lk(arr.mu);
            if (arr.cv.wait_until(lk, deadline, [&] { return arr.at.contains(seq); })) continue;
            missing += " member " + std::to_string(i) + " (has " + std::to_string(arr.at.size()) + ", lost " +
                       std::to_string(arr.lagged) + ")";
        }
        return missing;
    }
    void expect_all(bool bare, std::uint64_t seq, Clock::duration limit) {
        if (auto m = wait_all(bare, seq, limit); !m.empty())
            throw Missing(std::string(bare ? "bare message " : "room message ") + std::to_string(seq) +
                          " not delivered to" + m);
    }

    // Until the room has been quiet for kQuietFor; the seconds that took since the cluster formed.
    double settle(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (churn->quiet() < kQuietFor) {
            if (Clock::now() > deadline)
                throw Missing("the room did not settle: " + std::to_string(churn->neighbour_changes.load()) +
                              " neighbour changes, " + std::to_string(churn->addr_exchanges.load()) +
                              " address exchanges so far");
            std::this_thread::sleep_for(100ms);
        }
        return std::chrono::duration<double>(Clock::now() - kQuietFor - formed_at).count();
    }

    // Until 20 messages in a row reach everyone within a second, on the room and the bare topic.
    void warm_up(std::uint64_t& seq, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (bool bare : {false, true}) {
            std::string last;
            for (int in_a_row = 0; in_a_row < 20;) {
                if (Clock::now() > deadline)
                    throw Missing(std::string("warm-up: ") + (bare ? "bare" : "room") +
                                  " messages still late; last one missing at" + last);
                const std::uint64_t s = seq++;
                bare ? send_bare(s) : send(s);
                last = wait_all(bare, s, 1s);
                in_a_row = last.empty() ? in_a_row + 1 : 0;
            }
        }
    }

    // One message at a time: every delivery's latency, and the sender's own wait.
    std::vector<double> latencies(bool bare, std::uint64_t& seq, int count, std::vector<double>& send_us) {
        std::vector<double> us;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t s = seq++;
            const auto t0 = Clock::now();
            bare ? send_bare(s) : send(s);
            send_us.push_back(us_between(t0, Clock::now()));
            expect_all(bare, s, 10s);
            for (std::size_t k = 1; k < members.size(); ++k) {
                auto& arr = arrivals(k, bare);
                std::lock_guard lk(arr.mu);
                us.push_back(us_between(t0, arr.at[s]));
            }
        }
        return us;
    }
};

template <class F>
void guarded(benchmark::State& state, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_RoomLatency(benchmark::State& state) {
    guarded(state, [&] {
        RoomCluster c(static_cast<int>(state.range(0)));
        const double settle_s = c.settle(60s);
        std::uint64_t seq = 0;
        c.warm_up(seq, 60s);
        std::vector<double> room, bare, room_send, bare_send;
        const auto churn_before = c.churn->neighbour_changes + c.churn->addr_exchanges;
        double room_cpu = 0, bare_cpu = 0;
        for (auto _ : state) {
            double cpu0 = process_cpu_us();
            room = c.latencies(false, seq, kLatencyMessages, room_send);
            room_cpu = (process_cpu_us() - cpu0) / kLatencyMessages;
            cpu0 = process_cpu_us();
            bare = c.latencies(true, seq, kLatencyMessages, bare_send);
            bare_cpu = (process_cpu_us() - cpu0) / kLatencyMessages;
        }
        state.counters["room_cpu_per_msg_us"] = room_cpu;
        state.counters["bare_cpu_per_msg_us"] = bare_cpu;
        state.counters["settle_s"] = settle_s;
        state.counters["room_p50_us"] = pct(room, 0.5);
        state.counters["room_p99_us"] = pct(room, 0.99);
        state.counters["room_send_p50_us"] = pct(room_send, 0.5);
        state.counters["bare_gossip_p50_us"] = pct(bare, 0.5);
        state.counters["bare_gossip_p99_us"] = pct(bare, 0.99);
        // Neighbour changes and address exchanges seen while measuring (0 in a settled room).
        state.counters["churn_events"] =
            static_cast<double>(c.churn->neighbour_changes + c.churn->addr_exchanges - churn_before);
    });
}
BENCHMARK(BM_RoomLatency)->Arg(3)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RoomThroughput(benchmark::State& state) {
    guarded(state, [&] {
        RoomCluster c(static_cast<int>(state.range(0)));
        c.settle(60s);
        std::uint64_t seq = 0;
        c.warm_up(seq, 60s);
        constexpr int kCount = 2000;
        double room_rate = 0, bare_rate = 0;
        for (auto _ : state) {
            for (bool bare : {false, true}) {
                const std::uint64_t first = seq;
                const auto t0 = Clock::now();
                for (int i = 0; i < kCount; ++i) bare ? c.send_bare(seq++) : c.send(seq++);
                for (std::uint64_t s = first; s < seq; ++s) c.expect_all(bare, s, 30s);
                const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
                (bare ? bare_rate : room_rate) = kCount / secs;
            }
        }
        state.counters["room_msgs_per_s"] = room_rate;
        state.counters["bare_gossip_msgs_per_s"] = bare_rate;
    });
}
BENCHMARK(BM_RoomThroughput)->Arg(3)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// Content ready for every entry of a document imported on a fresh node.
rt::Task<void> import_all(Transport t, docs::Capability cap, p2p::EndpointAddr from, std::size_t n,
                          std::shared_ptr<std::atomic<std::size_t>> ready_count) {
    auto doc = (co_await t.docs().import(cap)).value();
    auto events = (co_await doc.subscribe()).value();
    std::vector<p2p::EndpointAddr> peers{from};
    auto started = co_await doc.start_sync(std::move(peers));
    if (!started) throw std::runtime_error(to_string(started.error()));
    std::set<base::Hash32> ready;
    while (ready.size() < n) {
        auto e = co_await events.next();
        if (!e) throw std::runtime_error("document events ended");
        if (!*e) continue;
        if (auto* c = std::get_if<docs::ContentReady>(&**e)) ready.insert(c->hash);
        if (auto* i = std::get_if<docs::InsertRemote>(&**e); i && i->content_status == docs::ContentStatus::Complete)
            ready.insert(i->entry.entry.record.content_hash);
        *ready_count = ready.size();
    }
}

void BM_JoinerHistory(benchmark::State& state) {
    guarded(state, [&] {
        const std::size_t n = static_cast<std::size_t>(state.range(0));
        RoomCluster c(1);
        for (std::uint64_t s = 0; s < n; ++s) c.send(s);
        double room_s = 0, docs_s = 0;
        for (auto _ : state) {
            // Bare document import first, on a node of its own.
            {
                Member& fresh = c.start_member();
                auto ticket = run(c.rt, c.sender().room->doc().share(docs::Capability::Kind::Write), 10s, "share").value();
                auto ready = std::make_shared<std::atomic<std::size_t>>(0);
                const auto t0 = Clock::now();
                auto imported = rt::block_on(
                    c.rt, rt::timeout(120s, import_all(*fresh.t, ticket.capability, c.sender().t->endpoint().own_addr(), n, ready)));
                if (!imported)
                    throw Missing("bare import: " + std::to_string(ready->load()) + " of " + std::to_string(n) +
                                  " contents after 120 s");
                docs_s = std::chrono::duration<double>(Clock::now() - t0).count();
            }
            Member& joiner = c.start_member();
            const std::string inv = c.invite(c.sender());
            const auto t0 = Clock::now();
            run(c.rt, c.enter(joiner, inv), 30s, "entering the room");
            std::unique_lock lk(joiner.arrivals->mu);
            if (!joiner.arrivals->cv.wait_for(lk, 120s, [&] { return joiner.arrivals->at.size() >= n; }))
                throw Missing("history: the joiner has " + std::to_string(joiner.arrivals->at.size()) + " of " +
                              std::to_string(n) + " messages after 120 s (its reader lost " +
                              std::to_string(joiner.arrivals->lagged) + ")");
            room_s = std::chrono::duration<double>(Clock::now() - t0).count();
            state.counters["history_at_open"] = static_cast<double>(joiner.history);
            state.counters["reader_lost"] = static_cast<double>(joiner.arrivals->lagged);
        }
        state.counters["room_history_s"] = room_s;
        state.counters["bare_docs_import_s"] = docs_s;
    });
}
BENCHMARK(BM_JoinerHistory)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
