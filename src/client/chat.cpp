// The conversation arms: the room pane, the composer, the message list, the preview results, the
// room's administration (leave, remove a member, rename) and the sidebars.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "platform/gui/open_url.h"
#include "src/client/chat_tasks.h"
#include "src/client/handlers.h"
#include "src/client/preview_jobs.h"

namespace kelu_client::chat {

namespace {

inline constexpr std::string_view kRoomNotReady = "Room not ready yet, try again.";
inline constexpr float kSidebarMin = 180.0f, kSidebarMax = 400.0f;
inline constexpr auto kTypingPace = std::chrono::seconds(2);

// Null when no room is selected or the index is out of range, so callers test the result instead
// of the index. The pointer goes into `app.rooms`; adding or erasing a room can make it dangle, so
// fetch it again after such a change.
RoomState* selected(App& app) {
    if (!app.selected_room || *app.selected_room >= app.rooms.size()) return nullptr;
    return &app.rooms[*app.selected_room];
}

// The message list at a pixel offset, as the user left it.
Task scroll_messages_to(const App& app, float y) { return Task::scroll_to(app.messages_scroll_id, gui::Point{0.0f, y}); }

// Makes room `i` the current one, marks it read and puts its message list back where it stood. The
// selection is set first because `selected` below reads it.
Task select_room(App& app, std::size_t i) {
    // An index past the end (a stale press after a room went) changes nothing.
    if (i >= app.rooms.size()) return Task::none();
    app.selected_room = i;
    app.volume_popover.reset();
    float offset = 0.0f;
    if (RoomState* room = selected(app)) {
        room->unread = 0;
        offset = room->scroll_offset;
    }
    app::rebuild_message_contents(app);
    return scroll_messages_to(app, offset);
}

// Keeps the composer text on every edit, but starts at most one typing notice per `kTypingPace`.
// The time of the last notice belongs to the App, so switching rooms does not restart the pace.
void composer_changed(App& app, std::string text) {
    app.composer = std::move(text);
    const auto now = std::chrono::steady_clock::now();
    // The cast cuts to whole seconds: 1.9 s after the last notice counts as 1 and is still held
    // back, 2.0 s passes. The first edit of an App has no earlier time and passes at once.
    const bool paced = !app.last_typing_sent ||
                       std::chrono::duration_cast<std::chrono::seconds>(now - *app.last_typing_sent) >= kTypingPace;
    // Emptying the composer announces nothing and leaves the stored time alone, so the next real
    // edit can still send.
    if (!paced || app.composer.empty()) return;
    app.last_typing_sent = now;
    if (RoomState* room = selected(app); room && room->handle) spawn_typing_notice(app.display_name, room->handle);
}

Task send_message(App& app) {
    // An own copy of the trimmed text, because the composer is cleared below before the task is
    // built from it.
    const std::string text(rooms::trim_white_space(app.composer));
    if (text.empty()) return Task::none();
    RoomState* room = selected(app);
    // Nothing is shown that has not gone out: without the live room the text stays in the composer.
    if (!room || !room->handle) {
        app.status = kRoomNotReady;
        return Task::none();
    }
    app.composer.clear();
    return send_message_task(room->handle, text, app.display_name, own_node_id(app), room->handle->topic());
}

Task copy_invite(App& app, std::string invite) {
    if (auto* m = std::get_if<modal::CreateRoom>(&app.modal)) m->invite_copied = true;
    // Built before the `batch` call because that call moves `invite` away, and C++ does not fix
    // the order in which arguments are evaluated.
    Task primary = Task::primary_write(invite);
    return Task::batch(clipboard_write_task(std::move(invite)), std::move(primary));
}

// Looks the room up by its shown name; if several rooms share a name, the first in the list is
// taken. An unknown name or a room without an invite copies nothing.
Task copy_invite_by_name(const App& app, const std::string& name) {
    auto it = std::find_if(app.rooms.begin(), app.rooms.end(), [&](const RoomState& r) { return r.name == name; });
    if (it == app.rooms.end() || !it->invite) return Task::none();
    return clipboard_write_task(*it->invite);
}

Task select_tab(App& app, RoomTab tab) {
    RoomState* room = selected(app);
    if (!room) return Task::none();
    room->tab = tab;
    // Only the chat tab scrolls; it returns to the offset `scrolled` stored last for this room.
    if (tab != RoomTab::Chat) return Task::none();
    return scroll_messages_to(app, room->scroll_offset);
}

Task scrolled(App& app, const gui::Viewport& v) {
    const float hv = v.bounds.height, hc = v.content_bounds.height;
    // Keeps the offset within the scrollable range. With 1000 of content in a view of 600 the
    // limit is 400, so 450 becomes 400; with 500 of content the difference is negative and the
    // limit becomes 0.
    const float y = std::min(v.absolute_offset.y, std::max(hc - hv, 0.0f));
    // Remembered per room, so `select_room` and `select_tab` can return to it.
    if (RoomState* room = selected(app)) room->scroll_offset = y;
    return preview_jobs_in_view(app, y, hv, hc);
}

void leave_room(App& app, std::size_t i) {
    if (i >= app.rooms.size()) return;
    // This reference is valid only until the erase below, so the voice session and the leave
    // notice, which need the topic and the handle, come first.
    RoomState& room = app.rooms[i];
    // The room's voice stops with its session; no voice-left notice goes out.
    app.voice_sessions.erase(room.topic);
    if (room.handle) spawn_leave_notice(room.handle);
    app.rooms.erase(app.rooms.begin() + static_cast<std::ptrdiff_t>(i));

    const std::size_t n = app.rooms.size();
    if (n == 0) {
        app.selected_room.reset();
    } else if (app.selected_room) {
        // Keeps the selection on the same room after the later ones moved down by one. With four
        // rooms and 2 selected, leaving 0 gives 1; leaving 2 itself keeps 2, now the following
        // room. If 3 is selected, leaving any room gives 2, the new last index.
        std::size_t& s = *app.selected_room;
        if (s >= n) s = n - 1;
        else if (s > i) s -= 1;
    }
    app::rebuild_message_contents(app);
    // Must follow the erase: the saved records are drawn from the live rooms, so an earlier save
    // would still include this one.
    app::save_rooms(app);
}

// Works only in a room whose secret key this user holds, since the new member list has to be
// signed with it.
Task kick_member(App& app, const base::NodeId& kicked) {
    RoomState* room = selected(app);
    if (!room || !room->room_secret_key) return Task::none();
    // Removed before the task is made, because the task takes `room->members` as the list of those
    // who stay.
    room->members.erase(kicked);
    room->online.erase(kicked);
    if (!room->handle) return Task::none();
    return kick_member_task(room->handle, *room->room_secret_key, room->members);
}

Task save_room_name(App& app) {
    // Stays a default task unless a new name is announced; the save at the end runs in either
    // case.
    Task task;
    RoomState* room = selected(app);
    if (room && room->room_secret_key && !room->name_input.empty()) {
        std::string name(rooms::trim_white_space(room->name_input));
        // A name of only white space changes nothing.
        if (!name.empty()) {
            // Copied here and moved only into the announcement, so the room keeps its name whether
            // or not it has a live handle.
            room->name = name;
            room->name_input.clear();
            if (room->handle) task = rename_room_task(std::move(name), room->handle);
        }
    }
    app::save_rooms(app);
    return task;
}

}  // namespace

// Preview results go to their own handler first; everything else is dispatched by type. The
// visitor gets a reference into this function's own copy of the message, which is why the branches
// may move texts out of it. Types without a branch, and branches that only change state, end in
// the empty task at the bottom.
Task update(App& app, Message message) {
    if (is_preview_result(message)) return apply_preview_result(app, std::move(message));
    return std::visit(
        [&](auto& m) -> Task {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::SelectRoom>) {
                return select_room(app, m.index);
            } else if constexpr (std::is_same_v<M, msg::ComposerChanged>) {
                composer_changed(app, std::move(m.text));
            } else if constexpr (std::is_same_v<M, msg::MessageTextAction>) {
                // Message texts are read-only: every action the view reports is a cursor or selection one.
                if (m.index < app.message_contents.size()) app.message_contents[m.index].perform(m.action);
            } else if constexpr (std::is_same_v<M, msg::SendMessage>) {
                return send_message(app);
            } else if constexpr (std::is_same_v<M, msg::OpenLink>) {
                // `link_may_open` decides before the system is asked to open anything; whether
                // opening worked is ignored.
                if (link_may_open(m.url)) (void)gui::open_url(m.url);
            } else if constexpr (std::is_same_v<M, msg::MessagesScrolled>) {
                return scrolled(app, m.viewport);
            } else if constexpr (std::is_same_v<M, msg::CopyRoomInviteByName>) {
                return copy_invite_by_name(app, m.name);
            } else if constexpr (std::is_same_v<M, msg::CopyInvite>) {
                return copy_invite(app, std::move(m.invite));
            } else if constexpr (std::is_same_v<M, msg::SelectRoomTab>) {
                return select_tab(app, m.tab);
            } else if constexpr (std::is_same_v<M, msg::LeaveRoom>) {
                leave_room(app, m.index);
            } else if constexpr (std::is_same_v<M, msg::KickMember>) {
                return kick_member(app, m.node_id);
            } else if constexpr (std::is_same_v<M, msg::RoomNameChanged>) {
                if (RoomState* room = selected(app)) room->name_input = std::move(m.text);
            } else if constexpr (std::is_same_v<M, msg::SaveRoomName>) {
                return save_room_name(app);
            } else if constexpr (std::is_same_v<M, msg::ToggleRightSidebar>) {
                app.right_sidebar_collapsed = !app.right_sidebar_collapsed;
                app::save_ui_settings(app);
            } else if constexpr (std::is_same_v<M, msg::SidebarResizeStart>) {
                app.sidebar_dragging = true;
            } else if constexpr (std::is_same_v<M, msg::SidebarResizeMove>) {
                // Moves count only between a start and an end. The width is held to 180 to 400: a
                // pointer at 100 gives 180, one at 500 gives 400.
                if (app.sidebar_dragging) app.sidebar_width = std::min(std::max(m.x, kSidebarMin), kSidebarMax);
            } else if constexpr (std::is_same_v<M, msg::SidebarResizeEnd>) {
                app.sidebar_dragging = false;
                // Saved once at the end of the drag, not on every move.
                app::save_ui_settings(app);
            }
            return Task::none();
        },
        message.value);
}

}  // namespace kelu_client::chat
