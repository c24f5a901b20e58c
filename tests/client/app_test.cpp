// The application state without a window: start, open-screen routing, the dispatch table, the
// title, the saves and the pending restores.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "persistence_fixture.h"
#include "room_fixture.h"
#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/core/room.h"

namespace {

using namespace kelu_client;
using namespace kelu_test;
namespace room = kelu_core::room;

// Starts the App and captures the configuration of its node start.
struct Started {
    App app;
    // Stays empty if App::create returns without having called the start callback, so tests assert
    // that it is set before they read through it.
    std::optional<TransportConfig> config;
};
Started create(LaunchOptions options) {
    // The callback is handed over by copy, so the slot is shared rather than a local reference
    // that could dangle. It is read straight after App::create returns, so only a configuration
    // reported during that call is seen. The returned task is checked for being present and then
    // dropped without being run.
    auto seen = std::make_shared<std::optional<TransportConfig>>();
    auto [app, task] = App::create(std::move(options), [seen](TransportConfig& c) { *seen = c; });
    EXPECT_FALSE(task.is_none());
    return {std::move(app), *seen};
}

// Adds nothing to StorageTest. It only gives these tests their own suite name while data_dir(),
// file() and capture_ come from the base fixture.
class AppTest : public StorageTest {};

TEST_F(AppTest, FirstStartShowsOnboardingAndStartsAKeylessNodeWithoutDirectory) {
    auto s = create(LaunchOptions{std::nullopt, data_dir(), std::string("settings")});
    const App& a = s.app;
    EXPECT_EQ(a.screen, Screen::Onboarding);
    EXPECT_TRUE(std::holds_alternative<onboarding_step::Welcome>(a.onboarding_step));
    EXPECT_TRUE(std::holds_alternative<modal::None>(a.modal)) << "--open is not applied without identity";
    EXPECT_EQ(a.status, "");
    EXPECT_EQ(a.sidebar_width, 260.0f);
    EXPECT_TRUE(a.previews.empty());
    EXPECT_EQ(a.node_id_hex, "");
    EXPECT_EQ(a.data_dir, data_dir());
    EXPECT_EQ(a.title(), "Kelu — Setup");
    ASSERT_TRUE(s.config);
    EXPECT_FALSE(s.config->secret_key);
    // The App keeps the directory it was given, but the node configuration gets neither key nor
    // directory as long as there is no identity. With an identity, as in the next test, the same
    // directory is passed on.
    EXPECT_FALSE(s.config->data_dir);
    // The value "settings" is skipped here because there is no identity, not because it is
    // unknown, so the warning for unknown values must not appear.
    EXPECT_TRUE(capture_->find("unknown --open value").empty());
}

TEST_F(AppTest, DevelopmentIdentityIsTheSameAtEveryStartAndDiffersByIndex) {
    auto a = create(LaunchOptions{3, data_dir(), std::nullopt});
    auto b = create(LaunchOptions{3, data_dir(), std::nullopt});
    auto c = create(LaunchOptions{4, data_dir(), std::nullopt});
    EXPECT_EQ(a.app.display_name, "DevUser-3");
    EXPECT_EQ(a.app.display_name_input, "DevUser-3");
    EXPECT_EQ(a.app.screen, Screen::Main);
    EXPECT_EQ(a.app.status, "Connecting…");
    // size() counts bytes: ten ASCII letters plus an ellipsis character that takes three bytes in
    // UTF-8 give 13.
    EXPECT_EQ(a.app.status.size(), 13u);
    EXPECT_EQ(a.app.node_id_hex.size(), 64u);
    EXPECT_EQ(a.app.node_id_hex, b.app.node_id_hex);
    EXPECT_NE(a.app.node_id_hex, c.app.node_id_hex);
    ASSERT_TRUE(a.config && a.config->secret_key);
    // Ties the two results together: deriving the public key from the seed given to the node must
    // yield the id that the App shows. 32 key bytes in hex make the 64 digits checked above.
    EXPECT_EQ(crypto::hex_encode(crypto::public_key_from_seed(*a.config->secret_key)), a.app.node_id_hex);
    EXPECT_EQ(a.config->data_dir, data_dir());
    EXPECT_EQ(a.app.title(), "Kelu");
}

TEST_F(AppTest, SavedIdentityStartsTheMainScreenAndABadPhraseFallsBackQuietly) {
    // A valid phrase of 24 words: the eight-word run twice, then seven of those words and the
    // checksum word "title". The literals are joined by the compiler, so the space at the end of
    // the first one is what separates "legal" from "winner".
    const std::string phrase =
        "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
        "winner thank year wave sausage worth title";
    ASSERT_TRUE(ps::save_identity(data_dir(), phrase, "Ada"));
    auto s = create(LaunchOptions{std::nullopt, data_dir(), std::string("onboarding")});
    EXPECT_EQ(s.app.display_name, "Ada");
    EXPECT_EQ(s.app.screen, Screen::Onboarding) << "--open onboarding keeps the identity loaded";
    EXPECT_TRUE(s.app.identity);
    ASSERT_TRUE(s.config && s.config->secret_key);
    EXPECT_EQ(s.config->data_dir, data_dir());

    std::string bad = phrase;
    // The position after the last space up to the end of the string is the last word, so only
    // "title" is exchanged. The phrase still has 24 words from the word list and fails on its
    // checksum alone.
    bad.replace(bad.rfind(' ') + 1, std::string::npos, "abandon");  // wrong checksum word
    ASSERT_TRUE(ps::save_identity(data_dir(), bad, "Ada"));
    // Drops what the first start logged, so that the lookup at the end of the test judges the
    // second start only.
    capture_->clear();
    auto f = create(LaunchOptions{std::nullopt, data_dir(), std::nullopt});
    EXPECT_EQ(f.app.screen, Screen::Onboarding);
    EXPECT_FALSE(f.app.identity);
    EXPECT_FALSE(f.config->secret_key);
    // The rejected phrase must stay on disk: falling back to onboarding may not delete the user's
    // saved identity.
    EXPECT_TRUE(fs::exists(file("identity.toml")));
    EXPECT_TRUE(capture_->find("", "kelu_client::app").empty());
}

TEST_F(AppTest, CachedPreviewsAreLoadedAndATweetWinsOverAPage) {
    ASSERT_TRUE(ps::save_og_cache(data_dir(), {{"https://a/", "A", std::nullopt, std::nullopt, "a", 1},
                                               {"https://both/", "B", std::nullopt, std::nullopt, "b", 1}}));
    ps::TweetData t;
    t.text = "tweet";
    ASSERT_TRUE(ps::save_tweet_cache(data_dir(), {{"https://both/", t, 1}}));
    auto s = create(LaunchOptions{1, data_dir(), std::nullopt});
    ASSERT_EQ(s.app.previews.size(), 2u);
    EXPECT_EQ(s.app.previews.find("https://a/")->open_graph()->title, "A");
    EXPECT_EQ(s.app.previews.find("https://both/")->tweet()->text, "tweet");
}

TEST(RouteOpenScreen, EachValueOpensItsScreen) {
    // One --open value with the modal and the screen expected after routing it.
    struct Case {
        const char* value;
        Modal modal;
        Screen screen;
    };
    // Each row starts from the main screen with the JoinRoom modal open, so a row that expects
    // JoinRoom has to leave it as it was. The "join-room" row expects that same modal and is told
    // apart from the unknown values by the missing warning.
    const Case cases[] = {
        {"settings", modal::Settings{SettingsTab::Account}, Screen::Main},
        {"settings:account", modal::Settings{SettingsTab::Account}, Screen::Main},
        {"settings:appearance", modal::Settings{SettingsTab::Appearance}, Screen::Main},
        {"settings:security", modal::Settings{SettingsTab::Security}, Screen::Main},
        {"new-room", modal::CreateRoom{}, Screen::Main},
        {"join-room", modal::JoinRoom{}, Screen::Main},
        {"invite-ready",
         modal::CreateRoom{"", std::string("kelu:v1:example-invite-string-for-testing"), std::nullopt, false},
         Screen::Main},
        {"onboarding", modal::JoinRoom{}, Screen::Onboarding},  // the modal is left alone
        {"settings:audio", modal::JoinRoom{}, Screen::Main},
        {"Settings", modal::JoinRoom{}, Screen::Main},
    };
    for (const auto& c : cases) {
        logging::Capture cap;
        // A new App and a new log capture for each row keep one value's modal, screen or warning
        // from leaking into the next.
        App a = app::initial_state();
        a.screen = Screen::Main;
        a.modal = modal::JoinRoom{};
        app::route_open_screen(a, std::string(c.value));
        EXPECT_EQ(a.modal, c.modal) << c.value;
        EXPECT_EQ(a.screen, c.screen) << c.value;
        // Matching is exact: a known prefix with an unknown tab and a capital letter both count as
        // unknown. Such a value is logged once and changes nothing, while a known one logs no such
        // warning.
        const bool unknown = std::string(c.value) == "settings:audio" || std::string(c.value) == "Settings";
        EXPECT_EQ(cap.find(std::string("unknown --open value: ") + c.value, "kelu_client::app").size(),
                  unknown ? 1u : 0u)
            << c.value;
    }
}

TEST(Dispatch, EveryVariantHasTheDestinationOfTheTable) {
    // destination per variant number, as the handler modules split them
    const char* table =
        "OOOOOOOOO"      // 0-8 onboarding
        "NN"             // 9, 10
        "RRRR"           // 11-14
        "NNNNN"          // 15-19
        "CCCCCCCCCCCCC"  // 20-32
        "N"              // 33
        "CC"             // 34, 35
        "RRRRRRRRR"      // 36-44
        "CCCCCCCCC"      // 45-53
        "VVVVVVVVVVVVVVVVVVV"  // 54-72
        "FFFFFFF"        // 73-79
        "WWWWW";         // 80-84
    // The joined literals form one string in which character i is the destination of variant i.
    // Checking the length first keeps the loop below inside the table and catches a row with a
    // letter too many or too few.
    ASSERT_EQ(std::string(table).size(), 85u);
    const std::map<char, Route> routes = {{'O', Route::Onboarding}, {'N', Route::Network}, {'R', Route::Rooms},
                                          {'C', Route::Chat},       {'V', Route::Voice},   {'F', Route::Files},
                                          {'W', Route::Window}};
    // A letter without an entry in routes makes at() throw, so a typing error in the table cannot
    // pass as a valid destination.
    for (std::size_t i = 0; i < 85; ++i) EXPECT_EQ(route_of(i), routes.at(table[i])) << "variant " << i;
    // spot checks of the declared order
    EXPECT_EQ(Message(msg::Tick{}).index(), 33u);
    // The numbers follow the order in which the variant's alternatives are declared. Inserting a
    // message in the middle shifts all later ones, so the table and these checks must move with
    // it. Several of them sit on block edges: 33 is the lone N, 34 the first C after it, 72 the
    // last V and 84 the last entry.
    EXPECT_EQ(Message(msg::RoomEventMsg{}).index(), 16u);
    EXPECT_EQ(Message(msg::CopyRoomInviteByName{}).index(), 34u);
    EXPECT_EQ(Message(msg::RefreshAudioDevices{}).index(), 72u);
    EXPECT_EQ(Message(msg::WindowIdKnown{}).index(), 84u);
}

TEST(Dispatch, StaleIndicesAndDialogArmsReturnNoTaskAndWindowArmsNeedTheWindowId) {
    App a = app::initial_state();
    // All five messages go to the same App in turn. It has no rooms, so index 0 is already out of
    // range, and it has no window id yet, so WindowClose has nothing to address. The same
    // WindowClose yields a task once WindowIdKnown has arrived.
    for (Message m : {Message(msg::SelectRoom{0}), Message(msg::JoinVoice{}), Message(msg::OnboardingBack{}),
                      Message(msg::ShowCreateRoom{}), Message(msg::WindowClose{})})
        EXPECT_TRUE(a.update(std::move(m)).is_none()) << m.index();
    EXPECT_TRUE(a.update(msg::WindowIdKnown{gui::WindowId{7}}).is_none());
    EXPECT_EQ(a.window_id, gui::WindowId{7});
    EXPECT_FALSE(a.update(msg::WindowClose{}).is_none());
    EXPECT_FALSE(a.update(msg::WindowToggleMaximize{}).is_none());
    // The task from the toggle is never run here, so the flag has to be set by update itself.
    EXPECT_TRUE(a.maximized);
}

TEST(Message, CopiesShareBytesAndHistories) {
    // 20 MiB stands for a large download. Comparing the raw pointers shows that copying the
    // message copies only the reference to the buffer.
    auto bytes = share_bytes(base::Bytes(20 * 1024 * 1024));
    Message m(msg::DownloadFile{"big.bin", bytes});
    Message copy = m;
    EXPECT_EQ(std::get<msg::DownloadFile>(copy.value).bytes.get(), bytes.get());

    auto history = std::make_shared<const std::vector<RoomEvent>>(
        std::vector<RoomEvent>{{RoomEvent::ChatMessage{{}, "Ada", "hi", 1}}});
    Message created(msg::RoomCreated{CreatedRoomRecord{"r", "inv", history, nullptr, {}, {}, {}, nullptr}});
    Message c2 = created;
    RoomItems items;
    Members members;
    // The history is shared as const, so applying it through the copy fills the separate items and
    // members and must leave the original message's single event in place.
    types::apply_history(items, members, *std::get<msg::RoomCreated>(c2.value).room.history);
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<msg::RoomCreated>(created.value).room.history->size(), 1u);
}

TEST(Title, FollowsScreenAndSelection) {
    App a = app::initial_state();
    EXPECT_EQ(a.title(), "Kelu — Setup");
    a.screen = Screen::Main;
    EXPECT_EQ(a.title(), "Kelu");
    a.rooms.push_back(RoomState{});
    a.rooms[0].name = "general";
    a.selected_room = 0;
    EXPECT_EQ(a.title(), "Kelu — #general");
    // With one room, index 1 is just past the end. The title then falls back to the plain name
    // instead of reading outside the list.
    a.selected_room = 1;
    EXPECT_EQ(a.title(), "Kelu");
}

TEST(InitialState, FreshDefaultsAndANewScrollIdAndVoiceStreamEachTime) {
    App a = app::initial_state();
    App b = app::initial_state();
    EXPECT_EQ(a.sidebar_width, 260.0f);
    EXPECT_EQ(a.screen, Screen::Onboarding);
    EXPECT_TRUE(std::holds_alternative<modal::None>(a.modal));
    // Two states in one process must differ in scroll id, voice generation and voice slot. A state
    // that reused them could not be told apart from the one it replaces.
    EXPECT_NE(a.messages_scroll_id, b.messages_scroll_id);
    EXPECT_NE(a.voice_conn_generation, b.voice_conn_generation);
    EXPECT_NE(a.voice_conn_rx, b.voice_conn_rx);
    // The slot itself exists from the start, but it holds no receiver yet.
    EXPECT_FALSE(a.voice_conn_rx->rx);
}

TEST(RebuildMessageContents, OneContentPerItemOfTheSelectedRoomOnly) {
    App a = app::initial_state();
    RoomState r;
    types::insert_chat_item(r.items, "A", "one", 1);
    types::insert_image_item(r.items, "A", "p", share_bytes({1}), 2);
    a.rooms.push_back(std::move(r));
    // Nothing is selected yet, so the room's two items produce no contents.
    app::rebuild_message_contents(a);
    EXPECT_TRUE(a.message_contents.empty());
    a.selected_room = 0;
    app::rebuild_message_contents(a);
    ASSERT_EQ(a.message_contents.size(), 2u);
    EXPECT_EQ(a.message_contents[0].text(), "one");
    // An image item has no text but still takes a place, which keeps message_contents index for
    // index in step with the room's items.
    EXPECT_EQ(a.message_contents[1].text(), "");
    // Index 5 does not exist in a list of one room. The two contents built before must be cleared,
    // not kept.
    a.selected_room = 5;
    app::rebuild_message_contents(a);
    EXPECT_TRUE(a.message_contents.empty());
}

// ---- saves ---------------------------------------------------------------------------------------

using kelu_test::state_of;
using kelu_test::TestRoom;

// Gives each test a fresh App whose saves land in the fixture's own data directory.
class SaveTest : public StorageTest {
protected:
    void SetUp() override {
        // The base set-up must come first, because data_dir() on the next line relies on the base
        // fixture.
        StorageTest::SetUp();
        app_.data_dir = data_dir();
    }
    App app_ = app::initial_state();
};

TEST_F(SaveTest, RoomsFileHoldsTheRoomsWithAnInviteInOrder) {
    const std::string a(64, 'a');
    auto one = kelu_test::test_room("one"), two = kelu_test::test_room("two");
    RoomState r1 = state_of(one);
    r1.peer_ids = {base::NodeId{}};
    // Each byte 0xaa is written as "aa", so the 32 bytes of the id become the 64 letters in the
    // expected file text.
    r1.peer_ids[0].fill(0xaa);
    r1.peer_relay_urls = {"https://relay.example/"};
    RoomState no_invite = state_of(two);
    no_invite.invite.reset();
    RoomState r2 = state_of(two);
    r2.name = "renamed";  // the name is not saved
    r2.removed = true;    // saved like any other
    struct Case {
        std::vector<RoomState> rooms;
        std::string text;
    };
    // The cases write to the same file one after another, so each save has to replace the whole
    // content. An empty list, or one with only a room lacking an invite, still writes "rooms =
    // []". In the last case the room without invite is skipped and the other two keep their order.
    std::vector<Case> cases;
    cases.push_back({{}, "rooms = []\n"});
    cases.push_back({{no_invite}, "rooms = []\n"});
    cases.push_back({{r1, no_invite, r2},
                     "[[rooms]]\ninvite_str = \"" + one.invite + "\"\npeer_ids = [\"" + a +
                         "\"]\npeer_relay_urls = [\"https://relay.example/\"]\n\n[[rooms]]\ninvite_str = \"" +
                         two.invite + "\"\npeer_ids = []\npeer_relay_urls = []\n"});
    for (auto& c : cases) {
        app_.rooms = c.rooms;
        app::save_rooms(app_);
        EXPECT_EQ(read_file(file("rooms.toml")), c.text);
    }
}

TEST_F(SaveTest, OwnedRoomKeepsItsSecretKeyThroughTheFile) {
    auto t = kelu_test::test_room("mine");
    RoomState r = state_of(t);
    r.room_secret_key = t.created.signing_key.seed();
    app_.rooms.push_back(std::move(r));
    app::save_rooms(app_);
    // Reading back must return the same key in hex, while the raw file text may not contain that
    // hex string. Both halves are needed: the first alone would also pass with a plainly written
    // key.
    auto loaded = ps::load_rooms(data_dir()).value();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0].room_sk_hex);
    EXPECT_EQ(loaded[0].room_sk_hex->view(), crypto::hex_encode(t.created.signing_key.seed().view()));
    EXPECT_EQ(read_file(file("rooms.toml")).find(crypto::hex_encode(t.created.signing_key.seed().view())),
              std::string::npos)
        << "the key is not in the file in the clear";
}

TEST_F(SaveTest, SavesBeforeTheRestoresFinishDropNoRoom) {
    auto a = kelu_test::test_room("a"), b = kelu_test::test_room("b"), c = kelu_test::test_room("c");
    // The second entry carries a peer id and an empty relay address, so the comparison further
    // down notices if saving a pending room loses or rewrites its details.
    std::vector<ps::SavedRoom> saved = {{a.invite, {}, {}, std::nullopt},
                                        {b.invite, {std::string(64, '1')}, {""}, std::nullopt},
                                        {c.invite, {}, {}, std::nullopt}};
    app::set_pending_restores(app_, saved);
    // a neighbour event of a live room saves before any restore has finished
    auto d = kelu_test::test_room("d");
    app_.rooms.push_back(state_of(d));
    app::save_rooms(app_);
    // Reads the file again on each call, so the checks see what was written and not what the App
    // holds in memory.
    auto invites = [&] {
        std::vector<std::string> out;
        const auto rooms = ps::load_rooms(data_dir()).value();
        for (const auto& r : rooms) out.push_back(r.invite_str);
        return out;
    };
    // Live rooms are written first, then the pending ones in their saved order. Without the
    // pending part this save would overwrite the file with d alone.
    EXPECT_EQ(invites(), (std::vector<std::string>{d.invite, a.invite, b.invite, c.invite}));
    EXPECT_EQ(ps::load_rooms(data_dir()).value()[2], saved[1]) << "pending entries are written unchanged";

    // b restores: it leaves the pending list and is saved as a live room, once
    RoomState rb = state_of(b);
    // The entry is found by the room's public key. Taking b out of the pending list moves it in
    // the file from behind a to the place of a live room.
    app::restore_settled(app_, rb.room_public_key);
    app_.rooms.push_back(rb);
    app::save_rooms(app_);
    EXPECT_EQ(invites(), (std::vector<std::string>{d.invite, b.invite, a.invite, c.invite}));

    // a live room and a pending entry with the same key: written once
    app_.pending_restores.push_back(saved[0]);
    // The live rooms are now d, b, a and the pending list holds a, c, a. Both pending copies of a
    // are skipped because a live room has its key, which leaves d, b, a, c.
    app_.rooms.push_back(state_of(a));
    app::save_rooms(app_);
    EXPECT_EQ(invites(), (std::vector<std::string>{d.invite, b.invite, a.invite, c.invite}));
}

TEST_F(SaveTest, UiSettingsAndCachesAreWrittenExactly) {
    app_.sidebar_width = 247.3f;
    app_.right_sidebar_collapsed = true;
    app::save_ui_settings(app_);
    // 247.3 has no exact float value. The stored float is widened to double before it is written,
    // which gives the long decimal; a change of the field's type would change this text.
    EXPECT_EQ(read_file(file("ui_settings.toml")), "sidebar_width = 247.3000030517578\nright_sidebar_collapsed = true\n");

    app::save_og_cache(app_);
    app::save_tweet_cache(app_);
    EXPECT_EQ(read_file(file("og_cache.json")), "[]");
    EXPECT_EQ(read_file(file("tweet_cache.json")), "[]");

    app_.previews.insert_or_assign("https://p/", {preview::OpenGraph{{"p", "T", std::nullopt, "https://i/"}}});
    app_.previews.insert_or_assign("https://loading/", {preview::Loading{}});
    app_.previews.insert_or_assign("https://failed/", {preview::Failed{}});
    app_.previews.insert_or_assign("https://v/", {preview::Video{{3, "", "v", "c", "https://t/"}}});
    app_.previews.insert_or_assign("https://q/", {preview::OpenGraphWithImage{{"q", std::nullopt, "D", std::nullopt}, {}}});
    ps::TweetData t;
    t.text = "hi";
    app_.previews.insert_or_assign("https://tw/", {preview::TweetWithAvatar{t, {}}});
    // Of the six previews only the page ones qualify, with or without a loaded image: p and q.
    // Loading, failed, video and tweet previews are left out. None has a fetch time of its own, so
    // the 77 passed in is used.
    const auto og = app::og_cache_entries(app_.previews, 77);
    ASSERT_EQ(og.size(), 2u);
    EXPECT_EQ(og[0], (ps::CachedOgEntry{"https://p/", "T", std::nullopt, "https://i/", "p", 77}));
    EXPECT_EQ(og[1].url, "https://q/");
    const auto tw = app::tweet_cache_entries(app_.previews, 77);
    ASSERT_EQ(tw.size(), 1u);
    // The entry holds the bare tweet data; the avatar that came with the preview is not part of
    // it.
    EXPECT_EQ(tw[0].data, t);
}

TEST_F(SaveTest, WithoutADataDirectoryEverySaveWarnsAndCarriesOn) {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With neither an explicit directory nor the two environment variables, no location can be
    // worked out. All three have to be gone, or a save could fall back to a directory outside the
    // test.
    app_.data_dir.reset();
    app::save_rooms(app_);
    app::save_ui_settings(app_);
    app::save_og_cache(app_);
    app::save_tweet_cache(app_);
    for (const char* text : {"Failed to save rooms: No config directory available",
                             "failed to save UI settings: No config directory available",
                             "Failed to save OG cache: No config directory available",
                             "Failed to save tweet cache: No config directory available"})
        EXPECT_EQ(capture_->find(text, "kelu_client::app").size(), 1u) << text;
}

}  // namespace

namespace {

TEST(ResetState, KeepsOnlyTheDataDirectoryAndWindowIdAndHandsBackTheNode) {
    App a = app::initial_state();
    a.data_dir = "/some/dir";
    a.window_id = gui::WindowId{3};
    a.identity.emplace(kelu_core::identity::dev_identity(1));
    a.display_name = "Ada";
    a.screen = Screen::Main;
    a.status = "Connected";
    a.rooms.push_back(RoomState{});
    a.previews.insert_or_assign("https://x/", {preview::Loading{}});
    a.peer_volumes.insert(base::NodeId{}, 0.5f);
    a.pending_restores.push_back({"kelu:v2:x", {}, {}, std::nullopt});
    a.sidebar_width = 300.0f;
    a.maximized = true;
    // Holding the old slot keeps its memory in use, so the new slot cannot get the same address
    // and the later comparison of pointers is meaningful.
    const auto old_slot = a.voice_conn_rx;
    const auto old_scroll = a.messages_scroll_id;
    auto node = app::reset_state(a);
    EXPECT_FALSE(node) << "no node was running";
    EXPECT_EQ(a.data_dir, std::filesystem::path("/some/dir"));
    EXPECT_EQ(a.window_id, gui::WindowId{3});
    EXPECT_FALSE(a.identity);
    EXPECT_EQ(a.display_name, "");
    EXPECT_EQ(a.screen, Screen::Onboarding);
    EXPECT_EQ(a.status, "");
    EXPECT_TRUE(a.rooms.empty());
    EXPECT_TRUE(a.previews.empty());
    EXPECT_TRUE(a.peer_volumes.empty());
    EXPECT_TRUE(a.pending_restores.empty());
    EXPECT_EQ(a.sidebar_width, 260.0f);
    EXPECT_FALSE(a.maximized);
    EXPECT_NE(a.voice_conn_rx, old_slot);
    EXPECT_NE(a.messages_scroll_id, old_scroll);
}

}  // namespace

namespace {

TEST(SnapMessagesScroll, AddressesTheScrollableByIdAtARelativeOffset) {
    // The largest float, the start and a fraction must all arrive as given, so the function does
    // not clamp the offset. The horizontal part stays 0.
    for (float y : {std::numeric_limits<float>::max(), 0.0f, 0.25f}) {
        auto task = app::snap_messages_scroll("messages-scroll-9", y);
        auto& body = task.body();
        // The index is asserted before std::get<5>, which would throw on another alternative.
        ASSERT_EQ(body.index(), 5u) << "a window operation";
        const auto& snap = std::get<gui::action::ScrollSnap>(std::get<5>(body).action);
        EXPECT_EQ(snap.scrollable, "messages-scroll-9");
        EXPECT_EQ(snap.relative, (gui::Point{0.0f, y}));
    }
}

}  // namespace

namespace {

TEST_F(SaveTest, RoomResultsEnterTheListOnceAndOnlyCreatedAndJoinedRoomsSave) {
    auto a = kelu_test::test_room("a"), b = kelu_test::test_room("b");
    // Both rooms begin as pending, so the test can follow a leaving the list by its restore while
    // b stays in it.
    app::set_pending_restores(app_, {{a.invite, {}, {}, std::nullopt}, {b.invite, {}, {}, std::nullopt}});
    auto history = std::make_shared<const std::vector<RoomEvent>>(
        std::vector<RoomEvent>{{RoomEvent::ChatMessage{{}, "Ada", "old", 1}}});
    RestoredRoom restored;
    restored.name = "a";
    restored.invite = a.invite;
    restored.history = history;
    restored.room_public_key = a.created.room.public_key;
    restored.topic = a.created.room.topic_id;
    restored.app_number = app_.number;
    // Nothing is selected yet, so the first restored room becomes the selected one and a scroll
    // task comes back. The same result sent again yields no task and adds neither a room nor a
    // second copy of the history.
    EXPECT_FALSE(app_.update(msg::RoomRestored{restored}).is_none()) << "the first room selected snaps to its end";
    EXPECT_TRUE(app_.update(msg::RoomRestored{restored}).is_none());
    ASSERT_EQ(app_.rooms.size(), 1u) << "a second result for the same room is dropped";
    EXPECT_EQ(app_.rooms[0].items.size(), 1u);
    EXPECT_FALSE(fs::exists(file("rooms.toml"))) << "a restore does not save";
    ASSERT_EQ(app_.pending_restores.size(), 1u);
    EXPECT_EQ(app_.pending_restores[0].invite_str, b.invite);

    app_.selected_room = 0;
    // The failure appears as an item with an empty sender in the selected room. Because b remains
    // pending, the next save still writes its invite.
    app_.update(msg::RoomRestoreFailed{"bad saved invite: invalid invite format"});
    EXPECT_EQ(app_.rooms[0].items.back().text, "Failed to restore a room: bad saved invite: invalid invite format");
    EXPECT_EQ(app_.rooms[0].items.back().sender, "");
    EXPECT_EQ(app_.pending_restores.size(), 1u) << "a failed restore stays pending";

    auto c = kelu_test::test_room("c");
    JoinedRoomRecord joined;
    joined.name = "c";
    joined.invite = c.invite;
    joined.peer_ids = {base::NodeId{}};
    joined.peer_relay_urls = {""};
    joined.room_public_key = c.created.room.public_key;
    app_.modal = modal::JoinRoom{"x", std::nullopt};
    joined.app_number = app_.number;
    app_.update(msg::RoomJoined{joined});
    EXPECT_TRUE(std::holds_alternative<modal::None>(app_.modal));
    const auto saved = ps::load_rooms(data_dir()).value();
    // Joining c saves at once: a and c are live and b is appended from the pending list. The
    // all-zero peer id reads back as 64 zeros.
    ASSERT_EQ(saved.size(), 3u) << "the live rooms, then the room still pending";
    EXPECT_EQ(saved[0].invite_str, a.invite);
    EXPECT_EQ(saved[1].invite_str, c.invite);
    EXPECT_EQ(saved[1].peer_ids, std::vector<std::string>{std::string(64, '0')});
    EXPECT_EQ(saved[2].invite_str, b.invite);
}

}  // namespace

namespace {

TEST_F(SaveTest, CacheEntriesKeepTheirOwnFetchTimesSoTheCapKeepsTheNewest) {
    // one preview read back from the cache long ago, then 500 fetched now
    app_.previews.insert_or_assign("https://old/", {preview::OpenGraph{{"old", {}, {}, {}}}}, 1);
    const auto now = app::unix_seconds_now();
    for (int i = 0; i < 500; ++i) {
        const std::string url = "https://n/" + std::to_string(i);
        // Each address goes through Loading first, as a real fetch would, and neither step may set
        // a time.
        app_.previews.insert_or_assign(url, {preview::Loading{}});
        app_.previews.insert_or_assign(url, {preview::OpenGraph{{"n", {}, {}, {}}}});
    }
    EXPECT_FALSE(app_.previews.fetched_at("https://n/0")) << "no save has written it yet";
    // an image arriving later keeps the preview's time
    app_.previews.insert_or_assign("https://old/",
                                   {preview::OpenGraphWithImage{{"old", {}, {}, {}}, {}}});
    EXPECT_EQ(app_.previews.fetched_at("https://old/"), 1u);

    app::save_og_cache(app_);
    EXPECT_GE(*app_.previews.fetched_at("https://n/0"), now) << "the save that first wrote it stamped it";
    const auto saved = ps::load_og_cache(data_dir()).value();
    // 501 page previews meet a cap of 500. The old entry keeps its time of 1 while the rest get
    // the time of the save, so it sorts last and is dropped.
    ASSERT_EQ(saved.size(), 500u);
    for (const auto& e : saved) EXPECT_NE(e.url, "https://old/") << "the oldest entry is the one cut";
    // Newest first; the loop may cross a second, so entries of one time keep the map's order.
    const auto index = [](const std::string& url) { return std::stoi(url.substr(std::string("https://n/").size())); };
    // The number behind the prefix is compared as an integer, since as text "10" would sort before
    // "9".
    for (std::size_t i = 1; i < saved.size(); ++i) {
        ASSERT_GE(saved[i - 1].fetched_at, saved[i].fetched_at) << i;
        if (saved[i - 1].fetched_at == saved[i].fetched_at) {
            EXPECT_LT(index(saved[i - 1].url), index(saved[i].url)) << "entries of one time keep the map's order";
        }
    }
}

}  // namespace

namespace {

TEST(HandleRoomEvent, MessagesGoToTheRoomOfTheTopicAndCountAsUnreadElsewhere) {
    App a = app::initial_state();
    const auto rooms = add_new_rooms(a, {"one", "two"});
    const auto &r1 = rooms[0], &r2 = rooms[1];
    a.selected_room = 7;  // a stale selection must not be followed
    base::NodeId peer{};
    peer.fill(0x11);
    auto ev = [&](std::string text) { return RoomEvent{RoomEvent::ChatMessage{peer, "Bo", std::move(text), 5}}; };
    // The room is found by its topic, so the message reaches the second room although the
    // selection points to index 7 of a two-room list. The sender is also entered in that room's
    // members.
    EXPECT_TRUE(network::handle_room_event(a, ev("x"), r2.room.topic_id).is_none());
    EXPECT_EQ(a.rooms[1].items.size(), 1u);
    EXPECT_EQ(a.rooms[1].unread, 1u);
    EXPECT_EQ(a.rooms[1].members.at(peer), "Bo");

    a.selected_room = 0;
    auto task = network::handle_room_event(a, ev("y"), r1.room.topic_id);
    EXPECT_FALSE(task.is_none()) << "the selected room's list scrolls to its end";
    EXPECT_EQ(a.rooms[0].unread, 0u);
    ASSERT_EQ(a.message_contents.size(), 1u);
    EXPECT_EQ(a.message_contents[0].text(), "y");

    base::Hash32 unknown{};
    // A topic that belongs to neither room is ignored: the total stays at the two messages
    // delivered before.
    EXPECT_TRUE(network::handle_room_event(a, ev("z"), unknown).is_none());
    EXPECT_EQ(a.rooms[0].items.size() + a.rooms[1].items.size(), 2u);
}

}  // namespace

TEST(UniqueTimestamp, NeverRepeatsEvenWhenTheClockStandsStillOrStepsBack) {
    // Clock readings as a stuck, pre-1970 (0) or stepped-back clock gives them.
    const std::vector<std::uint64_t> readings = {0, 0, 0, 5'000, 5'000, 4'000, 0, 9'000'000'000'000'000'000ull, 1};
    std::uint64_t last = 0;
    // The function remembers its last value across calls, and other code in the process may have
    // raised it already. The first result therefore has no earlier one to be compared with here.
    bool first = true;
    for (std::uint64_t now : readings) {
        const std::uint64_t t = kelu_client::app::unique_timestamp_ns(now);
        if (!first) {
            EXPECT_GT(t, last) << "reading " << now;
        }
        // Together with the check above this bounds the result from both sides: it is at least the
        // reading and above the previous result. After 5000 the reading 4000 must still give more
        // than before, and after the huge reading 1 must give more than 9e18, which still leaves
        // room in 64 bits.
        EXPECT_GE(t, now);
        last = t;
        first = false;
    }
    // Without an argument the real clock is read. It lies far below 9e18 nanoseconds, about 285
    // years after 1970, so this call also depends on the remembered value.
    EXPECT_GT(kelu_client::app::unique_timestamp_ns(), last);
}
