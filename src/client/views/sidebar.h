// The room sidebar: the brand bar, the joined rooms with unread counts and the selected one
// marked, the "New Room" and "Join via Invite" actions, and the footer with the user's avatar,
// name, short id and the microphone, headset and settings buttons.
//
//   views::chat::sidebar(app.rooms, app.selected_room, app.display_name, app.node_id_hex,
//                        app.sidebar_width, in_voice, app.muted, app.deafened);
//
// GUI thread (view pass); reads its arguments only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/element.h"
#include "src/client/app.h"

namespace kelu_client::views {

// Icon code points of the sidebar.
inline constexpr char32_t kIconPlusCircle = 0xF4FA;
inline constexpr char32_t kIconMic = 0xF48D;
inline constexpr char32_t kIconMicMute = 0xF48E;
inline constexpr char32_t kIconHeadset = 0xF645;
inline constexpr char32_t kIconGear = 0xF3E2;

inline constexpr std::string_view kMicButtonId = "sidebar-mic";
inline constexpr std::string_view kHeadsetButtonId = "sidebar-headset";
inline constexpr std::string_view kAvatarId = "sidebar-avatar";

// The eight avatar colours.
gui::Color avatar_colour(std::size_t index);
// The avatar colour's index of a name: its UTF-8 bytes summed, modulo 8.
std::size_t avatar_palette_index(std::string_view name);
// The upper-case first character of a name, "?" for an empty one.
std::string avatar_initial(std::string_view name);
// "name" or "name  (unread)".
std::string room_label(const RoomState& room);
// "ID: " and the first four characters of the node id text.
std::string id_caption(std::string_view node_id_hex);

gui::ContainerStyle panel_outline_style(const gui::Theme&);
gui::ContainerStyleFn status_dot_style(gui::Color colour);
gui::ContainerStyleFn avatar_tile_style(gui::Color colour);

namespace chat {
gui::Element sidebar(const std::vector<RoomState>& rooms, std::optional<std::size_t> selected_room,
                     std::string_view display_name, std::string_view node_id_hex, float width, bool in_voice,
                     bool muted, bool deafened);
}  // namespace chat

}  // namespace kelu_client::views
