/*
 * Checks the room pane as a whole and its parts: header, voice strip, composer, typing line,
 * members panel and room settings. Each test starts from the fixture's App with one selected room,
 * changes a few fields, builds a view and lays it out in a harness. It then reads texts, colours
 * and positions, or presses something and unpacks the message. A press does not change the App,
 * and a view shows the App as it was when built, so the tests set fields themselves and build a
 * new view after each change.
 */
#include <gtest/gtest.h>

#include "src/client/views/chat.h"
#include "src/client/views/theme.h"
#include "tests/client/views/chat_fixture.h"

namespace kelu_client::views::chat {
namespace {

using namespace testing;

TEST(RoomPane, WithoutAValidSelectionShowsOnlyTheHint) {
    // The fixture has one room, so index 1 lies past the end. It has to be handled like no
    // selection and must not be used to reach into the list.
    for (std::optional<std::size_t> sel : {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
        App app = room_app();
        app.selected_room = sel;
        gui::Harness h;
        auto e = room_pane(app);
        laid_out(h, e);
        EXPECT_TRUE(gui::find_text(e.node(), "Select a room to start chatting"));
        EXPECT_FALSE(gui::find_text(e.node(), "general"));
        EXPECT_FALSE(gui::find_text(e.node(), "Join Voice"));
    }
}

TEST(RoomPane, ExactlyTheRoomsTabIsSelectedAndEachTabButtonSelectsItsTab) {
    // The tab buttons are looked up by the code point of their icon.
    const std::pair<RoomTab, char32_t> tabs[] = {
        {RoomTab::Chat, 0xF24A}, {RoomTab::Members, 0xF4CF}, {RoomTab::Settings, 0xF3E2}};
    for (auto [current, _] : tabs) {
        App app = room_app();
        room(app).tab = current;
        gui::Harness h;
        auto e = room_pane(app);
        laid_out(h, e);
        int selected = 0;
        for (auto [tab, glyph] : tabs) {
            auto q = gui::find_text(e.node(), gui::utf8(glyph));
            ASSERT_TRUE(q);
            const bool white = q.node().text_color == kText;
            EXPECT_EQ(white, tab == current);
            if (!white) {
                EXPECT_EQ(q.node().text_color, kSecondary);
            }
            // Adds 0 or 1 per tab; the sum checked after the loop shows that exactly one was drawn
            // as selected.
            selected += white;
            // The button of the current tab is pressed as well, and it too reports its own tab.
            auto m = as_msg<msg::SelectRoomTab>(q.press());
            ASSERT_TRUE(m);
            EXPECT_EQ(m->tab, tab);
        }
        EXPECT_EQ(selected, 1);
    }
}

TEST(RoomPane, VoiceButtonJoinsOrLeavesByTheRoomsSession) {
    App app = room_app();
    // Sets this room's topic apart from the default TopicId{}, which stands for another room
    // further down.
    room(app).topic[0] = 7;
    gui::Harness h;
    {
        auto e = room_pane(app);
        laid_out(h, e);
        auto q = gui::find_text(e.node(), "Join Voice");
        ASSERT_TRUE(q);
        EXPECT_EQ(q.node().text_color, kSuccess);
        EXPECT_TRUE(as_msg<msg::JoinVoice>(q.press()));
    }
    app.voice_sessions[TopicId{}] = nullptr;  // another room's session changes nothing
    {
        auto e = room_pane(app);
        laid_out(h, e);
        EXPECT_TRUE(gui::find_text(e.node(), "Join Voice"));
    }
    // The session pointer is null, yet the button changes to "Leave": having an entry for the
    // topic decides, not what the entry points to.
    app.voice_sessions[room(app).topic] = nullptr;
    auto e = room_pane(app);
    laid_out(h, e);
    auto q = gui::find_text(e.node(), "Leave");
    ASSERT_TRUE(q);
    EXPECT_EQ(q.node().text_color, kDanger);
    EXPECT_TRUE(as_msg<msg::LeaveVoice>(q.press()));
    EXPECT_FALSE(gui::find_text(e.node(), "Join Voice"));
}

// Pressing sends the same toggle message in both states; just the colour tells whether the sidebar
// is open.
TEST(RoomPane, SidebarToggleColourFollowsTheSidebar) {
    for (bool collapsed : {false, true}) {
        App app = room_app();
        app.right_sidebar_collapsed = collapsed;
        gui::Harness h;
        auto e = room_pane(app);
        laid_out(h, e);
        auto q = gui::find_text(e.node(), gui::utf8(0xF45E));
        ASSERT_TRUE(q);
        EXPECT_EQ(q.node().text_color, collapsed ? kMuted : kPrimary);
        EXPECT_TRUE(as_msg<msg::ToggleRightSidebar>(q.press()));
    }
}

TEST(RoomPane, NoVoiceStripAndNoGapWithoutParticipants) {
    App app = room_app();
    gui::Harness h;
    auto e = room_pane(app);
    laid_out(h, e);
    auto list = gui::find_id(e.node(), "messages");
    ASSERT_TRUE(list);
    EXPECT_FLOAT_EQ(list.bounds().y, 48.0f);  // right under the 48-high header

    // One participant is enough for the strip to appear, and it must push the list down by more
    // than 36 below the header.
    room(app).voice_participants.insert(node(2));
    auto with = room_pane(app);
    laid_out(h, with);
    EXPECT_TRUE(gui::find_text(with.node(), "CONNECTED"));
    EXPECT_GT(gui::find_id(with.node(), "messages").bounds().y, 48.0f + 36.0f);
}

// A row needs both an item and a content at its index. With 5 items and 3 contents m0 to m2
// appear; with 7 contents m5 and m6 stay out because they have no item.
TEST(RoomPane, RowsAreTheShorterOfItemsAndContents) {
    for (std::size_t contents : {0u, 3u, 5u, 7u}) {
        App app = room_app();
        for (int i = 0; i < 5; ++i) types::insert_chat_item(room(app).items, "ada", "m" + std::to_string(i), kTs + i);
        // Filled by hand, because rebuilding the contents from the items could not give the
        // unequal lengths needed here.
        for (std::size_t i = 0; i < contents; ++i) app.message_contents.emplace_back("m" + std::to_string(i));
        gui::Harness h;
        auto e = room_pane(app);
        laid_out(h, e);
        for (std::size_t i = 0; i < 7; ++i)
            EXPECT_EQ(bool(gui::find_text(e.node(), "m" + std::to_string(i))), i < std::min<std::size_t>(5, contents))
                << contents << " " << i;
    }
}

TEST(RoomPane, ComposerSendsOnEnterEvenWhenEmptyAndReportsEdits) {
    App app = room_app();
    gui::Harness h;
    auto e = room_pane(app);
    laid_out(h, e);
    auto input = gui::find_kind(e.node(), gui::Kind::TextInput);
    ASSERT_TRUE(input);
    EXPECT_EQ(input.node().ext().placeholder, "Message #general...");
    EXPECT_EQ(input.node().ext().value, "");
    // The field is empty and Enter still produces SendMessage, so whoever handles the message has
    // to deal with an empty text.
    EXPECT_TRUE(as_msg<msg::SendMessage>(input.submit()));
    auto edit = as_msg<msg::ComposerChanged>(input.input("hello there"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, "hello there");

    // The plus area picks a file, by a real press in the harness.
    auto plus = gui::find_text(e.node(), gui::utf8(0xF4FE));
    ASSERT_TRUE(plus);
    EXPECT_TRUE(first_msg<msg::PickFile>(h.click(e, plus.bounds().center())));
}

TEST(RoomPane, RemovedRoomShowsTheNoticeInsteadOfTheComposerAndKeepsTheRest) {
    App app = room_app();
    room(app).removed = true;
    types::insert_chat_item(room(app).items, "ada", "still here", kTs);
    app::rebuild_message_contents(app);
    // A default time is enough, since the line goes by the names in the map and not by how old the
    // entries are.
    app.typing["ash"] = MonoTime{};
    gui::Harness h;
    auto e = room_pane(app);
    laid_out(h, e);
    EXPECT_TRUE(gui::find_text(e.node(), "You have been removed from this room."));
    EXPECT_FALSE(gui::find_kind(e.node(), gui::Kind::TextInput));
    EXPECT_TRUE(gui::find_text(e.node(), "still here"));
    EXPECT_TRUE(gui::find_text(e.node(), "ash is typing\xE2\x80\xA6"));
}

TEST(TypingLine, TextFollowsTheNumberOfNames) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"ash"}, "ash is typing\xE2\x80\xA6"},
        {{"elm", "ash"}, "ash and elm are typing\xE2\x80\xA6"},  // in the map's order
        {{"ash", "elm", "oak"}, "Several people are typing\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        // The map orders the names, so "elm" then "ash" reads "ash and elm". From three names on
        // none is mentioned, which keeps the line short.
        std::map<std::string, MonoTime> typing;
        for (const auto& n : c.names) typing[n] = MonoTime{};
        EXPECT_EQ(typing_text(typing), c.text);
    }
    gui::Harness h;
    auto empty = typing_line({});
    laid_out(h, empty);
    // With nobody typing the line still takes its 16 of height, so its neighbours do not move when
    // someone starts.
    EXPECT_FLOAT_EQ(empty.node().bounds.height, 16.0f);
}

TEST(VoiceStrip, RightPressOnAnotherTileOpensThePopoverOthersDoNothing) {
    App app = room_app();
    const auto own = node(1), peer = node(0xAB);
    room(app).voice_participants = {own, peer};
    room(app).members[own] = "me";
    gui::Harness h;
    // The third argument is the local speaking flag, which applies to the own tile.
    auto e = voice_strip(room(app), own, false, app.peer_volumes);
    laid_out(h, e);
    // Presses and releases a button at the centre of the label, where 0 is left and 1 is right.
    // The output of the press frame is returned, so the popover has to open on the press itself.
    // The release frame leaves the button up for the next call.
    auto press = [&](const char* label, int button) {
        auto q = gui::find_text(e.node(), label);
        EXPECT_TRUE(q) << label;
        gui::FrameInput in;
        in.mouse = q.bounds().center();
        in.mouse_inside = true;
        in.pressed[button] = in.down[button] = true;
        auto out = h.frame(e, in);
        in.pressed[button] = in.down[button] = false;
        in.released[button] = true;
        h.frame(e, in);
        return out;
    };
    // The peer is not a member: shown by its id's first 4 bytes, initial the upper-cased first digit.
    auto popover = first_msg<msg::OpenVolumePopover>(press("abababab", 1));
    ASSERT_TRUE(popover);
    EXPECT_EQ(popover->name, "abababab");
    EXPECT_EQ(popover->node_id, peer);
    EXPECT_TRUE(gui::find_text(e.node(), "A"));
    // The left button does nothing on a peer's tile, and neither button does anything on the own
    // tile.
    EXPECT_TRUE(press("abababab", 0).messages.empty());
    EXPECT_TRUE(press("me", 1).messages.empty());
    EXPECT_TRUE(press("me", 0).messages.empty());
}

TEST(VoiceStrip, SpeakingFollowsTheLocalFlagForOwnTileAndTheRoomSetForOthers) {
    App app = room_app();
    const auto own = node(1), peer = node(2);
    room(app).voice_participants = {own, peer};
    room(app).members = {{own, "me"}, {peer, "\xC3\x9F" "ig"}};
    // The own id is in the room's set while the local flag is false, so both tiles must read
    // CONNECTED. In the second half the set names the peer and the flag is true, so both read
    // SPEAKING.
    room(app).speaking = {own};  // the room set does not decide the own tile
    gui::Harness h;
    auto e = voice_strip(room(app), own, false, app.peer_volumes);
    laid_out(h, e);
    EXPECT_EQ(gui::find_all_containing(e.node(), "CONNECTED").size(), 2u);
    EXPECT_TRUE(gui::find_text(e.node(), "SS"));  // the whole upper case of ß
    room(app).speaking = {peer};
    auto e2 = voice_strip(room(app), own, true, app.peer_volumes);
    laid_out(h, e2);
    EXPECT_EQ(gui::find_all_containing(e2.node(), "SPEAKING").size(), 2u);
}

// The label is hidden when the rounded percentage equals the default of 80, not when the volume
// itself does: 0.795 rounds from 79.5 to 80 and is hidden, 0.805 rounds from 80.5 to 81 and is
// shown. A peer without a stored volume has the default.
TEST(VoiceStrip, VolumePercentRoundsHalvesAwayFromZeroAndHidesTheDefault) {
    struct Case {
        std::optional<float> volume;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {0.8f, std::nullopt}, {1.0f, "100%"},
        {0.0f, "0%"},                 {0.805f, "81%"},      {0.795f, std::nullopt},
    };
    for (const auto& c : cases) {
        App app = room_app();
        const auto peer = node(2);
        room(app).voice_participants = {peer};
        room(app).members[peer] = "ash";
        if (c.volume) app.peer_volumes.insert(peer, *c.volume);
        gui::Harness h;
        auto e = voice_strip(room(app), node(1), false, app.peer_volumes);
        laid_out(h, e);
        auto pct = gui::find_all_containing(e.node(), "%");
        if (c.shown) {
            ASSERT_EQ(pct.size(), 1u);
            EXPECT_EQ(gui::node_text(pct[0].node()), *c.shown);
        } else {
            // gtest evaluates the streamed text just on failure, so pct[0] is not read while the
            // list is empty.
            EXPECT_TRUE(pct.empty()) << gui::node_text(pct[0].node());
        }
    }
    // Converting NaN or a value out of range to an integer is undefined in C++, so these are
    // settled beforehand: NaN gives 0, and a huge value stops at the largest 32-bit integer.
    EXPECT_EQ(volume_percent(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(volume_percent(1e30f), std::numeric_limits<std::int32_t>::max());
}

TEST(MembersPanel, OwnEntryFirstKickOnlyForTheOwnerOnOthersAndRingsShowPresence) {
    App app = room_app();
    const auto me = node(3), amber = node(1), birch = node(2);
    room(app).members = {{amber, "Amber"}, {birch, "birch"}, {me, "zed"}};
    room(app).online = {me, birch};
    // The app holds its own id as hex text; 32 times "03" spells the id of node(3), which is zed.
    for (int i = 0; i < 32; ++i) app.node_id_hex += "03";
    room(app).tab = RoomTab::Members;
    for (bool owner : {false, true}) {
        // Holding the room's secret key is what makes the user the owner. The key stays in the app
        // after this, which is fine because the owner case runs last.
        if (owner) room(app).room_secret_key.emplace();
        gui::Harness h;
        auto e = room_pane(app);
        laid_out(h, e);
        EXPECT_TRUE(gui::find_text(e.node(), "MEMBERS \xE2\x80\x94 3"));
        auto you = gui::find_text(e.node(), "zed (you)");
        auto a = gui::find_text(e.node(), "Amber");
        auto b = gui::find_text(e.node(), "birch");
        ASSERT_TRUE(you && a && b);
        EXPECT_LT(you.bounds().y, a.bounds().y);
        EXPECT_LT(a.bounds().y, b.bounds().y);
        auto kicks = gui::find_all_containing(e.node(), "Kick");
        ASSERT_EQ(kicks.size(), owner ? 2u : 0u);
        if (owner) {
            std::set<base::NodeId> kicked;
            // Collecting the ids in a set proves that the two buttons aim at two different members
            // and that neither aims at the user.
            for (auto& k : kicks) kicked.insert(as_msg<msg::KickMember>(k.press())->node_id);
            EXPECT_EQ(kicked, (std::set<base::NodeId>{amber, birch}));
        }
        // The ring around each avatar: success for online members, grey for the others.
        auto ring_of = [&](const gui::Query& label) {
            // Climbs from the name label to its row, recognised by having at least three children,
            // the first of them styled. That child is the avatar, and the style has to be called
            // with a theme before its border colour can be read.
            for (auto* n : label.path())
                if (n->kind == gui::Kind::Row && n->children.size() >= 3 && n->children[0]->container_style)
                    return n->children[0]->container_style(gui::Theme::dark()).border.color;
            // Reached when no such row is found; transparent matches none of the expected colours,
            // so the comparison fails.
            return gui::Color::transparent();
        };
        EXPECT_EQ(ring_of(you), kSuccess);
        EXPECT_EQ(ring_of(b), kSuccess);
        EXPECT_EQ(ring_of(a), kMuted);
    }
}

TEST(MembersPanel, EmptyRoomAndAnUndecodableOwnIdWithOwnership) {
    App app = room_app();
    room(app).tab = RoomTab::Members;
    gui::Harness h;
    auto e = room_pane(app);
    laid_out(h, e);
    EXPECT_TRUE(gui::find_text(e.node(), "MEMBERS \xE2\x80\x94 0"));
    EXPECT_TRUE(gui::find_text(e.node(), "No members"));

    room(app).members = {{node(1), "a"}, {node(2), "b"}};
    room(app).room_secret_key.emplace();
    // Text that cannot be decoded leaves the user without an own id. No entry is marked "(you)",
    // and the owner gets a Kick button on both members.
    app.node_id_hex = "not hex";
    auto e2 = room_pane(app);
    laid_out(h, e2);
    EXPECT_EQ(gui::find_all_containing(e2.node(), "Kick").size(), 2u);
    EXPECT_TRUE(gui::find_all_containing(e2.node(), "(you)").empty());
}

// Names are compared by their lower-case bytes, so "Amber" comes before "birch" and "a" before
// "ab". É starts with byte C3, above the 7A of z, and therefore sorts after "zoe".
TEST(MemberOrder, OwnFirstThenFullLowerCaseBytesAndStableForEqualNames) {
    using Entry = std::pair<const base::NodeId, std::string>;
    struct Case {
        std::vector<std::pair<std::uint8_t, std::string>> members;  // in map order
        std::optional<std::uint8_t> own;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{1, "birch"}, {2, "Amber"}, {3, "cedar"}}, std::nullopt, {"Amber", "birch", "cedar"}},
        {{{1, "birch"}, {2, "Amber"}, {3, "cedar"}}, 3, {"cedar", "Amber", "birch"}},
        {{{1, "Sand"}, {2, "sand"}}, std::nullopt, {"Sand", "sand"}},
        {{{1, "sand"}, {2, "Sand"}}, std::nullopt, {"sand", "Sand"}},
        {{{1, "birch"}, {2, "Amber"}, {3, "amber"}}, std::nullopt, {"Amber", "amber", "birch"}},
        {{{1, "ab"}, {2, "a"}}, std::nullopt, {"a", "ab"}},
        {{{1, "\xC3\x89mile"}, {2, "zoe"}}, std::nullopt, {"zoe", "\xC3\x89mile"}},  // é sorts after z
    };
    for (const auto& c : cases) {
        std::vector<Entry> entries;
        for (const auto& [b, n] : c.members) entries.emplace_back(node(b), n);
        std::vector<const Entry*> refs;
        // Pointers are taken after the entries are complete, since a growing vector would move
        // them. Sorting pointers is needed because the const id in a pair keeps the pairs from
        // being assigned.
        for (const auto& e : entries) refs.push_back(&e);
        std::optional<base::NodeId> own;
        if (c.own) own = node(*c.own);
        // "Sand" and "sand" compare as equal, so member_order puts neither first; the stable sort
        // then keeps them in map order.
        std::stable_sort(refs.begin(), refs.end(), [&](auto* a, auto* b) { return member_order(own, *a, *b); });
        std::vector<std::string> got;
        for (auto* r : refs) got.push_back(r->second);
        EXPECT_EQ(got, c.expected);
    }
}

// The initial comes from the first argument and the line shown from the second. The extra "Owner"
// line must fit beside the avatar, so that both rows stay 44 high.
TEST(MemberRow, OwnerLineUnderTheLabelAndEqualHeights) {
    gui::Harness h;
    auto owner = member_row("ash", "ash (you)", true);
    auto plain = member_row("elm", "elm", false);
    laid_out(h, owner);
    laid_out(h, plain);
    auto label = gui::find_text(owner.node(), "ash (you)");
    auto line = gui::find_text(owner.node(), "Owner");
    ASSERT_TRUE(label && line);
    EXPECT_GT(line.bounds().y, label.bounds().y);
    EXPECT_EQ(line.node().text_color, kSecondary);
    EXPECT_FALSE(gui::find_text(plain.node(), "Owner"));
    EXPECT_FLOAT_EQ(owner.node().bounds.height, plain.node().bounds.height);
    EXPECT_FLOAT_EQ(owner.node().bounds.height, 32.0f + 12.0f);  // the avatar and the row's padding
    EXPECT_TRUE(gui::find_text(owner.node(), "A"));
}

TEST(RoomSettings, OwnerEditsTheNameAndTheLeaveLabelFollowsMembers) {
    App app = room_app();
    room(app).tab = RoomTab::Settings;
    room(app).invite = "kelu1" + std::string(56, 'x');  // 61 characters
    app.selected_room = 0;
    gui::Harness h;
    {
        auto e = room_pane(app);
        laid_out(h, e);
        // The fixture's room has no members here, and the label is still "Leave Room": without the
        // secret key the number of members does not matter.
        EXPECT_TRUE(gui::find_text(e.node(), "Leave Room"));
        EXPECT_FALSE(gui::find_kind(e.node(), gui::Kind::TextInput));
        EXPECT_FALSE(gui::find_text(e.node(), "Save"));
        auto copy = as_msg<msg::CopyInvite>(gui::find_text(e.node(), "Copy").press());
        ASSERT_TRUE(copy);
        // The button copies the whole invite of 61 characters, although the panel shows 60 of them
        // and an ellipsis.
        EXPECT_EQ(copy->invite, *room(app).invite);
        EXPECT_TRUE(gui::find_text(e.node(), room(app).invite->substr(0, 60) + "\xE2\x80\xA6"));
    }
    room(app).room_secret_key.emplace();
    for (std::size_t members : {0u, 1u, 2u}) {
        room(app).members.clear();
        for (std::size_t i = 0; i < members; ++i) room(app).members[node(std::uint8_t(i + 1))] = "m";
        auto e = room_pane(app);
        laid_out(h, e);
        // For the owner the label depends on who would stay behind: with no member or just one it
        // says "Delete Room", from two on "Leave Room". Both labels send the same LeaveRoom
        // message with the room's index.
        auto leave = gui::find_text(e.node(), members < 2 ? "Delete Room" : "Leave Room");
        ASSERT_TRUE(leave) << members;
        EXPECT_EQ(as_msg<msg::LeaveRoom>(leave.press())->index, 0u);
        auto input = gui::find_kind(e.node(), gui::Kind::TextInput);
        ASSERT_TRUE(input);
        EXPECT_EQ(input.node().ext().value, "general");  // the empty buffer shows the name
        EXPECT_TRUE(as_msg<msg::SaveRoomName>(input.submit()));
        EXPECT_TRUE(as_msg<msg::SaveRoomName>(gui::find_text(e.node(), "Save").press()));
        EXPECT_EQ(as_msg<msg::RoomNameChanged>(input.input("new"))->text, "new");
    }
    // A room without an invite has no invite section at all, heading included.
    room(app).invite.reset();
    auto e = room_pane(app);
    laid_out(h, e);
    EXPECT_FALSE(gui::find_text(e.node(), "Invite Link"));
}

// The limit counts code points, not bytes. Sixty é take 120 bytes and are shown whole; one more
// letter makes 61, and the text is cut after the sixtieth é, not in the middle of one. The
// ellipsis comes on top of the sixty.
TEST(RoomSettings, InviteDisplayCutsAfterSixtyCodePoints) {
    const std::string e_acute = "\xC3\xA9";
    std::string sixty_wide;
    for (int i = 0; i < 60; ++i) sixty_wide += e_acute;
    struct Case {
        std::string invite, shown;
    };
    const Case cases[] = {
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::string(60, 'a') + "\xE2\x80\xA6"},
        {sixty_wide, sixty_wide},
        {sixty_wide + "b", sixty_wide + "\xE2\x80\xA6"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(invite_display(c.invite), c.shown);
}

}  // namespace
}  // namespace kelu_client::views::chat
