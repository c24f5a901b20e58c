/*
 * Runs a gossip overlay over peer-to-peer connections, with one actor coroutine that owns the
 * topics, peers, bans and timers. Handles, dial tasks and reader tasks reach it through a single
 * command queue; it feeds frames and timers to a protocol object per topic and carries out the
 * outputs that come back. Outgoing frames wait in a queue per peer, whose writer task sends them
 * on the connection the actor has published. Peer failures met in the middle of a step are queued
 * and handled after it, because failing a peer erases its state and calls back into the topics.
 */
#include "platform/gossip/gossip.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <set>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/framing.h"
#include "platform/rt/mpsc.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/time.h"
#include "platform/rt/watch.h"
#include "platform/wire/wire.h"

namespace gossip {

namespace {

constexpr const char* kLog = "p2p::gossip";

// Application close codes of gossip connections.
constexpr std::uint64_t kIdleCode = 0x49444c45;       // "IDLE": no topic needs the connection
constexpr std::uint64_t kDuplicateCode = 0x44555043;  // "DUPC": the other of two connections is kept
// Also sent to a connection that turns out to be our own and to one whose writes failed.
constexpr std::uint64_t kProtocolCode = 0x50524f54;   // "PROT": the peer broke the protocol
constexpr std::uint64_t kSlowCode = 0x534c4f57;       // "SLOW": the peer does not keep up
constexpr std::uint64_t kShutdownCode = 0x53485554;   // "SHUT": the overlay stops

// Frames queued for one peer, whatever their size (bytes are bounded separately).
constexpr std::size_t kPeerQueueFrames = 4096;
// Addressing records remembered for nodes met through the overlay.
constexpr std::size_t kMaxKnownAddrs = 4096;
// Connections to one peer at once: two when both sides dial together, and a spare for a redial
// that overtakes the end of an old one. Beyond that the oldest are closed.
constexpr std::size_t kMaxConnsPerPeer = 4;
// Peers refused for breaking the protocol, remembered at once.
constexpr std::size_t kMaxBanned = 1024;
// Period of the actor's upkeep: idle and duplicate connections, own addresses.
constexpr auto kMaintenance = std::chrono::milliseconds(500);

using Clock = proto::Clock;
using Instant = proto::Instant;
using FramePtr = std::shared_ptr<const base::Bytes>;

std::string short_id(const NodeId& id) { return p2p::short_id(id); }

}  // namespace

std::string to_string(const Error& e) {
    switch (e.kind) {
    case ErrorKind::MessageTooLarge:
        return fmt::format("message of {} bytes exceeds the maximum of {} bytes", e.size, e.limit);
    case ErrorKind::NotSubscribed: return "not subscribed to the topic";
    case ErrorKind::Closed: return "gossip overlay closed";
    case ErrorKind::Failed: return "gossip overlay failed: " + e.detail;
    }
    // Reached when `kind` holds none of the values listed above.
    return "gossip error";
}

// ---- addressing data ---------------------------------------------------------------------------

base::Bytes encode_peer_addr(const p2p::EndpointAddr& addr) {
    // Layout: option tag, relay URL if there is one, a count byte, then per address a family byte,
    // 4 or 16 address bytes and the port. decode_peer_addr() reads the same order, so the two must
    // change together.
    std::vector<p2p::SocketAddr> direct = addr.direct;
    // The decoder refuses a record with more than kMaxPeerAddrs addresses, so the surplus is cut
    // from the end. The count must also fit the single byte written below.
    if (direct.size() > kMaxPeerAddrs) direct.resize(kMaxPeerAddrs);
    // A relay URL over the limit is left out, because the decoder would refuse the whole record
    // for it, direct addresses included.
    const bool relay = addr.relay_url && addr.relay_url->size() <= kMaxRelayUrl;
    return wire::encode_exact([&](auto& w) {
        w.option_tag(relay);
        if (relay) w.str(*addr.relay_url);
        w.u8(static_cast<std::uint8_t>(direct.size()));
        for (const auto& a : direct) {
            if (a.address().is_v4()) {
                w.u8(4);
                w.fixed(a.address().to_v4().to_bytes());
            } else {
                w.u8(6);
                w.fixed(a.address().to_v6().to_bytes());
            }
            w.u16(a.port());
        }
    });
}

// A record is taken whole or not at all: a short read, a count over the limit, an unknown family
// or bytes left at the end give nullopt.
std::optional<PeerAddr> decode_peer_addr(base::ByteView data) {
    wire::Reader r(data);
    PeerAddr out;
    auto relay = r.option_tag();
    if (!relay) return std::nullopt;
    if (*relay) {
        // Peeks at the length through a second reader, so an oversized URL is refused before it is
        // read. `r` has not moved, and r.str() reads the same length again.
        auto len = wire::Reader(r.rest()).u64();
        if (!len || *len > kMaxRelayUrl) return std::nullopt;
        auto url = r.str();
        if (!url) return std::nullopt;
        out.relay_url = std::move(*url);
    }
    auto n = r.u8();
    if (!n || *n > kMaxPeerAddrs) return std::nullopt;
    for (std::uint8_t i = 0; i < *n; ++i) {
        auto family = r.u8();
        if (!family) return std::nullopt;
        asio::ip::address ip;
        if (*family == 4) {
            auto b = r.array<4>();
            if (!b) return std::nullopt;
            ip = asio::ip::address_v4(*b);
        } else if (*family == 6) {
            auto b = r.array<16>();
            if (!b) return std::nullopt;
            ip = asio::ip::address_v6(*b);
        } else {
            // The length of an unknown family is not known either, so it cannot be skipped to
            // reach the next address.
            return std::nullopt;
        }
        auto port = r.u16();
        if (!port) return std::nullopt;
        out.direct.emplace_back(ip, *port);
    }
    if (!r.at_end()) return std::nullopt;
    return out;
}

namespace {

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4 one.
asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace

// Removes direct addresses that we could not usefully dial; the relay URL is left as it is. A
// loopback address stays if the connection that told us of it comes from loopback too, since both
// nodes then share a machine. Told from elsewhere, it would lead back to ourselves.
PeerAddr dialable(PeerAddr addr, const p2p::SocketAddr& told_by) {
    const bool local = unmapped(told_by.address()).is_loopback();
    std::erase_if(addr.direct, [&](const p2p::SocketAddr& d) {
        const auto a = unmapped(d.address());
        if (d.port() == 0 || a.is_unspecified() || a.is_multicast()) return true;
        if (a.is_loopback()) return !local;
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            // Drops addresses that begin with 0, the link-local range 169.254 and the broadcast
            // address. Private ranges pass, so nodes on one local network can still dial each
            // other.
            return b[0] == 0 || (b[0] == 169 && b[1] == 254) || a.to_v4() == asio::ip::address_v4::broadcast();
        }
        // A link-local IPv6 address needs an interface to go with it, and the record carries none.
        return a.to_v6().is_link_local();
    });
    return addr;
}

namespace detail {

using Item = Result<Event>;

// Atomic because the connection tasks add to them while stats() may read from another thread.
struct Counters {
    std::atomic<std::uint64_t> frames_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> bytes_received{0};
    // A present count that the actor stores anew, unlike the four running totals above.
    std::atomic<std::uint64_t> connections{0};
};

struct SubscribeCmd {
    TopicId topic{};
    std::vector<NodeId> bootstrap;
    std::uint64_t sub_id = 0;
    // The sending half of the subscriber's channel; the subscription ends when the actor lets go
    // of it.
    rt::broadcast::Sender<Queued> events;
};
// The actor answers on `reply` when it handles the command. If it ends first, ask() turns the
// missing answer into Closed.
struct BroadcastCmd {
    TopicId topic{};
    FramePtr content;
    rt::oneshot::Sender<Result<void>> reply;
};
struct JoinPeersCmd {
    TopicId topic{};
    std::vector<NodeId> peers;
    rt::oneshot::Sender<Result<void>> reply;
};
struct IncomingCmd {
    p2p::Connection conn;
};
struct DialedCmd {
    NodeId peer{};
    // Compared with PeerState::dial_attempt, so that a late result of an abandoned dial is
    // recognised.
    std::uint64_t attempt = 0;
    p2p::Result<p2p::Connection> result;
};
struct FrameCmd {
    NodeId peer{};
    p2p::SocketAddr via;  // where the peer's connection comes from
    Frame frame;
};
struct ConnEndedCmd {
    NodeId peer{};
    std::uint64_t conn = 0;
    p2p::Error error;
};
struct WriteFailedCmd {
    NodeId peer{};
    std::uint64_t conn = 0;
    p2p::Error error;
};
// The peer sent a frame that does not decode.
struct MisbehavedCmd {
    NodeId peer{};
};
// Carries nothing: it wakes the actor so that run() goes through the steps that follow a command.
struct PokeCmd {};
// Makes handle() return false, which ends the loop in run().
struct ShutdownCmd {};
using Cmd = std::variant<SubscribeCmd, BroadcastCmd, JoinPeersCmd, IncomingCmd, DialedCmd, FrameCmd, ConnEndedCmd,
                         WriteFailedCmd, MisbehavedCmd, PokeCmd, ShutdownCmd>;

// What the handles, the protocol handler and the actor hold in common. Gossip::spawn() sets `ep`,
// `cfg`, `me` and `tx` before the actor starts, and they are used without a lock from then on;
// `mu` guards the fields declared after it.
struct Shared {
    p2p::Endpoint ep;
    Config cfg;
    NodeId me{};
    rt::mpsc::Sender<Cmd> tx;
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::atomic<std::uint64_t> next_sub{0};

    std::mutex mu;
    std::vector<std::pair<TopicId, std::uint64_t>> gone;  // receivers dropped, not yet handled
    // Set by Gossip::spawn() and taken out by the first shutdown(), which joins it.
    std::optional<rt::JoinHandle<void>> actor;
    bool stopping = false;

    // Runs in a destructor, on whatever thread drops the receiver, so it cannot wait for room in
    // the command queue. That is why the id goes into a locked list and not into a command.
    void subscriber_gone(const TopicId& topic, std::uint64_t id) {
        {
            std::lock_guard lk(mu);
            gone.emplace_back(topic, id);
        }
        // A full queue means the actor is busy and looks at `gone` after its next command.
        tx.try_send(PokeCmd{});
    }
};

// Held by a Receiver; when the last reference goes, the actor is told to drop the subscription.
// The pointer is weak so that a forgotten receiver does not keep the overlay's state alive.
struct Subscriber {
    std::weak_ptr<Shared> shared;
    TopicId topic{};
    std::uint64_t id = 0;
    ~Subscriber() {
        if (auto s = shared.lock()) s->subscriber_gone(topic, id);
    }
};

namespace {

// ---- connection tasks --------------------------------------------------------------------------

Task<void> dial_task(p2p::Endpoint ep, p2p::EndpointAddr addr, std::chrono::milliseconds limit,
                     rt::mpsc::Sender<Cmd> tx, std::uint64_t attempt) {
    // Taken before `addr` is moved away. A dial that runs to its end reports one DialedCmd, on
    // failure too, since the peer counts as dialling until that arrives.
    const NodeId peer = addr.id;
    auto connect = ep.connect(std::move(addr), std::string(kAlpn));
    auto limited = rt::timeout(limit, std::move(connect));
    auto r = co_await std::move(limited);
    // Starts out as a timeout and is overwritten if the connect ended in time, with a connection
    // or with its own error.
    DialedCmd d{peer, attempt, p2p::fail(p2p::ErrorKind::TimedOut, "dial")};
    if (r) d.result = std::move(*r);
    auto sent = tx.send(std::move(d));
    co_await std::move(sent);
}

// How far the peer's use of one connection has come, as seen by its reader.
struct ReadState {
    std::atomic<bool> reading{false};     // a stream of the peer's is open
    std::atomic<bool> finished_one{false};  // the peer has finished a stream (read to its end)
};

// Reads the frames of every stream the peer opens on one connection and hands them to the actor.
Task<void> reader_task(NodeId peer, p2p::Connection conn, std::size_t max_message, rt::mpsc::Sender<Cmd> tx,
                       std::shared_ptr<Counters> counters, std::shared_ptr<ReadState> state) {
    const std::uint64_t id = conn.stable_id();
    // Control frames have a size limit of their own. If a small message limit plus overhead comes
    // out below it, the control limit counts, so such frames still get through.
    const std::size_t max_frame = std::max(max_message + kFrameOverhead, kMaxControlFrame);
    for (;;) {
        // Clear just while waiting for the peer's next stream. Together with `finished_one` it
        // tells maintain() that the peer's stream was read to its end and no other is open.
        state->reading.store(false);
        auto stream = co_await conn.accept_uni();
        state->reading.store(true);
        if (!stream) {
            // accept_uni() fails once the connection is over, whichever side closed it. This is
            // the one place that reports the end, so a connection the actor has closed also leaves
            // its list through here.
            Cmd ended = ConnEndedCmd{peer, id, stream.error()};
            auto sent = tx.send(std::move(ended));
            co_await std::move(sent);
            co_return;
        }
        for (;;) {
            auto f = co_await p2p::read_frame(*stream, max_frame);
            if (!f) {
                if (f.error().kind == p2p::ErrorKind::FrameTooLarge) {
                    // The stream is stopped; the peer goes on with a new one.
                    logging::warn(kLog, {{"peer", short_id(peer)}}, "dropping oversized message ({} bytes)",
                                  f.error().detail);
                }
                // A read error ends this stream alone. Whether the connection still works shows at
                // the next accept_uni().
                break;
            }
            if (!*f) {  // the peer finished this stream
                state->finished_one.store(true);
                break;
            }
            // Counted before decoding, so malformed frames are included. The header is counted
            // too, as in writer_task().
            counters->frames_received.fetch_add(1, std::memory_order_relaxed);
            counters->bytes_received.fetch_add((*f)->size() + p2p::kFrameHeaderSize, std::memory_order_relaxed);
            auto frame = decode_frame(**f);
            if (!frame) {
                logging::warn(kLog, {{"peer", short_id(peer)}}, "closing connection: {}", frame.error());
                // The refusal is queued before the peer can see the close and dial again.
                Cmd report = MisbehavedCmd{peer};
                auto sent = tx.send(std::move(report));
                co_await std::move(sent);
                conn.close(kProtocolCode, "protocol violation");
                // Leads back to accept_uni(), which fails on the closed connection and reports its
                // end.
                break;
            }
            // `max_frame` can be larger than the message limit allows, so the content is checked
            // by itself. The frame was read whole, which leaves the stream in step and lets the
            // loop go on with the next one.
            if (auto* g = std::get_if<Push>(&frame->message); g && g->content->size() > max_message) {
                logging::warn(kLog, {{"peer", short_id(peer)}}, "dropping oversized message ({} bytes)",
                              g->content->size());
                continue;
            }
            Cmd in = FrameCmd{peer, conn.remote_address(), std::move(*frame)};
            auto sent = tx.send(std::move(in));
            // A full command queue makes this wait, which holds back reading from this connection.
            // A failed send means that the actor is gone.
            if (!co_await std::move(sent)) co_return;
        }
    }
}

// The connections to one peer that its writer has sent on (stable ids).
struct UsedConns {
    // The writer task adds ids while the actor asks for them.
    std::mutex mu;
    std::set<std::uint64_t> ids;
    void add(std::uint64_t id) {
        std::lock_guard lk(mu);
        ids.insert(id);
    }
    bool has(std::uint64_t id) {
        std::lock_guard lk(mu);
        return ids.count(id) != 0;
    }
};

// Writes the frames queued for one peer on the connection the actor chose (`current`), on one
// stream per connection; moves to a new connection when the actor changes it.
Task<void> writer_task(NodeId peer, rt::mpsc::Receiver<FramePtr> rx,
                       rt::watch::Receiver<std::optional<p2p::Connection>> current,
                       std::shared_ptr<std::atomic<std::size_t>> queued, std::shared_ptr<UsedConns> used,
                       rt::mpsc::Sender<Cmd> tx, std::shared_ptr<Counters> counters) {
    p2p::Connection conn;
    p2p::SendStream stream;
    std::uint64_t failed = 0;  // a connection that failed under us, until the actor replaces it
    for (;;) {
        // One frame is in hand at a time and is kept across a change of connection, until it is
        // written or the peer refuses it.
        auto next = co_await rx.recv();
        if (!next) break;
        const FramePtr frame = std::move(*next);
        int stream_retries = 0;
        for (;;) {
            // Marks the value as seen, so that changed() below waits for a newer one and does not
            // return at once.
            auto cur = current.borrow_and_update();
            // Without a connection, or with just the one that failed, the frame waits here. This
            // is also where the first frames for a peer wait while it is being dialled.
            if (!cur || cur->stable_id() == failed) {
                if (!co_await current.changed()) co_return;
                continue;
            }
            if (!(*cur == conn)) {
                // Finishing the old stream lets the peer's reader reach its end, and that is the
                // sign on which the accepting side closes a duplicate connection.
                if (stream) co_await stream.finish();
                stream = {};
                conn = *cur;
            }
            if (!stream) {
                used->add(conn.stable_id());  // before the stream exists: the actor may look now
                auto s = co_await conn.open_uni();
                if (!s) {
                    failed = conn.stable_id();
                    Cmd report = WriteFailedCmd{peer, failed, s.error()};
                    auto sent = tx.send(std::move(report));
                    co_await std::move(sent);
                    // Goes round with the same frame; `failed` now makes it wait until the actor
                    // publishes another connection.
                    continue;
                }
                stream = std::move(*s);
            }
            auto w = co_await p2p::write_frame(stream, *frame);
            if (w) {
                counters->frames_sent.fetch_add(1, std::memory_order_relaxed);
                counters->bytes_sent.fetch_add(frame->size() + p2p::kFrameHeaderSize, std::memory_order_relaxed);
                break;
            }
            // A stream is of no use after a failed write; leaving it empty makes the next round
            // open a new one.
            stream = {};
            // A stop concerns the stream and not the connection, and may have been caused by an
            // earlier frame. So the first stop (count 0 to 1) tries this frame again on a new
            // stream, and a second one (count 2) is taken as a refusal of this frame.
            if (w.error().kind == p2p::ErrorKind::StreamStopped && ++stream_retries <= 1) continue;
            failed = conn.stable_id();
            Cmd report = WriteFailedCmd{peer, failed, w.error()};
            auto sent = tx.send(std::move(report));
            co_await std::move(sent);
            // After other errors the frame is kept and sent again on the next connection.
            if (w.error().kind == p2p::ErrorKind::StreamStopped) break;  // this frame is refused
        }
        // Undoes the addition in send_frame(). Refused frames come through here as well, or they
        // would take up the peer's byte budget for good.
        queued->fetch_sub(frame->size(), std::memory_order_relaxed);
    }
    if (stream) co_await stream.finish();
}

// ---- the actor ---------------------------------------------------------------------------------

class Actor {
public:
    Actor(std::shared_ptr<Shared> s, rt::mpsc::Receiver<Cmd> rx)
        : s_(std::move(s)), rx_(std::move(rx)), ex_(s_->ep.executor()) {
        // Folds eight random bytes into one 64-bit seed, the first byte ending up highest. The
        // generator then seeds the topics and picks which address to forget.
        std::uint64_t seed = 0;
        for (auto b : crypto::random_array<8>()) seed = (seed << 8) | b;
        rng_.seed(seed);
    }

    Task<void> run();
    // Ends every receiver with an error item (the actor failed).
    void fail(const std::string& why);
    // Closes every connection and ends every receiver.
    void stop() { shutdown(); }

private:
    struct Sub {
        std::uint64_t id = 0;
        rt::broadcast::Sender<Queued> tx;
        // Content bytes queued for this subscriber and not yet released. Shared, because queued
        // items give their bytes back when they are destroyed, which may be after this Sub is
        // gone.
        std::shared_ptr<std::atomic<std::size_t>> held = std::make_shared<std::atomic<std::size_t>>(0);
        bool dropping = false;  // messages are being dropped for want of room
    };
    struct TopicEntry {
        std::unique_ptr<proto::Topic> proto;
        // Tells this entry from an earlier one for the same topic, whose timers may still be
        // queued.
        std::uint64_t gen = 0;
        std::vector<Sub> subs;
    };
    struct ConnState {
        p2p::Connection conn;
        std::uint64_t id = 0;
        bool dialed_by_us = false;
        // Grows with every connection added, so the larger number is the newer connection.
        std::uint64_t order = 0;
        // Since when another connection has been preferred; empty for the preferred one.
        std::optional<Instant> loser_since;
        // Closed on our side and no longer eligible; the entry stays until its reader reports the
        // end.
        bool closing = false;
        std::shared_ptr<ReadState> read = std::make_shared<ReadState>();
        rt::JoinHandle<void> reader;
    };
    // What the actor keeps for one remote node. Erasing it aborts the dial, reader and writer
    // tasks through their handles, and frames still queued are lost with it.
    struct PeerState {
        std::vector<ConnState> conns;
        // Stable id of the connection the writer is to use. It changes together with the value in
        // `current_tx`.
        std::optional<std::uint64_t> current;
        bool dialing = false;
        std::uint64_t dial_attempt = 0;
        rt::JoinHandle<void> dial;
        rt::mpsc::Sender<FramePtr> out;
        rt::watch::Sender<std::optional<p2p::Connection>> current_tx;
        // Bytes waiting in `out`, plus the frame the writer has in hand.
        std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
        std::shared_ptr<UsedConns> used = std::make_shared<UsedConns>();
        rt::JoinHandle<void> writer;
        // When upkeep first found that nothing needs this peer; cleared by new use.
        std::optional<Instant> idle_since;
    };
    struct TimerEntry {
        Instant at{};
        std::uint64_t seq = 0;
        TopicId topic{};
        std::uint64_t gen = 0;
        proto::Timer timer;
        // Timers due at the same instant fire in the order they were scheduled, which the sequence
        // number decides.
        bool operator>(const TimerEntry& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    // Returns false once the actor is to stop.
    bool handle(Cmd cmd);
    void on_subscribe(SubscribeCmd c);
    void on_broadcast(BroadcastCmd c);
    void on_join_peers(JoinPeersCmd c);
    void on_incoming(p2p::Connection conn);
    void on_dialed(DialedCmd c);
    void on_frame(FrameCmd c);
    void on_conn_ended(const ConnEndedCmd& c);
    void on_write_failed(const WriteFailedCmd& c);
    void on_misbehaved(const NodeId& peer);
    bool banned(const NodeId& peer);
    void on_subscribers_gone();
    void shutdown();

    void apply(TopicEntry& t, proto::Outputs& out);
    void emit(TopicEntry& t, Item item);
    void send_frame(const NodeId& to, FramePtr frame);
    PeerState& peer(const NodeId& id);
    void start_dial(const NodeId& id, PeerState& ps);
    void add_conn(const NodeId& id, PeerState& ps, p2p::Connection conn, bool dialed_by_us);
    void settle(const NodeId& id, PeerState& ps);
    void fail_peer(const NodeId& id, bool report_all);
    void drain_failures();
    void learn(const NodeId& from, const p2p::SocketAddr& via, const Message& m);
    void note_addr(const NodeId& id, const base::Bytes& data, const NodeId& from, const p2p::SocketAddr& via);
    p2p::EndpointAddr dial_addr(const NodeId& id) const;
    void fire_timers();
    void maintain();
    void refresh_own_data();
    Instant next_deadline() const;
    void count_connections();

    std::shared_ptr<Shared> s_;
    rt::mpsc::Receiver<Cmd> rx_;
    asio::any_io_executor ex_;
    std::mt19937_64 rng_;
    std::map<TopicId, TopicEntry> topics_;
    std::map<NodeId, PeerState> peers_;
    struct KnownAddr {
        PeerAddr addr;
        bool firsthand = false;  // the node's own word, over its own connection
    };
    std::map<NodeId, KnownAddr> addrs_;
    std::map<NodeId, Instant> banned_;  // until when
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
    std::uint64_t timer_seq_ = 0;
    std::uint64_t gen_ = 0;
    std::uint64_t conn_order_ = 0;
    std::uint64_t dial_seq_ = 0;
    std::vector<std::pair<NodeId, bool>> failures_;  // peers to fail once the current step is done
    base::Bytes own_data_;
    Instant next_maintenance_{};
    int maintenance_count_ = 0;
};

// Each round handles one command and then the work that may follow from it, in a fixed order:
// failed peers, dropped receivers, due timers, upkeep, and failures once more because the steps
// between can cause new ones. The loop ends on a shutdown command or a closed queue.
Task<void> Actor::run() {
    refresh_own_data();
    next_maintenance_ = Clock::now() + kMaintenance;
    // One timer for the whole actor, set to the earliest deadline; when it expires it wakes the
    // actor with a Poke. A lost Poke (queue full) is harmless: the actor looks at its timers
    // after every command.
    asio::steady_timer wake(co_await asio::this_coro::executor);
    std::optional<Instant> armed;
    auto rearm = [&] {
        const Instant next = next_deadline();
        if (armed && *armed == next) return;
        armed = next;
        // Setting a new expiry cancels the wait under way; its handler then gets an error code and
        // sends no Poke.
        wake.expires_at(next);
        // The handler owns a copy of the sender and does not touch the actor, since it may still
        // run after the actor has ended.
        wake.async_wait([tx = s_->tx](std::error_code ec) mutable {
            if (!ec) tx.try_send(PokeCmd{});
        });
    };
    for (;;) {
        rearm();
        std::optional<Cmd> cmd;
        if (auto c = rx_.try_recv()) {
            cmd = std::move(*c);
        } else if (c.error() == rt::mpsc::TryRecvError::Closed) {
            break;
        } else {
            auto recv = rx_.recv();
            cmd = co_await std::move(recv);
            if (!cmd) break;
        }
        if (!handle(std::move(*cmd))) break;
        drain_failures();
        on_subscribers_gone();
        fire_timers();
        if (Clock::now() >= next_maintenance_) maintain();
        drain_failures();
        // A deadline that has passed is used up. Forgetting it makes rearm() set the timer again
        // even if the next deadline is the same instant, as when a timer comes due just after
        // fire_timers() looked.
        if (armed && *armed <= Clock::now()) armed.reset();
    }
    wake.cancel();
    shutdown();
}

// ShutdownCmd is the one command that returns false. PokeCmd has no branch and does nothing here;
// a new command type without a branch would be ignored in the same way, with no compile error.
bool Actor::handle(Cmd cmd) {
    return std::visit(
        [&](auto&& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SubscribeCmd>) on_subscribe(std::move(c));
            else if constexpr (std::is_same_v<T, BroadcastCmd>) on_broadcast(std::move(c));
            else if constexpr (std::is_same_v<T, JoinPeersCmd>) on_join_peers(std::move(c));
            else if constexpr (std::is_same_v<T, IncomingCmd>) on_incoming(std::move(c.conn));
            else if constexpr (std::is_same_v<T, DialedCmd>) on_dialed(std::move(c));
            else if constexpr (std::is_same_v<T, FrameCmd>) on_frame(std::move(c));
            else if constexpr (std::is_same_v<T, ConnEndedCmd>) on_conn_ended(c);
            else if constexpr (std::is_same_v<T, WriteFailedCmd>) on_write_failed(c);
            else if constexpr (std::is_same_v<T, MisbehavedCmd>) on_misbehaved(c.peer);
            else if constexpr (std::is_same_v<T, ShutdownCmd>) return false;
            return true;
        },
        std::move(cmd));
}

// ---- topics ------------------------------------------------------------------------------------

void Actor::on_subscribe(SubscribeCmd c) {
    const Instant now = Clock::now();
    proto::Outputs out;
    // One entry serves all local subscriptions to a topic: the first creates and starts the
    // protocol object, later ones share it.
    auto [it, fresh] = topics_.try_emplace(c.topic);
    TopicEntry& t = it->second;
    if (fresh) {
        t.proto = std::make_unique<proto::Topic>(c.topic, s_->me, s_->cfg.proto, rng_());
        t.gen = ++gen_;
        // Set before start() and join(), so that our address record is in place for whatever they
        // put out.
        t.proto->set_own_data(own_data_);
        t.proto->start(now, out);
        logging::debug(kLog, {{"topic", short_id(c.topic)}}, "joining topic with {} bootstrap peers", c.bootstrap.size());
    } else {
        // A later subscriber has missed the events for links already made. It gets the present
        // neighbours first, ahead of events that come once it is in the list.
        for (const auto& p : t.proto->active_view()) c.events.send(Queued{Item(NeighborUp{p}), nullptr});
    }
    // In the list before the outputs are applied, so that events caused by this very join reach it
    // too.
    t.subs.push_back(Sub{c.sub_id, std::move(c.events)});
    std::erase(c.bootstrap, s_->me);
    t.proto->join(c.bootstrap, now, out);
    apply(t, out);
}

void Actor::on_broadcast(BroadcastCmd c) {
    auto it = topics_.find(c.topic);
    if (it == topics_.end()) {
        c.reply.send(tl::unexpected(Error{ErrorKind::NotSubscribed}));
        return;
    }
    proto::Outputs out;
    it->second.proto->broadcast(std::move(c.content), Clock::now(), out);
    apply(it->second, out);
    // Success means that the topic took the message and its outputs were applied, not that a peer
    // has received it.
    c.reply.send({});
}

void Actor::on_join_peers(JoinPeersCmd c) {
    auto it = topics_.find(c.topic);
    if (it == topics_.end()) {
        c.reply.send(tl::unexpected(Error{ErrorKind::NotSubscribed}));
        return;
    }
    std::erase(c.peers, s_->me);
    proto::Outputs out;
    it->second.proto->join(c.peers, Clock::now(), out);
    apply(it->second, out);
    c.reply.send({});
}

void Actor::on_subscribers_gone() {
    std::vector<std::pair<TopicId, std::uint64_t>> gone;
    {
        std::lock_guard lk(s_->mu);
        // Swapped out so that the lock is not held while topics are left. A receiver dropped
        // meanwhile is handled in the next round.
        gone.swap(s_->gone);
    }
    for (const auto& [topic, id] : gone) {
        auto it = topics_.find(topic);
        if (it == topics_.end()) continue;
        auto& subs = it->second.subs;
        std::erase_if(subs, [id = id](const Sub& s) { return s.id == id; });
        if (!subs.empty()) continue;
        logging::debug(kLog, {{"topic", short_id(topic)}}, "leaving topic");
        proto::Outputs out;
        // The outputs of quit() are applied while the entry still exists, because apply() needs
        // its id. The frames then sit in the peers' queues, which outlive the topic.
        it->second.proto->quit(out);
        apply(it->second, out);
        topics_.erase(it);
    }
}

// Gives an item to the topic's subscribers. Each has its own byte budget, so a slow reader loses
// messages without costing the others theirs.
void Actor::emit(TopicEntry& t, Item item) {
    const auto* received = item ? std::get_if<Received>(&*item) : nullptr;
    // Just received messages count against the budget. Neighbour events have n = 0 and pass
    // whatever the backlog.
    const std::size_t n = received ? received->content.size() : 0;
    for (std::size_t i = 0; i < t.subs.size(); ++i) {
        Sub& sub = t.subs[i];
        const std::size_t held = sub.held->load();
        // With a budget of 1000 bytes and 700 held, a message of 400 is lost, as 1100 is over.
        // With nothing held even one of 1500 goes in, so a message larger than the whole budget
        // can still be delivered.
        if (n > 0 && held > 0 && held + n > s_->cfg.subscriber_queue_bytes) {
            // Its unread messages hold too many bytes already: this one is lost, and the reader
            // learns it in its place.
            if (!sub.dropping) sub.tx.send(Queued{Item(Lagged{}), nullptr});
            // Further losses stay silent until an item gets through and clears the flag, so a run
            // of them shows as one Lagged.
            sub.dropping = true;
            continue;
        }
        sub.dropping = false;
        std::shared_ptr<void> charge;
        if (n > 0) {
            sub.held->fetch_add(n);
            // A shared_ptr runs its deleter even for a null pointer. The bytes are thus given back
            // when the last copy of the queued item goes, whether it was read or discarded.
            charge = std::shared_ptr<void>(nullptr, [held = sub.held, n](void*) { held->fetch_sub(n); });
        }
        // The last subscriber takes the item itself and those before it get copies, so a single
        // subscriber costs no copy.
        sub.tx.send(Queued{i + 1 < t.subs.size() ? item : std::move(item), std::move(charge)});
    }
}

// Carries out the protocol's outputs in their order. A send that fails is just noted in
// `failures_`, so neither `t` nor the topic map changes under this loop.
void Actor::apply(TopicEntry& t, proto::Outputs& out) {
    // The content's address is the key. `out` keeps the buffers alive during the loop, so an
    // address cannot return for another message; Pushes in one batch that share a buffer must be
    // alike in their other fields.
    const base::Bytes* last_content = nullptr;
    FramePtr last_frame;
    for (auto& o : out) {
        if (auto* s = std::get_if<proto::SendTo>(&o)) {
            FramePtr frame;
            if (auto* g = std::get_if<Push>(&s->message)) {
                // One encoding for every neighbour that gets the same message.
                if (g->content.get() != last_content) {
                    last_content = g->content.get();
                    last_frame = std::make_shared<const base::Bytes>(encode_frame(t.proto->id(), s->message));
                }
                frame = last_frame;
            } else {
                frame = std::make_shared<const base::Bytes>(encode_frame(t.proto->id(), s->message));
            }
            send_frame(s->to, std::move(frame));
        } else if (auto* up = std::get_if<proto::NeighborUp>(&o)) {
            logging::debug(kLog, {{"topic", short_id(t.proto->id())}, {"peer", short_id(up->peer)}}, "neighbor up");
            emit(t, Item(NeighborUp{up->peer}));
        } else if (auto* down = std::get_if<proto::NeighborDown>(&o)) {
            logging::debug(kLog, {{"topic", short_id(t.proto->id())}, {"peer", short_id(down->peer)}},
                           "neighbor down");
            emit(t, Item(NeighborDown{down->peer}));
        } else if (auto* d = std::get_if<proto::Delivered>(&o)) {
            emit(t, Item(Received{*d->content, d->from}));
        } else if (auto* tm = std::get_if<proto::ScheduleTimer>(&o)) {
            // Nothing cancels this when the topic ends; fire_timers() compares `gen` and lets it
            // lapse.
            timers_.push(TimerEntry{tm->at, ++timer_seq_, t.proto->id(), t.gen, std::move(tm->timer)});
        }
    }
    out.clear();
}

void Actor::fire_timers() {
    const Instant now = Clock::now();
    while (!timers_.empty() && timers_.top().at <= now) {
        // Copied and popped before the call, because apply() may push new timers and rearrange the
        // heap.
        TimerEntry e = timers_.top();
        timers_.pop();
        auto it = topics_.find(e.topic);
        // Timers of a topic that was left are skipped. If it was left as generation 3 and joined
        // again as 4, a timer that carries 3 does not reach the new protocol object.
        if (it == topics_.end() || it->second.gen != e.gen) continue;
        proto::Outputs out;
        it->second.proto->on_timer(e.timer, now, out);
        apply(it->second, out);
        // Peers that failed through this timer are reported before the next one fires.
        drain_failures();
    }
}

Instant Actor::next_deadline() const {
    // Upkeep sets the upper bound, so the actor wakes in time for it even when no timer is queued.
    Instant d = next_maintenance_;
    if (!timers_.empty()) d = std::min(d, timers_.top().at);
    return d;
}

// ---- peers and connections ---------------------------------------------------------------------

Actor::PeerState& Actor::peer(const NodeId& id) {
    // A new entry gets its queue and writer at once but no connection. Frames can be queued from
    // here on, and the writer holds them until `current_tx` names a connection.
    auto [it, fresh] = peers_.try_emplace(id);
    PeerState& ps = it->second;
    if (fresh) {
        auto [out_tx, out_rx] = rt::mpsc::channel<FramePtr>(kPeerQueueFrames);
        auto [cur_tx, cur_rx] = rt::watch::channel<std::optional<p2p::Connection>>(std::nullopt);
        ps.out = std::move(out_tx);
        ps.current_tx = std::move(cur_tx);
        ps.writer = rt::spawn(ex_, writer_task(id, std::move(out_rx), std::move(cur_rx), ps.queued, ps.used, s_->tx,
                                               s_->counters),
                              rt::AbortOnDrop::Yes);
    }
    return ps;
}

void Actor::send_frame(const NodeId& to, FramePtr frame) {
    if (to == s_->me) return;
    if (banned(to)) {
        // Sent back as a failure so that the topics let go of the peer. It is queued because the
        // caller is in the midst of applying a topic's outputs.
        failures_.emplace_back(to, true);
        return;
    }
    PeerState& ps = peer(to);
    // The first frame for an unconnected peer starts the dial; later ones queue behind it.
    if (ps.conns.empty() && !ps.dialing) start_dial(to, ps);
    // Read here because the frame is moved away in the condition below.
    const std::size_t n = frame->size();
    // Two limits apply: total bytes, and the number of frames through try_send(). With a byte
    // limit of 1000 and 900 queued, a frame of 100 still fits and one of 101 costs the peer its
    // connections; many tiny frames run into the second limit.
    if (ps.queued->load(std::memory_order_relaxed) + n > s_->cfg.peer_send_queue_bytes ||
        ps.out.try_send(std::move(frame)) != rt::mpsc::TrySendResult::Ok) {
        logging::warn(kLog, {{"peer", short_id(to)}}, "disconnecting a peer that does not keep up");
        // Closed here with a code of its own; fail_peer(), which follows, would give the idle
        // code.
        for (auto& c : ps.conns) c.conn.close(kSlowCode, "too slow");
        failures_.emplace_back(to, true);
        return;
    }
    ps.queued->fetch_add(n, std::memory_order_relaxed);
    ps.idle_since.reset();
}

p2p::EndpointAddr Actor::dial_addr(const NodeId& id) const {
    // By trust: what the node said of itself, what the endpoint knows (the address book, earlier
    // connections), and last what other peers said of it (any of them may lie). Their relay only
    // serves when nothing else is known: a dial through a relay does not wait for other paths.
    p2p::EndpointAddr a;
    a.id = id;
    auto add = [&](const std::vector<p2p::SocketAddr>& direct) {
        for (const auto& d : direct)
            if (std::find(a.direct.begin(), a.direct.end(), d) == a.direct.end()) a.direct.push_back(d);
    };
    const KnownAddr* known = nullptr;
    if (auto it = addrs_.find(id); it != addrs_.end()) known = &it->second;
    if (known && known->firsthand) {
        a.relay_url = known->addr.relay_url;
        add(known->addr.direct);
    }
    if (auto info = s_->ep.remote_info(id)) {
        // The relay named by the node itself goes first; the endpoint's fills in if there is none.
        if (!a.relay_url && !info->relay_urls.empty()) a.relay_url = info->relay_urls.front();
        add(info->direct);
    }
    if (known && !known->firsthand) {
        // Tested before the hearsay addresses are added, since those would make `direct` non-empty
        // and rule the relay out.
        if (!a.relay_url && a.direct.empty()) a.relay_url = known->addr.relay_url;
        add(known->addr.direct);
    }
    return a;
}

void Actor::start_dial(const NodeId& id, PeerState& ps) {
    ps.dialing = true;
    // Numbers come from one counter for all peers. An entry that was erased and made anew
    // therefore has a different number, and the result of the old dial does not match it.
    ps.dial_attempt = ++dial_seq_;
    ps.dial = rt::spawn(ex_, dial_task(s_->ep, dial_addr(id), s_->cfg.dial_timeout, s_->tx, ps.dial_attempt),
                        rt::AbortOnDrop::Yes);
}

void Actor::on_dialed(DialedCmd c) {
    auto it = peers_.find(c.peer);
    if (it == peers_.end() || it->second.dial_attempt != c.attempt) {
        // No one waits for this dial any more. The idle code lets the remote's on_conn_ended()
        // take the close as a normal end and not as a failure.
        if (c.result) c.result->close(kIdleCode, "not needed");
        return;
    }
    PeerState& ps = it->second;
    ps.dialing = false;
    // The task has delivered its result and ends by itself.
    ps.dial.detach();
    if (c.result) {
        add_conn(c.peer, ps, std::move(*c.result), true);
        return;
    }
    logging::debug(kLog, {{"peer", short_id(c.peer)}}, "dial failed: {}", c.result.error());
    // The failed dial counts against the peer unless it has connected to us in the meantime.
    if (ps.conns.empty())
        failures_.emplace_back(c.peer, true);
    else
        settle(c.peer, ps);  // the peer's own connection serves after all
}

void Actor::on_incoming(p2p::Connection conn) {
    const NodeId id = conn.remote_node_id();
    if (id == s_->me) {
        conn.close(kProtocolCode, "self");
        return;
    }
    // Refused before peer() would create an entry and a writer task for it.
    if (banned(id)) {
        conn.close(kProtocolCode, "misbehaving peer");
        return;
    }
    add_conn(id, peer(id), std::move(conn), false);
}

void Actor::add_conn(const NodeId& id, PeerState& ps, p2p::Connection conn, bool dialed_by_us) {
    ConnState c;
    c.id = conn.stable_id();
    c.dialed_by_us = dialed_by_us;
    c.order = ++conn_order_;
    // Connections that lose the tie-break are read as well, because the peer may have sent on them
    // before it knew. The reader gets its own handle, so `conn` can be moved below.
    c.reader = rt::spawn(ex_, reader_task(id, conn, s_->cfg.max_message_size, s_->tx, s_->counters, c.read),
                         rt::AbortOnDrop::Yes);
    c.conn = std::move(conn);
    ps.conns.push_back(std::move(c));
    ps.idle_since.reset();
    // These point into `ps.conns`, which must not change while they are in use. The current
    // connection is left out and so cannot be closed here.
    std::vector<ConnState*> open;
    for (auto& s : ps.conns)
        if (!s.closing && ps.current != s.id) open.push_back(&s);
    std::sort(open.begin(), open.end(), [](const ConnState* x, const ConnState* y) { return x->order < y->order; });
    // The current connection counts towards the limit of 4, which leaves 3 for the others. With 4
    // others, i = 0 satisfies 0 + 3 < 4 and the oldest is closed; i = 1 does not.
    const std::size_t others = ps.current ? kMaxConnsPerPeer - 1 : kMaxConnsPerPeer;
    for (std::size_t i = 0; i + others < open.size(); ++i) {
        // Marked so that settle() below passes it over.
        open[i]->closing = true;
        open[i]->conn.close(kDuplicateCode, "too many connections");
    }
    count_connections();
    settle(id, ps);
}

// Chooses the connection to send on, publishes it to the writer and starts the clock for the rest.
// Called when a connection is added or has ended, and when our dial fails while the peer's own
// connection is there.
void Actor::settle(const NodeId& id, PeerState& ps) {
    if (ps.conns.empty()) return;
    // Both sides keep the connection dialled by the smaller node id (the newest of those).
    auto dialer = [&](const ConnState& c) -> const NodeId& { return c.dialed_by_us ? s_->me : id; };
    const ConnState* best = nullptr;
    for (const auto& c : ps.conns) {
        if (c.closing) continue;
        // Say A < B and each has dialled the other. A sees its own dial as made by A, B sees the
        // incoming one as made by A, so both pick the same connection without a message.
        if (!best || dialer(c) < dialer(*best) || (dialer(c) == dialer(*best) && c.order > best->order)) best = &c;
    }
    if (!best) return;
    // Our own dial, still under way, will win over what the peer dialled: nothing is sent on the
    // peer's connection meanwhile, so that closing it later loses nothing of ours.
    if (ps.dialing && !best->dialed_by_us && s_->me < id) return;
    const Instant now = Clock::now();
    for (auto& c : ps.conns) {
        if (&c == best) {
            c.loser_since.reset();
        } else if (!c.loser_since) {
            // Keeps the time of the first loss, so that settling again does not put off the time
            // limit in maintain().
            c.loser_since = now;
        }
    }
    if (ps.current != best->id) {
        if (ps.current) logging::debug(kLog, {{"peer", short_id(id)}}, "keeping one of two connections");
        ps.current = best->id;
        ps.current_tx.send(best->conn);
    }
}

void Actor::on_conn_ended(const ConnEndedCmd& c) {
    auto it = peers_.find(c.peer);
    if (it == peers_.end()) return;
    PeerState& ps = it->second;
    auto ci = std::find_if(ps.conns.begin(), ps.conns.end(), [&](const ConnState& s) { return s.id == c.conn; });
    // The peer may have been dropped, and even created anew, before this report was handled.
    if (ci == ps.conns.end()) return;
    ci->reader.detach();
    ps.conns.erase(ci);
    count_connections();
    logging::debug(kLog, {{"peer", short_id(c.peer)}}, "connection ended: {}", c.error);
    if (ps.current == c.conn) {
        ps.current.reset();
        // Takes the ended connection away from the writer, which then waits; settle() below may
        // publish a replacement at once.
        ps.current_tx.send(std::nullopt);
    }
    if (!ps.conns.empty()) {
        settle(c.peer, ps);
        return;
    }
    // The dial under way decides: on_dialed() either adds its connection or reports the failure.
    if (ps.dialing) return;
    // A remote that closed an idle connection is still there; topics that need it learn it is gone.
    const bool idle = c.error.kind == p2p::ErrorKind::ApplicationClosed && c.error.code == kIdleCode;
    // After an idle close, fail_peer() informs just the topics that still want the peer.
    failures_.emplace_back(c.peer, !idle);
}

void Actor::on_write_failed(const WriteFailedCmd& c) {
    auto it = peers_.find(c.peer);
    if (it == peers_.end()) return;
    for (auto& s : it->second.conns) {
        if (s.id != c.conn || s.closing) continue;
        logging::debug(kLog, {{"peer", short_id(c.peer)}}, "write failed: {}", c.error);
        // The connection is closed but stays listed. Its reader then reports the end, and
        // on_conn_ended() picks another connection or fails the peer, so a loss takes the same
        // path however it was noticed.
        s.closing = true;
        s.conn.close(kProtocolCode, "write failed");
    }
}

void Actor::on_misbehaved(const NodeId& peer) {
    const Instant now = Clock::now();
    // A peer already banned takes no further room, so its renewal pushes nobody out.
    if (banned_.size() >= kMaxBanned && !banned_.count(peer)) {
        // Make room: the ban that ends first goes.
        auto first = std::min_element(banned_.begin(), banned_.end(),
                                      [](const auto& x, const auto& y) { return x.second < y.second; });
        banned_.erase(first);
    }
    // Replaces an earlier ban, so the time runs from the latest offence.
    banned_[peer] = now + s_->cfg.misbehaving_peer_ban;
    if (auto it = peers_.find(peer); it != peers_.end())
        for (auto& c : it->second.conns) c.conn.close(kProtocolCode, "protocol violation");
    failures_.emplace_back(peer, true);
}

bool Actor::banned(const NodeId& peer) {
    auto it = banned_.find(peer);
    if (it == banned_.end()) return false;
    if (Clock::now() < it->second) return true;
    // An expired ban is removed when somebody asks for it; no separate sweep is needed.
    banned_.erase(it);
    return false;
}

// Erases the peer before telling the topics. Their answers may include frames to this same peer,
// and send_frame() then starts with a fresh entry and a new dial. References to the peer's state
// end here, which is why callers go through `failures_`.
void Actor::fail_peer(const NodeId& id, bool report_all) {
    auto it = peers_.find(id);
    if (it != peers_.end()) {
        for (auto& c : it->second.conns) c.conn.close(kIdleCode, "peer dropped");
        peers_.erase(it);
        count_connections();
    }
    const Instant now = Clock::now();
    for (auto& [topic, t] : topics_) {
        // Without `report_all`, topics that do not want the peer are left alone.
        if (!report_all && !t.proto->wants(id)) continue;
        proto::Outputs out;
        t.proto->on_peer_down(id, now, out);
        apply(t, out);
    }
}

void Actor::drain_failures() {
    // fail_peer() can add failures through apply(), so this repeats until none are left.
    while (!failures_.empty()) {
        auto batch = std::move(failures_);
        // A moved-from vector has no promised content, so it is emptied explicitly.
        failures_.clear();
        for (const auto& [id, all] : batch) fail_peer(id, all);
    }
}

void Actor::count_connections() {
    std::uint64_t n = 0;
    for (const auto& [id, ps] : peers_) n += ps.conns.size();
    s_->counters->connections.store(n, std::memory_order_relaxed);
}

// ---- messages ----------------------------------------------------------------------------------

void Actor::note_addr(const NodeId& id, const base::Bytes& data, const NodeId& from, const p2p::SocketAddr& via) {
    if (id == s_->me || data.empty()) return;
    const bool firsthand = id == from;
    // Hearsay does not replace what a node said of itself. The node's own word replaces either
    // kind, and newer hearsay replaces older.
    if (auto it = addrs_.find(id); it != addrs_.end() && it->second.firsthand && !firsthand) return;
    auto decoded = decode_peer_addr(data);
    if (!decoded) return;
    auto a = dialable(std::move(*decoded), via);
    // A record with nothing left to dial would displace one that may still be useful.
    if (!a.relay_url && a.direct.empty()) return;
    // An update to a known node takes no new room and pushes nothing out.
    if (addrs_.size() >= kMaxKnownAddrs && !addrs_.count(id)) {
        // Forget one at random (none is worth more than another here).
        auto victim = addrs_.begin();
        std::advance(victim, static_cast<std::ptrdiff_t>(rng_() % addrs_.size()));
        addrs_.erase(victim);
    }
    addrs_[id] = KnownAddr{std::move(a), firsthand};
}

// Collects node addresses from a message. on_frame() calls this before the protocol sees the
// message, so a dial that it triggers can already use them.
void Actor::learn(const NodeId& from, const p2p::SocketAddr& via, const Message& m) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // These describe their sender, so the record counts as firsthand.
            if constexpr (std::is_same_v<T, Join> || std::is_same_v<T, Neighbor> || std::is_same_v<T, NeighborReply>) {
                note_addr(from, v.data, from, via);
            } else if constexpr (std::is_same_v<T, ForwardJoin>) {
                note_addr(v.peer, v.data, from, via);
            } else if constexpr (std::is_same_v<T, Shuffle>) {
                note_addr(v.origin.id, v.origin.data, from, via);
                for (const auto& n : v.nodes) note_addr(n.id, n.data, from, via);
            } else if constexpr (std::is_same_v<T, ShuffleReply>) {
                for (const auto& n : v.nodes) note_addr(n.id, n.data, from, via);
            }
        },
        m);
}

void Actor::on_frame(FrameCmd c) {
    if (banned(c.peer)) return;  // read before it was refused
    learn(c.peer, c.via, c.frame.message);
    auto it = topics_.find(c.frame.topic);
    if (it == topics_.end()) {
        // Not (or no longer) in this topic: a peer that links to us here must drop the link.
        const auto& m = c.frame.message;
        // Just messages that make a link get an answer. A Disconnect is not one of them, so two
        // nodes that are both outside the topic do not keep answering each other.
        const bool linking = std::holds_alternative<Join>(m) || std::holds_alternative<Neighbor>(m) ||
                             (std::holds_alternative<NeighborReply>(m) && std::get<NeighborReply>(m).accepted);
        if (linking)
            send_frame(c.peer, std::make_shared<const base::Bytes>(encode_frame(c.frame.topic, Disconnect{false})));
        return;
    }
    // A frame for a topic we are in restarts the idle time of its sender.
    if (auto p = peers_.find(c.peer); p != peers_.end()) p->second.idle_since.reset();
    proto::Outputs out;
    it->second.proto->on_message(c.peer, std::move(c.frame.message), Clock::now(), out);
    apply(it->second, out);
}

// ---- upkeep ------------------------------------------------------------------------------------

void Actor::refresh_own_data() {
    auto data = encode_peer_addr(s_->ep.own_addr());
    // Compared in encoded form, so the topics are told when something that peers would see has
    // changed.
    if (data == own_data_) return;
    own_data_ = std::move(data);
    for (auto& [id, t] : topics_) t.proto->set_own_data(own_data_);
}

void Actor::maintain() {
    const Instant now = Clock::now();
    // Counted from now and not from the missed deadline, so a late round is not followed by a
    // burst of them.
    next_maintenance_ = now + kMaintenance;
    // Twenty rounds of 500 ms: our own addresses are looked up about every ten seconds.
    if (++maintenance_count_ % 20 == 0) refresh_own_data();
    // Gathered first and erased after the loop, since erasing inside would invalidate its
    // iterator.
    std::vector<NodeId> idle;
    for (auto& [id, ps] : peers_) {
        // A connection that lost the tie-break carries at most what its dialer sent on it before
        // it knew, ended by the finish of its stream; the side that accepted it never sends on
        // it. So the dialer closes it at once if it sent nothing, the acceptor once it has read
        // that finish; either side after a time limit whatever happened.
        for (auto& c : ps.conns) {
            if (!c.loser_since || c.closing || ps.current == c.id) continue;
            const bool done = c.dialed_by_us ? !ps.used->has(c.id)
                                             : c.read->finished_one.load() && !c.read->reading.load();
            if (done || now - *c.loser_since >= s_->cfg.duplicate_connection_timeout) {
                c.closing = true;
                c.conn.close(kDuplicateCode, "duplicate connection");
            }
        }
        // A dial or unsent frames also count as need. The last frames of a topic just left thus
        // have time to go out before the connection is closed as idle.
        bool wanted = ps.dialing || ps.queued->load(std::memory_order_relaxed) > 0;
        for (auto& [tid, t] : topics_) wanted = wanted || t.proto->wants(id);
        if (wanted) {
            ps.idle_since.reset();
        } else if (!ps.idle_since) {
            // The first round without need just starts the clock, and the peer goes once the
            // timeout has passed without new use.
            ps.idle_since = now;
        } else if (now - *ps.idle_since >= s_->cfg.idle_connection_timeout) {
            idle.push_back(id);
        }
    }
    for (const auto& id : idle) {
        // The id comes from the loop above and each is listed once, so the entry is still there.
        // Topics are not told, since none of them wants the peer.
        auto it = peers_.find(id);
        for (auto& c : it->second.conns) c.conn.close(kIdleCode, "idle");
        peers_.erase(it);
    }
    if (!idle.empty()) count_connections();
}

void Actor::fail(const std::string& why) {
    logging::error(kLog, "gossip overlay failed: {}", why);
    // Sent before shutdown() drops the channels, so that receivers find the error ahead of the
    // end.
    for (auto& [id, t] : topics_) emit(t, tl::unexpected(Error{ErrorKind::Failed, 0, 0, why}));
    shutdown();
}

// Leaves without running quit() on the topics; peers learn of it from the close code. A second run
// finds empty maps and does no harm, which matters since both run() and fail() come through here.
void Actor::shutdown() {
    for (auto& [id, ps] : peers_)
        for (auto& c : ps.conns) c.conn.close(kShutdownCode, "shutting down");
    peers_.clear();
    topics_.clear();  // ends every receiver
    count_connections();
}

}  // namespace

// The actor's body. An exception escaping the actor ends every receiver with an error item; the
// runtime stopping (the task aborted) ends them without one.
Task<void> run_actor(std::shared_ptr<Shared> s, rt::mpsc::Receiver<Cmd> rx) {
    Actor actor(s, std::move(rx));
    std::string failure;
    try {
        co_await actor.run();
        co_return;
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            actor.stop();
            throw;
        }
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    actor.fail(failure);
}

// Takes connections that others open to us and passes them to the actor, which decides whether to
// keep them.
class Handler final : public p2p::ProtocolHandler {
public:
    explicit Handler(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Task<void> accept(p2p::Connection conn) override {
        // The command gets a copy, because `conn` is still needed for the close if the actor no
        // longer accepts commands.
        Cmd in = IncomingCmd{conn};
        auto sent = s_->tx.send(std::move(in));
        if (!co_await std::move(sent)) conn.close(kShutdownCode, "gossip stopped");
    }
    Task<void> shutdown() override {
        auto stop = Gossip::from_shared(s_).shutdown();
        co_await std::move(stop);
    }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace detail

// ---- handles -----------------------------------------------------------------------------------

Gossip Gossip::spawn(p2p::Endpoint endpoint, Config cfg) {
    auto s = std::make_shared<detail::Shared>();
    s->ep = endpoint;
    s->cfg = std::move(cfg);
    s->me = endpoint.node_id();
    // At least 16 commands fit, whatever the configuration says.
    auto [tx, rx] = rt::mpsc::channel<detail::Cmd>(std::max<std::size_t>(s->cfg.command_queue, 16));
    // Must be set before the actor starts, since its tasks and its wake-up timer copy it.
    s->tx = std::move(tx);
    // The actor holds the shared state, and that holds a sender of the actor's own queue. The
    // queue therefore does not close when the handles go; it takes shutdown() to end the actor in
    // an orderly way.
    auto body = detail::run_actor(s, std::move(rx));
    s->actor = rt::spawn(endpoint.executor(), std::move(body));
    Gossip g;
    g.shared_ = std::move(s);
    return g;
}

Gossip Gossip::from_shared(std::shared_ptr<detail::Shared> s) {
    Gossip g;
    g.shared_ = std::move(s);
    return g;
}

namespace detail {

struct Access {
    static Sender sender(std::shared_ptr<Shared> s, const TopicId& t) { return Sender(std::move(s), t); }
    static Receiver receiver(std::shared_ptr<Subscriber> sub, rt::broadcast::Receiver<Queued> rx) {
        return Receiver(std::move(sub), std::move(rx));
    }
};

namespace {

// The handles' operations are coroutines of their own that hold the shared state, so a call on a
// temporary handle is safe to await later.

Task<Result<Subscription>> subscribe(std::shared_ptr<Shared> s, TopicId topic, std::vector<NodeId> bootstrap) {
    const std::uint64_t id = s->next_sub.fetch_add(1) + 1;
    // A configured queue length of 0 is raised to 1.
    auto [events_tx, events_rx] = rt::broadcast::channel<Queued>(std::max<std::size_t>(s->cfg.subscriber_queue, 1));
    // Sorted first because unique() removes just duplicates that stand next to each other.
    std::sort(bootstrap.begin(), bootstrap.end());
    bootstrap.erase(std::unique(bootstrap.begin(), bootstrap.end()), bootstrap.end());
    Cmd cmd = SubscribeCmd{topic, std::move(bootstrap), id, std::move(events_tx)};
    auto sent = s->tx.send(std::move(cmd));
    // The Subscriber is made after this point, so a failed subscription has nothing to report as
    // gone when it is dropped.
    if (!co_await std::move(sent)) co_return tl::unexpected(Error{ErrorKind::Closed});
    auto sub = std::make_shared<Subscriber>();
    sub->shared = s;
    sub->topic = topic;
    sub->id = id;
    // Returned once the command is queued, perhaps before the actor has handled it; events wait in
    // the channel.
    co_return Subscription{Access::sender(s, topic), Access::receiver(std::move(sub), std::move(events_rx))};
}

Task<void> shutdown(std::shared_ptr<Shared> s) {
    std::optional<rt::JoinHandle<void>> actor;
    {
        std::lock_guard lk(s->mu);
        // A second call returns at once and does not wait for the first to finish.
        if (s->stopping) co_return;
        s->stopping = true;
        // Taken under the lock but joined after it, so that the lock is not held across an await.
        actor = std::exchange(s->actor, std::nullopt);
    }
    Cmd cmd = ShutdownCmd{};
    auto sent = s->tx.send(std::move(cmd));
    // The result does not matter: if the queue is closed the actor has ended, and the join below
    // has nothing to wait for.
    co_await std::move(sent);
    if (actor) {
        auto joined = actor->join();
        co_await std::move(joined);
    }
}

// Turns an error found before anything was queued into a task, for callers that are not coroutines
// themselves.
Task<Result<void>> fail_now(Error e) { co_return tl::unexpected(std::move(e)); }

// Hands a command with a reply to the actor and waits for the reply.
template <class C>
Task<Result<void>> ask(std::shared_ptr<Shared> s, C cmd, rt::oneshot::Receiver<Result<void>> reply) {
    Cmd c = std::move(cmd);
    auto sent = s->tx.send(std::move(c));
    if (!co_await std::move(sent)) co_return tl::unexpected(Error{ErrorKind::Closed});
    auto got = reply.recv();
    auto r = co_await std::move(got);
    // The command was accepted, but the actor ended without answering it.
    if (!r) co_return tl::unexpected(Error{ErrorKind::Closed});
    co_return std::move(*r);
}

}  // namespace
}  // namespace detail

Task<Result<Subscription>> Gossip::subscribe(TopicId topic, std::vector<NodeId> bootstrap) const {
    return detail::subscribe(shared_, topic, std::move(bootstrap));
}

std::shared_ptr<p2p::ProtocolHandler> Gossip::protocol_handler() const {
    return std::make_shared<detail::Handler>(shared_);
}

Task<void> Gossip::shutdown() const { return detail::shutdown(shared_); }

const Config& Gossip::config() const { return shared_->cfg; }
const NodeId& Gossip::node_id() const { return shared_->me; }

Stats Gossip::stats() const {
    // The counters are read one after the other, so the values may belong to slightly different
    // moments.
    const auto& c = *shared_->counters;
    Stats st;
    st.frames_sent = c.frames_sent.load();
    st.bytes_sent = c.bytes_sent.load();
    st.frames_received = c.frames_received.load();
    st.bytes_received = c.bytes_received.load();
    st.connections = c.connections.load();
    return st;
}

Task<Result<void>> Sender::broadcast(base::Bytes content) const {
    // A handle without shared state gives Closed and does not reach the reads of the configuration
    // below.
    if (!shared_) return detail::fail_now(Error{ErrorKind::Closed});
    // A message of exactly the limit passes. A larger one would be dropped by readers with the
    // same limit, so the caller learns it here.
    if (content.size() > shared_->cfg.max_message_size)
        return detail::fail_now(Error{ErrorKind::MessageTooLarge, content.size(), shared_->cfg.max_message_size});
    auto [reply_tx, reply_rx] = rt::oneshot::channel<Result<void>>();
    // Made immutable and shared, so that outputs for several neighbours can point to one buffer;
    // apply() recognises them by that.
    auto data = std::make_shared<const base::Bytes>(std::move(content));
    return detail::ask(shared_, detail::BroadcastCmd{topic_, std::move(data), std::move(reply_tx)}, std::move(reply_rx));
}

Task<Result<void>> Sender::join_peers(std::vector<NodeId> peers) const {
    if (!shared_) return detail::fail_now(Error{ErrorKind::Closed});
    auto [reply_tx, reply_rx] = rt::oneshot::channel<Result<void>>();
    return detail::ask(shared_, detail::JoinPeersCmd{topic_, std::move(peers), std::move(reply_tx)}, std::move(reply_rx));
}

Receiver::~Receiver() = default;

Task<std::optional<Result<Event>>> Receiver::recv() {
    auto next = rx_.recv();
    auto r = co_await std::move(next);
    if (r.is_value()) co_return std::move(r.value().item);  // its charge goes with `r`
    // The channel reports this when the reader fell behind by number of items. Losses by bytes
    // arrive as a Lagged item that emit() queued, so callers see the same event for both.
    if (r.is_lagged()) co_return Result<Event>(Lagged{});
    // The sending side is gone: the actor has dropped the topic or has stopped.
    co_return std::nullopt;
}

}  // namespace gossip
