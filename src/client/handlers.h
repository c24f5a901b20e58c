// The handlers App::update hands messages to, and the routing table that picks one per variant.
//
//   network::update   the node's own events, room events and the tick   (9, 10, 15–19, 33)
//   rooms::update     room results and the create and join dialogs      (11–14, 36–44)
//   chat::update      conversation, previews, clipboard, room pane       (20–32, 34, 35, 45–53)
//   voice::update     voice, peer volumes, voice links, audio devices   (54–62, 70–72)
//   account::update   settings dialog, display name, log out, regeneration (63–69, via voice::update)
//   onboarding::update  the onboarding steps and Finish (0–8), in onboarding_flow.cpp
//   files::update     files (73–79)
//   window::update    window (80–84)
//
// All run on the GUI thread with the App to themselves and return the task of the message. An arm
// whose work is not built yet returns no task.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/client/app.h"
#include "src/client/network_tasks.h"
#include "src/core/room.h"

namespace kelu_client {

enum class Route { Onboarding, Network, Rooms, Chat, Voice, Files, Window };

// The destination of a variant, by its index in Message.
Route route_of(std::size_t variant_index);

namespace network {
Task update(App& app, Message message);
// Applies one room event to the room of the topic (the first whose public key hashes to it).
Task handle_room_event(App& app, const RoomEvent& event, const TopicId& topic);
std::optional<std::size_t> room_index_of_topic(const App& app, const TopicId& topic);
// The tick's upkeep at `now`: typing notices of 3 s and older go, stale voice participants of the
// selected room go, reconnection stamps of 10 s and older go.
Task tick(App& app, MonoTime now);
// Moves the node's voice-connection receiver into the App's slot (blocking briefly) and renews
// the voice-connection stream's identity.
void take_voice_receiver(App& app);
}  // namespace network

namespace rooms {
inline constexpr std::string_view kRoomsTarget = "kelu_client::app::handlers::rooms";
Task update(App& app, Message message);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view s);

// What the create task needs: the room made by the submit, the user's member list, the node.
struct CreateInputs {
    std::string name;
    kelu_core::room::MemberList members;
    std::string display_name;
    Transport transport;
    TopicId topic{};
    kelu_core::room::RoomKey room_key{};
    crypto::PublicKey room_public_key{};
    crypto::Seed room_secret_key;
    crypto::Seed node_key;
    std::uint64_t app_number = 0;
};
// Subscribes to the room's topic, waits for the relay (up to 10 s), makes the room's document and
// its write ticket, signs the invite, starts the room and announces the user (detached).
// Message::RoomCreated, or Message::CreateRoomFailed with the failed step's text.
rt::Task<Message> create_room_task(CreateInputs in);

// What the join task needs: the invite's parts and the node.
struct JoinInputs {
    std::vector<NodeAddress> bootstrap;
    base::Bytes ticket;
    kelu_core::room::MemberList members;
    std::string display_name;
    std::string name;
    std::string invite;
    std::vector<base::NodeId> peer_ids;
    std::vector<std::string> peer_relay_urls;
    Transport transport;
    TopicId topic{};
    kelu_core::room::RoomKey room_key{};
    crypto::Seed node_key;
    crypto::PublicKey room_public_key{};
    std::uint64_t app_number = 0;
};
// Subscribes with the inviter as bootstrap peer, imports the document, starts the room and
// announces the user (detached). Message::RoomJoined, or Message::JoinRoomFailed.
rt::Task<Message> join_room_task(JoinInputs in);
// A room's state from the record that added it, with its history applied.
RoomState room_from(const std::string& name, const std::string& invite, const SharedHistory& history,
                    RoomHandle handle, const crypto::PublicKey& room_public_key, const TopicId& topic,
                    SharedEventSlot events);
}  // namespace rooms

namespace chat {
Task update(App& app, Message message);
}  // namespace chat

namespace voice {
Task update(App& app, Message message);
}  // namespace voice

namespace account {
inline constexpr std::string_view kVoiceTarget = "kelu_client::app::handlers::voice";
Task update(App& app, Message message);

// The node restarts of log out and regeneration (one operation under two names): shut `old` down
// (at most 5 s; none: nothing to shut down), then start a throw-away node (no key, no data
// directory). Message::TransportStarted with the new node or the start's error text, carrying
// `app_number`, the App::number of the App that the reset made.
rt::Task<Message> logout_restart_transport(std::optional<Transport> old, NodeConfigHook hook,
                                           std::uint64_t app_number);
rt::Task<Message> regenerate_restart_transport(std::optional<Transport> old, NodeConfigHook hook,
                                               std::uint64_t app_number);
}  // namespace account

namespace onboarding {
Task update(App& app, Message message);
// Starts the node of the identity onboarding has just made: its key, the App's data directory.
// Message::TransportStarted carrying the App's number. The running node is left alone.
Task start_transport_task(const App& app, crypto::Seed key);
}  // namespace onboarding

namespace files {
Task update(App& app, Message message);
}  // namespace files

namespace window {
Task update(App& app, Message message);
}  // namespace window

}  // namespace kelu_client
