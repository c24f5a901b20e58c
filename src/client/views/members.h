// The member panel (who is online in the selected room, the user first) and the volume popover
// (one voice peer's playback volume).
//
//   layers.push_back(views::member_panel(app));          // unless the panel is collapsed
//   if (views::popover_shown(app)) { auto [back, card] = views::volume_popover(app); ... }
//
// GUI thread (view pass); reads the App only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/gui/element.h"
#include "src/client/app.h"

namespace kelu_client::views {

inline constexpr float kDefaultPeerVolume = 0.8f;
inline constexpr std::string_view kMemberPanelId = "member-panel";
inline constexpr std::string_view kPopoverCardId = "volume-popover-card";
inline constexpr std::string_view kPopoverSliderId = "volume-popover-slider";
inline constexpr std::string_view kPopoverBackdropId = "volume-popover-backdrop";

// The name of a node in a room: its member name, else its first four bytes in hex.
std::string member_name(const RoomState& room, const base::NodeId& id);

// The panel for the selected room (an empty panel without one).
gui::Element member_panel(const App& app);

// 100 × volume rounded half away from zero.
std::int32_t volume_percent(float volume);

// The popover is drawn only with no dialog or settings screen open.
bool popover_shown(const App& app);
// The backdrop layer and the card layer of the open popover.
std::pair<gui::Element, gui::Element> volume_popover(const App& app);

Message on_peer_volume(const base::NodeId& node_id, float value);

}  // namespace kelu_client::views
