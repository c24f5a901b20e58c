// The room event handler of the network module: one RoomEvent applied to the room of its topic.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/rt/runtime.h"
#include "src/client/handlers.h"
#include "src/client/network_voice.h"
#include "src/client/preview_jobs.h"
#include "src/net/endpoint_addr.h"
#include "src/net/iroh_transport.h"

namespace kelu_client::network {

namespace {

std::string peer_field(const base::NodeId& id) { return kelu_net::gossip::hex_prefix4(id); }

// Asks for the largest possible offset, which stands for the end of the list without its height
// having to be known.
Task snap(const App& app) {
    return app::snap_messages_scroll(app.messages_scroll_id, std::numeric_limits<float>::max());
}

// The event's room, and whether it is the one on screen.
struct Match {
    // Null when no room has the topic, for example for an event that arrives after its room is
    // gone, so each arm checks it before use. It points into app.rooms and is valid only until
    // that list changes.
    RoomState* room = nullptr;
    bool selected = false;
};

Match find(App& app, const TopicId& topic) {
    auto i = room_index_of_topic(app, topic);
    if (!i) return {};
    // `i` holds a value here, so an empty selection cannot count as a match.
    return {&app.rooms[*i], app.selected_room == i};
}

// A system line at the end of the room's list; the selected room is rebuilt and snapped.
Task system_line(App& app, const Match& m, std::string text, bool snap_after = true) {
    // The caller must have checked m.room. The line has an empty author and carries the local time
    // of its arrival, not a time from the event. It does not count as unread.
    types::insert_chat_item(m.room->items, "", std::move(text), kelu_net::gossip::timestamp_ns_now());
    if (!m.selected) return Task::none();
    app::rebuild_message_contents(app);
    return snap_after ? snap(app) : Task::none();
}

// Records the new neighbours as peers of the room and as online, saves the rooms, then starts two
// independent pieces of work: a detached announce and sync, which needs the room's handle, and an
// address lookup, which needs the transport and whose result returns as a message. Either can run
// without the other.
Task neighbor_up(App& app, const Match& m, const std::vector<base::NodeId>& ids) {
    if (m.room) {
        for (const auto& id : ids) {
            if (std::find(m.room->peer_ids.begin(), m.room->peer_ids.end(), id) == m.room->peer_ids.end()) {
                m.room->peer_ids.push_back(id);
                // peer_relay_urls runs parallel to peer_ids, so a new peer gets an empty entry at
                // once; peer_addr_exchanged finds the relay slot by the peer's index and fills it
                // later. Pushing to only one list would give later peers the wrong relay.
                m.room->peer_relay_urls.emplace_back();
            }
            m.room->online.insert(id);
        }
    }
    app::save_rooms(app);
    if (!m.room) return Task::none();
    if (m.room->handle) {
        std::vector<NodeAddress> neighbours;
        for (const auto& id : ids)
            if (crypto::is_valid_public_key(id)) neighbours.push_back(NodeAddress{id, {}});
        spawn_detached(announce_and_sync_task(m.room->handle, app.display_name, std::move(neighbours)));
    }
    if (!app.transport) return Task::none();
    return Task::future(neighbor_addr_lookup_task(ids, *app.transport, m.room->room_public_key));
}

// The user's voice session in the room, if any.
const VoiceSession* session_of(const App& app, const RoomState& room) {
    // The pointer is borrowed from the session map and must not be kept once the session may be
    // removed from it.
    auto it = app.voice_sessions.find(room.topic);
    return it == app.voice_sessions.end() ? nullptr : it->second.get();
}

// A peer that left the room's voice channel (or the room's neighbours) leaves the session.
void remove_voice_peer(App& app, const RoomState& room, const base::NodeId& peer) {
    // The detached task gets the session's handle and not the session pointer, which may not
    // outlive this call.
    if (const VoiceSession* s = session_of(app, room)) spawn_detached(remove_voice_peer_task(s->handle(), peer));
}

// A peer that joined the voice channel of a room the user is in voice in is dialled, unless a
// live link to it runs already.
Task dial_voice_newcomer(App& app, const RoomState& room, const base::NodeId& peer) {
    const VoiceSession* s = session_of(app, room);
    if (!s || !app.transport) return Task::none();
    // An event about the user's own id must not make the node dial itself.
    if (app.identity && app.identity->public_key == peer) return Task::none();
    if (has_live_voice_link(*s, peer)) return Task::none();
    logging::info(kNetworkTarget, {{"peer", peer_field(peer)}}, "proactively connecting to new voice peer");
    return Task::future(proactive_voice_connect_task(peer, room.topic, *app.transport));
}

// Takes in the address a peer sent about itself. The relay is stored in each room that lists the
// peer, not just in the room the event came from, because one node can be a peer in several rooms;
// the rooms that have a handle are then synced with the new address.
void peer_addr_exchanged(App& app, const RoomEvent::PeerAddrExchanged& e) {
    auto addr = kelu_net::decode_endpoint_addr(e.endpoint_addr);
    if (!addr) {
        logging::warn(kNetworkTarget, {{"peer", peer_field(e.peer)}}, "failed to deserialize addr exchange: {}",
                      to_string(addr.error()));
        return;
    }
    // A record is about its sender only: another node's address from this peer is never believed.
    if (addr->id != e.peer) {
        logging::warn(kNetworkTarget, {{"peer", peer_field(e.peer)}, {"record_peer", peer_field(addr->id)}},
                      "addr exchange names another node — dropped");
        return;
    }
    auto relay = addr->relay_url();
    logging::info(kNetworkTarget,
                  {{"peer", peer_field(e.peer)}, {"relay_url", kelu_net::gossip::relay_field(
                                                                   relay ? std::optional(relay->href()) : std::nullopt)}},
                  "received addr exchange — updating peer address");
    bool changed = false;
    std::vector<RoomHandle> matched;
    for (auto& r : app.rooms) {
        auto it = std::find(r.peer_ids.begin(), r.peer_ids.end(), e.peer);
        if (it == r.peer_ids.end()) continue;
        const auto i = static_cast<std::size_t>(it - r.peer_ids.begin());
        // A record without a relay leaves the saved one alone, so a known relay is not lost. The
        // index check covers a relay list shorter than the peer list.
        if (relay && !relay->href().empty() && i < r.peer_relay_urls.size()) {
            r.peer_relay_urls[i] = relay->href();
            changed = true;
        }
        if (r.handle) matched.push_back(r.handle);
    }
    // Saved once after the loop however many rooms changed, and before the transport check, so the
    // relay is kept even while no node runs.
    if (changed) app::save_rooms(app);
    logging::info(kNetworkTarget,
                  {{"peer", peer_field(e.peer)}, {"rooms_matched", matched.size()}, {"total_rooms", app.rooms.size()}},
                  "PeerAddrExchanged — syncing matched rooms");
    if (!app.transport) return;
    std::optional<base::NodeId> key;
    if (crypto::is_valid_public_key(e.peer)) key = e.peer;
    // Also runs with no matched room, so the address reaches the task in any case. `key` is empty
    // when the peer's id is not a valid public key.
    spawn_detached(sync_matched_rooms_task(std::move(matched), *app.transport, std::move(*addr), key));
}

}  // namespace

// Looks the room up once and picks the arm for the event's type at compile time. The arms change
// the App directly and return a task for what must follow, mostly scrolling, previews or network
// work. An event for an unknown topic changes no room, though a few arms still act on state shared
// by all rooms.
Task handle_room_event(App& app, const RoomEvent& event, const TopicId& topic) {
    const Match m = find(app, topic);
    return std::visit(
        [&](const auto& e) -> Task {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RoomEvent::ChatMessage> || std::is_same_v<E, RoomEvent::ImageMessage> ||
                          std::is_same_v<E, RoomEvent::FileMessage>) {
                // The typing entries are keyed by name alone, so the author's entry goes even when
                // the room is unknown: the message has arrived and the typing is over.
                if constexpr (std::is_same_v<E, RoomEvent::ChatMessage>) app.typing.erase(e.author_name);
                if (!m.room) return Task::none();
                auto& items = m.room->items;
                // The selected room's contents follow the insert in place while they match the list.
                const bool in_step = m.selected && app.message_contents.size() == items.size();
                // Both this position and in_step have to be taken before the insert, which makes
                // the list one longer. With 3 items and 3 contents and a message that belongs at
                // 2, the item goes in at 2 and the content follows at 2, giving 4 and 4.
                const std::size_t at = types::insert_position(items, e.timestamp_ns);
                // An event that was not inserted ends here, so it neither raises the unread count
                // nor starts previews.
                if (!types::insert_message_event(items, m.room->members, event)) return Task::none();
                // A received text starts its link previews, in any room.
                Task previews;
                if constexpr (std::is_same_v<E, RoomEvent::ChatMessage>) previews = app::collect_preview_jobs(app, e.text);
                if (!m.selected) {
                    ++m.room->unread;
                    return previews;
                }
                // The timestamp confirms that the item at the expected position can be the new
                // one. If it differs, or the lists were out of step before, all contents are
                // rebuilt.
                if (in_step && at < items.size() && items[at].timestamp_ns == e.timestamp_ns)
                    app.message_contents.emplace(app.message_contents.begin() + static_cast<std::ptrdiff_t>(at),
                                                 items[at].text);
                else
                    app::rebuild_message_contents(app);
                if (previews.is_none()) return snap(app);
                return Task::batch(snap(app), std::move(previews));
            } else if constexpr (std::is_same_v<E, RoomEvent::NeighborUp>) {
                return neighbor_up(app, m, e.peers);
            } else if constexpr (std::is_same_v<E, RoomEvent::NeighborDown>) {
                if (m.room) {
                    // The peer leaves the live sets but stays in peer_ids, so it is still saved
                    // and can be tried again on the next restore.
                    m.room->online.erase(e.peer);
                    m.room->speaking.erase(e.peer);
                    m.room->voice_participants.erase(e.peer);
                    remove_voice_peer(app, *m.room, e.peer);
                }
                return Task::none();
            } else if constexpr (std::is_same_v<E, RoomEvent::MemberJoined>) {
                if (!m.room) return Task::none();
                return system_line(app, m, fmt::format("{} joined the room", e.display_name));
            } else if constexpr (std::is_same_v<E, RoomEvent::MemberLeft>) {
                if (!m.room) return Task::none();
                return system_line(app, m, fmt::format("{} left the room", e.display_name));
            } else if constexpr (std::is_same_v<E, RoomEvent::MembersUpdated>) {
                if (!m.room) return Task::none();
                // The list in the event replaces the old one whole: members it does not name
                // disappear.
                m.room->members.clear();
                for (const auto& entry : e.member_list.members) m.room->members[entry.node_id] = entry.name;
                logging::debug(kNetworkTarget, {{"room", m.room->name}}, "Updated members: {} total",
                               m.room->members.size());
                return Task::none();
            } else if constexpr (std::is_same_v<E, RoomEvent::Typing>) {
                // Typing in a room that is not on screen is dropped. A repeated event renews the
                // time, taken from the steady clock so that a change of the wall clock does not
                // distort it.
                if (m.selected) app.typing[e.name] = std::chrono::steady_clock::now();
                return Task::none();
            } else if constexpr (std::is_same_v<E, RoomEvent::PeerAddrExchanged>) {
                peer_addr_exchanged(app, e);
                return Task::none();
            } else if constexpr (std::is_same_v<E, RoomEvent::RemovedFromRoom>) {
                if (!m.room) return Task::none();
                // The room stays in the list with its history; only the flag and the system line
                // show the removal.
                m.room->removed = true;
                types::insert_chat_item(m.room->items, "", "You have been removed from this room.",
                                        kelu_net::gossip::timestamp_ns_now());
                app::rebuild_message_contents(app);
                return Task::none();
            } else if constexpr (std::is_same_v<E, RoomEvent::RoomRenamed>) {
                if (!m.room) return Task::none();
                m.room->name = e.name;
                m.room->name_input.clear();
                app::save_rooms(app);
                return Task::none();
            } else if constexpr (std::is_same_v<E, RoomEvent::VoiceJoined>) {
                if (!m.room) return Task::none();
                // Gives a sender missing from the member list a name, before the member list
                // itself catches up.
                types::lookup_member(m.room->members, e.sender).or_insert(e.name);
                m.room->voice_participants.insert(e.sender);
                // Passing false adds the line without scrolling, so someone joining voice does not
                // move the user away from older messages.
                Task line = system_line(app, m, fmt::format("{} joined voice", e.name), false);
                Task dial = dial_voice_newcomer(app, *m.room, e.sender);
                if (dial.is_none()) return line;
                return Task::batch(std::move(line), std::move(dial));
            } else if constexpr (std::is_same_v<E, RoomEvent::VoiceLeft>) {
                if (m.room) {
                    // Unlike a join, leaving voice writes no system line.
                    m.room->voice_participants.erase(e.sender);
                    m.room->speaking.erase(e.sender);
                    remove_voice_peer(app, *m.room, e.sender);
                }
                return Task::none();
            } else {
                // The last arm takes what the others left over, so an event type added without its
                // own arm stops the build here.
                static_assert(std::is_same_v<E, RoomEvent::ChatError>);
                logging::warn(kNetworkTarget, "chat error: {}", e.message);
                return Task::none();
            }
        },
        event.value);
}

}  // namespace kelu_client::network
