// The main screen's parts and overlays: the room sidebar, the room dialogs, the member panel, the
// volume popover, and which overlay wins and takes the pointer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/gui/gui.h"
#include "src/client/app.h"
#include "src/client/views/dialogs.h"
#include "src/client/views/members.h"
#include "src/client/views/settings.h"
#include "src/client/views/sidebar.h"
#include "src/client/views/styles.h"
#include "src/client/views/window.h"
#include "views_fixture.h"

namespace {

using namespace kelu_client;

using kelu_test::is;
using kelu_test::laid_out;
// Font set shared with the view fixture, passed to gui::layout by the tests that lay out a single
// part by hand. Tests of the whole window go through laid_out instead.
gui::FontSet& fonts() { return kelu_test::view_fonts(); }

// The last widget showing exactly `label` (a dialog's title comes before its buttons).
std::optional<Message> pressed(gui::Node& root, std::string_view label) {
    // Overwriting q on each exact match leaves the last one. The equality check is needed because
    // the search also returns texts that merely contain the label, as "Me (you)" contains "Me".
    gui::Query q;
    for (auto& c : gui::find_all_containing(root, label))
        if (gui::node_text(c.node()) == label) q = c;
    // A missing label fails the test here but doesn't stop it. The caller gets nullopt, so it has
    // to check the result before using it.
    EXPECT_TRUE(q) << label;
    if (!q) return std::nullopt;
    return gui::message_as<Message>(q.press());
}

// The message the pointer would produce at a point, as the renderer finds the widget there.
std::optional<Message> pressed_at(gui::Node& root, gui::Point p) {
    // Nullopt has two sources: no widget at the point, or a widget whose press yields no message.
    // Tests that expect nothing from a covered spot accept either.
    auto q = gui::widget_at(root, p);
    if (!q) return std::nullopt;
    return gui::message_as<Message>(q.press());
}

// Ids differ in their first byte alone; the next three are fixed and the rest zero. The first four
// bytes give the short label of a member without a name: node(0x2c) shows as "2c2b3c4d".
base::NodeId node(std::uint8_t first) {
    base::NodeId id{};
    id[0] = first;
    id[1] = 0x2b;
    id[2] = 0x3c;
    id[3] = 0x4d;
    return id;
}

RoomState room(std::string name, std::uint64_t unread = 0) {
    RoomState r;
    r.name = std::move(name);
    r.unread = unread;
    return r;
}

// Signed-in state on the main screen, with no rooms added here. The id keeps its 64 hex digits
// because replace swaps six characters for six, and its start is recognisable in captions.
App main_app() {
    App app = app::initial_state();
    app.screen = Screen::Main;
    app.display_name = "ab";
    app.node_id_hex = std::string(64, '0');
    app.node_id_hex.replace(0, 6, "0a1b2c");
    return app;
}

// ---- sidebar ------------------------------------------------------------------------------------

TEST(Sidebar, RoomLabelsUnreadAndSelection) {
    // `selected` goes into the sidebar; `marked` is the row that should look selected, or nullopt
    // when no row should.
    struct Case {
        std::vector<RoomState> rooms;
        std::optional<std::size_t> selected;
        std::vector<std::string> labels;
        std::optional<std::size_t> marked;
    };
    // Three unread messages give "general  (3)" with two spaces, while zero gives the bare name.
    // In the last case index 2 is past the end of two rooms, so no row may be marked and both must
    // still be drawn.
    const std::vector<Case> cases{
        {{}, std::nullopt, {}, std::nullopt},
        {{room("general", 3), room("random")}, 1, {"general  (3)", "random"}, 1},
        {{room("general", 0)}, 0, {"general"}, 0},
        {{room("a"), room("b")}, 2, {"a", "b"}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // After the width of 260 come the voice flags: in voice, muted, deafened.
        auto s = views::chat::sidebar(c.rooms, c.selected, "ab", "0a1b2c", 260, false, false, false);
        // Bounds hold nothing useful until the tree has been laid out, so this comes before the
        // position checks.
        gui::layout(s.node(), gui::Size{260, 700}, fonts());
        EXPECT_EQ(s.node().bounds.width, 260.f);
        EXPECT_TRUE(gui::find_text(s.node(), "ROOMS")) << i;
        EXPECT_TRUE(is<msg::ShowCreateRoom>(pressed(s.node(), "New Room")));
        EXPECT_TRUE(is<msg::ShowJoinRoom>(pressed(s.node(), "Join via Invite")));
        for (std::size_t r = 0; r < c.labels.size(); ++r) {
            auto q = gui::find_text(s.node(), c.labels[r]);
            // ASSERT rather than EXPECT, because the lines below read through q and m and can't
            // run without them.
            ASSERT_TRUE(q) << i << " " << c.labels[r];
            auto m = gui::message_as<Message>(q.press());
            ASSERT_TRUE(is<msg::SelectRoom>(m)) << "also the selected row";
            EXPECT_EQ(std::get<msg::SelectRoom>(m->value).index, r);
            // An empty optional equals no index, so with `marked` unset each row is expected
            // plain. The text then starts at x 34 (8 + 8 + 8 + 10), against 37 in a marked row.
            const bool marked = c.marked == r;
            EXPECT_EQ(q.node().text_color, marked ? gui::Color::white() : views::kSecondaryText) << i << "/" << r;
            // a marked row starts 3 pixels further right
            EXPECT_FLOAT_EQ(q.bounds().x, marked ? 8 + 3 + 8 + 8 + 10 : 8 + 8 + 8 + 10) << i << "/" << r;
        }
    }
}

// Checks the helpers for initial, palette index and caption by themselves, then that the sidebar
// draws the same values, so a mismatch shows which side is off.
TEST(Sidebar, AvatarInitialPaletteAndCaption) {
    struct Case {
        std::string name, hex;
        std::string initial;
        std::size_t palette;
        std::string caption;
    };
    // The palette index is the sum of the name's UTF-8 bytes modulo 8: "ab" is 97 + 98 = 195, and
    // 195 % 8 = 3. The initial is one upper-cased character, not one byte: sharp s gives "S" and e
    // acute gives its capital. The name "\xC3\x9F" "ara" is split in two literals because the hex
    // escape would otherwise take in the following 'a'. An empty name falls back to "?" and index
    // 0. Captions keep up to four digits of the id.
    const std::vector<Case> cases{
        {"ab", "0a1b2c", "A", 3, "ID: 0a1b"},
        {"\xC3\x9F" "ara", "abc", "S", (0xC3 + 0x9F + 'a' + 'r' + 'a') % 8, "ID: abc"},
        {"", "", "?", 0, "ID: "},
        {"\xC3\xA9tienne", "ffff", "\xC3\x89", ('t' + 'i' + 'e' + 'n' + 'n' + 'e' + 0xC3 + 0xA9) % 8, "ID: ffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(views::avatar_initial(c.name), c.initial) << c.name;
        EXPECT_EQ(views::avatar_palette_index(c.name), c.palette) << c.name;
        EXPECT_EQ(views::id_caption(c.hex), c.caption) << c.name;
        auto s = views::chat::sidebar({}, std::nullopt, c.name, c.hex, 260, false, false, false);
        gui::layout(s.node(), gui::Size{260, 700}, fonts());
        // The avatar is a container whose background carries the palette colour and whose first
        // child is the initial.
        auto avatar = gui::find_id(s.node(), views::kAvatarId);
        ASSERT_TRUE(avatar);
        EXPECT_EQ(gui::node_text(*avatar.node().children[0]), c.initial);
        EXPECT_EQ(avatar.node().container_style(gui::Theme::dark()).background, views::avatar_colour(c.palette));
        EXPECT_TRUE(gui::find_text(s.node(), c.caption)) << c.caption;
    }
}

// Two rules are kept apart here: the buttons send messages only while in voice, but their icons
// show muted and deafened in or out of it.
TEST(Sidebar, VoiceTogglesActOnlyInVoiceAndShowTheirState) {
    struct Case {
        bool in_voice, muted, deafened;
    };
    // The second case has both flags set outside voice, so the icons must be red while the buttons
    // do nothing. The last two set one flag each, which shows that neither icon follows the
    // other's flag.
    for (const Case c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        auto s = views::chat::sidebar({}, std::nullopt, "ab", "00", 260, c.in_voice, c.muted, c.deafened);
        gui::layout(s.node(), gui::Size{260, 700}, fonts());
        auto mic = gui::find_id(s.node(), views::kMicButtonId);
        auto headset = gui::find_id(s.node(), views::kHeadsetButtonId);
        ASSERT_TRUE(mic && headset);
        auto mic_msg = gui::message_as<Message>(mic.press());
        auto headset_msg = gui::message_as<Message>(headset.press());
        EXPECT_EQ(is<msg::ToggleMute>(mic_msg), c.in_voice);
        EXPECT_EQ(is<msg::ToggleDeafen>(headset_msg), c.in_voice);
        // Stronger than the two checks above: outside voice a press must give no message at all,
        // not just a different one.
        if (!c.in_voice) {
            EXPECT_FALSE(mic_msg || headset_msg) << "inert";
        }
        // The mic changes both glyph and colour when muted. The headset keeps its glyph when
        // deafened, so its colour alone tells the state.
        auto& mic_icon = *mic.node().children[0];
        EXPECT_EQ(gui::node_text(mic_icon), gui::utf8(c.muted ? views::kIconMicMute : views::kIconMic));
        EXPECT_EQ(mic_icon.text_color, c.muted ? views::kDanger : views::kSecondaryText);
        auto& headset_icon = *headset.node().children[0];
        EXPECT_EQ(gui::node_text(headset_icon), gui::utf8(views::kIconHeadset));
        EXPECT_EQ(headset_icon.text_color, c.deafened ? views::kDanger : views::kSecondaryText);
        // The gear has to work in each of the voice states, unlike its two neighbours.
        EXPECT_TRUE(is<msg::OpenSettings>(pressed(s.node(), gui::utf8(views::kIconGear))));
    }
}

// ---- dialogs ------------------------------------------------------------------------------------

TEST(Dialogs, ControlsSendTheirMessages) {
    struct Case {
        Modal modal;
        std::string label;
        std::function<bool(const Message&)> expect;
    };
    // Builds a predicate from a sample message. The sample's value is ignored; its type alone
    // decides which alternative the variant must hold.
    auto kind = [](auto tag) {
        return [](const Message& m) { return std::holds_alternative<decltype(tag)>(m.value); };
    };
    // The fields are name, invite, error and copied. Having an invite turns the create dialog into
    // its finished form, with "Copy invite" and "Done" in place of the name input.
    const modal::CreateRoom created{"n", std::string("kelu:v2:abc"), std::nullopt, false};
    const std::vector<Case> cases{
        {modal::JoinRoom{}, "Join", kind(msg::JoinRoomSubmit{})},
        {modal::JoinRoom{}, "Paste", kind(msg::PasteInvite{})},
        {modal::JoinRoom{}, "Cancel", kind(msg::CloseModal{})},
        {modal::CreateRoom{}, "Create Room", kind(msg::CreateRoomSubmit{})},
        {modal::CreateRoom{}, "Cancel", kind(msg::CloseModal{})},
        {created, "Copy invite",
         [](const Message& m) {
             // Here the payload matters as well as the type: the button must hand over the very
             // link held in the modal, so `kind` would be too weak.
             auto* c = std::get_if<msg::CopyInvite>(&m.value);
             return c && c->invite == "kelu:v2:abc";
         }},
        {modal::CreateRoom{"n", std::string("kelu:v2:abc"), std::nullopt, true}, "Copied!", kind(msg::CopyInvite{})},
        {created, "Done", kind(msg::CloseModal{})},
    };
    for (const auto& c : cases) {
        App app = main_app();
        app.modal = c.modal;
        auto root = laid_out(app);
        // Taking the last match matters for "Create Room", which is also the dialog's title; the
        // title has no message to give.
        auto m = pressed(root.node(), c.label);
        ASSERT_TRUE(m) << c.label;
        EXPECT_TRUE(c.expect(*m)) << c.label << " gave " << m->index();
        // the header's close button, and the title "Create Room" is the header's, the button is the last
        auto close = gui::find_id(root.node(), views::kDialogCloseId);
        ASSERT_TRUE(close);
        EXPECT_TRUE(is<msg::CloseModal>(gui::message_as<Message>(close.press())));
    }
}

// Goes through the three forms in turn: join, create, and room created. Each change of the modal
// needs a new tree, since the view is built from the state.
TEST(Dialogs, InputsEditAndSubmitAndTheInviteIsReadOnly) {
    App app = main_app();
    app.modal = modal::JoinRoom{"kelu:v2:x", std::nullopt};
    auto root = laid_out(app);
    auto join = gui::find_id(root.node(), views::kJoinInputId);
    ASSERT_TRUE(join);
    EXPECT_EQ(join.node().ext().placeholder, "kelu:v1:...");
    // The argument is the full new text, not a keystroke. Clearing the input must still send a
    // change, or the state would keep the old link.
    auto edit = gui::message_as<Message>(join.input(""));
    ASSERT_TRUE(is<msg::JoinInviteChanged>(edit));
    EXPECT_EQ(std::get<msg::JoinInviteChanged>(edit->value).text, "");
    EXPECT_TRUE(is<msg::JoinRoomSubmit>(gui::message_as<Message>(join.submit())));

    // A name of two spaces is shown untrimmed and can still be submitted. The view doesn't judge
    // the name; it reports what was typed.
    app.modal = modal::CreateRoom{"  ", std::nullopt, std::nullopt, false};
    // `join` belongs to the previous tree, so widgets are looked up afresh after this.
    root = laid_out(app);
    auto name = gui::find_id(root.node(), views::kCreateNameInputId);
    ASSERT_TRUE(name);
    EXPECT_EQ(name.node().ext().value, "  ");
    EXPECT_TRUE(is<msg::CreateRoomNameChanged>(gui::message_as<Message>(name.input("x"))));
    EXPECT_TRUE(is<msg::CreateRoomSubmit>(gui::message_as<Message>(name.submit())));

    // Invite and error are both set on purpose, to show that the invite decides which form
    // appears.
    app.modal = modal::CreateRoom{"n", std::string("kelu:v2:abc"), std::string("hidden error"), false};
    root = laid_out(app);
    auto invite = gui::find_id(root.node(), views::kInviteTextId);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite.node().ext().value, "kelu:v2:abc");
    // Read-only means that neither typing nor Enter yields a message, though the link sits in an
    // ordinary input with a value.
    EXPECT_FALSE(invite.input("changed"));
    EXPECT_FALSE(invite.submit());
    EXPECT_FALSE(gui::find_text(root.node(), "hidden error")) << "Room Created shows no error";
}

TEST(Dialogs, EveryHandlerErrorShowsBetweenInputAndButtons) {
    const std::vector<std::string> create_errors{"Room name cannot be empty.", "Network not ready yet, try again.",
                                                 "Identity not set.", "Failed: timeout"};
    const std::vector<std::string> join_errors{"Invalid invite link.", "Network not ready yet.", "Identity not set.",
                                               "Bad bootstrap: short", "Failed: refused"};
    // The checks live in a lambda, so a failed ASSERT leaves only this call and the remaining
    // error texts are still tried.
    auto check = [](const Modal& m, const std::string& error, std::string_view input_id, const std::string& button) {
        App app = main_app();
        app.modal = m;
        auto root = laid_out(app);
        auto e = gui::find_text(root.node(), error);
        ASSERT_TRUE(e) << error;
        EXPECT_EQ(e.node().text_color, views::kDanger);
        EXPECT_EQ(e.node().text_size, 12.f);
        // The error has to start at least 8 pixels below the input; the 0.01 absorbs float
        // rounding. The next check puts its bottom edge above the button's label.
        EXPECT_GE(e.bounds().y, gui::find_id(root.node(), input_id).bounds().bottom() + 8 - 0.01f);
        EXPECT_LT(e.bounds().bottom(), gui::find_text(root.node(), button).bounds().y);
    };
    // "Cancel" serves as the lower limit in both dialogs because each of them has it.
    for (const auto& e : create_errors) check(modal::CreateRoom{"", std::nullopt, e, false}, e, views::kCreateNameInputId, "Cancel");
    for (const auto& e : join_errors) check(modal::JoinRoom{"x", e}, e, views::kJoinInputId, "Cancel");

    // without an error the buttons sit 16 below the input
    App app = main_app();
    app.modal = modal::JoinRoom{};
    auto root = laid_out(app);
    // The entry before the last in a path is the element around the one found. It is used for both
    // the input and the "Cancel" text, so the gap runs between their surrounding boxes and not
    // from text to text.
    const float input_bottom = gui::find_id(root.node(), views::kJoinInputId).path()[gui::find_id(root.node(), views::kJoinInputId).path().size() - 2]->bounds.bottom();
    const float cancel_top = gui::find_text(root.node(), "Cancel").path()[gui::find_text(root.node(), "Cancel").path().size() - 2]->bounds.y;
    // The gap must be above 0 and below 25, that is the 16 of spacing plus a margin of 8 + 1.
    EXPECT_GT(cancel_top, input_bottom);
    EXPECT_LT(cancel_top - input_bottom, 16 + 8 + 1);
}

// Lays out the same title with two side paddings in the same width, so any other difference
// between the trees would come from the header itself.
TEST(DialogHeader, SidePaddingIsTheOnlyDifference) {
    auto a = views::dialog_header("Title", 24);
    auto b = views::dialog_header("Title", 32);
    gui::layout(a.node(), gui::Size{480, 200}, fonts());
    gui::layout(b.node(), gui::Size{480, 200}, fonts());
    // The side padding is the second and fourth value; 20 and 16 stay fixed in both headers.
    EXPECT_EQ(a.node().children[0]->padding, gui::Padding(20, 24, 16, 24));
    EXPECT_EQ(b.node().children[0]->padding, gui::Padding(20, 32, 16, 32));
    EXPECT_EQ(a.node().bounds.height, b.node().bounds.height);
    EXPECT_EQ(a.node().children[1]->bounds.height, 1.f) << "separator";
    // The wider padding moves the title by 32 - 24 = 8 pixels.
    EXPECT_FLOAT_EQ(gui::find_text(a.node(), "Title").bounds().x + 8, gui::find_text(b.node(), "Title").bounds().x);
}

// ---- member panel and popover ---------------------------------------------------------------------

TEST(MemberPanel, OwnRowFirstThenOnlineIdsInOrder) {
    struct Case {
        std::string own_hex;
        std::vector<base::NodeId> online;
        bool owner;
        std::string header;
        std::vector<std::string> labels;
    };
    // The first bytes rise from me to bob to carol, which makes the expected order of the rows
    // known.
    const base::NodeId me = node(0x01), bob = node(0x1a), carol = node(0x2c);
    const std::string me_hex = crypto::hex_encode(me);
    // The header counts the online set, not the rows: in the second case only Bob is online, yet
    // "Me (you)" is listed too. Carol has no member name and falls back to her short id. In the
    // last two cases the own id is unusable, being "zz" or 62 digits instead of 64. There is then
    // no "(you)" row, and the user appears as plain "Me" if online.
    const std::vector<Case> cases{
        {me_hex, {me}, false, "ONLINE \xE2\x80\x94 1", {"Me (you)"}},
        {me_hex, {bob}, true, "ONLINE \xE2\x80\x94 1", {"Me (you)", "Bob"}},
        {me_hex, {me, bob, carol}, false, "ONLINE \xE2\x80\x94 3", {"Me (you)", "Bob", "2c2b3c4d"}},
        {"zz", {me, bob}, true, "ONLINE \xE2\x80\x94 2", {"Me", "Bob"}},
        {me_hex.substr(0, 62), {carol}, false, "ONLINE \xE2\x80\x94 1", {"2c2b3c4d"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        App app = main_app();
        app.node_id_hex = c.own_hex;
        RoomState r = room("general");
        r.members = {{me, "Me"}, {bob, "Bob"}};
        r.online = std::set<base::NodeId>(c.online.begin(), c.online.end());
        // Holding the room's secret key is what makes the user the owner; here its presence
        // counts.
        if (c.owner) r.room_secret_key = crypto::Seed{};
        app.rooms.push_back(std::move(r));
        app.selected_room = 0;
        auto root = laid_out(app);
        auto panel = gui::find_id(root.node(), views::kMemberPanelId);
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel.bounds().width, 240.f);
        EXPECT_TRUE(gui::find_text(panel.node(), c.header)) << i;
        // Each label must lie strictly lower than the one before, which proves the order as well
        // as the presence of the rows.
        float y = 0;
        for (const auto& label : c.labels) {
            auto q = gui::find_text(panel.node(), label);
            ASSERT_TRUE(q) << i << " " << label;
            EXPECT_GT(q.bounds().y, y) << i << " " << label;
            y = q.bounds().y;
        }
        // The badge hangs on the own row. In the "zz" case the key is there but no row is known to
        // be the user's, so no badge is expected. Reading labels[0] needs at least one label in
        // each case.
        const bool own_row = c.labels[0].ends_with("(you)");
        EXPECT_EQ(gui::find_all_containing(panel.node(), "Owner").size(), own_row && c.owner ? 1u : 0u) << i;
    }
}

TEST(MemberPanel, EmptyWithoutASelectedRoomAndGoneWhenCollapsed) {
    App app = main_app();
    app.rooms.push_back(room("a"));
    // With one room, index 4 points past the end. The panel must stay in place with a blank space
    // as its first child, and the title must name no room.
    app.selected_room = 4;
    auto root = laid_out(app);
    auto panel = gui::find_id(root.node(), views::kMemberPanelId);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel.node().children[0]->kind == gui::Kind::Space);
    EXPECT_EQ(app.title(), "Kelu");

    app.right_sidebar_collapsed = true;
    root = laid_out(app);
    EXPECT_FALSE(gui::find_id(root.node(), views::kMemberPanelId));
    // The root's first child is the window itself, overlays come after it. The window's second
    // child is the row under the title bar, which loses the panel when collapsed.
    auto& window_column = *root.node().children[0];
    EXPECT_EQ(window_column.children[1]->children.size(), 3u) << "sidebar, handle, room pane";
}

TEST(VolumePopover, PercentSliderAndReset) {
    struct Case {
        std::optional<float> stored;
        std::string percent;
        float slider;
    };
    // The text shows the stored volume, but the slider is held to 0..1: 1.5 reads "150%" with the
    // slider at 1.0, and -0.2 reads "-20%" with it at 0. With nothing stored the default is 0.8.
    // Half a percent rounds up, so 0.125 is 12.5 and reads "13%".
    const std::vector<Case> cases{
        {std::nullopt, "80%", 0.8f}, {1.5f, "150%", 1.0f}, {0.0f, "0%", 0.0f},
        {0.125f, "13%", 0.125f},     {-0.2f, "-20%", 0.0f}, {std::nanf(""), "-2147483648%", 0.0f},
    };
    const base::NodeId bob = node(0x1a);
    for (const auto& c : cases) {
        App app = main_app();
        app.volume_popover = std::make_pair(std::string("Bob"), bob);
        if (c.stored) app.peer_volumes.insert(bob, *c.stored);
        auto root = laid_out(app);
        auto slider = gui::find_id(root.node(), views::kPopoverSliderId);
        ASSERT_TRUE(slider);
        EXPECT_FLOAT_EQ(slider.node().ext().slider_value, c.slider) << c.percent;
        // Skips the text check for NaN alone, where the string serves as a label in failure
        // messages. A missing value counts as 0 here and is still checked. The slider must be 0
        // for NaN.
        if (!std::isnan(c.stored.value_or(0))) {
            EXPECT_TRUE(gui::find_text(root.node(), c.percent)) << c.percent;
        }
        // Moving the slider reports the new volume with the peer's id, whatever was stored before.
        // Reset sends the same message with 0.8, the value shown when nothing is stored.
        auto moved = gui::message_as<Message>(slider.slide(0.42f));
        ASSERT_TRUE(is<msg::PeerVolumeChanged>(moved));
        EXPECT_EQ(std::get<msg::PeerVolumeChanged>(moved->value).node_id, bob);
        EXPECT_FLOAT_EQ(std::get<msg::PeerVolumeChanged>(moved->value).volume, 0.42f);
        auto reset = pressed(root.node(), "Reset");
        ASSERT_TRUE(is<msg::PeerVolumeChanged>(reset));
        EXPECT_FLOAT_EQ(std::get<msg::PeerVolumeChanged>(reset->value).volume, 0.8f);
    }
}

// ---- overlays -------------------------------------------------------------------------------------

TEST(Overlays, PressesOutsideThePopoverCardCloseItOnTheCardDoNot) {
    App app = main_app();
    app.volume_popover = std::make_pair(std::string("Bob"), node(0x1a));
    auto root = laid_out(app);
    auto card = gui::find_id(root.node(), views::kPopoverCardId);
    ASSERT_TRUE(card);
    EXPECT_LE(card.bounds().width, 320.f);
    const gui::Rect b = card.bounds();
    // A press on the card may give some message or none; it just must not be the one that closes
    // the popover.
    EXPECT_FALSE(is<msg::CloseVolumePopover>(pressed_at(root.node(), {b.x + 4, b.y + 4}))) << "on the card";
    // The points cover the title bar twice, the lower left of the window, and a spot 2 pixels left
    // of the card, so the closing area reaches right up to its edge.
    for (gui::Point p : {gui::Point{1080, 16}, gui::Point{400, 16}, gui::Point{10, 690}, gui::Point{b.x - 2, b.y}})
        EXPECT_TRUE(is<msg::CloseVolumePopover>(pressed_at(root.node(), p))) << p.x << "," << p.y;
}

TEST(Overlays, DialogsHideThePopoverAndSwallowTheTitleBar) {
    // The finished create dialog is listed separately because it is drawn differently from the
    // empty one.
    for (Modal m : {Modal(modal::JoinRoom{}), Modal(modal::CreateRoom{}),
                    Modal(modal::CreateRoom{"n", std::string("kelu:v2:a"), std::nullopt, false})}) {
        App app = main_app();
        app.volume_popover = std::make_pair(std::string("Bob"), node(0x1a));
        app.modal = m;
        auto root = laid_out(app);
        EXPECT_FALSE(gui::find_id(root.node(), views::kPopoverCardId)) << "hidden under a dialog";
        // Two children are the window and the dialog; a popover left in the tree would make a
        // third.
        EXPECT_EQ(root.node().children.size(), 2u);
        // Two points lie on the title bar and one over the room sidebar. All must be dead, where
        // the popover would have closed itself.
        for (gui::Point p : {gui::Point{1080, 16}, gui::Point{400, 16}, gui::Point{100, 300}})
            EXPECT_FALSE(pressed_at(root.node(), p)) << p.x << "," << p.y;
        app.update(msg::CloseModal{});
        app.modal = modal::None{};
        // Opening the dialog left volume_popover set, so the popover returns without being opened
        // again.
        root = laid_out(app);
        EXPECT_TRUE(gui::find_id(root.node(), views::kPopoverCardId)) << "back after the dialog";
    }
}

// Uses the harness and not laid_out because keyboard focus carries over from frame to frame.
TEST(Overlays, NoInputHasTheKeyboardWhenADialogOpens) {
    gui::Harness h;
    App app = main_app();
    // A frame without a dialog comes first, so the dialog in the loop appears as a change and not
    // as the initial content.
    h.frame(app.view(), {});
    for (Modal m : {Modal(modal::JoinRoom{}), Modal(modal::CreateRoom{}), Modal(modal::Settings{})}) {
        app.modal = m;
        auto root = app.view();
        auto out = h.frame(root, {});
        EXPECT_FALSE(out.text_input_active) << m.index();
        // Typing is the second proof: if some input had focus, the "x" would come back as a change
        // message.
        EXPECT_TRUE(h.type(root, "x").messages.empty()) << m.index();
        app.modal = modal::None{};
        // Draws the window without a dialog again, so that each modal opens anew and doesn't
        // replace the previous one.
        h.frame(app.view(), {});
    }
    // a click gives the keyboard to the input, so the typing above would have shown
    app.modal = modal::JoinRoom{};
    auto root = app.view();
    // The frame lays out the tree, and the click below needs the input's bounds from it.
    h.frame(root, {});
    h.click(root, gui::find_id(root.node(), views::kJoinInputId).bounds().center());
    EXPECT_FALSE(h.type(root, "x").messages.empty());
}

// No screen is set here, so the initial state shows onboarding. Its button is still in the tree
// under the dialog, but pressing at its centre must give nothing.
TEST(Overlays, ADialogDuringOnboardingLiesOverItTheSameWay) {
    App app = app::initial_state();
    app.modal = modal::JoinRoom{};
    auto root = laid_out(app);
    ASSERT_EQ(root.node().children.size(), 2u);
    EXPECT_TRUE(gui::find_text(root.node(), "Join Room"));
    EXPECT_FALSE(pressed_at(root.node(), gui::find_text(root.node(), "Create new identity").bounds().center()));
}

// ---- settings -------------------------------------------------------------------------------------

namespace settings_tests {

App settings_app(SettingsTab tab) {
    App app = main_app();
    app.modal = modal::Settings{tab};
    return app;
}

TEST(Settings, NavigationSelectsEveryPageAndMarksTheOpenOne) {
    // The order must match first_text below, as both lists are read with the same index.
    const std::vector<std::pair<SettingsTab, std::string>> pages{{SettingsTab::Account, "Account"},
                                                                 {SettingsTab::Appearance, "Appearance"},
                                                                 {SettingsTab::Audio, "Audio"},
                                                                 {SettingsTab::Security, "Security"}};
    const std::vector<std::string> first_text{"IDENTITY", "INTERFACE DENSITY", "INPUT DEVICE", "RECOVERY PHRASE"};
    // Opens each page and then checks all four entries on it, so every pairing of open page and
    // entry is covered.
    for (std::size_t open = 0; open < pages.size(); ++open) {
        App app = settings_app(pages[open].first);
        auto root = laid_out(app);
        auto card = gui::find_id(root.node(), views::kSettingsCardId);
        ASSERT_TRUE(card);
        EXPECT_EQ(card.bounds().width, 800.f);
        EXPECT_EQ(card.bounds().height, 600.f);
        EXPECT_TRUE(gui::find_text(root.node(), first_text[open])) << pages[open].second;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            // the nav entry is the first text with the label; the open page's header repeats it
            auto entry = gui::find_text(root.node(), pages[i].second);
            ASSERT_TRUE(entry);
            // The entry must start within 210 pixels of the card's left edge. This makes sure the
            // navigation entry was found and not the page header with the same words.
            EXPECT_LT(entry.bounds().x, card.bounds().x + 210);
            auto m = gui::message_as<Message>(entry.press());
            ASSERT_TRUE(is<msg::SelectSettingsTab>(m)) << "also the open page's entry";
            EXPECT_EQ(std::get<msg::SelectSettingsTab>(m->value).tab, pages[i].first);
            EXPECT_EQ(entry.node().text_color, i == open ? gui::Color::white() : views::kSecondaryText);
        }
        auto close = gui::find_id(root.node(), views::kDialogCloseId);
        EXPECT_TRUE(is<msg::CloseModal>(gui::message_as<Message>(close.press())));
        // nothing outside the card reacts: not the title bar, not the dimmed layer
        for (gui::Point p : {gui::Point{1080, 16}, gui::Point{400, 16}, gui::Point{20, 400}})
            EXPECT_FALSE(pressed_at(root.node(), p)) << p.x << "," << p.y;
    }
}

TEST(Settings, AccountControls) {
    App app = settings_app(SettingsTab::Account);
    // The spaces around the name must reach the input unchanged, as the view shows the text being
    // edited and not a trimmed copy.
    app.display_name_input = "  Ada ";
    app.node_id_hex = std::string(64, 'f');
    auto root = laid_out(app);
    EXPECT_TRUE(gui::find_text(root.node(), std::string(64, 'f')));
    auto input = gui::find_id(root.node(), views::kDisplayNameInputId);
    ASSERT_TRUE(input);
    EXPECT_EQ(input.node().ext().value, "  Ada ");
    EXPECT_EQ(input.bounds().width, 280.f);
    // A change carries the whole new text. Saving is left to the "Save" button, which is why Enter
    // is checked to send nothing.
    auto edit = gui::message_as<Message>(input.input("Bo"));
    ASSERT_TRUE(is<msg::DisplayNameInputChanged>(edit));
    EXPECT_EQ(std::get<msg::DisplayNameInputChanged>(edit->value).text, "Bo");
    EXPECT_FALSE(input.submit()) << "Enter does nothing";
    EXPECT_TRUE(is<msg::SaveDisplayName>(pressed(root.node(), "Save")));
    EXPECT_TRUE(is<msg::LogOut>(pressed(root.node(), "Log Out")));
    EXPECT_TRUE(is<msg::RegenerateIdentity>(pressed(root.node(), "Regenerate Identity")));
    EXPECT_TRUE(gui::find_text(root.node(), "DANGER ZONE"));

    // with no identity the box stays, padded and bordered, around an empty text
    app.node_id_hex.clear();
    root = laid_out(app);
    auto box = gui::find_id(root.node(), views::kNodeIdBoxId);
    ASSERT_TRUE(box);
    EXPECT_EQ(box.node().padding, gui::Padding(8, 12));
    // The padding of 8 above and 8 below alone makes 16, so the box can't collapse when the id is
    // empty.
    EXPECT_GE(box.bounds().height, 16.f);
    EXPECT_EQ(box.node().container_style(gui::Theme::dark()).border.width, 1.f);
}

TEST(Settings, AudioPickListsOfferTheDevicesAndKeepAMissingChoice) {
    struct Case {
        std::vector<std::string> inputs;
        std::optional<std::string> chosen;
    };
    // The three cases are no devices and no choice, a choice from the list, and a choice that is
    // no longer listed. The last must stay selected without being added to the options.
    for (const auto& c : {Case{{}, std::nullopt}, Case{{"Mic A", "Mic B"}, std::string("Mic B")},
                          Case{{"Mic A"}, std::string("Unplugged")}}) {
        App app = settings_app(SettingsTab::Audio);
        app.input_devices = c.inputs;
        app.selected_input_device = c.chosen;
        app.output_devices = {"Speakers"};
        auto root = laid_out(app);
        auto in = gui::find_id(root.node(), views::kInputDeviceListId);
        auto out = gui::find_id(root.node(), views::kOutputDeviceListId);
        ASSERT_TRUE(in && out);
        EXPECT_EQ(in.node().ext().options, c.inputs);
        EXPECT_EQ(in.node().ext().selected, c.chosen);
        EXPECT_EQ(in.node().ext().placeholder, "System Default");
        EXPECT_EQ(in.bounds().width, 360.f);
        // Picking "Mic A" also works while the missing device is still selected, so the user can
        // move away from it.
        auto picked = gui::message_as<Message>(in.select("Mic A"));
        if (c.inputs.empty()) {
            EXPECT_FALSE(picked) << "no entries to choose";
            // The output list is filled in each case, but its check is skipped here along with the
            // rest.
            continue;
        }
        ASSERT_TRUE(is<msg::InputDeviceSelected>(picked));
        EXPECT_EQ(std::get<msg::InputDeviceSelected>(picked->value).name, "Mic A");
        auto speaker = gui::message_as<Message>(out.select("Speakers"));
        ASSERT_TRUE(is<msg::OutputDeviceSelected>(speaker));
        EXPECT_EQ(std::get<msg::OutputDeviceSelected>(speaker->value).name, "Speakers");
    }
}

TEST(Settings, DensityCardsAreInertWithCompactHighlighted) {
    App app = settings_app(SettingsTab::Appearance);
    auto root = laid_out(app);
    for (const char* title : {"Comfortable", "Compact"}) {
        auto q = gui::find_text(root.node(), title);
        ASSERT_TRUE(q);
        // Asked twice: through the text itself and through whatever the pointer would hit at its
        // centre, so a clickable card around the text would be noticed too.
        EXPECT_FALSE(q.press()) << title;
        EXPECT_FALSE(pressed_at(root.node(), q.bounds().center())) << title;
    }
    EXPECT_EQ(gui::find_text(root.node(), "Compact").node().text_color, gui::Color::white());
    EXPECT_EQ(gui::find_text(root.node(), "Comfortable").node().text_color, views::kSecondaryText);
}

TEST(Settings, ALongNoteWrapsInsideTheBody) {
    App app = settings_app(SettingsTab::Security);
    auto root = laid_out(app);
    auto card = gui::find_id(root.node(), views::kSettingsCardId);
    auto note = gui::find_all_containing(root.node(), "Your recovery phrase is stored");
    ASSERT_EQ(note.size(), 1u);
    // The note has to end 32 pixels before the card's right edge, with half a pixel allowed for
    // rounding.
    EXPECT_LE(note[0].bounds().right(), card.bounds().right() - 32 + 0.5f);
    // Runs on one line share a y position and collapse to one entry in the set, so its size is the
    // number of lines. A note kept on a single line would give 1 and fail.
    std::set<float> lines;
    for (const auto& r : note[0].node().runs()) lines.insert(r.box.y);
    EXPECT_GT(lines.size(), 1u) << "more than one line";
}

}  // namespace settings_tests

}  // namespace
