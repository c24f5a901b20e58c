// The gossip overlay on the node's endpoint: topics of 32 bytes, each a partial mesh of the nodes
// subscribed to it, over which every member's broadcasts reach every other member once.
//
//   auto gossip = gossip::Gossip::spawn(endpoint, cfg);                 // cfg.max_message_size = 2 MiB
//   router_builder.accept(std::string(gossip::kAlpn), gossip.protocol_handler());
//
//   KELU_CO_TRY(auto sub, co_await gossip.subscribe(topic, {bootstrap_id}));   // returns at once
//   co_await sub.sender.broadcast(bytes);                              // every other member gets it once
//   co_await sub.sender.join_peers({id});                              // take more peers into the topic
//   while (auto item = co_await sub.receiver.recv()) {                 // nullopt: the overlay stopped
//       if (!*item) log(item->error());                                // an error item
//       else std::visit(handle, **item);                               // Received, NeighborUp, NeighborDown, Lagged
//   }
//
// Threads: every handle may be used from any thread of the runtime; the overlay runs as one task
// (its actor) plus one task per connection and per peer, on the endpoint's executor.
// Connections: one per peer, shared by every topic; dialled by node id through the endpoint
// (addresses learnt from the overlay's own messages first, then the endpoint's address lookups).
// When two nodes dial each other at once, both keep the connection dialled by the smaller node
// id. Messages are length-prefixed frames on one unidirectional stream per direction. A peer
// holds at most four connections at once; one that sends a malformed frame is refused for
// `misbehaving_peer_ban`. Addresses peers give for nodes are dialled only after what the node said
// of itself and what the endpoint knows, and never when they cannot name a distant node.
// Events: each receiver has its own queue, bounded in events and in content bytes; a reader that
// falls behind loses events (the oldest when too many are queued, the new ones while their bytes
// would not fit) and gets Lagged in their place, and the overlay never waits for it. A node does not
// receive its own broadcasts.
// Leaving: dropping the last receiver of a topic leaves it (its neighbours are told). The
// senders of a left topic fail with NotSubscribed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/gossip/message.h"
#include "platform/gossip/proto.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/task.h"

namespace gossip {

// The overlay's protocol on the endpoint.
inline constexpr std::string_view kAlpn = "kelu/gossip/1";

struct Config {
    proto::Config proto;
    // Largest content of one broadcast. Larger ones are refused at `broadcast` and dropped (with a
    // log record) when a peer sends one.
    std::size_t max_message_size = 4096;
    // Events held for a receiver that has not read them yet, and the bytes of their contents.
    std::size_t subscriber_queue = 256;
    std::size_t subscriber_queue_bytes = 32u << 20;
    // Bytes waiting to be written to one peer; a peer that lets more pile up is disconnected.
    std::size_t peer_send_queue_bytes = 16u << 20;
    std::chrono::milliseconds dial_timeout{15'000};
    // A connection that no topic needs any more is closed after this long.
    std::chrono::milliseconds idle_connection_timeout{10'000};
    // A second connection to the same peer (both dialled at once) is closed as soon as nothing
    // sent on it can be lost, and after this long in any case.
    std::chrono::milliseconds duplicate_connection_timeout{10'000};
    // A peer that sent a malformed frame is refused for this long: its connections are closed,
    // new ones from it are closed at once, and it is not dialled.
    std::chrono::milliseconds misbehaving_peer_ban{60'000};
    // Commands and incoming messages waiting for the actor.
    std::size_t command_queue = 1024;
};

enum class ErrorKind : std::uint8_t {
    MessageTooLarge,  // "message of {} bytes exceeds the maximum of {} bytes"
    NotSubscribed,    // "not subscribed to the topic"
    Closed,           // "gossip overlay closed"
    Failed,           // "gossip overlay failed: {}"
};

struct Error {
    ErrorKind kind = ErrorKind::Closed;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    std::string detail;
    bool operator==(const Error&) const = default;
};
std::string to_string(const Error& e);

template <class T>
using Result = tl::expected<T, Error>;
template <class T>
using Task = rt::Task<T>;

// A broadcast message, seen for the first time, and the neighbour that delivered it.
struct Received {
    base::Bytes content;
    NodeId delivered_from{};
};
// A node entered or left this node's active view of the topic.
struct NeighborUp {
    NodeId node{};
};
struct NeighborDown {
    NodeId node{};
};
// The receiver fell behind and lost events.
struct Lagged {};
using Event = std::variant<Received, NeighborUp, NeighborDown, Lagged>;

namespace detail {
struct Shared;
struct Subscriber;
struct Access;
class Handler;
// An event in a receiver's queue and the bytes it holds against the queue's bound, handed back
// when the event is read or overwritten.
struct Queued {
    Result<Event> item;
    std::shared_ptr<void> charge;
};
}  // namespace detail

// Broadcasts on one topic and takes further peers into it. Cheap to copy; copies address the
// same topic.
class Sender {
public:
    Sender() = default;
    // Sends `content` to every other member. Waits until the overlay has taken it.
    Task<Result<void>> broadcast(base::Bytes content) const;
    // Asks the peers to take this node into the topic (they are dialled if need be). Peers
    // already neighbours are skipped.
    Task<Result<void>> join_peers(std::vector<NodeId> peers) const;
    const TopicId& topic() const { return topic_; }

private:
    friend struct detail::Access;
    Sender(std::shared_ptr<detail::Shared> s, const TopicId& t) : shared_(std::move(s)), topic_(t) {}
    std::shared_ptr<detail::Shared> shared_;
    TopicId topic_{};
};

// The events of one subscription. Move-only; dropping the last receiver of a topic leaves it.
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();

    // The next event, or an error item; nothing once the overlay has stopped.
    Task<std::optional<Result<Event>>> recv();

private:
    friend struct detail::Access;
    Receiver(std::shared_ptr<detail::Subscriber> sub, rt::broadcast::Receiver<detail::Queued> rx)
        : sub_(std::move(sub)), rx_(std::move(rx)) {}
    std::shared_ptr<detail::Subscriber> sub_;
    rt::broadcast::Receiver<detail::Queued> rx_;
};

struct Subscription {
    Sender sender;
    Receiver receiver;
};

// Counters of the overlay's traffic since it started (frames include their length prefix).
struct Stats {
    std::uint64_t frames_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t connections = 0;  // open now
};

class Gossip {
public:
    Gossip() = default;

    // Starts the overlay on the endpoint. Incoming connections arrive through protocol_handler().
    static Gossip spawn(p2p::Endpoint endpoint, Config cfg = {});

    // Subscribes to a topic and joins it through the bootstrap peers (a set; this node is left
    // out). Returns at once; neighbours come later as events. Subscribing again to a topic
    // already joined adds a receiver (which first gets NeighborUp for the current neighbours) and
    // joins the new bootstrap peers.
    Task<Result<Subscription>> subscribe(TopicId topic, std::vector<NodeId> bootstrap) const;

    // The handler to register with the router under kAlpn.
    std::shared_ptr<p2p::ProtocolHandler> protocol_handler() const;

    // Stops the overlay: closes its connections and ends every receiver. Idempotent.
    Task<void> shutdown() const;

    const Config& config() const;
    const NodeId& node_id() const;
    Stats stats() const;
    explicit operator bool() const { return shared_ != nullptr; }

private:
    friend class detail::Handler;
    static Gossip from_shared(std::shared_ptr<detail::Shared> s);
    std::shared_ptr<detail::Shared> shared_;
};

// ---- addressing data carried in membership messages

struct PeerAddr {
    std::optional<std::string> relay_url;
    std::vector<p2p::SocketAddr> direct;
    bool operator==(const PeerAddr&) const = default;
};
inline constexpr std::size_t kMaxPeerAddrs = 16;
inline constexpr std::size_t kMaxRelayUrl = 512;

// The endpoint's addresses as carried for a node (at most kMaxPeerAddrs direct addresses).
base::Bytes encode_peer_addr(const p2p::EndpointAddr& addr);
// Nothing when the bytes are not such a record.
std::optional<PeerAddr> decode_peer_addr(base::ByteView data);
// The part of a record from a peer that this node may dial on that peer's word: no direct
// address that names no distant host (unspecified, port 0, multicast, broadcast, link-local,
// which needs an interface the record does not carry), and loopback ones only when the peer
// itself is on this host (`told_by`: the address its connection comes from).
PeerAddr dialable(PeerAddr addr, const p2p::SocketAddr& told_by);

}  // namespace gossip

KELU_ERROR_FORMATTER(gossip::Error);
