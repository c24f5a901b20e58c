// The settings dialog, the display name, log out and identity regeneration: the arms on an App
// without a node, then the node restarts in the window-free program loop with real nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_loop_fixture.h"
#include "persistence_fixture.h"
#include "src/audio/capture.h"
#include "src/audio/playback.h"
#include "src/client/app.h"
#include "src/client/handlers.h"

namespace {

using namespace kelu_client;
using kelu_test::AppLoop;
using kelu_test::read_file;
using kelu_test::StorageTest;
using kelu_test::write_file;
namespace fs = std::filesystem;
namespace ps = kelu_client::persistence;
namespace it = kelu_net::iroh_transport;
using namespace std::chrono_literals;

// A valid recovery phrase (made once) and its identity.
const std::string& phrase() {
    // Static, so the phrase is drawn once per test run, and a file saved with phrase() and the
    // keys from test_identity() belong together.
    static const std::string p = kelu_core::identity::generate_mnemonic().str();
    return p;
}
Identity test_identity() {
    auto id = kelu_core::identity::from_mnemonic(phrase());
    // Thrown, not asserted: a gtest fatal assertion needs a function that returns void.
    if (!id) throw std::logic_error("a generated phrase failed its check");
    return std::move(*id);
}

// Narrows the capture's search hits to messages that equal the text, so a longer message
// containing it is not counted.
std::size_t count_records(const logging::Capture& cap, std::string_view text, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : cap.find(text, target))
        if (r.message == text) ++n;
    return n;
}

// Calls App::update directly on an App without a node or a program loop. Returned tasks are not
// run, so these tests see just the synchronous part of each message: the fields, the files and the
// log.
class Account : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        app_.data_dir = data_dir();
    }
    std::vector<std::string> warnings_of_voice() const {
        std::vector<std::string> out;
        for (const auto& r : capture_->records())
            if (r.level == logging::Level::Warn && r.target == account::kVoiceTarget) out.push_back(r.message);
        return out;
    }
    App app_ = app::initial_state();
};

// ---- settings dialog -----------------------------------------------------------------------------

TEST_F(Account, SettingsArmsByStateAndMessage) {
    struct Case {
        const char* what;
        Modal modal_before;
        bool identity;
        Message message;
        Modal modal_after;
        Screen screen_after;
        std::string input_after;
        // True: both device lists must match a fresh enumeration. False: the made-up entry must
        // still be there.
        bool lists_refreshed;
    };
    const modal::Settings account{SettingsTab::Account}, security{SettingsTab::Security}, audio{SettingsTab::Audio};
    const modal::JoinRoom join{"kelu:v2:typed", std::nullopt};
    // A fresh state is on the Onboarding screen, so Main in the third row shows that closing the
    // dialog leads an App with an identity to the main screen. The input starts as typed; opening
    // the dialog overwrites it with the display name Ada, which is how an unsaved edit is dropped.
    const std::vector<Case> cases = {
        {"open discards an unsaved edit", join, true, msg::OpenSettings{}, account, Screen::Onboarding, "Ada", false},
        {"open again starts on Account", security, true, msg::OpenSettings{}, account, Screen::Onboarding, "Ada", false},
        {"close the dialog", security, true, msg::CloseSettings{}, modal::None{}, Screen::Main, "typed", false},
        {"close leaves another dialog open", join, true, msg::CloseSettings{}, join, Screen::Main, "typed", false},
        {"close without identity keeps onboarding", account, false, msg::CloseSettings{}, modal::None{},
         Screen::Onboarding, "typed", false},
        {"select a page", account, true, msg::SelectSettingsTab{SettingsTab::Security}, security, Screen::Onboarding,
         "typed", false},
        {"select Audio refreshes", account, true, msg::SelectSettingsTab{SettingsTab::Audio}, audio, Screen::Onboarding,
         "typed", true},
        {"select Audio while closed refreshes only", modal::None{}, true, msg::SelectSettingsTab{SettingsTab::Audio},
         modal::None{}, Screen::Onboarding, "typed", true},
        {"typing edits the input only", account, true, msg::DisplayNameInputChanged{"  Bo "}, account,
         Screen::Onboarding, "  Bo ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The App is rebuilt for each row, since a modal, screen or device list left by the row
        // before would change the result.
        app_ = app::initial_state();
        app_.data_dir = data_dir();
        if (c.identity) app_.identity = test_identity();
        app_.display_name = "Ada";
        app_.display_name_input = "typed";
        app_.modal = c.modal_before;
        // Made-up names let a refresh show: the real enumeration replaces them, even if it finds
        // no device and gives an empty list.
        app_.input_devices = {"gone mic"};
        app_.output_devices = {"gone speaker"};
        app_.selected_input_device = "gone mic";
        auto task = app_.update(c.message);
        EXPECT_TRUE(task.is_none());
        EXPECT_EQ(app_.modal, c.modal_after);
        EXPECT_EQ(app_.screen, c.screen_after);
        EXPECT_EQ(app_.display_name_input, c.input_after);
        EXPECT_EQ(app_.display_name, "Ada") << "only a save changes the name";
        if (c.lists_refreshed) {
            // Compared with a second enumeration, not a fixed list, so the test does not depend on
            // which sound devices the machine has.
            EXPECT_EQ(app_.input_devices, kelu_audio::capture::list_input_devices());
            EXPECT_EQ(app_.output_devices, kelu_audio::playback::list_output_devices());
        } else {
            EXPECT_EQ(app_.input_devices, std::vector<std::string>{"gone mic"});
        }
        EXPECT_EQ(app_.selected_input_device, "gone mic") << "a chosen device that disappeared stays chosen";
    }
}

TEST_F(Account, SavedDisplayNameIsTrimmedAndWrittenOverTheRestOfTheFile) {
    // Well-formed TOML whose phrase is a number, not a string, so reading the identity has to fail
    // while the file exists.
    const std::string corrupt = "[identity]\nphrase = 1\n";
    struct Case {
        const char* what;
        std::optional<std::string> file;  // the identity file before; none: no file
        std::string input;
        std::string name_after;
        std::string warning;  // the WARN record's start; empty: none
    };
    // Both blanks in the second row are outside ASCII: U+3000 before the name and U+00A0 after it.
    // Its literal is split in front of Bo because B is a hex digit and would otherwise be read as
    // part of the escape before it.
    const std::vector<Case> cases = {
        {"saved file", "valid", "  Bo  ", "Bo", ""},
        {"Unicode blanks around", "valid", "\xE3\x80\x80" "Bo\xC2\xA0", "Bo", ""},
        {"all blank changes nothing", "valid", " \t\xE3\x80\x80 ", "Ada", ""},
        {"no identity file", std::nullopt, "Bo", "Bo", "Failed to persist display name: No saved identity to update"},
        {"corrupt identity file", corrupt, "Bo", "Bo", "Failed to persist display name: parse identity file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_->clear();
        fs::remove_all(dir_);
        // The text valid is a marker for a real identity file made by save_identity; other text is
        // written to the file as it stands.
        if (c.file && *c.file == "valid") ASSERT_TRUE(ps::save_identity(data_dir(), phrase(), "Ada"));
        else if (c.file) write_file(file("identity.toml"), *c.file);
        const std::string before = c.file ? read_file(file("identity.toml")) : std::string();
        app_.display_name = "Ada";
        app_.update(msg::DisplayNameInputChanged{c.input});
        app_.update(msg::SaveDisplayName{});
        // The name changes in memory even where the file could not be updated: without an identity
        // file, the name becomes Bo and one warning is logged.
        EXPECT_EQ(app_.display_name, c.name_after);
        EXPECT_EQ(app_.display_name_input, c.input) << "the input keeps what was typed";
        const auto warns = warnings_of_voice();
        if (c.warning.empty()) {
            EXPECT_TRUE(warns.empty());
        } else {
            ASSERT_EQ(warns.size(), 1u);
            // rfind with start 0 tests for a prefix; the parser's own detail after the last colon
            // may vary.
            EXPECT_EQ(warns[0].rfind(c.warning, 0), 0u) << warns[0];
        }
        if (c.file && *c.file == "valid") {
            auto loaded = ps::load_identity(data_dir());
            // Two layers: the outer value says the read worked, the inner one that an identity was
            // found.
            ASSERT_TRUE(loaded && *loaded);
            EXPECT_EQ((*loaded)->identity.display_name, c.name_after);
            EXPECT_EQ((*loaded)->identity.phrase.view(), phrase()) << "the phrase is written back as read";
        } else if (c.file) {
            EXPECT_EQ(read_file(file("identity.toml")), before) << "a file that did not parse is not touched";
        } else {
            EXPECT_FALSE(fs::exists(file("identity.toml")));
        }
    }
}

// ---- log out and regeneration --------------------------------------------------------------------

TEST_F(Account, LogOutAndRegenerateDeleteThreeFilesResetTheAppAndKeepSettings) {
    const base::NodeId peer = crypto::SigningKey::generate().public_key();
    struct Case {
        const char* what;
        Message message;
        bool files;              // the three deleted files exist
        bool identity_is_dir;    // "identity.toml" is a folder, so its delete fails
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"log out", msg::LogOut{}, true, false, {}},
        {"regenerate", msg::RegenerateIdentity{}, true, false, {}},
        {"log out, no files", msg::LogOut{}, false, false, {}},
        {"log out, identity delete fails", msg::LogOut{}, true, true,
         {"Failed to delete identity file on logout: delete identity file: "}},
        {"regenerate, identity delete fails", msg::RegenerateIdentity{}, true, true,
         {"Failed to delete identity: delete identity file: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_->clear();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (c.files) {
            // A folder with something in it cannot be removed by a plain file delete, which gives
            // a failing delete without changing permissions.
            if (c.identity_is_dir) fs::create_directories(file("identity.toml") / "x");
            else ASSERT_TRUE(ps::save_identity(data_dir(), phrase(), "Ada"));
            write_file(file("rooms.toml"), "");
            write_file(file("og_cache.json"), "[]");
        }
        ps::PeerVolumes volumes;
        volumes.insert(peer, 0.35f);
        ps::save_peer_volumes(data_dir(), volumes);
        write_file(file("ui_settings.toml"), "sidebar_width = 300.0\nright_sidebar_collapsed = true\n");
        write_file(file("tweet_cache.json"), "[]");

        app_ = app::initial_state();
        app_.data_dir = data_dir();
        app::install_identity(app_, test_identity(), "Ada");
        // Set by hand, as no backend runs here; the window outlives the reset, so its id has to be
        // carried into the new App.
        app_.window_id = gui::WindowId{9};
        app_.modal = modal::Settings{SettingsTab::Security};
        app_.rooms.emplace_back();
        app_.selected_room = 0;
        app_.muted = true;
        app_.selected_output_device = "speaker";
        app_.sidebar_width = 200.0f;  // not saved: the file's value comes back
        const auto number = app_.number;

        auto task = app_.update(c.message);
        // The task is not run here, so no node starts and transport stays empty; AccountLoop
        // covers the restart itself.
        EXPECT_FALSE(task.is_none()) << "the restart";

        // The folder survives its failed delete, yet the two other files still have to go and the
        // App still has to be reset: one failure does not stop the rest.
        EXPECT_EQ(fs::exists(file("identity.toml")), c.identity_is_dir);
        EXPECT_FALSE(fs::exists(file("rooms.toml")));
        EXPECT_FALSE(fs::exists(file("og_cache.json")));
        for (const char* kept : {"peer_volumes.toml", "ui_settings.toml", "tweet_cache.json"})
            EXPECT_TRUE(fs::exists(file(kept))) << kept;

        EXPECT_FALSE(app_.identity);
        EXPECT_EQ(app_.display_name, "");
        EXPECT_TRUE(app_.rooms.empty());
        EXPECT_FALSE(app_.selected_room);
        EXPECT_EQ(app_.screen, Screen::Onboarding);
        EXPECT_TRUE(std::holds_alternative<modal::None>(app_.modal));
        EXPECT_EQ(app_.status, "");
        EXPECT_FALSE(app_.muted);
        EXPECT_FALSE(app_.selected_output_device);
        EXPECT_FALSE(app_.transport);
        EXPECT_NE(app_.number, number) << "a new App: results of the old one are told apart";
        EXPECT_EQ(app_.data_dir, data_dir());
        EXPECT_EQ(app_.window_id, gui::WindowId{9});
        // the kept settings files are read again, so the next save keeps them
        EXPECT_EQ(app_.sidebar_width, 300.0f);
        EXPECT_TRUE(app_.right_sidebar_collapsed);
        EXPECT_EQ(app_.peer_volumes.get(peer), 0.35f);

        const auto warns = warnings_of_voice();
        // Asserted first, because the loop below indexes c.warnings by the position in warns.
        ASSERT_EQ(warns.size(), c.warnings.size());
        for (std::size_t i = 0; i < warns.size(); ++i) EXPECT_EQ(warns[i].rfind(c.warnings[i], 0), 0u) << warns[i];
    }
}

// ---- node restarts in the program loop -----------------------------------------------------------

class AccountLoop : public AppLoop {
protected:
    // Starts the program with the saved identity, until its node is up.
    void start_with_identity() {
        ASSERT_TRUE(ps::save_identity(data_dir(), phrase(), "Ada"));
        start_app({std::nullopt, data_dir(), std::nullopt});
        ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
        // An identity's node uses the identity's public key as its node id, which lets the tests
        // below tell it from a throw-away node.
        ASSERT_EQ(app().transport->node_id(), test_identity().public_key);
    }
    std::vector<std::string> messages(const logging::Capture& cap) const {
        std::vector<std::string> out;
        for (const auto& r : cap.records()) out.push_back(r.message);
        return out;
    }
    // Returns the position of the first message starting with the prefix, or the size if none
    // does, so a missing message compares as later than those found.
    static std::size_t index_of(const std::vector<std::string>& v, std::string_view prefix) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i].rfind(prefix, 0) == 0) return i;
        return v.size();
    }
};

TEST_F(AccountLoop, RestartsShutTheOldNodeDownThenStartAFreshThrowAwayNode) {
    logging::Capture cap;
    start_with_identity();
    std::set<base::NodeId> ids{app().transport->node_id()};
    // The first round replaces the identity's node, the later two a throw-away node, so both kinds
    // of old node are shut down.
    for (Message m : {Message(msg::LogOut{}), Message(msg::RegenerateIdentity{}), Message(msg::LogOut{})}) {
        SCOPED_TRACE(m.index());
        cap.clear();
        core_->queue(m);
        ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
        EXPECT_EQ(app().status, "Connected");
        EXPECT_EQ(app().screen, Screen::Onboarding);
        EXPECT_TRUE(ids.insert(app().transport->node_id()).second) << "every restart draws a new node id";
        const auto log = messages(cap);
        const auto down = index_of(log, "shutting down iroh transport...");
        const auto done = index_of(log, "transport shutdown complete");
        const auto ready = index_of(log, "iroh transport ready \xE2\x80\x94 node id: ");
        EXPECT_LT(down, done);
        EXPECT_LT(done, ready) << "the old node is down before the new one starts";
        // Needed on top of the order checks: with 5 messages and no ready line, ready is 5 and
        // passes as later than done; this comparison alone then fails.
        EXPECT_LT(ready, log.size());
    }
    EXPECT_FALSE(fs::exists(file("identity.toml")));
}

TEST_F(AccountLoop, LogOutDuringAPendingStartIgnoresTheLateResult) {
    logging::Capture cap;
    ASSERT_TRUE(ps::save_identity(data_dir(), phrase(), "Ada"));
    // the launch start's result is held back until the log out has been handled
    start_app({std::nullopt, data_dir(), std::nullopt});
    // Catches just the first start result that arrives while the identity is installed. After log
    // out the held list is no longer empty, so the throw-away node's result goes through to the
    // App.
    program_->hold = [&](const Message& m) {
        return std::holds_alternative<msg::TransportStarted>(m.value) && program_->held.empty() &&
               app().identity.has_value();
    };
    ASSERT_TRUE(pump_until([&] { return !program_->held.empty(); }));
    ASSERT_FALSE(app().transport);
    core_->queue(msg::LogOut{});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const Transport throw_away = *app().transport;
    EXPECT_NE(throw_away.node_id(), test_identity().public_key);
    EXPECT_EQ(count_records(cap, "shutting down iroh transport...", it::kLogTarget), 0u)
        << "no node was running: nothing to shut down";

    // the identity's node arrives late: shut down and dropped
    program_->hold = nullptr;
    Message late = std::move(program_->held.front());
    // Copied out before the message is moved into the queue, for the comparison at the end.
    const Transport identity_node = *std::get<msg::TransportStarted>(late.value).result;
    core_->queue(std::move(late));
    // Exactly one shutdown: the late node is closed, and the running throw-away node is left
    // alone, as the comparison after this confirms.
    ASSERT_TRUE(pump_until([&] { return count_records(cap, "transport shutdown complete", it::kLogTarget) == 1; }));
    EXPECT_TRUE(*app().transport == throw_away);
    EXPECT_FALSE(app().identity);
    EXPECT_EQ(app().screen, Screen::Onboarding);
    EXPECT_TRUE(app().rooms.empty());
    EXPECT_EQ(count_records(cap, "node started before a reset or for another key; shutting it down", network::kNetworkTarget), 1u);
    EXPECT_FALSE(identity_node == throw_away);
}

TEST_F(AccountLoop, AThrowAwayNodeFinishingAfterOnboardingNeverReplacesTheIdentitysNode) {
    logging::Capture cap;
    // the onboarding screen's node is still starting when onboarding finishes
    start_app({std::nullopt, data_dir(), std::nullopt});
    program_->hold = [&](const Message& m) {
        return std::holds_alternative<msg::TransportStarted>(m.value) && program_->held.empty();
    };
    ASSERT_TRUE(pump_until([&] { return !program_->held.empty(); }));
    program_->hold = nullptr;
    // The hold is lifted above, before this starts the identity's node, so that node's result
    // reaches the App while the first one waits in held.
    core_->queue(msg::OnboardingFinish{phrase(), "Ada"});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const Transport own = *app().transport;
    EXPECT_EQ(own.node_id(), test_identity().public_key);

    // The late result now meets an App with an identity whose key differs from the node's id, so
    // the node is shut down instead of taking the place of the running one.
    core_->queue(std::move(program_->held.front()));
    ASSERT_TRUE(pump_until([&] { return count_records(cap, "transport shutdown complete", it::kLogTarget) == 1; }));
    EXPECT_TRUE(*app().transport == own);
    EXPECT_EQ(app().screen, Screen::Main);
}

TEST_F(AccountLoop, AFailedRestartShowsTheErrorAndLeavesNoNode) {
    start_with_identity();
    // the next starts bind an address this machine does not have
    app().node_config_hook = [](it::TransportConfig& c) {
        // Starts from the loopback settings and then overrides the IPv4 address; IPv6 stays off,
        // so no other bind can succeed in its place.
        c = kelu_test::loopback(std::move(c));
        c.bind_v4 = p2p::SocketAddr(asio::ip::make_address_v4("192.0.2.1"), 0);
    };
    core_->queue(msg::RegenerateIdentity{});
    ASSERT_TRUE(pump_until([&] { return app().status.rfind("Network error: ", 0) == 0; }));
    // The old node was shut down before the new start was tried, so a failure leaves none to fall
    // back on.
    EXPECT_FALSE(app().transport);
    EXPECT_EQ(app().screen, Screen::Onboarding);
}

}  // namespace
