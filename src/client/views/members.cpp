/*
 * Draws the list of people online in the selected room and the popover that sets one peer's
 * volume, both straight from the App. The panel finds the room, puts the user's own row first and
 * then adds the other online nodes, all named through member_name. The popover comes as two
 * layers, a backdrop that closes it and a centred card. The slider and the Reset button change
 * nothing themselves: they send PeerVolumeChanged, and the new value shows once the App holds it.
 */
#include "src/client/views/members.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "src/client/views/chat.h"
#include "src/client/views/styles.h"

namespace kelu_client::views {

namespace {

// Gives null both for no selection and for an index past the end of the list, so callers need one
// test. The pointer leads into app.rooms and shouldn't be kept beyond the view pass.
const RoomState* selected(const App& app) {
    if (app.selected_room && *app.selected_room < app.rooms.size()) return &app.rooms[*app.selected_room];
    return nullptr;
}

}  // namespace

Message on_peer_volume(const base::NodeId& node_id, float value) { return msg::PeerVolumeChanged{node_id, value}; }

// The fallback makes eight hex digits out of four bytes. It is a label only: two ids with the same
// first four bytes would read the same.
std::string member_name(const RoomState& room, const base::NodeId& id) {
    if (auto it = room.members.find(id); it != room.members.end()) return it->second;
    return crypto::hex_encode(base::ByteView(id.data(), 4));
}

gui::Element member_panel(const App& app) {
    const RoomState* room = selected(app);
    // The empty panel keeps the id and the 240 width of the full one, so the layout beside it
    // doesn't shift when a room is selected.
    if (!room)
        return gui::container(gui::space()).id(std::string(kMemberPanelId)).width(240).height(gui::Fill).style(panel_style);
    gui::Elements rows;
    std::optional<base::NodeId> own;
    // The length is checked before the copy because std::copy doesn't look at the room in its
    // target. If the id can't be decoded, own stays empty and no row is marked "(you)".
    if (auto bytes = crypto::hex_decode(app.node_id_hex); bytes && bytes->size() == 32) {
        own.emplace();
        std::copy(bytes->begin(), bytes->end(), own->begin());
        const std::string name = member_name(*room, *own);
        // The flag is set only here, for a user who holds the room's secret key; the rows of other
        // nodes pass false.
        rows.push_back(chat::member_row(name, fmt::format("{} (you)", name), room->room_secret_key.has_value()));
    }
    for (const auto& id : room->online) {
        // The user already has the first row, so the same id in the online set would list them
        // twice.
        if (own && id == *own) continue;
        const std::string name = member_name(*room, id);
        rows.push_back(chat::member_row(name, name, false));
    }
    auto header = gui::container(gui::text(fmt::format("ONLINE \xE2\x80\x94 {}", room->online.size())).size(10).color(kMutedText))
                      .padding({12, 8, 6, 8});
    auto body = gui::column({std::move(header), gui::column(std::move(rows)).spacing(4)}).padding(16);
    return gui::container(gui::scrollable(std::move(body)).height(gui::Fill))
        .id(std::string(kMemberPanelId))
        .width(240)
        .height(gui::Fill)
        .style(bordered_panel_style);
}

// For example 0.8f, a little above 0.8 once widened to double, gives 80.00000119 and rounds to 80.
std::int32_t volume_percent(float volume) { return static_cast<std::int32_t>(std::lround(100.0 * double(volume))); }

bool popover_shown(const App& app) {
    return std::holds_alternative<modal::None>(app.modal) && app.volume_popover.has_value();
}

// Call it only when popover_shown is true, since the optional is dereferenced without a test. The
// first element of the pair has to be layered beneath the second.
std::pair<gui::Element, gui::Element> volume_popover(const App& app) {
    const auto& [name, id] = *app.volume_popover;
    const float v = app.peer_volumes.get(id).value_or(kDefaultPeerVolume);
    // Only the slider position is limited; the percentage uses v as stored. A volume of 1.5 puts
    // the handle at the right end and reads "150%". NaN needs its own test because std::clamp
    // would let it through.
    const float at = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);

    auto backdrop = gui::mouse_area(gui::container(gui::space(gui::Fill, gui::Fill))
                                        .width(gui::Fill)
                                        .height(gui::Fill)
                                        .style(popover_backdrop_style))
                        .id(std::string(kPopoverBackdropId))
                        .on_press(Message(msg::CloseVolumePopover{}));

    // A copy for the slider's handler, which runs after this function has returned; id itself is
    // only a reference into the App.
    const base::NodeId peer = id;
    auto header = gui::row({gui::text(name).size(14).color(gui::Color::white()), gui::horizontal_space(),
                            gui::text(fmt::format("{}%", volume_percent(v)))
                                .size(13)
                                .color(kSecondaryText)
                                .font(gui::Font::Monospace)})
                      .center_y();
    auto slider = gui::slider(0.0f, 1.0f, at)
                      .id(std::string(kPopoverSliderId))
                      .step(0.01f)
                      .width(gui::Fill)
                      .height(16)
                      .on_change([peer](float value) { return on_peer_volume(peer, value); });
    // Reset goes through the same message as the slider, with the default of 0.8, so both are
    // handled alike.
    auto scale = gui::row({gui::text("0%").size(10).color(kMutedText), gui::horizontal_space(),
                           gui::button(gui::text("Reset").size(12))
                               .padding({4, 12})
                               .style(ghost_button_style)
                               .on_press(on_peer_volume(peer, kDefaultPeerVolume)),
                           gui::horizontal_space(), gui::text("100%").size(10).color(kMutedText)})
                     .center_y();
    auto column = gui::column({std::move(header), gui::space(gui::Shrink, gui::Length::fixed(12)), std::move(slider),
                               gui::space(gui::Shrink, gui::Length::fixed(8)), std::move(scale)})
                      .padding(20);
    auto card = gui::container(std::move(column))
                    .id(std::string(kPopoverCardId))
                    .width(gui::Fill)
                    .max_width(320)
                    .style(card_style)
                    .opaque();
    // Fills the whole area only to centre the card, which grows to at most 320 wide.
    auto layer = gui::container(std::move(card)).width(gui::Fill).height(gui::Fill).center_x().center_y();
    return {std::move(backdrop), std::move(layer)};
}

}  // namespace kelu_client::views
