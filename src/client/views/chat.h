// The room pane: header with tabs and voice button, message list, typing line, composer or removed
// notice, and the small builders other screens share (avatar, member row, room tab button,
// member order).
//
//   gui::Element centre = views::chat::room_pane(app);   // App::view places it on the main screen
//   gui::Element entry = views::chat::member_row("ash", "ash (you)", true);
//
// Pure views: they read the App (GUI thread), keep no state and report every action as a Message.
// Images from peers are decoded off the GUI thread the first time a row shows them (see
// chat_images.h); until then, and for images that fail, nothing is drawn in their place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/bytes.h"
#include "platform/gui/element.h"
#include "src/client/app.h"
#include "src/client/message.h"
#include "src/client/preview_state.h"
#include "src/client/types.h"

namespace kelu_client::views::chat {

// ---- room pane

gui::Element room_pane(const App& app);
gui::Element room_header(const RoomState& room, bool in_voice, bool right_sidebar_collapsed);

// ---- message list

// One row: a system line (empty sender), the first row of a group, or a continuation row.
gui::Element message_row(std::size_t index, const ChatItem& item, const gui::EditorContent& content,
                         const PreviewMap& previews);
// The scrolling list of rows: one per position below both the item and the content count; only
// the rows in view are built. The element refers to `items`, `contents` and `previews` for as
// long as it is shown.
gui::Element message_list(const RoomItems& items, const std::vector<gui::EditorContent>& contents,
                          const PreviewMap& previews, const std::string& scroll_id);
// "0 B" … "1023 B", "1.0 KB" … "1024.0 KB", then "1.0 MB".
std::string file_size_text(std::uint64_t size);
Message on_message_text_action(gui::EditorAction action, std::size_t index);
Message on_messages_scrolled(gui::Viewport viewport);

// ---- composer, typing line, removed notice

// "{} is typing…", "{} and {} are typing…", "Several people are typing…"; nothing for no names.
std::optional<std::string> typing_text(const std::map<std::string, MonoTime>& typing);
gui::Element typing_line(const std::map<std::string, MonoTime>& typing);
gui::Element composer(const std::string& room_name, const std::string& text);
gui::Element removed_notice();
Message on_composer_input(std::string text);

// ---- member row, avatar, room tab button

gui::Element avatar(std::string_view name, float box = 32.0f, float initial_size = 12.0f);
gui::Element member_row(std::string name, std::string label, bool is_owner);
gui::Element room_tab_button(char32_t icon, bool selected, Message message);
// True when `a` sorts before `b`: the own entry first, then by full Unicode lower case, bytewise.
bool member_order(const std::optional<base::NodeId>& own_id, const std::pair<const base::NodeId, std::string>& a,
                  const std::pair<const base::NodeId, std::string>& b);

// ---- voice strip, members panel, room settings panel

// The user's node id: the identity's public key, all zero without an identity.
base::NodeId own_node_id(const App& app);
gui::Element voice_strip(const RoomState& room, const base::NodeId& own_voice_id, bool local_speaking,
                         const persistence::PeerVolumes& peer_volumes);
// The stored volume (0.8 when absent) in percent, halves away from zero, saturated; NaN gives 0.
int volume_percent(std::optional<float> volume);
gui::Element members_panel(const RoomState& room, const std::string& node_id_hex);
gui::Element room_settings_panel(const RoomState& room, std::size_t selected_index);
// The invite whole up to 60 characters, else its first 60 characters and "…".
std::string invite_display(const std::string& invite);

// ---- styles used by one widget each

gui::ContainerStyle header_style(const gui::Theme&);
gui::ContainerStyle file_card_style(const gui::Theme&);
gui::ContainerStyle voice_strip_style(const gui::Theme&);
gui::ContainerStyle voice_tile_style(const gui::Theme&, bool speaking);
gui::ContainerStyle voice_avatar_style(const gui::Theme&);

}  // namespace kelu_client::views::chat
