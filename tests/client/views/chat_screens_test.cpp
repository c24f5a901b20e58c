// Each body of the room pane drawn to a PNG in an off-screen window (needs a display, such as
// Xvfb; skipped without one). The pictures were looked at once by eye; the tests check structure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "src/client/views/chat.h"
#include "src/client/views/chat_images.h"
#include "src/client/views/theme.h"
#include "tests/client/views/chat_fixture.h"

namespace kelu_client::views::chat {
namespace {

using namespace testing;

// An empty DISPLAY counts the same as an unset one, so the drawing test is skipped, not failed,
// when the variable exists but names no display.
bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// The process id keeps test runs that overlap in separate directories. Creating a directory that
// already exists is not an error, so each call can do it.
std::filesystem::path out_path(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("kelu_views_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / (name + ".png");
}

// A flat-colour image as PNG bytes (through a temporary file).
SharedBytes png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    auto path = out_path("src_" + std::to_string(w) + "_" + std::to_string(shade));
    // Widening to size_t before multiplying keeps the byte count from wrapping at 32 bits.
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, shade);
    // The fill also set the alpha bytes to the shade. Putting every fourth byte back to 255 makes
    // the image opaque: shade 90 gives pixels of 90, 90, 90, 255.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and would not compile in a
    // function that returns bytes.
    EXPECT_TRUE(gui::write_png(path.string(), w, h, rgba));
    std::ifstream f(path, std::ios::binary);
    return share_bytes(base::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
}

// Items and previews go straight into the App instead of through update(), so the message contents
// are rebuilt at the end, once both are in place.
App screen_app() {
    App app = room_app();
    auto& r = room(app);
    const auto me = node(1), ada = node(2), bob = node(3);
    r.members = {{me, "me"}, {ada, "ada"}, {bob, "bob"}};
    r.online = {me, ada};
    r.invite = "kelu1" + std::string(80, 'q');
    r.room_secret_key.emplace();
    for (int i = 0; i < 32; ++i) app.node_id_hex += "01";
    auto& items = r.items;
    types::insert_chat_item(items, "", "bob joined", kTs);
    types::insert_chat_item(items, "ada", "hello there, this is a plain selectable message", kTs + 1);
    types::insert_chat_item(items, "ada", "see https://page.example/a and https://x.com/u/status/1 and https://youtu.be/v",
                            kTs + 2);
    // 150000 / 1024 = 146.48, which the chat case expects to read as "146.5 KB".
    types::insert_file_item(items, "bob", "report.pdf", share_bytes(base::Bytes(150000, 1)), kTs + 3);
    types::insert_image_item(items, "bob", "photo.png", png(900, 300, 90), kTs + 4);
    OgPreview og;
    og.domain = "page.example";
    og.title = "A page";
    og.description = "Its description";
    // Each preview is keyed by its link exactly as ada's message spells it; a different spelling
    // would leave the preview unmatched.
    app.previews.insert_or_assign("https://page.example/a",
                                  LinkPreviewState{preview::OpenGraphWithImage{og, make_image_ref(png(160, 120, 200))}});
    TweetData t;
    t.author_name = "Zed";
    t.author_handle = "zed";
    t.text = "a tweet";
    t.likes = 1250;
    app.previews.insert_or_assign("https://x.com/u/status/1", LinkPreviewState{preview::Tweet{t}});
    VideoPreview v;
    v.title = "A video";
    v.channel_name = "chan";
    // 61 seconds is one minute and one second, shown as "1:01".
    v.length_seconds = 61;
    app.previews.insert_or_assign("https://youtu.be/v", LinkPreviewState{preview::Video{v}});
    app.composer = "draft";
    app.typing["ada"] = MonoTime{};
    app::rebuild_message_contents(app);
    return app;
}

TEST(Screens, EachBodyOfTheRoomPaneDraws) {
    if (!have_display()) GTEST_SKIP() << "no display";
    struct Case {
        const char* name;
        RoomTab tab;
        bool voice;
        std::vector<std::string> shown;
    };
    // The member heading counts all three members, although only two of them are online.
    const Case cases[] = {
        {"chat", RoomTab::Chat, false,
         {"bob joined", "report.pdf", "146.5 KB", "A page", "Zed", "A video", "1:01", "ada is typing\xE2\x80\xA6"}},
        {"voice", RoomTab::Chat, true, {"SPEAKING", "CONNECTED", "Leave"}},
        {"members", RoomTab::Members, false, {"MEMBERS \xE2\x80\x94 3", "me (you)", "Kick"}},
        {"settings", RoomTab::Settings, false, {"Room Name", "Invite Link", "Leave Room"}},
    };
    for (const auto& c : cases) {
        App app = screen_app();
        room(app).tab = c.tab;
        // The voice case keeps the Chat tab, so its body has to come from the call state set here
        // and not from the tab. A null session is enough, as long as the room's topic is a key in
        // the map.
        if (c.voice) {
            room(app).voice_participants = {node(1), node(2)};
            room(app).speaking = {node(2)};
            app.voice_sessions[room(app).topic] = nullptr;
        }
        // Let the images decode first, as the window would on its next frames.
        gui::Harness h;
        auto first = room_pane(app);
        laid_out(h, first);
        wait_for_image_decodes();
        // The first pane was built before the images were ready and serves to start their
        // decoding. A new one is built from the same App to pick up the results.
        auto pane = room_pane(app);
        laid_out(h, pane);
        for (const auto& s : c.shown) EXPECT_TRUE(gui::find_text(pane.node(), s)) << c.name << ": " << s;
        if (c.tab == RoomTab::Chat && !c.voice) {
            EXPECT_TRUE(gui::find_kind(pane.node(), gui::Kind::Image)) << "the photo and the page image are decoded";
        }
        auto path = out_path(std::string("room_pane_") + c.name);
        auto r = gui::render_to_png(room_pane(app), gui::Size{900, 700}, kelu_dark(), path.string());
        // ASSERT stops here on failure, because file_size throws when the file does not exist.
        ASSERT_TRUE(r) << r.error();
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << c.name;
    }
}

}  // namespace
}  // namespace kelu_client::views::chat
