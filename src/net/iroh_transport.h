// The peer-to-peer node: one QUIC endpoint keyed by the node's Ed25519 key, with the gossip
// overlay, the blob and document stores, the protocol router that serves them and the voice
// protocol, the in-memory address book and the channel of incoming voice connections. Every
// networking operation of the application works on a `Transport`.
//
//   TransportConfig cfg;                                   // default relays, 300 s, no key, no data dir
//   cfg.data_dir = dir;  cfg.secret_key = identity_seed;
//   auto node = co_await iroh_transport::start(std::move(cfg));     // NetResult<Transport>
//   auto voice_rx = co_await iroh_transport::take_voice_receiver(*node);
//   auto me = co_await iroh_transport::wait_for_relay(*node);      // own address, relay or not
//   node->register_peer_addr(peer_record);
//   auto sub = co_await node->subscribe_topic(topic_id, {inviter_record});   // sender + receiver
//   auto room_doc = co_await node->import_doc(invite_ticket_bytes);         // document + author
//   auto dial = co_await iroh_transport::peer_dial_addr(*node, peer_id);
//   co_await iroh_transport::shutdown(*node);
//
// A Transport is a cheap shared handle: copies share one node and may be used from any thread.
// It never changes after start except for its peer table (a mutex) and its voice-receiver slot (an
// asynchronous mutex, emptied once). The node runs until `shutdown`, or until the last copy is
// dropped, which stops the router the same way without waiting for it. Operations take the
// Transport by value, so a task that awaits one keeps the node alive. The endpoint's sockets and
// timers belong to the runtime the node was started on: drop every copy (shut down or not) before
// that runtime is destroyed.
//
// Stores: with a data directory the blob store's and document store's files lie directly in it,
// beside the program's own; without one both live in memory and nothing is written to disk.
//
// Log records go to the target `kelu_net::iroh_transport`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/blobs/blobs.h"
#include "platform/crypto/crypto.h"
#include "platform/docs/docs.h"
#include "platform/gossip/gossip.h"
#include "platform/p2p/address_book.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/relay_mode.h"
#include "platform/p2p/router.h"
#include "platform/rt/sync.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "src/net/endpoint_addr.h"
#include "src/net/net_error.h"
#include "src/net/voice.h"

namespace kelu_net::iroh_transport {

inline constexpr std::string_view kLogTarget = "kelu_net::iroh_transport";
// Advertised by the endpoint until the router starts; no handler serves it, so it is refused after.
inline constexpr std::string_view kChatAlpn = "kelu/chat/1";
inline constexpr std::chrono::seconds kPeerTableDuration{300};
// The largest message the node's gossip overlay carries (2 MiB).
inline constexpr std::size_t kMaxGossipMessage = 0x200000;

struct TransportConfig {
    // Which relay servers the node uses; every start in the program asks for the defaults. The
    // first that accepts the node is its home relay (see wait_for_relay), where it also publishes
    // its address record for nodes that look it up by id.
    p2p::RelayMode relay_mode = p2p::RelayMode::defaults();
    // The data directory; absent: nothing is written to disk.
    std::optional<std::filesystem::path> data_dir;
    // Kept in the peer table.
    std::chrono::nanoseconds peer_table_duration = kPeerTableDuration;
    // The node's Ed25519 secret key (seed form); absent: 32 bytes from the system random source.
    std::optional<crypto::Seed> secret_key;
    // Where the endpoint binds: every interface, ports chosen by the system. Tests bind loopback only.
    std::optional<p2p::SocketAddr> bind_v4 = p2p::SocketAddr(asio::ip::address_v4::any(), 0);
    std::optional<p2p::SocketAddr> bind_v6 = p2p::SocketAddr(asio::ip::address_v6::any(), 0);
};

// Peers of the node: their connections and transport addresses, with the configured duration.
// Start creates both maps empty; the table is the node's to use.
struct PeerTable {
    std::map<base::NodeId, p2p::Connection> connections;
    std::map<base::NodeId, std::set<AddrEntry>> addrs;
    std::chrono::nanoseconds duration{};
};

struct SharedPeerTable {
    std::mutex mu;  // guards `table`
    PeerTable table;
};

// The receiver of incoming voice connections until the application takes it.
struct VoiceRxSlot {
    rt::Mutex lock;  // guards `rx`
    std::optional<voice::VoiceConnReceiver> rx;
};

// A room document opened on this node and the author under which this node writes to it.
struct ImportedDoc {
    docs::Doc doc;
    docs::AuthorId author{};
};

class Transport;
rt::Task<NetResult<Transport>> start(TransportConfig config);

class Transport {
public:
    // The persistent store rooted directly in the data directory, or an in-memory store.
    const blobs::Store& blob_store() const { return n_->blob_store; }
    // A new handle of the node's endpoint (handles share the endpoint).
    p2p::Endpoint endpoint() const { return n_->endpoint; }
    // The gossip overlay on the endpoint (messages of at most kMaxGossipMessage bytes).
    const ::gossip::Gossip& gossip() const { return n_->gossip; }
    // A new handle of the protocol router: its cancellation signal and the slot with the handle of
    // its task (used by `shutdown`).
    p2p::Router router() const { return n_->router; }
    const std::shared_ptr<SharedPeerTable>& peer_table() const { return n_->peer_table; }
    // Persistent (rooted directly in the data directory, default author kept across restarts) or
    // in memory (a new default author at every start).
    const docs::Docs& docs() const { return n_->docs; }
    // Shared with the endpoint, which asks it first whenever it dials a node by id alone.
    const std::shared_ptr<p2p::AddressBook>& address_book() const { return n_->address_book; }
    const std::shared_ptr<VoiceRxSlot>& voice_rx_slot() const { return n_->voice_rx_slot; }

    const base::NodeId& node_id() const { return n_->endpoint.node_id(); }

    // Merges one peer's record into the address book (union of addresses, stamped now). Never waits
    // but for the book's lock; cannot fail. DEBUG "registered peer in MemoryLookup".
    void register_peer_addr(NodeAddress addr) const;

    // Opens a room's document from the ticket bytes of its invite, with this node's default author.
    // Empty bytes create a new document of this node's own. Otherwise the document is imported
    // and a sync with the ticket's nodes is started (not awaited). Failures: kind Node with
    // "author_default: {}", "create doc (fallback): {}" or "import doc: {}"; kind Serialization
    // with "bad doc ticket: {}". Logs nothing.
    rt::Task<NetResult<ImportedDoc>> import_doc(base::Bytes ticket) const;

    // Joins a room's gossip topic: registers every bootstrap record in the address book first, then
    // subscribes with their node ids and returns without waiting for any neighbour. The caller
    // owns both halves of the subscription. A refused subscription is kind Node with the gossip
    // layer's text; registrations made before it stay.
    rt::Task<NetResult<::gossip::Subscription>> subscribe_topic(::gossip::TopicId topic,
                                                              std::vector<NodeAddress> bootstrap) const;

    bool operator==(const Transport& o) const { return n_ == o.n_; }

private:
    friend rt::Task<NetResult<Transport>> start(TransportConfig config);

    // The node itself; stops the router when the last Transport copy lets go of it.
    struct Node {
        Node(blobs::Store b, p2p::Endpoint ep, ::gossip::Gossip g, p2p::Router r, docs::Docs d)
            : blob_store(std::move(b)),
              endpoint(std::move(ep)),
              gossip(std::move(g)),
              router(std::move(r)),
              docs(std::move(d)) {}
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        ~Node();

        blobs::Store blob_store;
        p2p::Endpoint endpoint;
        ::gossip::Gossip gossip;
        p2p::Router router;
        std::shared_ptr<SharedPeerTable> peer_table;
        docs::Docs docs;
        std::shared_ptr<p2p::AddressBook> address_book;
        std::shared_ptr<VoiceRxSlot> voice_rx_slot;
    };

    explicit Transport(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
    // Steps 7 to 10 of start: the voice channel, the router, the peer table, the ready record.
    static Transport assemble(const TransportConfig& config, p2p::Endpoint endpoint, ::gossip::Gossip gossip,
                              std::shared_ptr<p2p::AddressBook> book, blobs::Store blob_store, docs::Docs docs);
    std::shared_ptr<const Node> n_;
};

// Builds and starts a node (see the usage block). Fails only with kind Node: "getrandom failed: {}",
// the endpoint's error text, "create data dir: {}", "open blobs store: {}", "docs spawn failed: {}";
// what was built is released. Logs nothing on failure; on success INFO "iroh transport ready".
rt::Task<NetResult<Transport>> start(TransportConfig config);

// The receiver of incoming voice connections on the first call; nothing on every later call.
rt::Task<std::optional<voice::VoiceConnReceiver>> take_voice_receiver(Transport t);

// Reads the node's own address up to 100 times, 100 ms apart, until it holds a relay URL, and
// returns it as it then stands (with or without a relay). Never fails.
rt::Task<NodeAddress> wait_for_relay(Transport t);

// The address under which a peer is dialled: its id with the first relay URL the endpoint knows
// for it (asked twice, 200 ms apart), or the bare id. Nothing when `peer` is no valid Ed25519 key.
// Opens no connection.
rt::Task<std::optional<NodeAddress>> peer_dial_addr(Transport t, base::NodeId peer);

// Stops the router and waits for its task, which ends the connection tasks and closes the
// endpoint. Never fails; a failed router task is logged. A later or concurrent call returns at once.
// A caller that stops waiting cancels the router's task.
rt::Task<void> shutdown(Transport t);

// ---- pieces with their inputs made explicit (the operations above use them; tests drive them) ----
namespace detail {

// Fills the buffer from the system random source; an error code on failure.
using RandomSource = std::function<std::error_code(std::span<std::uint8_t>)>;
std::error_code os_random(std::span<std::uint8_t> out);

// The node's key: the given seed, or 32 bytes from `random` ("getrandom failed: {}" on failure).
NetResult<crypto::Seed> node_key(const std::optional<crypto::Seed>& given, const RandomSource& random);

using Sleep = std::function<rt::Task<void>(rt::Duration)>;
rt::Task<void> real_sleep(rt::Duration d);

rt::Task<NodeAddress> wait_for_relay(std::function<NodeAddress()> read_own_addr, Sleep sleep);

using PeerInfo = std::function<rt::Task<std::optional<p2p::RemoteInfo>>(base::NodeId)>;
rt::Task<std::optional<NodeAddress>> peer_dial_addr(base::NodeId peer, PeerInfo info, Sleep sleep);

// Steps of `shutdown` on the router alone.
rt::Task<void> shutdown_router(p2p::Router router);

// The endpoint's own address as a record; a relay text that is not a URL is left out.
NodeAddress own_address(const p2p::Endpoint& ep);

// Adds every address of `addr` to the book's entry for its node, stamped `now`.
void insert_record(p2p::AddressBook& book, const NodeAddress& addr, std::chrono::system_clock::time_point now);

// `Some("https://relay.example/")` or `None`.
std::string relay_debug(const std::optional<url::Url>& relay);

}  // namespace detail

}  // namespace kelu_net::iroh_transport
