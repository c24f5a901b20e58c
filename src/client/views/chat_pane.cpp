// The room pane: the no-room hint, the header with its voice button and tabs, and the bodies (the
// chat body with voice strip, message list, typing line and composer or removed notice; the
// members panel; the room settings panel).
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "src/client/views/chat.h"
#include "src/client/views/theme.h"

namespace kelu_client::views::chat {

namespace {

constexpr char32_t kChatDots = 0xF24A, kPeopleFill = 0xF4CF, kGearFill = 0xF3E2;
constexpr char32_t kSidebarReverse = 0xF45E, kTelephoneFill = 0xF5B4, kTelephoneX = 0xF5BF, kPlus = 0xF4FE;

// The padding sits inside the scrollable, so it scrolls with the content. The chat body does not
// use this frame because only its message list scrolls, while the composer stays in place.
gui::Element panel_frame(gui::Element content) {
    return gui::container(gui::scrollable(gui::container(std::move(content)).padding(20.0f)).height(gui::Fill))
        .width(gui::Fill)
        .height(gui::Fill)
        .style(pane_background_style);
}

gui::Element chat_body(const App& app, const RoomState& room) {
    gui::Elements parts;
    // An empty element stands in for the missing strip, so the column has four children either way
    // and the message list stays the second.
    if (!room.voice_participants.empty())
        parts.push_back(voice_strip(room, own_node_id(app), app.speaking, app.peer_volumes));
    else
        parts.push_back(gui::space(gui::Shrink, 0.0f));
    // The contents belong to the app, not the room, and are matched to room.items by position, so
    // they have to be those of the selected room.
    parts.push_back(message_list(room.items, app.message_contents, app.previews, app.messages_scroll_id));
    parts.push_back(typing_line(app.typing));
    // A removed room still shows its messages, but the notice takes the place of the input.
    parts.push_back(room.removed ? removed_notice() : composer(room.name, app.composer));
    return gui::column(std::move(parts)).width(gui::Fill).height(gui::Fill).spacing(0.0f);
}

}  // namespace

// Before an identity exists this is a value-initialized id, which voice_strip compares with the
// participants like any other.
base::NodeId own_node_id(const App& app) {
    return app.identity ? base::NodeId(app.identity->public_key) : base::NodeId{};
}

gui::ContainerStyle header_style(const gui::Theme&) {
    return container_look(kBackground.with_alpha(0.95f), gui::Border{kBorder, 1.0f, 0.0f});
}

gui::Element room_pane(const App& app) {
    // The index is checked against the current number of rooms before it is used, so a selection
    // left over from a longer list shows the hint instead of reading past the end.
    if (!app.selected_room || *app.selected_room >= app.rooms.size())
        return gui::container(gui::text("Select a room to start chatting").size(16.0f).color(kMuted))
            .width(gui::Fill)
            .height(gui::Fill)
            .center_x()
            .center_y()
            .style(pane_background_style);
    const RoomState& room = app.rooms[*app.selected_room];
    // Sessions are looked up by topic, so a call in another room does not turn this room's button
    // into "Leave".
    const bool in_voice = app.voice_sessions.count(room.topic) != 0;
    gui::Element body;
    // There is no default case: a new tab needs a case here, or its body stays a default element,
    // and a button in room_header. The settings panel also gets the room's index, because its
    // leave message names the room that way.
    switch (room.tab) {
        case RoomTab::Members: body = members_panel(room, app.node_id_hex); break;
        case RoomTab::Settings: body = room_settings_panel(room, *app.selected_room); break;
        case RoomTab::Chat: body = chat_body(app, room); break;
    }
    return gui::column({room_header(room, in_voice, app.right_sidebar_collapsed), std::move(body)})
        .width(gui::Fill)
        .height(gui::Fill)
        .spacing(0.0f);
}

gui::Element room_header(const RoomState& room, bool in_voice, bool right_sidebar_collapsed) {
    // The colour, icon, label and message all follow in_voice, so the button shows what a press
    // will do.
    const gui::Color voice_colour = in_voice ? kDanger : kSuccess;
    auto voice = gui::button(gui::row({gui::icon(in_voice ? kTelephoneX : kTelephoneFill, 13.0f).color(voice_colour),
                                       gui::space(4.0f),
                                       gui::text(in_voice ? "Leave" : "Join Voice").size(12.0f).color(voice_colour)})
                                 .align_y(gui::Align::Center))
                     .style(ghost_button_style)
                     .padding(gui::Padding(4.0f, 8.0f));
    // Neither message names a room, so the receiver has to know which one is meant.
    if (in_voice) voice.on_press(Message{msg::LeaveVoice{}});
    else voice.on_press(Message{msg::JoinVoice{}});
    // Each button compares its own tab with room.tab, so at most one is marked as selected.
    auto tabs = gui::row({room_tab_button(kChatDots, room.tab == RoomTab::Chat, Message{msg::SelectRoomTab{RoomTab::Chat}}),
                          room_tab_button(kPeopleFill, room.tab == RoomTab::Members,
                                          Message{msg::SelectRoomTab{RoomTab::Members}}),
                          room_tab_button(kGearFill, room.tab == RoomTab::Settings,
                                          Message{msg::SelectRoomTab{RoomTab::Settings}})})
                    .spacing(4.0f);
    auto toggle = gui::button(gui::icon(kSidebarReverse, 14.0f).color(right_sidebar_collapsed ? kMuted : kPrimary))
                      .style(ghost_button_style)
                      .padding(gui::Padding(4.0f, 8.0f))
                      .on_press(Message{msg::ToggleRightSidebar{}});
    // The flexible space after the name pushes the voice button, the tabs and the sidebar toggle
    // to the right edge.
    auto r = gui::row({gui::text(room.name).size(14.0f).color(kText), gui::horizontal_space(), std::move(voice),
                       gui::space(8.0f), std::move(tabs), gui::space(8.0f), std::move(toggle)})
                 .spacing(0.0f)
                 .align_y(gui::Align::Center)
                 .padding(gui::Padding(0.0f, 20.0f));
    return gui::container(std::move(r)).width(gui::Fill).height(48.0f).center_y().style(header_style);
}

// ---- typing line, composer, removed notice

std::optional<std::string> typing_text(const std::map<std::string, MonoTime>& typing) {
    // For an empty map this is the end iterator; case 0 returns before it is dereferenced. The
    // times are not looked at, so an entry counts as typing for as long as it stays in the map.
    auto it = typing.begin();
    switch (typing.size()) {
        case 0: return std::nullopt;
        case 1: return fmt::format("{} is typing\xE2\x80\xA6", it->first);
        case 2: {
            // The reference stays valid when the iterator moves on, as the map is not changed. The
            // map is ordered by name, so "Bob" comes before "Zoe" whoever began typing first.
            const std::string& first = it->first;
            ++it;
            return fmt::format("{} and {} are typing\xE2\x80\xA6", first, it->first);
        }
        default: return std::string("Several people are typing\xE2\x80\xA6");
    }
}

gui::Element typing_line(const std::map<std::string, MonoTime>& typing) {
    auto t = typing_text(typing);
    // A blank 16-pixel line holds the place when nobody is typing, so the list and composer shift
    // little or not at all when the text appears.
    if (!t) return gui::container(gui::space(gui::Shrink, 16.0f));
    return gui::container(gui::text(std::move(*t)).size(12.0f).color(kSecondary)).padding(gui::Padding(0.0f, 24.0f));
}

// The field shows the text it is given. Each edit goes out through on_composer_input and appears
// once the caller passes the new text back.
gui::Element composer(const std::string& room_name, const std::string& text) {
    auto attach = gui::mouse_area(gui::container(gui::icon(kPlus, 14.0f).color(kSecondary))
                                      .width(24.0f)
                                      .height(24.0f)
                                      .center_x()
                                      .center_y()
                                      .style(rounded_box_style))
                      .on_press(Message{msg::PickFile{}});
    // SendMessage carries no text, so its receiver has to use what earlier ComposerChanged
    // messages stored.
    auto input = gui::text_input(fmt::format("Message #{}...", room_name), text)
                     .size(14.0f)
                     .padding(0.0f)
                     .style(composer_input_style)
                     .width(gui::Fill)
                     .on_input([](std::string s) { return on_composer_input(std::move(s)); })
                     .on_submit(Message{msg::SendMessage{}});
    auto card = gui::container(gui::row({std::move(attach), gui::space(12.0f), std::move(input)})
                                   .align_y(gui::Align::Center)
                                   .padding(12.0f))
                    .width(gui::Fill)
                    .style(raised_card_style);
    return gui::container(std::move(card)).width(gui::Fill).padding(gui::Padding(0.0f, 20.0f, 24.0f, 20.0f));
}

gui::Element removed_notice() {
    return gui::container(gui::text("You have been removed from this room.").size(13.0f).color(kMuted))
        .width(gui::Fill)
        .padding(gui::Padding(12.0f, 16.0f));
}

// ---- voice strip

int volume_percent(std::optional<float> volume) {
    // No stored volume counts as 0.8. As a float that is slightly more than 0.8, about 80.000001
    // after scaling, and rounding makes it exactly 80, which voice_strip compares against.
    const double v = double(volume.value_or(0.8f)) * 100.0;
    // NaN fails every ordered comparison, so the limits below would let it through to the cast,
    // where its conversion to int is undefined.
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    // Converting a double outside int's range is undefined, so the limits apply before the cast;
    // infinities end at them too. A volume of 30000000 would be 3000000000 percent and becomes
    // 2147483647.
    if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return int(r);
}

// A participant missing from the members is shown by the first four bytes of the id: 0a, 1b, 2c,
// 3d gives "0a1b2c3d". The two-digit format keeps leading zeros, so the result has eight digits.
std::string participant_name(const RoomState& room, const base::NodeId& id) {
    if (auto it = room.members.find(id); it != room.members.end()) return it->second;
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3]);
}

gui::ContainerStyle voice_strip_style(const gui::Theme&) {
    return container_look(gui::Color::rgb(0.011647f, 0.012f, 0.028353f), gui::Border{kBorder, 1.0f, 0.0f});
}

// Speaking changes the border's colour but not its width, so the tile keeps its size as people
// start and stop talking.
gui::ContainerStyle voice_tile_style(const gui::Theme&, bool speaking) {
    return container_look(kPanel, gui::Border{speaking ? kPrimary : kBorder, 1.0f, 4.0f});
}

gui::ContainerStyle voice_avatar_style(const gui::Theme&) {
    return container_look(grey(0.133f), rounded(4.0f));
}

gui::Element voice_strip(const RoomState& room, const base::NodeId& own_voice_id, bool local_speaking,
                         const persistence::PeerVolumes& peer_volumes) {
    gui::Elements tiles;
    for (const auto& id : room.voice_participants) {
        std::string name = participant_name(room, id);
        const bool own = id == own_voice_id;
        // The own speaking state comes from the local flag, everyone else's from the room's set,
        // so the own id is not looked up there.
        const bool speaking = own ? local_speaking : room.speaking.count(id) != 0;
        const int pct = volume_percent(peer_volumes.get(id));
        gui::Elements status;
        status.push_back(gui::text(speaking ? "SPEAKING" : "CONNECTED").size(10.0f).color(kPrimary).font(gui::Font::Monospace));
        // The default of 80 percent is left out, and so is a stored value that rounds to it: 0.804
        // becomes 80.
        if (pct != 80)
            status.push_back(gui::text(fmt::format("{}%", pct)).size(10.0f).color(kSecondary).font(gui::Font::Monospace));
        auto av = gui::container(gui::text(initial(name, InitialRule::WholeUpperCase)).size(14.0f).color(kText))
                      .width(36.0f)
                      .height(36.0f)
                      .center_x()
                      .center_y()
                      .style(voice_avatar_style);
        // The name is not moved here, because the volume message below still needs it and takes it
        // over as its last use.
        auto names = gui::column({gui::text(name).size(13.0f).color(kText), gui::row(std::move(status)).spacing(6.0f)})
                         .spacing(2.0f);
        // The style function runs after this pass of the loop has ended, so it captures speaking
        // by value.
        auto tile = gui::container(gui::row({std::move(av), gui::space(12.0f), std::move(names)})
                                       .align_y(gui::Align::Center)
                                       .padding(12.0f))
                        .width(gui::Length::fill_portion(1))
                        .style([speaking](const gui::Theme& t) { return voice_tile_style(t, speaking); });
        // The own tile has no volume popover. The others are wrapped in a mouse area, which
        // repeats the fill portion because the row shares its width among its direct children.
        if (own) tiles.push_back(std::move(tile));
        else
            tiles.push_back(gui::mouse_area(std::move(tile))
                                .width(gui::Length::fill_portion(1))
                                .on_right_press(Message{msg::OpenVolumePopover{std::move(name), id}}));
    }
    return gui::container(gui::row(std::move(tiles)).spacing(12.0f).width(gui::Fill))
        .width(gui::Fill)
        .padding(20.0f)
        .style(voice_strip_style);
}

// ---- members panel

std::optional<base::NodeId> decode_own_id(const std::string& node_id_hex) {
    auto bytes = crypto::hex_decode(node_id_hex);
    // The length has to match exactly: longer input would make the copy write past the id, and
    // shorter input would leave its tail zero.
    if (!bytes || bytes->size() != base::NodeId{}.size()) return std::nullopt;
    base::NodeId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

gui::Element members_panel(const RoomState& room, const std::string& node_id_hex) {
    // If the text does not decode, no row is marked "(you)" and member_order sorts by name alone.
    const auto own = decode_own_id(node_id_hex);
    // Holding the room's secret key is what makes this user the owner here; no role is read from
    // the member list.
    const bool owner = room.room_secret_key.has_value();
    // Sorting pointers leaves the map alone and copies no names; its entries could not be swapped
    // anyway, as their keys are const.
    std::vector<const Members::value_type*> entries;
    for (const auto& e : room.members) entries.push_back(&e);
    // Stable, so names that are equal apart from case keep the map's order and do not trade places
    // between frames.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto* a, const auto* b) { return member_order(own, *a, *b); });
    gui::Elements rows;
    for (const auto* e : entries) {
        // own is tested before it is dereferenced, as it is empty when the id did not decode.
        const bool mine = own && e->first == *own;
        const gui::Color presence = room.online.count(e->first) ? kSuccess : kMuted;
        gui::Elements r;
        r.push_back(gui::container(avatar(e->second)).style(member_ring_style_for(presence)));
        r.push_back(gui::space(10.0f));
        r.push_back(gui::column({gui::text(mine ? fmt::format("{} (you)", e->second) : e->second).size(13.0f).color(kText)})
                        .spacing(1.0f));
        if (owner && !mine) {
            r.push_back(gui::horizontal_space());
            // The message carries the member's id rather than a row number, so a change in the
            // sorting before the press cannot redirect it to someone else.
            r.push_back(gui::button(gui::text("Kick").size(11.0f))
                            .style(gui::danger_button_style)
                            .padding(gui::Padding(4.0f, 10.0f))
                            .on_press(Message{msg::KickMember{e->first}}));
        }
        rows.push_back(gui::container(gui::row(std::move(r)).align_y(gui::Align::Center).padding(gui::Padding(6.0f, 8.0f)))
                           .width(gui::Fill));
    }
    if (rows.empty()) rows.push_back(gui::text("No members").size(13.0f).color(kMuted));
    // The count covers every member, online or not, including this user. The space after the
    // dash's last byte also ends the hex escape, which would otherwise take in any hex digit that
    // followed.
    auto header = gui::container(gui::text(fmt::format("MEMBERS \xE2\x80\x94 {}", room.members.size())).size(10.0f).color(kMuted))
                      .padding(gui::Padding(0.0f, 8.0f, 8.0f, 8.0f));
    return panel_frame(gui::column({std::move(header), gui::column(std::move(rows)).spacing(4.0f)}).spacing(8.0f));
}

// ---- room settings panel

std::string invite_display(const std::string& invite) {
    // Cut after 60 code points, never inside one.
    std::size_t pos = 0, count = 0;
    // Each pass takes one lead byte and the continuation bytes after it, those of the form
    // 10xxxxxx. An ASCII invite of 60 characters comes back whole; one of 61 is cut to 60 plus an
    // ellipsis.
    while (pos < invite.size() && count < 60) {
        // Steps on without looking at the byte, so the loop also advances on malformed text that
        // starts with a continuation byte.
        ++pos;
        while (pos < invite.size() && (static_cast<unsigned char>(invite[pos]) & 0xC0) == 0x80) ++pos;
        ++count;
    }
    if (pos >= invite.size()) return invite;
    return invite.substr(0, pos) + "\xE2\x80\xA6";
}

gui::Element room_settings_panel(const RoomState& room, std::size_t selected_index) {
    const bool owner = room.room_secret_key.has_value();
    gui::Elements col;
    col.push_back(gui::column({gui::text("Room Name").size(11.0f).color(kMuted)}).spacing(4.0f));
    if (owner) {
        // While name_input is empty the field shows the room's current name. Enter and the Save
        // button send the same message, which carries no text, so the receiver has to use the edit
        // stored from RoomNameChanged.
        col.push_back(gui::row({gui::text_input("Room name\xE2\x80\xA6", room.name_input.empty() ? room.name : room.name_input)
                                    .size(14.0f)
                                    .padding(gui::Padding(6.0f, 10.0f))
                                    .on_input([](std::string s) { return Message{msg::RoomNameChanged{std::move(s)}}; })
                                    .on_submit(Message{msg::SaveRoomName{}}),
                                gui::space(8.0f),
                                gui::button(gui::text("Save").size(12.0f))
                                    .style(gui::primary_button_style)
                                    .padding(gui::Padding(6.0f, 14.0f))
                                    .on_press(Message{msg::SaveRoomName{}})})
                          .align_y(gui::Align::Center));
    } else {
        col.push_back(gui::text(room.name).size(14.0f).color(kText));
    }
    if (room.invite) {
        // Only the label is shortened; the copy message carries the full invite.
        col.push_back(gui::column({gui::text("Invite Link").size(11.0f).color(kMuted),
                                   gui::row({gui::text(invite_display(*room.invite)).size(12.0f).color(kSecondary).font(gui::Font::Monospace),
                                             gui::space(8.0f),
                                             gui::button(gui::text("Copy").size(12.0f).color(kText))
                                                 .style(ghost_button_style)
                                                 .padding(gui::Padding(4.0f, 8.0f))
                                                 .on_press(Message{msg::CopyInvite{*room.invite}})})
                                       .align_y(gui::Align::Center)})
                          .spacing(4.0f));
    }
    col.push_back(gui::space(gui::Shrink, 8.0f));
    // Only an owner with no other member is offered deletion: an owner with one member listed sees
    // "Delete Room", with two "Leave Room", and anyone else always sees "Leave Room".
    const bool delete_room = owner && room.members.size() < 2;
    // Both labels send the same LeaveRoom message, so the receiver has to tell deleting from
    // leaving by itself. It names the room by its position, which holds only while the room list
    // keeps its order.
    col.push_back(gui::button(gui::text(delete_room ? "Delete Room" : "Leave Room").size(13.0f))
                      .style(gui::danger_button_style)
                      .padding(gui::Padding(8.0f, 16.0f))
                      .on_press(Message{msg::LeaveRoom{selected_index}}));
    return panel_frame(gui::column(std::move(col)).spacing(16.0f));
}

}  // namespace kelu_client::views::chat
