// The application's event sources, listed anew from the App after every batch of updates:
//   1. one stream per ready room ("room-events" + the room's topic), emitting Message::RoomEvent;
//   2. the 500 ms tick;
//   3. the voice-connection stream ("voice-conn-rx" + the App's current generation);
//   4. the file-drop listener;
//   5. the sidebar-drag listener, only during a drag.
//
// A room stream first takes the reader made when the room opened (so nothing sent between the
// open and the stream's start is lost) and subscribes anew only when that reader is gone. Its
// identity is the topic alone, so it keeps running across updates while its room stays ready.
// The voice-connection stream takes the receiver out of the App's slot (polling every 100 ms while
// the slot is empty), reads it to its end, and then polls the slot again. It takes only a receiver
// stored for its own generation and ends once the slot has moved on to a newer one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/gui/events.h"
#include "src/client/app.h"

namespace kelu_client::subscriptions {

inline constexpr std::string_view kRoomEventsKind = "room-events";
inline constexpr std::string_view kVoiceConnKind = "voice-conn-rx";

Subscription subscribe_room_events(const RoomState& room);
Subscription receiver_stream(std::shared_ptr<VoiceConnSlot> slot, std::uint64_t generation);
std::optional<Message> file_drop_listener(const gui::Event& e, gui::EventStatus status, gui::WindowId window);
std::optional<Message> sidebar_drag_listener(const gui::Event& e, gui::EventStatus status, gui::WindowId window);

}  // namespace kelu_client::subscriptions
