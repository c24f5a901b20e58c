// The voice handler's tasks: the dial made on joining a room's voice channel, the two link
// set-ups that turn a voice connection into a running link of a session, the live volume change
// and the voice-channel announcements.
//
//   return Task::future(voice::connect_task(peer, topic, *app.transport));   // VoiceLinkReady or Tick
//   network::spawn_detached(voice::outbound_link_task(std::move(conn), session.fanout.shared,
//                                                      session.fanout.peer_mixer(), peer, 0.8f, own));
//
// The link set-ups take the fan-out state's lock twice, never nested and never while the link
// starts. They keep at most one live link per peer; of two live connections between the same two
// nodes (both dialled at once) both ends keep the one dialled by the smaller node id.
// Log target: kelu_client::app::handlers::voice; records about a peer carry `peer` (8 hex digits).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "src/client/message.h"
#include "src/net/voice.h"

namespace kelu_client {
class App;
}

namespace kelu_client::voice {

// Lists the host's input and output devices into App::input_devices and App::output_devices.
void refresh_audio_devices(App& app);

inline constexpr std::string_view kVoiceTarget = "kelu_client::app::handlers::voice";

// Resolves the peer's address, then connects on the voice protocol within `limit` (counted from
// the connect): Message::VoiceLinkReady, or WARN "voice connection failed: {}" and Message::Tick.
rt::Task<Message> connect_task(base::NodeId peer, TopicId topic, Transport transport, rt::Duration limit);
rt::Task<Message> connect_task(base::NodeId peer, TopicId topic, Transport transport);

// Starts a link on `connection` to `peer` and registers it (packet sender and link) in the
// fan-out state, unless a live link to the peer that is to be kept already exists. `own` is this
// node's id (for the choice between two connections). A volume other than 0.8 goes into the
// link's volume cell before it is registered.
rt::Task<void> outbound_link_task(p2p::Connection connection, std::shared_ptr<kelu_net::voice::FanoutShared> shared,
                                  kelu_audio::PeerMixer mixer, base::NodeId peer, float volume, base::NodeId own);
rt::Task<void> incoming_link_task(p2p::Connection connection, std::shared_ptr<kelu_net::voice::FanoutShared> shared,
                                  kelu_audio::PeerMixer mixer, base::NodeId peer, float volume, base::NodeId own);

// Writes the volume into the peer's link's volume cell, live or not; nothing without a link.
rt::Task<void> set_link_volume_task(std::shared_ptr<kelu_net::voice::FanoutShared> shared, base::NodeId peer,
                                    float volume);

// One voice-channel announcement on the room's gossip topic; the outcome is discarded.
rt::Task<void> announce_join_task(std::string display_name, RoomHandle room);
rt::Task<void> announce_leave_task(RoomHandle room);

}  // namespace kelu_client::voice
