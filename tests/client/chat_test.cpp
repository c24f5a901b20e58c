// The conversation arms on an App without a node: room selection, the composer's send and typing
// pace, clipboard and tabs, leaving rooms, the owner's removal and rename, the sidebars, the links
// that may be opened and the member list a removal signs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "persistence_fixture.h"
#include "room_fixture.h"
#include "src/client/app.h"
#include "src/client/chat_tasks.h"
#include "src/client/handlers.h"
#include "src/core/room.h"

namespace {

using namespace kelu_client;
using namespace kelu_test;
namespace room = kelu_core::room;
using namespace std::chrono_literals;

// Fills every byte with b, so ids built from the same number are equal and ids from different
// numbers differ; id_of(2) in a setup and in a later check name the same member.
base::NodeId id_of(std::uint8_t b) {
    base::NodeId id{};
    id.fill(b);
    return id;
}

// The window-system actions a task asks for, batches flattened; futures counted apart.
struct TaskShape {
    std::vector<gui::Action> actions;
    std::size_t futures = 0;
};
// Walks depth first in list order, so the collected actions keep the order of the batches. A
// future is only counted, not run, and a body of another kind adds nothing, which leaves an empty
// shape.
void shape_of(Task& t, TaskShape& out) {
    auto& body = t.body();
    if (auto* op = std::get_if<Task::Op>(&body)) out.actions.push_back(op->action);
    else if (std::holds_alternative<Task::Future>(body)) ++out.futures;
    else if (auto* v = std::get_if<std::vector<Task>>(&body))
        for (auto& sub : *v) shape_of(sub, out);
}
// Takes the task by value because the walk needs a mutable one; the result of an update can be
// passed in directly.
TaskShape shape_of(Task t) {
    TaskShape s;
    shape_of(t, s);
    return s;
}
// Gives the vertical offset of the first scroll in the task, or nothing when the task does not
// scroll. An offset of 0 is therefore a real answer and differs from no scroll.
std::optional<float> snapped_to(Task t) {
    // The loop binds to a member of the temporary shape, which keeps the whole temporary alive
    // until the loop ends.
    for (auto& a : shape_of(std::move(t)).actions)
        if (auto* s = std::get_if<gui::action::ScrollTo>(&a)) return s->offset.y;
    return std::nullopt;
}
// The text written to the clipboard, when every clipboard write of the task writes that one text.
std::optional<std::string> clipboard_of(Task t, bool* primary_too = nullptr) {
    std::optional<std::string> text;
    bool primary = false;
    for (auto& a : shape_of(std::move(t)).actions) {
        auto* c = std::get_if<gui::action::ClipboardWrite>(&a);
        if (!c) continue;
        // Two writes with different texts make the answer nothing, and this return leaves
        // primary_too as the caller had it.
        if (text && *text != c->text) return std::nullopt;
        text = c->text;
        primary = primary || c->primary;
    }
    // Reached also when there was no clipboard write: the flag then becomes false and the text is
    // empty. Overwriting it lets a test reuse one variable for several calls.
    if (primary_too) *primary_too = primary;
    return text;
}

// Gives each test a data folder and an App with three rooms holding one message each.
// app_.rooms[i] is built from rooms_[i], so a test can take the invite, topic id or signing key
// from the same index.
class Chat : public StorageTest {
protected:
    void SetUp() override {
        // This override replaces the base SetUp, so the base one has to be called by hand.
        StorageTest::SetUp();
        app_.data_dir = data_dir();
        for (const char* name : {"one", "two", "three"}) {
            rooms_.push_back(test_room(name));
            app_.rooms.push_back(state_of(rooms_.back()));
            // The message text is the room's name, which is why selecting all text in room 0 later
            // yields "one".
            app_.rooms.back().items.push_back(ChatItem{{content::Text{}}, "Ada", name, "", 1, false});
        }
    }
    // Reads the rooms back from disk in file order and takes each name from the decoded invite, so
    // it suits rooms whose name still matches their invite. A failed load gives an empty list,
    // just like a file without rooms.
    std::vector<std::string> saved_names() {
        std::vector<std::string> out;
        auto saved = persistence::load_rooms(data_dir());
        if (!saved) return out;
        for (auto& s : *saved) out.push_back(room::parse_invite(s.invite_str)->room_name);
        return out;
    }
    App app_ = app::initial_state();
    std::vector<TestRoom> rooms_;
};

// ---- selection, composer, tabs ---------------------------------------------------------------------

TEST_F(Chat, SelectingARoomMarksItReadAndRestoresItsScrollAndAnIndexPastTheEndChangesNothing) {
    struct Case {
        std::size_t index;
        std::optional<float> want_snap;  // nothing: no task at all
        std::size_t want_selected;
        bool want_popover;
    };
    // Room 1 gets values that differ from a fresh room, so that both the restored offset and the
    // cleared unread count can be seen.
    app_.rooms[1].scroll_offset = 120.0f;
    app_.rooms[1].unread = 3;
    // The cases share one App and build on each other: room 1, then room 0, then index 7, which
    // must leave room 0 selected. Room 0 has offset 0, so a scroll to 0 is still expected there,
    // while index 7 gives no scroll.
    for (const Case& c : {Case{1, 120.0f, 1, false}, Case{0, 0.0f, 0, false}, Case{7, std::nullopt, 0, true}}) {
        // Opened again before each step, because a valid selection closes it and only the index
        // past the end may leave it open.
        app_.volume_popover = std::pair{std::string("Bob"), id_of(2)};
        auto snap = snapped_to(app_.update(msg::SelectRoom{c.index}));
        EXPECT_EQ(app_.selected_room, c.want_selected) << c.index;
        EXPECT_EQ(app_.volume_popover.has_value(), c.want_popover) << c.index;
        EXPECT_EQ(snap, c.want_snap) << c.index;
        // Every room has one message, so the size is 1 after a switch and stays 1 when the index
        // is ignored.
        EXPECT_EQ(app_.message_contents.size(), 1u) << c.index;
    }
    EXPECT_EQ(app_.rooms[1].unread, 0u);
}

TEST_F(Chat, ASendWithoutTheLiveRoomKeepsTheTextShowsNothingAndSaysTheRoomIsNotReady) {
    struct Case {
        std::optional<std::size_t> selected;
        std::string composer;
        std::string want_status;
    };
    // Room 0 exists but has no live room behind it, so it gets the same message as no selection
    // and as index 9. The blank case mixes ASCII white space with U+00A0 and U+3000: a check that
    // knew only ASCII would take it for text and set the status.
    const std::vector<Case> cases = {
        {0, "  hello  ", "Room not ready yet, try again."},
        {std::nullopt, "hello", "Room not ready yet, try again."},
        {9, "hello", "Room not ready yet, try again."},
        {0, " \t\n\xC2\xA0\xE3\x80\x80", ""},  // only white space: nothing at all
        {0, "", ""},
    };
    for (const auto& c : cases) {
        app_.selected_room = c.selected;
        app_.composer = c.composer;
        // Cleared first, so that an empty status afterwards proves the send wrote none, rather
        // than showing what an earlier case left.
        app_.status.clear();
        EXPECT_TRUE(app_.update(msg::SendMessage{}).is_none());
        EXPECT_EQ(app_.composer, c.composer);
        EXPECT_EQ(app_.status, c.want_status) << c.composer;
        for (const auto& r : app_.rooms) EXPECT_EQ(r.items.size(), 1u) << "nothing inserted";
    }
}

TEST_F(Chat, TypingNoticesArePacedAtTwoWholeSecondsAndAnEmptyComposerStartsNone) {
    struct Case {
        std::optional<std::chrono::milliseconds> last_ago;
        std::string text;
        bool due;
    };
    // 1.9 seconds after the last notice is too early and 2.1 seconds is due. The 100 ms on each
    // side leave room for the time that passes between reading the clock and the update. The 5 s
    // case shows that an empty text starts no notice even when the pace would allow one.
    const std::vector<Case> cases = {
        {std::nullopt, "a", true}, {1900ms, "ab", false}, {2100ms, "abc", true}, {5s, "", false},
        {std::nullopt, "", false},
    };
    app_.selected_room.reset();  // no room: the pace still moves
    for (const auto& c : cases) {
        // Taken ahead of the update, so a fresh stamp cannot be smaller. An old stamp lies before
        // this moment, so one left unchanged would fail the check for the due cases.
        const auto before = std::chrono::steady_clock::now();
        std::optional<MonoTime> last;
        if (c.last_ago) last = before - *c.last_ago;
        app_.last_typing_sent = last;
        EXPECT_TRUE(app_.update(msg::ComposerChanged{c.text}).is_none());
        EXPECT_EQ(app_.composer, c.text);
        if (c.due) {
            ASSERT_TRUE(app_.last_typing_sent);
            EXPECT_GE(*app_.last_typing_sent, before) << c.text;
        } else {
            // Compares the exact old value, including none, so a notice that is not due must not
            // move the stamp at all.
            EXPECT_EQ(app_.last_typing_sent, last) << c.text;
        }
    }
}

TEST_F(Chat, TabsInvitesAndTextSelectionsActOnlyOnWhatExists) {
    app_.selected_room = 2;
    app_.rooms[2].scroll_offset = 55.0f;
    // Only the chat tab scrolls; opening another tab must leave the list's saved offset alone, or
    // the return to 55 below would fail.
    EXPECT_FALSE(snapped_to(app_.update(msg::SelectRoomTab{RoomTab::Members})));
    EXPECT_EQ(app_.rooms[2].tab, RoomTab::Members);
    EXPECT_EQ(snapped_to(app_.update(msg::SelectRoomTab{RoomTab::Chat})), 55.0f) << "the chat tab returns to its place";
    // Index 5 lies past the three rooms, so the tab change has no room to act on.
    app_.selected_room = 5;
    EXPECT_TRUE(app_.update(msg::SelectRoomTab{RoomTab::Settings}).is_none());

    // invites: the create dialog notes the copy; the first room of a name decides
    bool primary = false;
    // The open dialog is what records invite_copied; the second copy below runs with no dialog and
    // must still write the text.
    app_.modal = modal::CreateRoom{};
    EXPECT_EQ(clipboard_of(app_.update(msg::CopyInvite{"kelu:v2:x"}), &primary), "kelu:v2:x");
    EXPECT_TRUE(primary) << "and to the primary selection";
    EXPECT_TRUE(std::get<modal::CreateRoom>(app_.modal).invite_copied);
    app_.modal = modal::None{};
    EXPECT_EQ(clipboard_of(app_.update(msg::CopyInvite{"kelu:v2:y"})), "kelu:v2:y");
    // Rooms 0 and 1 now share the name "one", so the copied invite tells which of them the lookup
    // chose.
    app_.rooms[1].name = "one";
    EXPECT_EQ(clipboard_of(app_.update(msg::CopyRoomInviteByName{"one"}), &primary), rooms_[0].invite);
    EXPECT_FALSE(primary) << "the standard clipboard only";
    // Room 1 still has an invite, so a lookup that moved on to the next match would return a task
    // here.
    app_.rooms[0].invite.reset();
    EXPECT_TRUE(app_.update(msg::CopyRoomInviteByName{"one"}).is_none()) << "the first match has no invite";
    EXPECT_TRUE(app_.update(msg::CopyRoomInviteByName{"nobody"}).is_none());

    // selections in message texts: applied in range, ignored past the end
    app_.selected_room = 0;
    // The selection was set directly instead of through SelectRoom, so the editor contents have to
    // be rebuilt for room 0 by hand.
    app::rebuild_message_contents(app_);
    app_.update(msg::MessageTextAction{{gui::EditorAction::Kind::SelectAll, 0}, 0});
    EXPECT_EQ(app_.message_contents[0].selected_text(), "one");
    // Room 0 has one message, so index 4 has no editor to act on and the update just has to
    // return.
    app_.update(msg::MessageTextAction{{gui::EditorAction::Kind::SelectAll, 0}, 4});
}

TEST(ChatLinks, OnlyHttpAndHttpsLinksWithoutControlCharactersMayOpen) {
    struct Case {
        std::string link;
        bool may;
    };
    // The scheme is matched without regard to case, and a link without a scheme is refused. The
    // last two byte pairs share the lead byte 0xC2, so the decision has to rest on the decoded
    // character: U+0085 is refused and U+00A0 is allowed.
    const std::vector<Case> cases = {
        {"https://example.org/a?b=c#d", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://Example.org", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://example.org/", false},
        {"example.org", false},
        {"https://example.org/\x01x", false},
        {"https://example.org/\nx", false},
        {"https://example.org/\x7F", false},
        {"https://example.org/\xC2\x85", false},  // NEXT LINE, a C1 control
        {"https://example.org/\xC2\xA0", true},   // NO-BREAK SPACE is no control
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::link_may_open(c.link), c.may) << c.link;
}

// ---- leaving and administration -----------------------------------------------------------------------

TEST_F(Chat, LeavingARoomFixesTheSelectionDropsItsVoiceAndSavesTheRest) {
    struct Case {
        std::size_t rooms;
        std::optional<std::size_t> selected;
        std::size_t leave;
        std::optional<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {3, 2, 2, 1},                       // the selected last room: the one before it
        {3, 1, 1, 1},                       // the selected middle room: the one after it
        {3, 2, 0, 1},                       // a room above the selection: the same room, one lower
        {3, 0, 2, 0},                       // a room below: unchanged
        {1, 0, 0, std::nullopt},            // the only room
        {3, std::nullopt, 1, std::nullopt}, // no selection stays none
        {3, 1, 3, 1},                       // past the end: nothing happens
    };
    for (const auto& c : cases) {
        // Each case needs its own App, because leaving changes the room list, the selection and
        // the sessions. The data folder is shared, so each save replaces the one before it.
        App app = app::initial_state();
        app.data_dir = data_dir();
        for (std::size_t i = 0; i < c.rooms; ++i) app.rooms.push_back(state_of(rooms_[i]));
        app.selected_room = c.selected;
        // A null session is enough, since only the presence of the entry is checked. It is keyed
        // by the topic of the room to be left; for an index past the end it belongs to room 0 and
        // must survive.
        app.voice_sessions[rooms_[c.leave < c.rooms ? c.leave : 0].created.room.topic_id] = nullptr;
        const std::string kept_name = c.want ? app.rooms[*c.selected < c.rooms ? *c.selected : 0].name : "";
        EXPECT_TRUE(app.update(msg::LeaveRoom{c.leave}).is_none());
        // For three rooms, leaving index 2 gives 2 rooms, while leaving index 3 keeps all 3.
        EXPECT_EQ(app.rooms.size(), c.leave < c.rooms ? c.rooms - 1 : c.rooms);
        EXPECT_EQ(app.selected_room, c.want) << c.rooms << " rooms, leave " << c.leave;
        EXPECT_EQ(app.voice_sessions.empty(), c.leave < c.rooms) << "the left room's voice session goes";
        // An index past the end saves nothing, so the file would still hold the rooms of the
        // previous case and is not compared.
        if (c.leave < c.rooms) {
            std::vector<std::string> names;
            for (const auto& r : app.rooms) names.push_back(r.name);
            EXPECT_EQ(saved_names(), names);
        }
    }
}

TEST_F(Chat, OnlyTheOwnerRemovesMembersAndTheRemovalIsLocalWithoutTheLiveRoom) {
    struct Case {
        std::optional<std::size_t> selected;
        bool owner;
        bool removed;
    };
    for (const Case& c : {Case{0, true, true}, Case{0, false, false}, Case{std::nullopt, true, false},
                          Case{8, true, false}}) {
        // Members, presence and key are set anew for each case, since a successful removal would
        // otherwise carry over into the next one.
        for (auto& r : app_.rooms) {
            r.members = {{id_of(1), "Owner"}, {id_of(2), "A"}, {id_of(3), "B"}};
            r.online = {id_of(2), id_of(3)};
            r.room_secret_key.reset();
        }
        // Holding the room's secret key is what makes this App the owner. Room 0 is owned in the
        // cases without a selection and with index 8 as well, so those show that a removal acts on
        // the selected room only.
        if (c.owner) app_.rooms[0].room_secret_key = rooms_[0].created.signing_key.seed();
        app_.selected_room = c.selected;
        EXPECT_TRUE(app_.update(msg::KickMember{id_of(2)}).is_none()) << "no live room, no notice";
        EXPECT_EQ(app_.rooms[0].members.count(id_of(2)), c.removed ? 0u : 1u);
        // The member has to leave the online set together with the member list, or a removed
        // person would still show as present.
        EXPECT_EQ(app_.rooms[0].online.count(id_of(2)), c.removed ? 0u : 1u);
        EXPECT_EQ(app_.rooms[0].members.size(), c.removed ? 2u : 3u);
    }
}

TEST_F(Chat, RenamingTrimsTheOwnersNameIgnoresBlankOnesAndAlwaysSaves) {
    struct Case {
        bool owner;
        std::string input;
        std::string want_name;
        std::string want_input;
    };
    // The input is cleared only when the rename took effect. A blank name, or an attempt by
    // someone who is not the owner, keeps both the old name and the typed text.
    const std::vector<Case> cases = {
        {true, "  Lobby \t", "Lobby", ""},
        {true, "   ", "one", "   "},  // a name of only white space changes nothing
        {true, "", "one", ""},
        {false, "Mine now", "one", "Mine now"},
    };
    for (const auto& c : cases) {
        app_.rooms[0].name = "one";
        app_.rooms[0].room_secret_key.reset();
        if (c.owner) app_.rooms[0].room_secret_key = rooms_[0].created.signing_key.seed();
        app_.selected_room = 0;
        app_.update(msg::RoomNameChanged{c.input});
        // Deleted before each save, so the file found afterwards was written by this very step,
        // even where the name did not change.
        std::filesystem::remove(file("rooms.toml"));
        EXPECT_TRUE(app_.update(msg::SaveRoomName{}).is_none());
        EXPECT_EQ(app_.rooms[0].name, c.want_name) << c.input;
        EXPECT_EQ(app_.rooms[0].name_input, c.want_input) << c.input;
        EXPECT_TRUE(std::filesystem::exists(file("rooms.toml"))) << c.input;
    }
    // Without a selected room the typed text has nowhere to go, so no room's input may take it.
    app_.selected_room.reset();
    app_.update(msg::RoomNameChanged{"dropped"});
    for (const auto& r : app_.rooms) EXPECT_NE(r.name_input, "dropped");
}

TEST_F(Chat, TheSidebarFollowsTheDragWithinItsLimitsAndSavesAtTheRelease) {
    struct Case {
        bool dragging;
        float x;
        float want;
    };
    // Widths are held between 180 and 400: 50 becomes 180, 900 becomes 400, and 250.5 passes
    // unchanged. The last case runs on the same App after the release, so the move to 300 is
    // ignored and 250.5 stays.
    const std::vector<Case> cases = {{true, 50.0f, 180.0f}, {true, 900.0f, 400.0f}, {true, 250.5f, 250.5f},
                                     {false, 300.0f, 250.5f}};
    for (const auto& c : cases) {
        if (c.dragging) app_.update(msg::SidebarResizeStart{});
        else app_.update(msg::SidebarResizeEnd{});
        // Can fail only in the first case, where it demands that starting the drag has written no
        // settings file.
        EXPECT_FALSE(std::filesystem::exists(file("ui_settings.toml")) && c.dragging && c.x == 50.0f);
        app_.update(msg::SidebarResizeMove{c.x});
        EXPECT_EQ(app_.sidebar_width, c.want) << c.x;
    }
    EXPECT_FALSE(app_.sidebar_dragging);
    EXPECT_TRUE(std::filesystem::exists(file("ui_settings.toml")));
    // Removed so that the check at the end shows the toggle saving by itself, not the file left by
    // the release.
    std::filesystem::remove(file("ui_settings.toml"));
    const bool collapsed = app_.right_sidebar_collapsed;
    app_.update(msg::ToggleRightSidebar{});
    EXPECT_NE(app_.right_sidebar_collapsed, collapsed);
    EXPECT_TRUE(std::filesystem::exists(file("ui_settings.toml")));
}

// ---- the signed list of a removal ---------------------------------------------------------------------

TEST(KickList, KeepsKnownJoinTimesCountsPastTheKnownVersionAndVerifiesForTheRoom) {
    const auto created = room::create_room("r");
    room::MemberList known = room::new_member_list(created.room.topic_id);
    // Against this list, kept drops member 2, renames member 3 and adds member 4, so one call
    // covers every way an entry can change.
    known.members = {{id_of(1), "Owner", 100}, {id_of(2), "A", 200}, {id_of(3), "B", 300}};
    known.version = 7;
    const Members kept = {{id_of(1), "Owner"}, {id_of(3), "B renamed"}, {id_of(4), "New"}};
    const std::uint64_t before = app::unix_seconds_now();
    const crypto::SigningKey key = chat::room_signing_key(created.signing_key.seed());
    // The last argument is the lowest version allowed. With 5 it has no effect, because the known
    // version 7 plus one is already higher, giving 8.
    const room::MemberList list = chat::kick_list(known, kept, created.room.topic_id, key, 5);

    EXPECT_EQ(list.room_id, created.room.topic_id) << "what members check the list against";
    EXPECT_EQ(list.version, 8u) << "newer than any list the room accepted";
    // The new list follows the order of kept, ids 1, 3 and 4, so index 1 is the renamed member
    // with the old join time and index 2 the new one.
    ASSERT_EQ(list.members.size(), 3u);
    EXPECT_EQ(list.members[0].joined_at, 100u);
    EXPECT_EQ(list.members[1].name, "B renamed");
    EXPECT_EQ(list.members[1].joined_at, 300u);
    // The join time comes from the wall clock and not from the 5 passed above, which would be far
    // below this bound.
    EXPECT_GE(list.members[2].joined_at, before) << "a member the list did not hold joins now";
    EXPECT_TRUE(room::verify_member_list(list, created.room.public_key));
    EXPECT_EQ(key.public_key(), created.room.public_key) << "the same secret always gives the room's key";

    // An empty list must still be signed and encoded; 120 bytes is the size without a single
    // member.
    const room::MemberList empty = chat::kick_list(room::new_member_list(created.room.topic_id), {},
                                                   created.room.topic_id, key, 0);
    EXPECT_EQ(room::encode_member_list(empty).size(), 120u);
    EXPECT_EQ(empty.version, 1u);

    // The owner's program restarted: its known list starts low again, but members still hold the
    // version they accepted before (1,000, from a removal at that second). A removal a second
    // later must be newer than that, and two removals within one second stay ordered.
    struct Case {
        std::uint64_t known_version, now, want;
    };
    // The version is the larger of the known one plus one and the given second. With 2 known, 3
    // loses to 1,001; with 1,001 known, 1,002 wins; with 5,000 known, 5,001 wins although the
    // clock is far behind.
    for (const Case c : {Case{2, 1'001, 1'001}, Case{1'001, 1'001, 1'002}, Case{5'000, 1'001, 5'001}}) {
        room::MemberList k = room::new_member_list(created.room.topic_id);
        k.version = c.known_version;
        EXPECT_EQ(chat::kick_list(k, kept, created.room.topic_id, key, c.now).version, c.want) << c.known_version;
    }
    // Leaves out the last argument, so the version has to come from the clock, as the fresh list's
    // own count would be far lower.
    const room::MemberList now_list = chat::kick_list(room::new_member_list(created.room.topic_id), kept,
                                                      created.room.topic_id, key);
    EXPECT_GE(now_list.version, before) << "by default the floor is the wall clock";
}

}  // namespace
