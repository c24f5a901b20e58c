// Internal to kelu_p2p: the path layer beneath QUIC for peers that have a relay.
//
// QUIC sees one stable address per such peer: a made-up address in 100::/64 (a prefix that
// routes nowhere). Packets to it go through the peer's relay until a direct path works, and then
// straight over UDP; when the direct path stops answering they go through the relay again. The
// switch never shows to QUIC. A direct path is found by exchanging candidate addresses through
// the relay (CallMeMaybe) and probing them from both sides at once (Ping, answered by Pong);
// every such message is signed by its sender's node key. A path counts as working while its
// probes are answered.
//
// Threads: everything runs on the endpoint's strand, except the snapshot readers.
#pragma once

#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/p2p/path.h"
#include "platform/p2p/relay_protocol.h"

namespace p2p::detail {

class RelayClient;

class PeerPaths {
public:
    explicit PeerPaths(EndpointImpl& ep);
    ~PeerPaths();

    // The stable address QUIC uses for `id`, reachable through `relay_url` and perhaps directly
    // at `candidates` (added to what is known). Creates the peer's path on first use.
    SocketAddr address_for(const NodeId& id, const std::string& relay_url, const std::vector<SocketAddr>& candidates);
    static bool is_virtual(const sockaddr* sa);
    static bool is_virtual(const SocketAddr& a);
    // The local address QUIC pairs with a made-up remote.
    static SocketAddr local_address();

    // A connection starts or stops using the path to `vaddr`.
    void attach(const SocketAddr& vaddr);
    void detach(const SocketAddr& vaddr);

    bool send(const sockaddr* to, const std::uint8_t* data, std::size_t n, std::size_t seg, ConnImpl* waiter);
    bool writable(const sockaddr* to, ConnImpl* waiter);
    // Whether packets for the peer behind `vaddr` may be loopback-sized (its relay is on this machine).
    bool loopback(const SocketAddr& vaddr) const;
    // The working direct address of the peer behind `vaddr`, if it has one now.
    std::optional<SocketAddr> direct(const SocketAddr& vaddr) const;
    // The made-up address of the peer whose working direct path is `addr`, if any.
    std::optional<SocketAddr> vaddr_of_direct(const SocketAddr& addr) const;

    // A packet that came through the relay at `relay_url` from node `src`.
    void on_relay_packet(const std::string& relay_url, const NodeId& src, relay::ByteView packet);
    // Whether a node-to-node control packet that came over UDP from `from` is worth checking the
    // signature of: a Ping for this node from a peer it knows, sent within the time window and not
    // seen before, while Pongs may be sent; a Pong for this node that answers a Ping still
    // outstanding to `from`. CallMeMaybe comes only through relays.
    bool admit_udp(const SocketAddr& from, const relay::ControlPacket& p);
    // An admitted node-to-node control packet, its signature checked.
    void on_udp_control(const SocketAddr& from, const relay::ControlPacket& p);
    // The relay at `relay_url` says `id` is not connected to it.
    void on_peer_gone(const std::string& relay_url, const NodeId& id);

    // What the endpoint tells about a peer (any thread): the relay URL it is known by and its
    // working direct address.
    struct Snapshot {
        std::optional<std::string> relay_url;
        std::optional<SocketAddr> direct;
    };
    std::optional<Snapshot> snapshot(const NodeId& id) const;

    void close();

    struct Timings {
        // Trust in a direct path after its last answered probe, and the probe period while a
        // connection uses it.
        std::uint64_t trust_ns = 6'000'000'000;
        std::uint64_t heartbeat_ns = 2'000'000'000;
        // Between rounds of probing all candidates while there is no direct path.
        std::uint64_t round_ns = 5'000'000'000;
        // How long a path without connections is kept.
        std::uint64_t linger_ns = 60'000'000'000;
        // How often the paths are looked after.
        std::uint64_t tick_ns = 500'000'000;
        // How long a Ping waits for its Pong.
        std::uint64_t ping_timeout_ns = 5'000'000'000;
    };
    // Tests shorten these (strand only).
    Timings timings;

private:
    struct Pending {
        SocketAddr to;
        std::uint64_t sent = 0;
    };
    struct Peer {
        NodeId id{};
        SocketAddr vaddr;
        std::string relay_url;
        bool loopback = false;
        std::set<SocketAddr> candidates;
        std::optional<SocketAddr> best;
        std::uint64_t best_until = 0;
        std::uint64_t best_rtt = 0;
        std::uint64_t last_round = 0;
        std::uint64_t last_heartbeat = 0;
        std::uint64_t idle_since = 0;
        int conns = 0;
        std::map<relay::TxId, Pending> pings;
        // The Pings taken from this peer within the time window: their times and transaction ids,
        // so that none is answered twice.
        std::vector<std::pair<std::uint64_t, relay::TxId>> seen_pings;
    };

    Peer* by_vaddr(const sockaddr* sa);
    std::map<NodeId, Peer>::iterator forget(std::map<NodeId, Peer>::iterator it);
    void unlist_direct(const Peer& p);
    Peer& peer_for(const NodeId& id, const std::string& relay_url);
    void round(Peer& p, bool call_me_maybe);
    void ping(Peer& p, const SocketAddr& to);
    void expire_pings(Peer& p, std::uint64_t now);
    void set_best(Peer& p, std::optional<SocketAddr> best);
    void publish_snapshot(const Peer& p);
    void tick();
    void arm_tick();
    bool relay_send(Peer& p, const std::uint8_t* data, std::size_t n, ConnImpl* waiter);
    std::vector<SocketAddr> own_candidates() const;

    EndpointImpl& ep_;
    std::map<NodeId, Peer> peers_;
    std::map<SocketAddr, NodeId> vaddrs_;
    std::map<SocketAddr, SocketAddr> by_direct_;  // working direct path → made-up address
    std::uint64_t next_vaddr_ = 1;
    std::unique_ptr<Timer> tick_;
    bool tick_armed_ = false;
    std::uint64_t pong_window_ = 0;
    std::size_t pongs_in_window_ = 0;

    mutable std::mutex snap_mu_;
    std::map<NodeId, Snapshot> snaps_;
};

}  // namespace p2p::detail
