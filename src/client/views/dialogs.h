// The room dialogs (Join Room, Create Room, Room Created) and the header strip that every
// overlay card shares. They show App::modal and send messages; they validate nothing.
//
//   if (auto d = views::room_dialog(app.modal)) layers.push_back(views::modal(std::move(*d)));
//
// GUI thread (view pass).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/gui/element.h"
#include "src/client/app.h"

namespace kelu_client::views {

inline constexpr std::string_view kJoinInputId = "join-invite-input";
inline constexpr std::string_view kCreateNameInputId = "create-room-name-input";
inline constexpr std::string_view kInviteTextId = "room-created-invite";
inline constexpr std::string_view kDialogCloseId = "dialog-close";

// The title with a close button (Message::CloseModal) over a separator line; `side` is the left
// and right padding.
gui::Element dialog_header(std::string title, float side);

// The dialog column of a Join Room or Create Room modal (none for the other modals).
std::optional<gui::Element> room_dialog(const Modal& modal);

Message on_join_invite_input(std::string text);
Message on_create_room_name_input(std::string text);

}  // namespace kelu_client::views
