/*
 * Gives each peer a made-up IPv6 address for QUIC to use, and carries packets sent to it over a
 * direct UDP address that has answered a Ping, or else through the peer's relay. Rounds of Pings
 * probe the candidates, and a matching Pong makes its address the best path for a limited time,
 * which later Pongs extend. Control packets from UDP must pass admit_udp before on_udp_control
 * acts on them. The tick renews, drops and forgets paths. The peer tables have no lock and belong
 * to the strand, while snaps_ is a copy guarded by snap_mu_.
 */
#include "platform/p2p/peer_paths.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/quic_internal.h"
#include "platform/p2p/relay_client.h"

namespace p2p::detail {

namespace {

constexpr const char* kPathLog = "p2p::path";
constexpr std::size_t kMaxCandidates = 32;
// Room for two full rounds of 32 candidates; beyond that ping sends nothing until older entries
// expire or are answered.
constexpr std::size_t kMaxPendingPings = 64;
constexpr std::size_t kMaxPeers = 4096;
constexpr std::size_t kPongsPerSecond = 1000;
// Pings taken from one peer within the time window; past it, more are dropped until old ones age
// out (a peer probes at most kMaxCandidates addresses a round).
constexpr std::size_t kMaxSeenPings = 512;

// 100::/64: the discard-only prefix. The made-up addresses count up in its last 64 bits.
const std::array<std::uint8_t, 8> kPrefix = {0x01, 0x00, 0, 0, 0, 0, 0, 0};

std::string addr_text(const SocketAddr& a) {
    return a.address().is_v6() ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                               : a.address().to_string() + ":" + std::to_string(a.port());
}

}  // namespace

PeerPaths::PeerPaths(EndpointImpl& ep) : ep_(ep), tick_(ep.clock->make_timer(ep.strand)) {}

PeerPaths::~PeerPaths() = default;

bool PeerPaths::is_virtual(const sockaddr* sa) {
    // The cast below is valid only for IPv6, so other families are turned away first.
    if (sa->sa_family != AF_INET6) return false;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return std::memcmp(s6->sin6_addr.s6_addr, kPrefix.data(), kPrefix.size()) == 0;
}

bool PeerPaths::is_virtual(const SocketAddr& a) { return is_virtual(a.data()); }

// The prefix with the last 64 bits zero, port 1: a single local address for all made-up remote
// ones.
SocketAddr PeerPaths::local_address() {
    asio::ip::address_v6::bytes_type b{};
    std::copy(kPrefix.begin(), kPrefix.end(), b.begin());
    return SocketAddr(asio::ip::address_v6(b), 1);
}

// Finds the peer or creates it. The reference stays good while other peers come and go, as peers_
// is a std::map, but not once this peer is forgotten.
PeerPaths::Peer& PeerPaths::peer_for(const NodeId& id, const std::string& relay_url) {
    auto it = peers_.find(id);
    if (it != peers_.end()) {
        // An empty relay_url means the caller knows none, so it does not erase the one on record.
        if (!relay_url.empty() && it->second.relay_url != relay_url) {
            it->second.relay_url = relay_url;
            it->second.loopback = ep_.relay_is_loopback(relay_url);
            publish_snapshot(it->second);
        }
        return it->second;
    }
    if (peers_.size() >= kMaxPeers) {
        // Forget the path that has been idle longest.
        auto victim = peers_.end();
        // Only peers without connections may go, because a live connection still sends to its
        // made-up address.
        for (auto i = peers_.begin(); i != peers_.end(); ++i)
            if (i->second.conns == 0 && (victim == peers_.end() || i->second.idle_since < victim->second.idle_since))
                victim = i;
        if (victim != peers_.end()) forget(victim);
    }
    Peer p;
    p.id = id;
    asio::ip::address_v6::bytes_type b{};
    std::copy(kPrefix.begin(), kPrefix.end(), b.begin());
    std::uint64_t n = next_vaddr_++;
    // Writes n in big-endian order into the last eight bytes. With n = 258 (0x0102), b[15] becomes
    // 2 and b[14] becomes 1, giving 100::102.
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    p.vaddr = SocketAddr(asio::ip::address_v6(b), 1);
    p.relay_url = relay_url;
    p.loopback = !relay_url.empty() && ep_.relay_is_loopback(relay_url);
    p.idle_since = ep_.clock->now_ns();
    // Must come before the emplace, which moves p away.
    vaddrs_[p.vaddr] = id;
    auto [ins, ok] = peers_.emplace(id, std::move(p));
    publish_snapshot(ins->second);
    arm_tick();
    return ins->second;
}

// Takes the peer out of all four tables, so that none still leads to it, and returns the next
// iterator so tick can go on with its loop.
std::map<NodeId, PeerPaths::Peer>::iterator PeerPaths::forget(std::map<NodeId, Peer>::iterator it) {
    vaddrs_.erase(it->second.vaddr);
    if (it->second.best) unlist_direct(it->second);
    {
        std::lock_guard lock(snap_mu_);
        snaps_.erase(it->first);
    }
    return peers_.erase(it);
}

SocketAddr PeerPaths::address_for(const NodeId& id, const std::string& relay_url,
                                  const std::vector<SocketAddr>& candidates) {
    Peer& p = peer_for(id, relay_url);
    for (const auto& c : candidates) {
        if (p.candidates.size() >= kMaxCandidates) break;
        // A made-up address means something only inside this endpoint, so probing one could never
        // find a direct path.
        if (c.port() != 0 && !c.address().is_unspecified() && !is_virtual(c)) p.candidates.insert(c);
    }
    return p.vaddr;
}

// Copies a full sockaddr_in6 from sa, so callers must pass an IPv6 address, normally one that
// is_virtual has accepted.
PeerPaths::Peer* PeerPaths::by_vaddr(const sockaddr* sa) {
    SocketAddr a;
    std::memcpy(a.data(), sa, sizeof(sockaddr_in6));
    a.resize(sizeof(sockaddr_in6));
    auto it = vaddrs_.find(a);
    if (it == vaddrs_.end()) return nullptr;
    auto p = peers_.find(it->second);
    return p == peers_.end() ? nullptr : &p->second;
}

void PeerPaths::attach(const SocketAddr& vaddr) {
    if (auto* p = by_vaddr(vaddr.data())) ++p->conns;
}

void PeerPaths::detach(const SocketAddr& vaddr) {
    if (auto* p = by_vaddr(vaddr.data())) {
        // The idle time starts when the last connection leaves. From then on the peer may be
        // evicted, or forgotten by tick after linger_ns.
        if (--p->conns <= 0) {
            p->conns = 0;
            p->idle_since = ep_.clock->now_ns();
        }
    }
}

bool PeerPaths::loopback(const SocketAddr& vaddr) const {
    auto it = vaddrs_.find(vaddr);
    if (it == vaddrs_.end()) return false;
    auto p = peers_.find(it->second);
    return p != peers_.end() && p->second.loopback;
}

std::optional<SocketAddr> PeerPaths::direct(const SocketAddr& vaddr) const {
    auto it = vaddrs_.find(vaddr);
    if (it == vaddrs_.end()) return std::nullopt;
    auto p = peers_.find(it->second);
    if (p == peers_.end()) return std::nullopt;
    return p->second.best;
}

void PeerPaths::unlist_direct(const Peer& p) {
    auto it = by_direct_.find(*p.best);
    // Another peer may have taken over the same direct address since, for instance behind a shared
    // NAT. Its entry must stay, so only one that still names this peer is erased.
    if (it != by_direct_.end() && it->second == p.vaddr) by_direct_.erase(it);
}

std::optional<SocketAddr> PeerPaths::vaddr_of_direct(const SocketAddr& addr) const {
    auto it = by_direct_.find(addr);
    if (it == by_direct_.end()) return std::nullopt;
    return it->second;
}

bool PeerPaths::relay_send(Peer& p, const std::uint8_t* data, std::size_t n, ConnImpl* waiter) {
    RelayClient* r = ep_.relay_for(p.relay_url);
    if (r == nullptr) return true;  // no relay to reach it by: lost, as on a dead network
    return r->send(p.id, data, n, waiter);
}

// True also covers packets that were lost, which QUIC resends; false means the way is full and
// waiter will be flushed later.
bool PeerPaths::send(const sockaddr* to, const std::uint8_t* data, std::size_t n, std::size_t seg, ConnImpl* waiter) {
    Peer* p = by_vaddr(to);
    if (p == nullptr) return true;
    const std::uint64_t now = ep_.clock->now_ns();
    // Expiry is tested here as well as in tick, so a path past its time is not used for the rest
    // of a tick. With no direct path, sending also starts a new round, at most once per round_ns.
    if (p->best && now >= p->best_until) set_best(*p, std::nullopt);
    if (!p->best && now - p->last_round >= timings.round_ns) round(*p, true);
    if (p->best) {
        sockaddr_storage ss;
        socklen_t len;
        to_sockaddr(*p->best, ss, len);
        return ep_.net->send(reinterpret_cast<sockaddr*>(&ss), len, data, n, seg, waiter);
    }
    // A zero step would keep the loop below from ever advancing.
    if (seg == 0) seg = n;
    // The relay takes one packet at a time, so the batch is split: n = 3000 with seg = 1200 goes
    // out as 1200, 1200 and 600.
    for (std::size_t off = 0; off < n; off += seg)
        if (!relay_send(*p, data + off, std::min(seg, n - off), waiter)) return false;
    return true;
}

bool PeerPaths::writable(const sockaddr* to, ConnImpl* waiter) {
    Peer* p = by_vaddr(to);
    if (p == nullptr) return true;
    if (p->best) {
        sockaddr_storage ss;
        socklen_t len;
        to_sockaddr(*p->best, ss, len);
        return ep_.net->writable(reinterpret_cast<sockaddr*>(&ss), len, waiter);
    }
    RelayClient* r = ep_.relay_for(p->relay_url);
    // Without a relay the answer is true, matching relay_send, which drops the packet. Answering
    // false would leave the connection waiting for a drain that never comes.
    return r == nullptr || r->writable(waiter);
}

std::vector<SocketAddr> PeerPaths::own_candidates() const {
    auto own = ep_.own_direct_addrs();
    if (own.size() > relay::kMaxRecordAddrs) own.resize(relay::kMaxRecordAddrs);
    return own;
}

void PeerPaths::expire_pings(Peer& p, std::uint64_t now) {
    // The comparison is strict, so a Ping exactly ping_timeout_ns old still counts, as it does
    // where Pongs are checked.
    std::erase_if(p.pings, [&](const auto& e) { return now - e.second.sent > timings.ping_timeout_ns; });
}

void PeerPaths::ping(Peer& p, const SocketAddr& to) {
    // Expired entries go first, or unanswered Pings would use up the limit and stop further
    // probing.
    expire_pings(p, ep_.clock->now_ns());
    if (p.pings.size() >= kMaxPendingPings) return;
    auto tx = crypto::random_array<relay::kTxIdSize>();
    auto pkt = relay::encode_ping(*ep_.key, p.id, ep_.clock->unix_ms(), tx);
    // Remembers where and when the Ping went, since a Pong counts only with this id, from this
    // address and in time. If the address cannot be reached from here nothing is sent, and the
    // entry simply ages out.
    p.pings[tx] = Pending{to, ep_.clock->now_ns()};
    sockaddr_storage ss;
    socklen_t len;
    to_sockaddr(to, ss, len);
    if (ep_.local_for(to)) ep_.net->send(reinterpret_cast<sockaddr*>(&ss), len, pkt.data(), pkt.size(), pkt.size(), nullptr);
}

// Probes every candidate, and asks the peer (through the relay) to probe ours.
void PeerPaths::round(Peer& p, bool call_me_maybe) {
    const std::uint64_t now = ep_.clock->now_ns();
    p.last_round = now;
    for (const auto& c : p.candidates) ping(p, c);
    if (call_me_maybe && !p.relay_url.empty()) {
        auto cmm = relay::encode_call_me_maybe(*ep_.key, own_candidates());
        relay_send(p, cmm.data(), cmm.size(), nullptr);
    }
}

void PeerPaths::set_best(Peer& p, std::optional<SocketAddr> best) {
    // A Pong that confirms the path in use ends here, without a log line or a path_changed call.
    if (p.best == best) return;
    if (best) {
        logging::debug(kPathLog, {{"peer", short_id(p.id)}, {"addr", addr_text(*best)}}, "direct path up");
    } else {
        logging::debug(kPathLog, {{"peer", short_id(p.id)}, {"relay", p.relay_url}}, "direct path lost; using the relay");
    }
    // Must run before p.best changes, because unlist_direct looks up the old address through it.
    if (p.best) unlist_direct(p);
    p.best = best;
    if (best) by_direct_[*best] = p.vaddr;
    if (!best) p.best_rtt = 0;
    publish_snapshot(p);
    // Comes last, so the endpoint finds the tables and the snapshot already up to date.
    ep_.path_changed(p.vaddr, best);
}

void PeerPaths::publish_snapshot(const Peer& p) {
    std::lock_guard lock(snap_mu_);
    auto& s = snaps_[p.id];
    s.relay_url = p.relay_url.empty() ? std::nullopt : std::optional<std::string>(p.relay_url);
    s.direct = p.best;
}

// Reads only snaps_ under its lock and returns a copy, so it needs neither the strand nor peers_.
std::optional<PeerPaths::Snapshot> PeerPaths::snapshot(const NodeId& id) const {
    std::lock_guard lock(snap_mu_);
    auto it = snaps_.find(id);
    if (it == snaps_.end()) return std::nullopt;
    return it->second;
}

void PeerPaths::on_relay_packet(const std::string& relay_url, const NodeId& src, relay::ByteView packet) {
    if (relay::is_control_packet(packet)) {
        // Only a CallMeMaybe travels through relays; its signer must be the node the relay names.
        auto c = relay::decode_control(packet, [&](const relay::ControlPacket& m) {
            const auto* cmm = std::get_if<relay::CallMeMaybe>(&m);
            return cmm != nullptr && cmm->sender == src;
        });
        if (!c) return;
        const auto* cmm = std::get_if<relay::CallMeMaybe>(&*c);
        // Records the relay the packet came through, so replies to this peer take the same one.
        Peer& p = peer_for(src, relay_url);
        for (const auto& a : cmm->addrs) {
            if (p.candidates.size() >= kMaxCandidates) break;
            if (a.port() != 0 && !a.address().is_unspecified() && !is_virtual(a)) p.candidates.insert(a);
        }
        // Passes false so that no CallMeMaybe goes back; otherwise each one would trigger another,
        // without end.
        round(p, false);
        return;
    }
    Peer& p = peer_for(src, relay_url);
    const SocketAddr from = p.vaddr;
    // QUIC sees the made-up address as the source, so the connection keeps one remote address
    // whichever way its packets travel.
    ep_.on_datagram(from, packet.data(), packet.size());
}

// Everything here is cheap next to the signature check it saves: a packet that would be dropped
// after the check is dropped before it.
bool PeerPaths::admit_udp(const SocketAddr& from, const relay::ControlPacket& c) {
    const std::uint64_t now = ep_.clock->now_ns();
    if (const auto* in = std::get_if<relay::Ping>(&c)) {
        if (in->receiver != ep_.id || in->sender == ep_.id) return false;
        auto it = peers_.find(in->sender);
        if (it == peers_.end()) return false;
        // Fresh: sent within the window, and its transaction id not seen within it (a Ping
        // recorded and sent again, from anywhere, gets no answer).
        const std::uint64_t wall = ep_.clock->unix_ms();
        // Taken in both directions, because the peer's clock may be ahead or behind: sent at 1300
        // and read at 1000 is a skew of 300, not a wrapped unsigned value.
        const std::uint64_t skew = wall > in->sent_ms ? wall - in->sent_ms : in->sent_ms - wall;
        if (skew > relay::kPingWindowMs) return false;
        auto& seen = it->second.seen_pings;
        // An id is kept for as long as the skew test would still accept its timestamp, so a
        // repeated Ping is caught by one test or the other.
        std::erase_if(seen, [wall](const auto& e) { return e.first + relay::kPingWindowMs < wall; });
        if (seen.size() >= kMaxSeenPings) return false;
        if (std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.second == in->tx; })) return false;
        // Starts a new one-second window for Pongs to all peers together. The count itself rises
        // in on_udp_control.
        if (now - pong_window_ >= 1'000'000'000) {
            pong_window_ = now;
            pongs_in_window_ = 0;
        }
        return pongs_in_window_ < kPongsPerSecond;
    }
    if (const auto* pong = std::get_if<relay::Pong>(&c)) {
        if (pong->receiver != ep_.id) return false;
        auto it = peers_.find(pong->sender);
        if (it == peers_.end()) return false;
        // Only the answer to a Ping of ours still outstanding, from the address it went to.
        auto pi = it->second.pings.find(pong->tx);
        return pi != it->second.pings.end() && pi->second.to == from &&
               now - pi->second.sent <= timings.ping_timeout_ns;
    }
    return false;
}

void PeerPaths::on_udp_control(const SocketAddr& from, const relay::ControlPacket& c) {
    const std::uint64_t now = ep_.clock->now_ns();
    if (const auto* in = std::get_if<relay::Ping>(&c)) {
        auto it = peers_.find(in->sender);
        if (it == peers_.end()) return;
        Peer& p = it->second;
        // Recorded here and not in admit_udp, which runs before the signature check: a badly
        // signed packet must not fill the list or use up the Pong allowance.
        p.seen_pings.emplace_back(in->sent_ms, in->tx);
        ++pongs_in_window_;
        auto pong = relay::encode_pong(*ep_.key, in->sender, in->tx, from);
        sockaddr_storage ss;
        socklen_t len;
        to_sockaddr(from, ss, len);
        ep_.net->send(reinterpret_cast<sockaddr*>(&ss), len, pong.data(), pong.size(), pong.size(), nullptr);
        // The sender is reachable from here at least as a candidate; probe back.
        if (p.candidates.size() < kMaxCandidates) p.candidates.insert(from);
        // A Ping over the path already in use, such as a heartbeat, needs no probe back.
        if (!p.best || *p.best != from) ping(p, from);
        return;
    }
    if (const auto* pong = std::get_if<relay::Pong>(&c)) {
        auto it = peers_.find(pong->sender);
        if (it == peers_.end()) return;
        Peer& p = it->second;
        auto pi = p.pings.find(pong->tx);
        // Repeats the test from admit_udp, as the entry may have expired or been answered between
        // the two calls.
        if (pi == p.pings.end() || pi->second.to != from || now - pi->second.sent > timings.ping_timeout_ns) return;
        const std::uint64_t rtt = now - pi->second.sent;
        // Each Ping counts once; a second copy of the Pong finds no entry.
        p.pings.erase(pi);
        // Keep the working path unless this one is clearly faster.
        if (!p.best || *p.best == from || rtt * 2 < p.best_rtt) {
            p.best_rtt = rtt;
            p.best_until = now + timings.trust_ns;
            set_best(p, from);
        }
        return;
    }
}

void PeerPaths::on_peer_gone(const std::string& relay_url, const NodeId& id) {
    auto it = peers_.find(id);
    // A notice from a relay the peer no longer uses is ignored. Otherwise it is only logged, and
    // the path stays as it is.
    if (it == peers_.end() || it->second.relay_url != relay_url) return;
    logging::debug(kPathLog, {{"peer", short_id(id)}, {"relay", relay_url}}, "peer not at its relay");
}

void PeerPaths::arm_tick() {
    // At most one wait is armed at a time, and none while there are no peers; peer_for arms it
    // again when it adds one.
    if (tick_armed_ || peers_.empty()) return;
    tick_armed_ = true;
    tick_->arm(ep_.clock->now_ns() + timings.tick_ns, [this] {
        // Cleared before tick runs, or the arm_tick at its end would do nothing and the ticks
        // would stop.
        tick_armed_ = false;
        tick();
    });
}

// Keeps working paths confirmed, drops the ones that stopped answering, probes again where
// there is none, and forgets paths long unused.
void PeerPaths::tick() {
    if (ep_.closed) return;
    const std::uint64_t now = ep_.clock->now_ns();
    for (auto it = peers_.begin(); it != peers_.end();) {
        Peer& p = it->second;
        if (p.conns == 0 && now - p.idle_since >= timings.linger_ns) {
            it = forget(it);
            continue;
        }
        // Done before the probing below, so a path that has just expired can get a new round in
        // this same pass.
        if (p.best && now >= p.best_until) set_best(p, std::nullopt);
        if (p.conns > 0) {
            if (p.best && now - p.last_heartbeat >= timings.heartbeat_ns) {
                p.last_heartbeat = now;
                // The Ping itself extends nothing. Only its Pong moves best_until, so a path that
                // stops answering runs out by itself.
                ping(p, *p.best);
            } else if (!p.best && now - p.last_round >= timings.round_ns) {
                round(p, true);
            }
        }
        ++it;
    }
    arm_tick();
}

void PeerPaths::close() {
    tick_->cancel();
    // Left set so that arm_tick returns early, even if a peer is added after closing.
    tick_armed_ = true;  // no more ticks
}

}  // namespace p2p::detail
