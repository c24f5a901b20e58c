// Every screen drawn once in an off-screen window (needs a display: run under Xvfb), then checked
// by structure: the image has the window's size and the screen's texts lie inside it, in order.
// The images stay in KELU_SCREENSHOT_DIR when it is set, for a look by eye.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/shell.h"
#include "src/client/app.h"
#include "views_fixture.h"

namespace {

using namespace kelu_client;
namespace fs = std::filesystem;

using kelu_test::kPhrase24;

gui::Theme kelu_dark() {
    return gui::Theme("Kelu Dark", gui::Palette{gui::Color::rgb(0.039f, 0.039f, 0.039f), gui::Color::white(),
                                                gui::Color::rgb(0.388f, 0.4f, 0.945f),
                                                gui::Color::rgb(0.063f, 0.725f, 0.506f),
                                                gui::Color::rgb(0.725f, 0.11f, 0.11f)});
}

// Repeats one byte through the whole id, so equal arguments give equal ids: 0xab is Ada in every
// place it appears, and 0x12 is Bob, in the rooms and in the popover row.
base::NodeId id_of(std::uint8_t b) {
    base::NodeId id{};
    id.fill(b);
    return id;
}

// Builds a new App on each call, so a change made for one screen cannot carry over into the next.
App main_screen() {
    App app = app::initial_state();
    app.screen = Screen::Main;
    app.display_name = "Ada";
    app.display_name_input = "Ada";
    app.node_id_hex = crypto::hex_encode(id_of(0xab));
    app.status = "Connected";
    // Only "random" has unread messages. Its expected text is therefore "random  (3)", while
    // "general" must appear without a count.
    for (auto [name, unread] : {std::pair{"general", 0}, std::pair{"random", 3}, std::pair{"voice", 0}}) {
        RoomState r;
        r.name = name;
        r.unread = unread;
        r.online = {id_of(0xab), id_of(0x12)};
        r.members = {{id_of(0xab), "Ada"}, {id_of(0x12), "Bob"}};
        app.rooms.push_back(std::move(r));
    }
    app.rooms[0].room_secret_key = crypto::Seed{};
    // Index 0 is "general", which is why the main screen's title is expected to end in "#general".
    app.selected_room = 0;
    app.input_devices = {"Built-in Microphone"};
    app.output_devices = {"Speakers"};
    return app;
}

// One screen to draw: `set` alters a fresh main_screen(), and `name` serves as both the image's
// file name and the label in failure messages.
struct Screen_ {
    std::string name;
    std::function<void(App&)> set;
    // Each entry must equal a node's whole text, including spaces and padding as in " 1. ".
    std::vector<std::string> texts;  // top to bottom
};

// Draws each screen, reads the image back to check its size, then walks the expected texts down
// the same element tree.
TEST(Screenshots, EveryScreenDrawsItsTextsInOrder) {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset, and the test is then skipped instead of failing.
    if (!display || !*display) GTEST_SKIP() << "no display";
    const char* keep = std::getenv("KELU_SCREENSHOT_DIR");
    // The process id in the temporary name keeps runs at the same time out of each other's
    // directory. An empty KELU_SCREENSHOT_DIR is treated as unset.
    const fs::path dir = keep && *keep ? fs::path(keep) : fs::temp_directory_path() / ("kelu-shots-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    namespace step = onboarding_step;
    // Turns a step into a setter. The inner lambda holds its own copy of the step, because it runs
    // long after this call has returned.
    auto onboarding = [](OnboardingStep s) {
        return [s](App& a) {
            a.screen = Screen::Onboarding;
            a.onboarding_step = s;
        };
    };
    // Rows that set only a modal or the popover keep the main screen beneath it, and the "main"
    // row changes nothing.
    const std::vector<Screen_> screens{
        {"onboarding-welcome", onboarding(step::Welcome{}), {"Welcome to Kelu", "Create new identity", "Import existing phrase"}},
        {"onboarding-phrase", onboarding(step::ShowPhrase{kPhrase24}), {"Your recovery phrase", " 1. ", "24. ", "Back"}},
        {"onboarding-confirm", onboarding(step::ConfirmBackup{kPhrase24}), {"Confirm backup", "Back"}},
        {"onboarding-import", onboarding(step::Import{"abandon zoo", "Invalid recovery phrase."}),
         {"Import recovery phrase", "Invalid recovery phrase.", "Import", "Back"}},
        {"onboarding-name", onboarding(step::SetName{kPhrase24, "Ada"}), {"What should we call you?", "Get started"}},
        {"main", [](App&) {}, {"Kelu \xE2\x80\x94 #general", "KELU", "ROOMS", "general", "random  (3)", "New Room", "Ada"}},
        {"dialog-join", [](App& a) { a.modal = modal::JoinRoom{"kelu:v2:abc", std::string("Invalid invite link.")}; },
         {"Join Room", "Paste the invite link you received.", "Invalid invite link.", "Join"}},
        {"dialog-create", [](App& a) { a.modal = modal::CreateRoom{"team", std::nullopt, std::nullopt, false}; },
         {"Give your room a name. You'll get an invite link to share.", "Create Room"}},
        {"dialog-created", [](App& a) { a.modal = modal::CreateRoom{"team", std::string("kelu:v2:abcdef"), std::nullopt, true}; },
         {"Room Created", "kelu:v2:abcdef", "Copied!"}},
        {"settings-account", [](App& a) { a.modal = modal::Settings{SettingsTab::Account}; },
         {"USER SETTINGS", "Account", "APP SETTINGS", "Security"}},
        {"settings-appearance", [](App& a) { a.modal = modal::Settings{SettingsTab::Appearance}; },
         {"INTERFACE DENSITY", "Comfortable"}},
        {"settings-audio", [](App& a) { a.modal = modal::Settings{SettingsTab::Audio}; },
         {"INPUT DEVICE", "Microphone used for voice calls.", "OUTPUT DEVICE"}},
        {"settings-security", [](App& a) { a.modal = modal::Settings{SettingsTab::Security}; }, {"RECOVERY PHRASE"}},
        {"popover", [](App& a) { a.volume_popover = std::make_pair(std::string("Bob"), id_of(0x12)); },
         {"Bob", "0%", "100%"}},
    };
    for (const auto& s : screens) {
        App app = main_screen();
        s.set(app);
        gui::Element root = app.view();
        const fs::path path = dir / (s.name + ".png");
        // The same root is queried below, so the positions checked belong to the tree that was
        // drawn.
        auto r = gui::render_to_png(root, gui::Size{1100, 700}, kelu_dark(), path.string());
        ASSERT_TRUE(r) << s.name << ": " << r.error();
        std::ifstream f(path, std::ios::binary);
        // The extra parentheses around the first iterator stop the line from being parsed as a
        // function declaration.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto img = gui::decode_image(bytes);
        ASSERT_TRUE(img) << s.name;
        EXPECT_EQ((*img)->width, 1100u) << s.name;
        EXPECT_EQ((*img)->height, 700u) << s.name;
        // Starts above the window so that a first text at y = 0 is accepted; it restarts for each
        // screen.
        float y = -1;
        for (const auto& t : s.texts) {
            // The search also returns partial matches: "0%" is found inside "100%" too. The loop
            // below therefore takes the first node whose whole text is equal and which is no
            // higher than the previous match. Texts on one line share a y and still pass.
            auto all = gui::find_all_containing(root.node(), t);
            gui::Query q;
            for (auto& c : all)
                if (gui::node_text(c.node()) == t && c.bounds().y >= y) {
                    q = c;
                    break;
                }
            ASSERT_TRUE(q) << s.name << ": " << t;
            const gui::Rect b = q.bounds();
            // A node can exist and yet have no extent, so being found is not enough.
            EXPECT_GT(b.width, 0.f) << s.name << ": " << t;
            EXPECT_LE(b.right(), 1100.f) << s.name << ": " << t;
            EXPECT_LE(b.bottom(), 700.f) << s.name << ": " << t;
            y = b.y;
        }
        // Images are removed one by one only in the temporary directory; a directory named by the
        // variable keeps them.
        if (!(keep && *keep)) fs::remove(path);
    }
    if (!(keep && *keep)) fs::remove_all(dir);
}

}  // namespace
