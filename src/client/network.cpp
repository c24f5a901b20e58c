// The network handler: the node's start, its address, looked-up peer addresses, room events, send
// and dialog failures, and the 500 ms tick. GUI thread only; the follow-up tasks it spawns run
// detached on the runtime and hold only their own shared handles.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/rt/runtime.h"
#include "src/client/ctrl_c_watcher.h"
#include "src/client/handlers.h"
#include "src/client/network_tasks.h"
#include "src/client/network_voice.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/iroh_transport.h"

namespace kelu_client {

// Draws the number that take_voice_receiver() stamps on a voice receiver before moving it into the
// App's slot.
std::uint64_t next_voice_generation();

namespace network {

namespace {

std::string peer_field(const base::NodeId& id) { return kelu_net::gossip::hex_prefix4(id); }

// An empty string stands both for an unknown address and for an address without a relay URL;
// peer_relay_url() treats the two alike and saves nothing.
std::string relay_text(const std::optional<NodeAddress>& addr) {
    if (!addr) return {};
    auto u = addr->relay_url();
    return u ? u->href() : std::string();
}

}  // namespace

// Matches by deriving the topic id from each room's public key, so every lookup costs up to one
// derivation per room. The first match wins, and the index holds only until app.rooms changes.
std::optional<std::size_t> room_index_of_topic(const App& app, const TopicId& topic) {
    for (std::size_t i = 0; i < app.rooms.size(); ++i)
        if (kelu_core::room::derive_room_ids(app.rooms[i].room_public_key).topic_id == topic) return i;
    return std::nullopt;
}

namespace {

// Moves the node's receiver into the App's slot under `generation`; false when the node had none.
rt::Task<bool> move_voice_receiver(Transport node, std::shared_ptr<VoiceConnSlot> slot, std::uint64_t generation) {
    // Held outside the block so the receiver outlives the first lock. The two locks are taken one
    // after the other and never together, so no lock order between node and App slot has to be
    // kept.
    std::optional<kelu_net::voice::VoiceConnReceiver> rx;
    {
        const auto& node_slot = node.voice_rx_slot();
        auto lock = node_slot->lock.lock();
        auto guard = co_await std::move(lock);
        // Exchanging with nullopt empties the node's slot; a plain move would leave the optional
        // engaged around a moved-from receiver, and a second call would then report success.
        rx = std::exchange(node_slot->rx, std::nullopt);
    }
    // Leaves before the App's slot is touched, so a receiver already there keeps its place and its
    // generation.
    if (!rx) co_return false;
    // Takes the displaced receiver out of the locked block, so its destructor runs after the
    // slot's lock is released.
    std::optional<kelu_net::voice::VoiceConnReceiver> earlier;
    {
        auto lock = slot->lock.lock();
        auto guard = co_await std::move(lock);
        earlier = std::exchange(slot->rx, std::move(rx));
        // Written under the same lock as the receiver, so whoever holds the lock sees a receiver
        // and a generation that belong together.
        slot->generation = generation;
    }
    co_return true;
}

}  // namespace

// The App's generation follows only when a receiver was really moved. If the node had none, or the
// GUI runtime is gone, the drawn number goes unused and the App stays with the previous one.
void take_voice_receiver(App& app) {
    if (!app.transport) return;
    const std::uint64_t generation = next_voice_generation();
    if (block_on_gui(move_voice_receiver(*app.transport, app.voice_conn_rx, generation)).value_or(false))
        app.voice_conn_generation = generation;
}

namespace {

rt::Task<Message> shut_down_stale(Transport node) {
    auto t = app::shut_down_within(std::move(node), app::kShutdownLimit);
    const bool done = co_await std::move(t);
    if (!done) logging::warn(kNetworkTarget, "node started before a reset did not shut down within 5 s");
    // A Task has to yield some message; Tick merely runs the periodic housekeeping once more.
    co_return Message(msg::Tick{});
}

// A node started for an App that a reset (log out, regeneration) replaced, or a throw-away node
// arriving after the identity's: shut down (at most 5 s) and dropped, so it never becomes the
// App's node. A failed start of a replaced App is dropped.
Task stale_start(msg::TransportStarted m) {
    if (!m.result) {
        logging::info(kNetworkTarget, "node start from before a reset failed: {}", m.result.error());
        return Task::none();
    }
    logging::info(kNetworkTarget, "node started before a reset or for another key; shutting it down");
    return Task::future(shut_down_stale(std::move(*m.result)));
}

Task transport_started(App& app, msg::TransportStarted m) {
    // Tested before the result is looked at, so a failed start that belongs to a replaced App
    // cannot overwrite the current App's status text.
    if (m.app_number != app.number) return stale_start(std::move(m));
    // A node of another key while an identity is loaded: the throw-away node of the onboarding
    // screen finishing after onboarding did. The identity's own node stays.
    if (m.result && app.identity && m.result->node_id() != app.identity->public_key) return stale_start(std::move(m));
    if (!m.result) {
        logging::error(kNetworkTarget, "transport failed: {}", m.result.error());
        app.status = fmt::format("Network error: {}", m.result.error());
        return Task::none();
    }
    Transport node = std::move(*m.result);
    // Ctrl+C reaches the node from the moment it is announced.
    if (app.ctrl_c_node) app.ctrl_c_node->set(node);
    logging::info(kNetworkTarget, "iroh transport ready — node id: {}", crypto::hex_encode(node.node_id()));
    // The returned task is follow-up work for the caller to run, so it goes into the batch that
    // every later return hands on.
    Task replaced = app.set_transport(node);
    app.status = "Connected";
    auto own = kelu_net::iroh_transport::detail::own_address(node.endpoint());
    // Reads app.transport, so it has to come after set_transport().
    take_voice_receiver(app);

    std::vector<Task> tasks;
    // The node's own address takes the same road as other messages: update() stores it in
    // app.node_addr when NodeAddrReady arrives.
    tasks.push_back(Task::done(Message(msg::NodeAddrReady{own})));
    tasks.push_back(std::move(replaced));
    // A failed load costs only the saved rooms: the node stays in place and the tasks collected so
    // far still run.
    auto saved = persistence::load_rooms(app.data_dir);
    if (!saved) {
        logging::warn(kAppTarget, "Failed to load saved rooms: {}", to_string(saved.error()));
        return Task::batch(std::move(tasks));
    }
    if (!app.identity || saved->empty()) return Task::batch(std::move(tasks));
    // One immutable copy of the signing key is shared by all the restores, which keeps it alive
    // for them even if the App's identity goes away meanwhile.
    auto key = std::make_shared<const crypto::SigningKey>(app.identity->signing_key);
    for (std::size_t i = 0; i < saved->size(); ++i) {
        auto in = app::restore_inputs((*saved)[i], app.display_name, node, i, key);
        in.app_number = app.number;
        tasks.push_back(Task::perform(app::restore_rooms(std::move(in), app.restore_deps), &app::restore_message));
    }
    // Moves the saved list away, so it must follow the loop that reads its entries.
    app::set_pending_restores(app, std::move(*saved));
    return Task::batch(std::move(tasks));
}

// Works in two steps: relay URLs are stored for a room the App still has, then the addresses are
// registered with the node whether or not that room was found.
void peer_relay_url(App& app, msg::PeerRelayUrl m) {
    RoomState* room = nullptr;
    for (auto& r : app.rooms)
        if (r.room_public_key == m.room_public_key) {
            room = &r;
            break;
        }
    if (room) {
        bool changed = false;
        for (const auto& [id, addr] : m.peers) {
            std::string relay = relay_text(addr);
            if (relay.empty()) {
                logging::debug(kNetworkTarget, {{"peer", peer_field(id)}}, "peer relay URL empty — fallback to PKARR");
                continue;
            }
            // peer_ids and peer_relay_urls are parallel lists, so the position in one indexes the
            // other. An id at position 2 while only two URLs are held is skipped, as is an id the
            // room does not list.
            auto it = std::find(room->peer_ids.begin(), room->peer_ids.end(), id);
            const auto pos = static_cast<std::size_t>(it - room->peer_ids.begin());
            if (it == room->peer_ids.end() || pos >= room->peer_relay_urls.size()) continue;
            logging::debug(kNetworkTarget, {{"peer", peer_field(id)}, {"relay_url", relay}}, "saving peer relay URL");
            room->peer_relay_urls[pos] = std::move(relay);
            changed = true;
        }
        // Saved once per message, however many peers it carried.
        if (changed) app::save_rooms(app);
    }
    if (!app.transport) return;
    std::vector<NodeAddress> addrs;
    // Moves the addresses out of the message, so it has to follow the loop above. A peer whose
    // address lacks a relay URL is still registered; only entries without an address are left out.
    for (auto& [id, addr] : m.peers)
        if (addr) addrs.push_back(std::move(*addr));
    // Without a matching room an empty handle is passed, and the task then registers the addresses
    // but starts no sync.
    spawn_detached(register_peers_and_sync_task(std::move(addrs), *app.transport, room ? room->handle : RoomHandle{}));
}

// The error reaches the dialog only if the matching one is still open; when the user has closed it
// or opened another, get_if gives null and just the log line remains.
void dialog_failure(App& app, std::string_view log_text, const std::string& error, bool create) {
    logging::error(kNetworkTarget, "{}: {}", log_text, error);
    if (create) {
        if (auto* d = std::get_if<modal::CreateRoom>(&app.modal)) d->error = fmt::format("Failed: {}", error);
    } else if (auto* d = std::get_if<modal::JoinRoom>(&app.modal)) {
        d->error = fmt::format("Failed: {}", error);
    }
}

}  // namespace

void expire_typing(App& app, MonoTime now) {
    // With entries stamped at 10.0 s, a tick at 12.9 s keeps them and one at 13.0 s removes them.
    std::erase_if(app.typing, [&](const auto& e) { return now - e.second >= std::chrono::seconds(3); });
}

void evict_stale_voice_participants(App& app) {
    if (!app.selected_room || *app.selected_room >= app.rooms.size()) return;
    RoomState& room = app.rooms[*app.selected_room];
    // Stays empty without an identity; the comparison below then excludes nobody and presence
    // alone decides.
    std::optional<base::NodeId> own;
    if (app.identity) own = app.identity->public_key;
    // Collected first, because erasing from the set while iterating over it would invalidate the
    // loop's iterator.
    std::vector<base::NodeId> stale;
    for (const auto& id : room.voice_participants)
        if (id != own && !room.online.count(id)) stale.push_back(id);
    if (stale.empty()) return;
    for (const auto& id : stale) {
        room.voice_participants.erase(id);
        room.speaking.erase(id);
    }
    logging::debug(kNetworkTarget, {{"count", stale.size()}}, "evicted stale voice participants");
}

void expire_reconnect_attempts(App& app, MonoTime now) {
    // An attempt stamped at 100 s blocks another dial until a tick at 110 s or later; one stamped
    // after `now` is kept.
    std::erase_if(app.voice_reconnect_attempts,
                  [&](const auto& e) { return e.second <= now && now - e.second >= std::chrono::seconds(10); });
}

namespace {

// The selected room's voice state: the user's speaking flag, the speaking peers and the jitter
// targets from the links' largest round-trip time.
void refresh_selected_voice(App& app) {
    // Borrowed from app.voice_sessions, so nothing in this function may remove the session. A null
    // entry in the map counts as no session.
    const VoiceSession* session = nullptr;
    if (app.selected_room && *app.selected_room < app.rooms.size()) {
        auto it = app.voice_sessions.find(app.rooms[*app.selected_room].topic);
        if (it != app.voice_sessions.end()) session = it->second.get();
    }
    if (!session) {
        app.speaking = false;
        return;
    }
    app.speaking = kelu_audio::load(session->flags().speaking);
    VoiceLinkStats stats = voice_link_stats(*session);
    // Before a link has an estimate the mixer keeps its present targets.
    if (stats.rtt) {
        // Truncates to whole milliseconds: 45.9 ms becomes 45.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*stats.rtt).count();
        kelu_audio::PeerMixer mixer = session->fanout.peer_mixer();
        mixer.update_jitter_targets(static_cast<std::uint32_t>(ms));
    }
    if (app.selected_room && *app.selected_room < app.rooms.size())
        app.rooms[*app.selected_room].speaking = std::move(stats.speaking);
}

// Dead links of every session: removed, and dialled again once per peer in any 10 s.
std::vector<Task> redial_dead_links(App& app, MonoTime now) {
    std::vector<Task> dials;
    // The topics are copied and looked up again one by one, so the loop does not depend on the
    // map's iterators while links are dropped.
    std::vector<TopicId> topics;
    for (const auto& [topic, session] : app.voice_sessions)
        if (session) topics.push_back(topic);
    for (const auto& topic : topics) {
        auto it = app.voice_sessions.find(topic);
        if (it == app.voice_sessions.end()) continue;
        // An own reference keeps the session alive while its links are taken apart.
        const std::shared_ptr<VoiceSession> session = it->second;
        for (const auto& peer : dead_voice_links(*session)) {
            // The record is keyed by peer alone. If a peer's links die in two sessions, the first
            // one visited is handled and the other waits until the record expires.
            if (app.voice_reconnect_attempts.count(peer)) continue;
            app.voice_reconnect_attempts[peer] = now;
            drop_voice_link(session->fanout.shared, peer);
            // drop_voice_link() leaves the mixer alone, so the peer's buffer is removed
            // separately.
            kelu_audio::PeerMixer mixer = session->fanout.peer_mixer();
            mixer.remove_buffer(peer);
            logging::warn(kNetworkTarget, {{"peer", peer_field(peer)}},
                          "dead voice link detected, attempting reconnection");
            // Without a node the dead link is still dropped and the attempt recorded, but nothing
            // is dialled.
            if (app.transport) dials.push_back(Task::future(voice_reconnect_task(peer, topic, *app.transport)));
        }
    }
    return dials;
}

}  // namespace

// The order matters twice. Eviction follows the voice refresh, which replaces the room's speaking
// set, so evicted peers do not come back into it; and old attempts expire before the redial, so a
// peer whose wait has ended is dialled in this same tick.
Task tick(App& app, MonoTime now) {
    expire_typing(app, now);
    refresh_selected_voice(app);
    evict_stale_voice_participants(app);
    expire_reconnect_attempts(app, now);
    std::vector<Task> dials = redial_dead_links(app, now);
    if (dials.empty()) return Task::none();
    return Task::batch(std::move(dials));
}

Task update(App& app, Message message) {
    auto& v = message.value;
    if (auto* m = std::get_if<msg::TransportStarted>(&v)) return transport_started(app, std::move(*m));
    if (auto* m = std::get_if<msg::NodeAddrReady>(&v)) {
        // Logged before the address is moved out of the message.
        logging::debug(kNetworkTarget, "node addr ready: {}",
                       kelu_net::iroh_transport::detail::relay_debug(m->addr.relay_url()));
        app.node_addr = std::move(m->addr);
        return Task::none();
    }
    if (auto* m = std::get_if<msg::PeerRelayUrl>(&v)) {
        peer_relay_url(app, std::move(*m));
        return Task::none();
    }
    if (auto* m = std::get_if<msg::RoomEventMsg>(&v)) {
        if (!m->event) return Task::none();
        return handle_room_event(app, *m->event, m->topic);
    }
    if (auto* m = std::get_if<msg::NetError>(&v)) {
        logging::error(kNetworkTarget, "net error: {}", m->error);
        app.status = fmt::format("Error: {}", m->error);
        return Task::none();
    }
    if (auto* m = std::get_if<msg::CreateRoomFailed>(&v)) {
        dialog_failure(app, "create room failed", m->error, true);
        return Task::none();
    }
    if (auto* m = std::get_if<msg::JoinRoomFailed>(&v)) {
        dialog_failure(app, "join room failed", m->error, false);
        return Task::none();
    }
    // Also reached through the Tick that failed voice dials and stale shutdowns yield, so ticks
    // may come closer together than the timer's; the expiries therefore compare times and do not
    // count ticks.
    if (std::holds_alternative<msg::Tick>(v)) return tick(app, std::chrono::steady_clock::now());
    return Task::none();
}

}  // namespace network
}  // namespace kelu_client
