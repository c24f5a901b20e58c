/*
 * Registers peer addresses, starts document syncs, announces joins and dials voice peers as
 * coroutines that own their arguments. The detached ones end in a log line or in silence, while
 * the lookup and the voice dials yield a Message that re-enters the handler's update(). Where a
 * task both registers addresses and syncs, registration comes first, so the node already knows the
 * addresses when the sync starts. Both voice dials run through one shared routine and differ only
 * in their log texts.
 */
#include "src/client/network_tasks.h"

#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/gui/run.h"
#include "platform/log/log.h"
#include "platform/rt/runtime.h"
#include "src/net/doc_room.h"
#include "src/net/iroh_transport.h"
#include "src/net/voice.h"

namespace kelu_client::network {

namespace {

std::string topic_field(const RoomHandle& room) { return kelu_net::gossip::hex_prefix4(room->topic()); }

}  // namespace

void spawn_detached(rt::Task<void> task) {
    // The calling thread's own runtime takes precedence; the GUI run's is asked only when there is
    // none, as on the GUI thread.
    auto ex = rt::current_executor();
    if (!ex) ex = gui::current_executor();
    if (ex) rt::spawn(*ex, std::move(task));
}

rt::Task<void> sync_matched_rooms_task(std::vector<RoomHandle> rooms, Transport transport, NodeAddress addr,
                                       std::optional<base::NodeId> peer_key) {
    transport.register_peer_addr(addr);
    // Rooms are handled strictly one after another, and a failed sync neither stops the later
    // rooms nor skips the gossip join for its own room.
    for (const auto& room : rooms) {
        auto sync = kelu_net::doc_room::start_sync(*room, {addr});
        auto r = co_await std::move(sync);
        if (r)
            logging::info(kNetworkTarget, {{"topic", topic_field(room)}}, "doc sync triggered OK");
        else
            logging::warn(kNetworkTarget, {{"topic", topic_field(room)}}, "doc sync FAILED: {}", to_string(r.error()));
        // Without a key there is nobody to join, but the syncs of the remaining rooms still go
        // ahead.
        if (!peer_key) continue;
        auto join = kelu_net::doc_room::join_peers(*room, {*peer_key});
        auto j = co_await std::move(join);
        if (!j) logging::warn(kNetworkTarget, {{"topic", topic_field(room)}}, "join_peers FAILED: {}", to_string(j.error()));
    }
}

// The announcement is awaited before the sync begins, and its result is dropped, so a failed
// announcement does not hold the sync back.
rt::Task<void> announce_and_sync_task(RoomHandle room, std::string display_name, std::vector<NodeAddress> neighbours) {
    auto announce = kelu_net::doc_room::announce_join(*room, std::move(display_name));
    (void)co_await std::move(announce);
    if (neighbours.empty()) co_return;
    auto sync = kelu_net::doc_room::start_sync(*room, std::move(neighbours));
    (void)co_await std::move(sync);
}

rt::Task<void> register_peers_and_sync_task(std::vector<NodeAddress> addrs, Transport transport, RoomHandle room) {
    // Registers from the list before it is moved into the sync below.
    for (const auto& a : addrs) transport.register_peer_addr(a);
    // A null handle means the room was not found; the addresses stay registered.
    if (!room) co_return;
    auto sync = kelu_net::doc_room::start_sync(*room, std::move(addrs));
    (void)co_await std::move(sync);
}

rt::Task<Message> neighbor_addr_lookup_task(std::vector<base::NodeId> ids, Transport transport,
                                            crypto::PublicKey room_public_key) {
    msg::PeerRelayUrl out;
    out.room_public_key = room_public_key;
    for (const auto& id : ids) {
        auto lookup = kelu_net::iroh_transport::peer_dial_addr(transport, id);
        auto addr = co_await std::move(lookup);
        // A failed lookup still adds an entry, with an empty address, so the receiver can tell
        // which peer had none.
        out.peers.emplace_back(id, std::move(addr));
    }
    co_return Message(std::move(out));
}

}  // namespace kelu_client::network

namespace kelu_client::network {

namespace {

// Views only, without ownership: the texts must outlive the dial, which string literals do.
struct DialRecords {
    std::string_view success;
    std::string_view failure;
};

// Turns a dial's outcome into a message. The topic plays no part in the connect; it travels along
// so that VoiceLinkReady names the session the link is meant for.
rt::Task<Message> voice_dial(base::NodeId peer, TopicId topic, Transport transport, rt::Duration limit,
                             DialRecords records) {
    auto dial = dial_voice_peer(peer, std::move(transport), limit);
    auto outcome = co_await std::move(dial);
    if (outcome) {
        logging::info(kNetworkTarget, {{"peer", kelu_net::gossip::hex_prefix4(peer)}}, "{}", records.success);
        co_return Message(msg::VoiceLinkReady{std::move(*outcome), topic, peer});
    }
    logging::warn(kNetworkTarget, "{}", records.failure);
    co_return Message(msg::Tick{});
}

}  // namespace

rt::Task<tl::expected<p2p::Connection, std::string>> dial_voice_peer(base::NodeId peer, Transport transport,
                                                                     rt::Duration limit) {
    auto resolve = kelu_net::iroh_transport::peer_dial_addr(transport, peer);
    std::optional<NodeAddress> addr = co_await std::move(resolve);
    // The peer's id alone is enough to attempt a connect, so an unknown address does not end the
    // dial.
    if (!addr) addr = NodeAddress{peer, {}};
    p2p::Endpoint endpoint = transport.endpoint();
    auto connect = rt::timeout(limit, endpoint.connect(kelu_net::to_endpoint_addr(*addr),
                                                       std::string(kelu_net::voice::kVoiceAlpn)));
    // The outcome is nested: the outer level is empty when the limit ran out, the inner one holds
    // the connect's own error. Hence the two checks before the double dereference.
    auto outcome = co_await std::move(connect);
    if (!outcome) co_return tl::unexpected(std::string(kVoiceDialTimedOut));
    if (!*outcome) co_return tl::unexpected(p2p::to_string(outcome->error()));
    co_return std::move(**outcome);
}

// Not a coroutine itself: it passes on voice_dial()'s task, whose parameters are held in that
// task's own frame.
rt::Task<Message> voice_reconnect_task(base::NodeId peer, TopicId topic, Transport transport, rt::Duration limit) {
    return voice_dial(peer, topic, std::move(transport), limit,
                      {"voice reconnection succeeded", "voice reconnection failed"});
}

rt::Task<Message> proactive_voice_connect_task(base::NodeId peer, TopicId topic, Transport transport,
                                               rt::Duration limit) {
    return voice_dial(peer, topic, std::move(transport), limit,
                      {"outbound voice connection to new peer succeeded", "outbound voice connection to new peer failed"});
}

// For two different ids exactly one direction is true, so both ends choose alike without
// exchanging a word: with ids 3 and 7, (3, 7) gives true and (7, 3) false.
bool keeps_connection_dialled_by(const base::NodeId& dialler, const base::NodeId& other) { return dialler < other; }

}  // namespace kelu_client::network
