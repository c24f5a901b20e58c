// The handlers App::update hands messages to, and the routing table that picks one per variant.
//
//   network::update   the node's own events, room events and the tick   (9, 10, 15–19, 33)
//   rooms::update     room results and the create and join dialogs      (11–14, 36–44)
//   chat::update      conversation, previews, clipboard, room pane       (20–32, 34, 35, 45–53)
//   voice::update     voice, settings, identity, audio devices          (54–72)
//   onboarding::update  the onboarding steps and Finish (0–8), in onboarding_flow.cpp
//   in place          files (73–79), window (80–84)
//
// All run on the GUI thread with the App to themselves and return the task of the message. An arm
// whose work is not built yet returns no task.
#pragma once

#include <cstddef>

#include "src/client/app.h"

namespace kelu_client {

enum class Route { Onboarding, Network, Rooms, Chat, Voice, Files, Window };

// The destination of a variant, by its index in Message.
Route route_of(std::size_t variant_index);

namespace network {
Task update(App& app, Message message);
Task handle_room_event(App& app, const RoomEvent& event, const TopicId& topic);
// Moves the node's voice-connection receiver into the App's slot (blocking briefly) and renews
// the voice-connection stream's identity.
void take_voice_receiver(App& app);
}  // namespace network

namespace rooms {
Task update(App& app, Message message);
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

namespace onboarding {
Task update(App& app, Message message);
}  // namespace onboarding

namespace files {
Task update(App& app, Message message);
}  // namespace files

namespace window {
Task update(App& app, Message message);
}  // namespace window

}  // namespace kelu_client
