// The voice arms: joining and leaving a room's voice channel, mute and deafen, peer volumes, voice
// links and incoming voice connections, audio devices. The settings and identity messages of the
// same range go to account::update.
#include "src/client/voice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/gui/run.h"
#include "platform/log/log.h"
#include "src/audio/capture.h"
#include "src/audio/playback.h"
#include "src/client/handlers.h"
#include "src/client/network_tasks.h"
#include "src/client/voice_session.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"

namespace kelu_client::voice {

namespace kv = kelu_net::voice;

namespace {

// The fold tests the listed types from left to right and stops at the first match.
template <class... Ts>
bool holds_any(const Message& m) {
    return (std::holds_alternative<Ts>(m.value) || ...);
}

std::string peer_field(const base::NodeId& id) { return kelu_net::gossip::hex_prefix4(id); }

// The user's node id: the identity's key, or zeros without one.
base::NodeId own_id(const App& app) { return app.identity ? app.identity->public_key : base::NodeId{}; }

// The id this node's connections carry: the running node's, else the identity's.
base::NodeId node_id(const App& app) { return app.transport ? app.transport->node_id() : own_id(app); }

// A peer whose volume was never set gets the default rather than zero, so a lookup miss does not
// silence anyone.
float volume_of(const App& app, const base::NodeId& peer) {
    return app.peer_volumes.get(peer).value_or(persistence::kDefaultPeerVolume);
}

// Returns null for no selection or for an index past the end. The pointer goes into app.rooms, so
// it must not be kept across a change to that container.
RoomState* selected(App& app) {
    if (!app.selected_room || *app.selected_room >= app.rooms.size()) return nullptr;
    return &app.rooms[*app.selected_room];
}

VoiceSession* session_for(App& app, const TopicId& topic) {
    auto it = app.voice_sessions.find(topic);
    return it == app.voice_sessions.end() ? nullptr : it->second.get();
}

// The App's mute and deafen into every running engine: they follow the user, not a room.
void apply_flags(App& app) {
    for (auto& [topic, session] : app.voice_sessions) {
        if (!session) continue;
        kelu_audio::store(session->flags().muted, app.muted);
        kelu_audio::store(session->flags().deafened, app.deafened);
    }
}

// Starts the audio session for the selected room, registers it, announces the join and dials the
// participants already known. Each dial ends in a message; a successful one comes back through
// update to link_ready. Without a selected room, or with a session already present for its topic,
// nothing happens, so a repeated join does not open the devices twice.
Task join_voice(App& app) {
    RoomState* room = selected(app);
    if (!room || app.voice_sessions.count(room->topic)) return Task::none();
    // This preset error is what gets reported when there is no current executor to start the
    // session on.
    tl::expected<std::shared_ptr<VoiceSession>, std::string> started = tl::unexpected(std::string("no runtime"));
    if (auto ex = gui::current_executor())
        started =
            VoiceSession::start(*ex, app.selected_input_device, app.selected_output_device, app.muted, app.deafened);
    // A failed start returns before any room state changes, so the user is neither listed as a
    // participant nor announced.
    if (!started) {
        logging::error(kVoiceTarget, "failed to start voice session: {}", started.error());
        app.status = fmt::format("Voice error: {}", started.error());
        return Task::none();
    }
    const base::NodeId own = own_id(app);
    // Makes sure the user has a member entry under the App's display name before appearing among
    // the participants.
    types::lookup_member(room->members, own).or_insert(app.display_name);
    room->voice_participants.insert(own);
    // The session must be in the map before a dial completes, because link_ready drops connections
    // for topics it cannot find there.
    app.voice_sessions[room->topic] = std::move(*started);
    if (room->handle) network::spawn_detached(announce_join_task(app.display_name, room->handle));
    std::vector<Task> dials;
    if (app.transport)
        for (const auto& peer : room->voice_participants)
            if (peer != own) dials.push_back(Task::future(connect_task(peer, room->topic, *app.transport)));
    logging::info(kVoiceTarget, {{"room", room->name}}, "joined voice channel");
    if (dials.empty()) return Task::none();
    return Task::batch(std::move(dials));
}

// Undoes the join for the selected room. The participant entry, the flags and the announcement are
// handled even if no session was found, so the room's state is cleared either way.
Task leave_voice(App& app) {
    RoomState* room = selected(app);
    if (!room) return Task::none();
    room->voice_participants.erase(own_id(app));
    // Stopped away from the GUI thread: closing the devices waits for their driver threads.
    if (auto node = app.voice_sessions.extract(room->topic)) VoiceSession::stop_in_background(std::move(node.mapped()));
    // Mute and deafen do not outlast the channel. The left session is already out of the map here,
    // so apply_flags reaches just the sessions that remain.
    app.muted = app.deafened = app.speaking = false;
    apply_flags(app);
    if (room->handle) network::spawn_detached(announce_leave_task(room->handle));
    logging::info(kVoiceTarget, {{"room", room->name}}, "left voice channel");
    return Task::none();
}

// Second half of an outbound dial: hands the connection to the session that is current for the
// topic now, which may have changed since the dial began.
void link_ready(App& app, msg::VoiceLinkReady m) {
    VoiceSession* s = session_for(app, m.topic);
    if (!s) return;  // left the channel while dialling: the connection goes
    // The detached task gets its own shared pointer to the fan-out state, so that state stays
    // alive even if the session is removed while the link is starting.
    network::spawn_detached(outbound_link_task(std::move(m.connection), s->fanout.shared, s->fanout.peer_mixer(),
                                               m.peer, volume_of(app, m.peer), node_id(app)));
}

// An incoming connection names a peer but no room, so the room is inferred: the first one in list
// order that knows the peer and has a running session here. A peer shared by two such rooms is
// therefore linked to the earlier one.
void incoming(App& app, msg::IncomingVoiceConnection m) {
    // The id is read before the connection is moved away below, and is still needed for the
    // warning.
    const base::NodeId peer = m.connection.remote_node_id();
    for (auto& room : app.rooms) {
        if (std::find(room.peer_ids.begin(), room.peer_ids.end(), peer) == room.peer_ids.end()) continue;
        VoiceSession* s = session_for(app, room.topic);
        if (!s) continue;
        room.voice_participants.insert(peer);
        network::spawn_detached(incoming_link_task(std::move(m.connection), s->fanout.shared, s->fanout.peer_mixer(),
                                                   peer, volume_of(app, peer), node_id(app)));
        // The connection has been moved into the task, so the loop must not go on to another room.
        return;
    }
    // Also reached when the peer is known but none of the rooms shared with it has a session.
    logging::warn(kVoiceTarget, {{"peer", peer_field(peer)}}, "incoming voice connection from unknown peer");
}

// The volume belongs to the peer, not to a room: it is stored for links made later, sent to every
// running session and saved to disk on each change.
void peer_volume_changed(App& app, const msg::PeerVolumeChanged& m) {
    app.peer_volumes.insert(m.node_id, m.volume);
    for (auto& [topic, session] : app.voice_sessions)
        if (session) network::spawn_detached(set_link_volume_task(session->fanout.shared, m.node_id, m.volume));
    persistence::save_peer_volumes(app.data_dir, app.peer_volumes);
}

// An empty name stands for no explicit choice. The result is read when join_voice next starts a
// session; selecting a device does not restart one that is running.
std::optional<std::string> device_choice(std::string name) {
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

void refresh_audio_devices(App& app) {
    app.input_devices = kelu_audio::capture::list_input_devices();
    app.output_devices = kelu_audio::playback::list_output_devices();
}

Task update(App& app, Message message) {
    // These messages must be passed on before the reference into the message is taken below, since
    // the call moves the message away.
    if (holds_any<msg::OpenSettings, msg::CloseSettings, msg::SelectSettingsTab, msg::DisplayNameInputChanged,
                  msg::SaveDisplayName, msg::RegenerateIdentity, msg::LogOut>(message))
        return account::update(app, std::move(message));
    auto& v = message.value;
    if (std::holds_alternative<msg::JoinVoice>(v)) return join_voice(app);
    if (std::holds_alternative<msg::LeaveVoice>(v)) return leave_voice(app);
    if (std::holds_alternative<msg::ToggleMute>(v) || std::holds_alternative<msg::ToggleDeafen>(v)) {
        // Binding a reference lets both toggles share the flip and the push into the running
        // engines.
        bool& flag = std::holds_alternative<msg::ToggleMute>(v) ? app.muted : app.deafened;
        flag = !flag;
        apply_flags(app);
    } else if (auto* m = std::get_if<msg::VoiceLinkReady>(&v)) {
        link_ready(app, std::move(*m));
    } else if (auto* m = std::get_if<msg::IncomingVoiceConnection>(&v)) {
        incoming(app, std::move(*m));
    } else if (auto* m = std::get_if<msg::OpenVolumePopover>(&v)) {
        app.volume_popover.emplace(std::move(m->name), m->node_id);
    } else if (std::holds_alternative<msg::CloseVolumePopover>(v)) {
        app.volume_popover.reset();
    } else if (auto* m = std::get_if<msg::PeerVolumeChanged>(&v)) {
        peer_volume_changed(app, *m);
    } else if (auto* m = std::get_if<msg::InputDeviceSelected>(&v)) {
        app.selected_input_device = device_choice(std::move(m->name));
    } else if (auto* m = std::get_if<msg::OutputDeviceSelected>(&v)) {
        app.selected_output_device = device_choice(std::move(m->name));
    } else if (std::holds_alternative<msg::RefreshAudioDevices>(v)) {
        refresh_audio_devices(app);
    }
    return Task::none();
}

// ---- tasks ---------------------------------------------------------------------------------------

rt::Task<Message> connect_task(base::NodeId peer, TopicId topic, Transport transport, rt::Duration limit) {
    auto dial = network::dial_voice_peer(peer, std::move(transport), limit);
    auto outcome = co_await std::move(dial);
    if (outcome) co_return Message(msg::VoiceLinkReady{std::move(*outcome), topic, peer});
    logging::warn(kVoiceTarget, {{"peer", peer_field(peer)}}, "voice connection failed: {}", outcome.error());
    // The task has to yield some message, so a failed dial ends as a Tick after the warning.
    co_return Message(msg::Tick{});
}

rt::Task<Message> connect_task(base::NodeId peer, TopicId topic, Transport transport) {
    return connect_task(peer, topic, std::move(transport), network::kVoiceDialLimit);
}

namespace {

// The views point at string literals, so they stay valid for as long as the link task is
// suspended.
struct LinkTexts {
    std::string_view skipping;
    std::string_view failed;
    std::string_view connected;
};

// Of two live connections between this node and the peer, the one the smaller id dialled stays.
bool preferred(bool outbound, const base::NodeId& own, const base::NodeId& peer) {
    // Both ends reach the same verdict because each puts the dialler's id first. If this node's id
    // is the smaller, its outbound connection is preferred and the peer's is not; on the other
    // node the same connection counts as incoming and is again the preferred one.
    return outbound ? network::keeps_connection_dialled_by(own, peer) : network::keeps_connection_dialled_by(peer, own);
}

// Whether a new connection (dialled here when `outbound`) may take the place of `existing`.
bool may_replace(const kv::VoiceLink* existing, bool outbound, const base::NodeId& own, const base::NodeId& peer) {
    // A missing or dead link never blocks a new connection.
    if (!existing || !existing->is_live()) return true;
    // A live link gives way only to a connection of the other direction that wins the id rule.
    // With the smaller id here, an outbound connection may replace a live incoming link, but not
    // the reverse, and a second one in the same direction is refused.
    return preferred(outbound, own, peer) && !preferred(existing->outbound, own, peer);
}

// Shared body of both link set-ups: check, start, check again, register. The first check spares
// the cost of starting a link that would lose. The second is needed because the lock is free while
// the link starts, so another task may have registered one for the same peer meanwhile.
rt::Task<void> link_task(p2p::Connection connection, std::shared_ptr<kv::FanoutShared> shared,
                         kelu_audio::PeerMixer mixer, base::NodeId peer, float volume, base::NodeId own, bool outbound,
                         LinkTexts texts) {
    {
        // The inner block ends the guard's life before the start below is awaited, so a slow peer
        // does not hold up others that need the fan-out state.
        auto lock = shared->mu.lock();
        auto guard = co_await std::move(lock);
        if (!may_replace(shared->links.find(peer), outbound, own, peer)) {
            logging::debug(kVoiceTarget, {{"peer", peer_field(peer)}}, "{}", texts.skipping);
            co_return;
        }
    }
    // The receiving end goes into the link and the sending end into the fan-out state, which gets
    // it only at registration. Until then nothing is queued for this peer.
    auto [tx, rx] = kv::peer_packet_channel();
    auto start = kv::VoiceLink::start(std::move(connection), std::move(rx), std::move(mixer), peer, kv::kPayloadMono);
    auto started = co_await std::move(start);
    if (!started) {
        logging::warn(kVoiceTarget, {{"peer", peer_field(peer)}}, "{}: {}", texts.failed,
                      kelu_net::roq::to_string(started.error()));
        co_return;
    }
    // Set before registration, because later checks read the direction from the registered link.
    started->outbound = outbound;
    // A volume equal to the default needs no write: 0.8 is skipped, while 0.5 differs by 0.3 and
    // is stored.
    if (std::fabs(volume - kv::kDefaultVolume) > std::numeric_limits<float>::epsilon()) started->volume->store(volume);
    // What the registration replaces (or the link that lost) goes after the lock is released.
    std::optional<kv::PacketSender> old_sender;
    std::optional<kv::VoiceLink> old_link;
    // Locals are destroyed in reverse order, so the guard declared below goes first and the two
    // holders above after it. Moving them under the guard would tear down old links while the lock
    // is held.
    auto lock = shared->mu.lock();
    auto guard = co_await std::move(lock);
    const kv::VoiceLink* existing = shared->links.find(peer);
    // Only a live link that wins the id rule turns the new one away here. A dead link, or one that
    // loses the rule, is replaced.
    if (existing && existing->is_live() && preferred(existing->outbound, own, peer) &&
        !preferred(outbound, own, peer)) {
        // Both ends dialled at once and the other connection is the one both keep.
        logging::debug(kVoiceTarget, {{"peer", peer_field(peer)}}, "{}", texts.skipping);
        old_link = std::move(*started);
        co_return;
    }
    // Sender and link are swapped under the same lock, so other holders of it see both from the
    // same connection. Each insert hands back the entry it displaced.
    old_sender = shared->peers.insert(peer, std::move(tx));
    old_link = shared->links.insert(peer, std::move(*started));
    logging::info(kVoiceTarget, {{"peer", peer_field(peer)}}, "{}", texts.connected);
}

}  // namespace

rt::Task<void> outbound_link_task(p2p::Connection connection, std::shared_ptr<kv::FanoutShared> shared,
                                  kelu_audio::PeerMixer mixer, base::NodeId peer, float volume, base::NodeId own) {
    return link_task(std::move(connection), std::move(shared), std::move(mixer), peer, volume, own, true,
                     {"already have live link, skipping outbound", "voice link setup failed", "voice peer connected"});
}

rt::Task<void> incoming_link_task(p2p::Connection connection, std::shared_ptr<kv::FanoutShared> shared,
                                  kelu_audio::PeerMixer mixer, base::NodeId peer, float volume, base::NodeId own) {
    return link_task(
        std::move(connection), std::move(shared), std::move(mixer), peer, volume, own, false,
        {"already have live link, skipping incoming", "incoming voice link failed", "incoming voice peer connected"});
}

rt::Task<void> set_link_volume_task(std::shared_ptr<kv::FanoutShared> shared, base::NodeId peer, float volume) {
    auto lock = shared->mu.lock();
    auto guard = co_await std::move(lock);
    // The lock keeps the link from being replaced between the lookup and the write. A peer without
    // a link is skipped, as the stored volume is used when one is set up.
    if (kv::VoiceLink* link = shared->links.find(peer)) link->volume->store(volume);
}

// The handle must not be null, which the callers check before spawning. It is held by value, so it
// lasts until the send has finished.
rt::Task<void> announce_join_task(std::string display_name, RoomHandle room) {
    auto send = kelu_net::gossip::announce_voice_joined(*room->chat(), std::move(display_name));
    (void)co_await std::move(send);
}

rt::Task<void> announce_leave_task(RoomHandle room) {
    auto send = kelu_net::gossip::announce_voice_left(*room->chat());
    (void)co_await std::move(send);
}

}  // namespace kelu_client::voice
