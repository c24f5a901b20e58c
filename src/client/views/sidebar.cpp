/*
 * Stacks four parts from top to bottom: the brand bar, the scrolling room list, a separator line
 * and the footer. sidebar() builds them from its arguments, with small helpers for the entries,
 * buttons, texts and styles, and keeps nothing between calls. Presses leave as Messages, so a new
 * selection or mute state appears only when the caller passes it in again.
 */
#include "src/client/views/sidebar.h"

#include <array>

#include <fmt/format.h>

#include "src/client/views/styles.h"
#include "src/client/views/text.h"

namespace kelu_client::views {

namespace {

constexpr gui::Color kDot = gui::Color::rgb(0.322f, 0.322f, 0.322f);
constexpr gui::Color kSelectedDot = gui::Color::rgb(0.75f, 0.75f, 0.78f);

gui::Element hgap(float w) { return gui::space(gui::Length::fixed(w), gui::Shrink); }
gui::Element vgap(float h) { return gui::space(gui::Shrink, gui::Length::fixed(h)); }

// The message carries the room's position, not an identifier, so it names the right room only
// while the vector keeps the order it had when this entry was built.
gui::Element room_entry(const RoomState& room, std::size_t i, bool selected) {
    auto content = gui::row({gui::container(gui::space()).width(8).height(8).style(
                                 status_dot_style(selected ? kSelectedDot : kDot)),
                             hgap(10),
                             gui::text(room_label(room)).size(13).color(selected ? gui::Color::white() : kSecondaryText)})
                       .center_y();
    auto button = gui::button(std::move(content))
                      .style(nav_item_style(selected))
                      .width(gui::Fill)
                      .padding({6, 8})
                      .on_press(Message(msg::SelectRoom{i}));
    if (!selected) return button;
    return gui::row({gui::container(gui::space()).width(3).height(20).style(accent_bar_style), std::move(button)})
        .center_y();
}

gui::Element action(std::string label, Message m) {
    return gui::button(gui::row({gui::icon(kIconPlusCircle, 13).color(kSecondaryText), hgap(8),
                                 gui::text(std::move(label)).size(13).color(kSecondaryText)})
                           .center_y())
        .style(ghost_button_style)
        .width(gui::Fill)
        .padding({6, 8})
        .on_press(std::move(m));
}

// Both id and message are optional. An empty id sets none, and without a message no press handler
// is attached, so the button is drawn but sends nothing.
gui::Element footer_button(std::string_view id, char32_t glyph, gui::Color colour, std::optional<Message> m) {
    auto b = gui::button(gui::icon(glyph, 14).color(colour)).style(ghost_button_style).padding({4, 6});
    if (!id.empty()) b.id(std::string(id));
    if (m) b.on_press(std::move(*m));
    return b;
}

}  // namespace

// The modulo makes every index valid: with eight colours, index 9 gives colour 1.
gui::Color avatar_colour(std::size_t index) { return kAvatarColors[index % kAvatarColors.size()]; }
std::size_t avatar_palette_index(std::string_view name) { return avatar_color_index(name); }
std::string avatar_initial(std::string_view name) { return initial(name, InitialRule::FirstCharacter); }

// A room named "Ops" with 3 unread gives "Ops  (3)"; with none, the name stands alone.
std::string room_label(const RoomState& room) {
    if (room.unread == 0) return room.name;
    return fmt::format("{}  ({})", room.name, room.unread);
}

std::string id_caption(std::string_view node_id_hex) {
    // hex text is ASCII, so four characters are four bytes; anything else is cut at a character
    std::size_t end = 0, count = 0;
    // Each pass takes one whole character. "a1b2c3" stops at end = 4 and gives "ID: a1b2", while a
    // text of fewer than four characters is used in full.
    while (end < node_id_hex.size() && count < 4) {
        // Steps over the first byte unconditionally, so the loop advances even on a stray
        // continuation byte. The inner loop then takes the bytes of the form 10xxxxxx, so a
        // two-byte character moves end by 2 but count by 1.
        ++end;
        while (end < node_id_hex.size() && (static_cast<unsigned char>(node_id_hex[end]) & 0xC0) == 0x80) ++end;
        ++count;
    }
    return fmt::format("ID: {}", node_id_hex.substr(0, end));
}

// Sets a border and no background, so it can go around the brand bar, whose inner container
// carries panel_style for itself.
gui::ContainerStyle panel_outline_style(const gui::Theme&) {
    gui::ContainerStyle c;
    c.border = gui::Border{gui::Color::rgb(0.149f, 0.149f, 0.149f), 1, 0};
    return c;
}

gui::ContainerStyleFn status_dot_style(gui::Color colour) {
    return [colour](const gui::Theme&) {
        gui::ContainerStyle c;
        c.background = colour;
        // Half the side of the 8 by 8 box in room_entry, which makes the square a circle. A larger
        // dot needs a larger radius to stay round.
        c.border.radius = 4;
        return c;
    };
}

// The colour is captured by value, so the returned function stays usable after the argument is
// gone.
gui::ContainerStyleFn avatar_tile_style(gui::Color colour) {
    return [colour](const gui::Theme&) {
        gui::ContainerStyle c;
        c.background = colour;
        c.border = gui::Border{gui::Color::rgb(0.2f, 0.2f, 0.2f), 1, 4};
        return c;
    };
}

namespace chat {

gui::Element sidebar(const std::vector<RoomState>& rooms, std::optional<std::size_t> selected_room,
                     std::string_view display_name, std::string_view node_id_hex, float width, bool in_voice,
                     bool muted, bool deafened) {
    auto brand = gui::container(gui::container(gui::text("KELU").size(14).color(gui::Color::white()))
                                    .width(gui::Fill)
                                    .height(48)
                                    .padding({0, 16})
                                    .center_y()
                                    .style(panel_style))
                     .width(gui::Fill)
                     .style(panel_outline_style);

    gui::Elements entries;
    for (std::size_t i = 0; i < rooms.size(); ++i)
        entries.push_back(room_entry(rooms[i], i, selected_room && *selected_room == i));
    // The two actions sit in the same column as the rooms, so they follow the last room and scroll
    // along with the list.
    auto list = gui::column({gui::container(gui::text(to_upper("Rooms")).size(10).color(kMutedText)).padding({12, 8, 6, 8}),
                             gui::column(std::move(entries)).spacing(2), vgap(12),
                             action("New Room", msg::ShowCreateRoom{}), action("Join via Invite", msg::ShowJoinRoom{})})
                    .padding({16, 8});
    // Filling the height gives the list whatever the brand bar, the separator and the footer leave
    // over. A long list therefore scrolls instead of pushing the footer down.
    auto area = gui::scrollable(std::move(list)).width(gui::Fill).height(gui::Fill);

    auto separator = gui::container(gui::space()).width(gui::Fill).height(1).style(separator_style);

    // The initial and the colour both derive from display_name, so a rename can change the two
    // together.
    auto avatar = gui::container(gui::text(avatar_initial(display_name)).size(12).color(gui::Color::white()))
                      .id(std::string(kAvatarId))
                      .width(32)
                      .height(32)
                      .center_x()
                      .center_y()
                      .style(avatar_tile_style(avatar_colour(avatar_palette_index(display_name))));
    auto who = gui::column({gui::text(std::string(display_name)).size(12).color(gui::Color::white()),
                            gui::text(id_caption(node_id_hex)).size(10).color(kMutedText).font(gui::Font::Monospace)})
                   .spacing(1);
    // Outside a call this yields no message, which leaves the microphone and headset buttons
    // without a press handler. Their colours, and the microphone's icon, still follow muted and
    // deafened.
    auto voice_message = [&](Message m) { return in_voice ? std::optional<Message>(std::move(m)) : std::nullopt; };
    // The horizontal space takes up the spare width and so pushes the three buttons to the right
    // end. Being deafened shows by colour alone, as the headset keeps one icon; the settings
    // button has its message in or out of a call.
    auto footer_row =
        gui::row({std::move(avatar), hgap(8), std::move(who), gui::horizontal_space(),
                  footer_button(kMicButtonId, muted ? kIconMicMute : kIconMic, muted ? kDanger : kSecondaryText,
                                voice_message(msg::ToggleMute{})),
                  footer_button(kHeadsetButtonId, kIconHeadset, deafened ? kDanger : kSecondaryText,
                                voice_message(msg::ToggleDeafen{})),
                  footer_button({}, kIconGear, kSecondaryText, Message(msg::OpenSettings{}))})
            .center_y()
            .padding({0, 12});
    auto footer = gui::container(std::move(footer_row)).width(gui::Fill).height(52).center_y().style(bar_style);

    return gui::container(gui::column({std::move(brand), std::move(area), std::move(separator), std::move(footer)})
                              .height(gui::Fill))
        .width(width)
        .height(gui::Fill)
        .style(bordered_panel_style);
}

}  // namespace chat

}  // namespace kelu_client::views
