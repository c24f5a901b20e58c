// The network handler's follow-up work on the runtime: address registrations, document syncs,
// gossip joins and announcements that run detached (nothing waits for them, nothing reports back),
// and the neighbour address lookup, whose one result comes back as Message::PeerRelayUrl.
//
//   rt::spawn(network::announce_and_sync_task(room, name, neighbours));   // detached
//   return Task::future(network::neighbor_addr_lookup_task(ids, node, room_key));
//
// Every task owns its inputs (shared handles and copies) and touches no application state.
// Log target: kelu_client::app::handlers::network.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "src/client/message.h"

namespace kelu_client::network {

inline constexpr std::string_view kNetworkTarget = "kelu_client::app::handlers::network";

// Starts a detached task on the runtime of the calling thread: a runtime worker's, or the GUI
// run's (gui::current_executor()). Off both the task is dropped unstarted.
void spawn_detached(rt::Task<void> task);

// Registers the exchanged address once, then, room by room: a document sync with it (INFO "doc
// sync triggered OK" / WARN "doc sync FAILED: {}") and, for a valid key, a gossip join (WARN
// "join_peers FAILED: {}" on failure).
rt::Task<void> sync_matched_rooms_task(std::vector<RoomHandle> rooms, Transport transport, NodeAddress addr,
                                       std::optional<base::NodeId> peer_key);

// Announces the user in the room, then asks its document to sync with the neighbours (if any).
// Outcomes are discarded.
rt::Task<void> announce_and_sync_task(RoomHandle room, std::string display_name, std::vector<NodeAddress> neighbours);

// Registers each address, then (with a room) asks the room's document to sync with all of them.
rt::Task<void> register_peers_and_sync_task(std::vector<NodeAddress> addrs, Transport transport, RoomHandle room);

// Looks each neighbour's dial address up in order and yields Message::PeerRelayUrl with one entry
// per id (same order) and the room's public key.
rt::Task<Message> neighbor_addr_lookup_task(std::vector<base::NodeId> ids, Transport transport,
                                            crypto::PublicKey room_public_key);

}  // namespace kelu_client::network

namespace kelu_client::network {

// How long a voice dial may take after the peer's address is resolved.
inline constexpr std::chrono::seconds kVoiceDialLimit{10};

inline constexpr std::string_view kVoiceDialTimedOut = "voice connect timed out (10s)";

// The dial shared by every voice dial: the peer's address (the bare id when none is known), then
// a connect on the voice protocol within `limit`, counted from the connect. The error is the
// connect's text, or kVoiceDialTimedOut.
rt::Task<tl::expected<p2p::Connection, std::string>> dial_voice_peer(base::NodeId peer, Transport transport,
                                                                     rt::Duration limit);

// The two voice dials: resolve the peer's address (bare id when unknown), connect on the voice
// protocol within `limit`; Message::VoiceLinkReady (INFO on success) or Message::Tick (WARN).
rt::Task<Message> voice_reconnect_task(base::NodeId peer, TopicId topic, Transport transport,
                                       rt::Duration limit = kVoiceDialLimit);
rt::Task<Message> proactive_voice_connect_task(base::NodeId peer, TopicId topic, Transport transport,
                                               rt::Duration limit = kVoiceDialLimit);

// Two connections between the same two nodes (both dialled at once): both ends keep the one
// dialled by the smaller node id. True when the connection `dialler` opened towards `other`
// is the one to keep.
bool keeps_connection_dialled_by(const base::NodeId& dialler, const base::NodeId& other);

}  // namespace kelu_client::network
