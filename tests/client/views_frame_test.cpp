// The window frame and the onboarding screen: the title bar and its status line, the window
// arms, the onboarding steps and the messages each control produces.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "persistence_fixture.h"
#include "views_fixture.h"
#include "platform/gui/gui.h"
#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/client/views/onboarding.h"
#include "src/client/views/sidebar.h"
#include "src/client/views/styles.h"
#include "src/client/views/text.h"
#include "src/client/views/window.h"

namespace {

using namespace kelu_client;
namespace step = onboarding_step;
using kelu_test::read_file;
using kelu_test::write_file;

using kelu_test::is;
using kelu_test::kPhrase24;
using kelu_test::laid_out;
// The same static font set that laid_out uses, so text measures alike in the word grid tests and
// in the full view.
gui::FontSet& fonts() { return kelu_test::view_fonts(); }

// Gives the message a press on the label would send, without passing it to the App. A missing
// label fails the test and returns nullopt, so callers that check the result with is<> get false
// and do not touch an empty query.
std::optional<Message> pressed(gui::Element& root, std::string_view label) {
    auto q = gui::find_text(root.node(), label);
    EXPECT_TRUE(q) << label;
    if (!q) return std::nullopt;
    return gui::message_as<Message>(q.press());
}

// ---- title bar ------------------------------------------------------------------------------------

TEST(TitleBar, ShowsTheTitleAndTheWindowButtonsSendTheirMessages) {
    App app = app::initial_state();
    auto root = laid_out(app);
    auto title = gui::find_text(root.node(), "Kelu \xE2\x80\x94 Setup");
    ASSERT_TRUE(title);
    // Y grows downwards and the bar takes the top 32 units, so a title that starts above that line
    // is in the bar.
    EXPECT_LT(title.bounds().y, 32.f);
    EXPECT_TRUE(is<msg::WindowDrag>(gui::message_as<Message>(title.press())));
    EXPECT_TRUE(is<msg::WindowMinimize>(pressed(root, gui::utf8(views::kIconDash))));
    EXPECT_TRUE(is<msg::WindowToggleMaximize>(pressed(root, gui::utf8(views::kIconFullscreen))));
    EXPECT_TRUE(is<msg::WindowClose>(pressed(root, gui::utf8(views::kIconClose))));
    // A new App is not maximized, so only the icon for going fullscreen may be there, never both.
    EXPECT_FALSE(gui::find_text(root.node(), gui::utf8(views::kIconFullscreenExit)));
    // the buttons sit at the right end, in order
    const float dash = gui::find_text(root.node(), gui::utf8(views::kIconDash)).bounds().x;
    const float close = gui::find_text(root.node(), gui::utf8(views::kIconClose)).bounds().x;
    EXPECT_LT(dash, close);
    // The view is laid out 1100 wide, so the close button must start within the last 100 units.
    EXPECT_GT(close, 1000.f);
}

TEST(TitleBar, MaximizeIconFollowsTheButtonsOwnStateWithOrWithoutAWindow) {
    App app = app::initial_state();
    // No task comes back because there is no window to act on, yet the flag flips all the same.
    // The icon is drawn from that flag, which is why it changes below without a window.
    EXPECT_TRUE(app.update(msg::WindowToggleMaximize{}).is_none()) << "no window id yet";
    EXPECT_TRUE(app.maximized);
    auto root = laid_out(app);
    EXPECT_TRUE(gui::find_text(root.node(), gui::utf8(views::kIconFullscreenExit)));
    EXPECT_FALSE(gui::find_text(root.node(), gui::utf8(views::kIconFullscreen)));
}

TEST(TitleBar, StatusLineFollowsTheTitleInItsColour) {
    struct Case {
        std::string status;
        bool shown;
        gui::Color color;
    };
    // An empty status gives no element at all. The colour depends on the wording, capitals
    // included: "Error: ..." and "Network error: ..." are red, while "error: ..." keeps the
    // secondary colour.
    const std::vector<Case> cases{
        {"", false, {}},
        {"Connecting\xE2\x80\xA6", true, views::kSecondaryText},
        {"Connected", true, views::kSecondaryText},
        {"Error: send failed", true, views::kDanger},
        {"Network error: no relay", true, views::kDanger},
        {"error: lower case is not an error line", true, views::kSecondaryText},
    };
    for (const auto& c : cases) {
        App app = app::initial_state();
        // On the main screen the title is plain "Kelu", the text looked up below; during
        // onboarding it has "Setup" after it.
        app.screen = Screen::Main;
        app.status = c.status;
        auto root = laid_out(app);
        // Looked up by id and not by text, so a line that should be absent is noticed whatever it
        // says.
        auto q = gui::find_id(root.node(), views::kStatusLineId);
        ASSERT_EQ(bool(q), c.shown) << c.status;
        // With no line there is no node to read, so the remaining checks would have nothing to
        // look at.
        if (!c.shown) continue;
        EXPECT_EQ(gui::node_text(q.node()), c.status);
        EXPECT_EQ(q.node().text_color, c.color) << c.status;
        EXPECT_EQ(q.node().text_size, 12.f);
        auto title = gui::find_text(root.node(), "Kelu");
        EXPECT_GT(q.bounds().x, title.bounds().right()) << "after the title";
        EXPECT_LT(q.bounds().bottom(), 32.f) << "inside the bar";
        EXPECT_TRUE(is<msg::WindowDrag>(gui::message_as<Message>(q.press()))) << "part of the drag area";
    }
}

TEST(MainScreen, TheSidebarsVoiceTogglesActWhenTheSelectedRoomsTopicHasASession) {
    // The room's topic and public key differ, as they always do: the session is found by the topic.
    for (bool in_voice : {false, true}) {
        App app = app::initial_state();
        app.screen = Screen::Main;
        RoomState room;
        room.name = "r";
        // The topic and the key get different first bytes, so a lookup under the public key would
        // miss the session and fail the in-voice case.
        room.topic[0] = 1;
        room.room_public_key[0] = 2;
        app.rooms.push_back(std::move(room));
        app.selected_room = 0;
        // The entry's presence is what counts here; the session pointer itself is null.
        if (in_voice) app.voice_sessions[app.rooms[0].topic] = nullptr;
        auto root = laid_out(app);
        auto mic = gui::find_id(root.node(), views::kMicButtonId);
        ASSERT_TRUE(mic);
        // Without a session the press may send nothing or something else; the check only requires
        // that it is not ToggleMute.
        EXPECT_EQ(is<msg::ToggleMute>(gui::message_as<Message>(mic.press())), in_voice);
    }
}

// ---- window arms --------------------------------------------------------------------------------

TEST(WindowArms, NeedTheWindowIdExceptTheMaximizeFlag) {
    // The task list runs parallel to the messages, one entry for each, while the maximize flag is
    // compared once, after the last message.
    struct Case {
        std::optional<gui::WindowId> id;
        std::vector<Message> messages;
        std::vector<bool> task;  // a task per message
        bool maximized;
    };
    const auto toggle = Message(msg::WindowToggleMaximize{});
    // With an id, two toggles give two tasks and bring the flag back to false. Without one, a
    // single toggle gives no task but still leaves the flag true. Drag, minimize and close leave
    // the flag alone and differ only in whether a task comes back.
    const std::vector<Case> cases{
        {gui::WindowId{3}, {toggle, toggle}, {true, true}, false},
        {std::nullopt, {toggle}, {false}, true},
        {std::nullopt, {msg::WindowDrag{}, msg::WindowMinimize{}, msg::WindowClose{}}, {false, false, false}, false},
        {gui::WindowId{3}, {msg::WindowDrag{}, msg::WindowMinimize{}, msg::WindowClose{}}, {true, true, true}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        App app = app::initial_state();
        // The id message carries an optional, so the cases without a window also go through the
        // handler, with an empty id.
        EXPECT_TRUE(app.update(msg::WindowIdKnown{cases[i].id}).is_none());
        EXPECT_EQ(app.window_id, cases[i].id);
        for (std::size_t j = 0; j < cases[i].messages.size(); ++j)
            EXPECT_EQ(!app.update(cases[i].messages[j]).is_none(), cases[i].task[j]) << i << "/" << j;
        EXPECT_EQ(app.maximized, cases[i].maximized) << i;
    }
    // an id that goes away leaves every control inert again
    App app = app::initial_state();
    app.update(msg::WindowIdKnown{gui::WindowId{3}});
    app.update(msg::WindowIdKnown{std::nullopt});
    EXPECT_FALSE(app.window_id);
    EXPECT_TRUE(app.update(msg::WindowClose{}).is_none());
}

// ---- text helpers -------------------------------------------------------------------------------

TEST(WhiteSpace, TrimAndSplitUseUnicodeWhiteSpace) {
    struct Case {
        std::string text, trimmed;
        // The expected words are views of string literals, which live as long as the program, so
        // keeping views in the table is fine.
        std::vector<std::string_view> words;
    };
    // Trimming touches the ends only, so the double blank inside "ab  cd" stays, while splitting
    // treats a run of blanks as one break and yields no empty words. In the Unicode case the
    // no-break space and the em space are trimmed off the ends, and the ideographic space between
    // x and y survives the trim but still splits.
    const std::vector<Case> cases{
        {"", "", {}},
        {" \t\n", "", {}},
        {"  ab  cd \n", "ab  cd", {"ab", "cd"}},
        {"\xC2\xA0x\xE3\x80\x80y\xE2\x80\x83", "x\xE3\x80\x80y", {"x", "y"}},  // no-break, ideographic, em space
        {"a\tb\r\nc", "a\tb\r\nc", {"a", "b", "c"}},
        {"\xFF z", "\xFF z", {"\xFF", "z"}},  // a stray byte is a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(views::trim_white_space(c.text), c.trimmed) << c.text;
        EXPECT_EQ(views::split_white_space(c.text), c.words) << c.text;
    }
}

// ---- onboarding view ----------------------------------------------------------------------------

TEST(OnboardingView, EachControlSendsItsMessage) {
    struct Case {
        OnboardingStep step;
        std::string label;
        // A predicate instead of a bare type, so that some cases can also check what the message
        // carries.
        std::function<bool(const Message&)> expect;
    };
    // The tag is passed for its type alone; the returned predicate captures nothing and accepts
    // any message of that type.
    auto kind = [](auto tag) {
        return [](const Message& m) { return std::holds_alternative<decltype(tag)>(m.value); };
    };
    // The payload cases show that the view passes on the phrase held by the step, and the name
    // exactly as typed, blanks included. Import can be pressed with an empty input too; turning it
    // down is the handler's job, as StepRules checks.
    const std::vector<Case> cases{
        {step::Welcome{}, "Create new identity", kind(msg::OnboardingCreateIdentity{})},
        {step::Welcome{}, "Import existing phrase", kind(msg::OnboardingImportChosen{})},
        {step::Import{""}, "Import", kind(msg::OnboardingImportSubmit{})},
        {step::Import{"x"}, "Back", kind(msg::OnboardingBack{})},
        {step::ShowPhrase{"a b"}, "I've written it down \xE2\x80\x94 continue", kind(msg::OnboardingPhraseWritten{})},
        {step::ShowPhrase{"a b"}, "Back", kind(msg::OnboardingBack{})},
        {step::ConfirmBackup{"p q"}, "Yes, I have it \xE2\x80\x94 set my name",
         [](const Message& m) {
             auto* c = std::get_if<msg::OnboardingBackupConfirmed>(&m.value);
             return c && c->phrase == "p q";
         }},
        {step::ConfirmBackup{"p q"}, "Back", kind(msg::OnboardingBack{})},
        {step::SetName{"p q", "  "}, "Get started",
         [](const Message& m) {
             auto* f = std::get_if<msg::OnboardingFinish>(&m.value);
             return f && f->phrase == "p q" && f->display_name == "  ";
         }},
    };
    for (const auto& c : cases) {
        App app = app::initial_state();
        // The step is set directly, so each screen is tested without going through the handlers
        // that normally lead to it.
        app.onboarding_step = c.step;
        auto root = laid_out(app);
        auto m = pressed(root, c.label);
        // ASSERT, because the next line dereferences the message.
        ASSERT_TRUE(m) << c.label;
        EXPECT_TRUE(c.expect(*m)) << c.label << " gave " << m->index();
    }
    App app = app::initial_state();
    // Only the button is missing: the Back message itself, sent from this step, still leads to
    // Welcome, as StepRules shows.
    app.onboarding_step = step::SetName{"p", ""};
    auto root = laid_out(app);
    EXPECT_FALSE(gui::find_text(root.node(), "Back")) << "no way back from the name";
}

TEST(OnboardingView, InputsSendEveryEditAndNothingOnEnter) {
    struct Case {
        OnboardingStep step;
        std::string_view id;
        // Returns nullopt for any other kind of message, so a wrong type fails the comparison just
        // as a wrong text does.
        std::function<std::optional<std::string>(const Message&)> text;
    };
    const std::vector<Case> cases{
        {step::Import{"ab"}, views::kImportInputId,
         [](const Message& m) -> std::optional<std::string> {
             if (auto* e = std::get_if<msg::OnboardingImportInputChanged>(&m.value)) return e->text;
             return std::nullopt;
         }},
        {step::SetName{"p", "ab"}, views::kNameInputId,
         [](const Message& m) -> std::optional<std::string> {
             if (auto* e = std::get_if<msg::OnboardingNameChanged>(&m.value)) return e->text;
             return std::nullopt;
         }},
    };
    for (const auto& c : cases) {
        App app = app::initial_state();
        app.onboarding_step = c.step;
        auto root = laid_out(app);
        auto q = gui::find_id(root.node(), c.id);
        ASSERT_TRUE(q) << c.id;
        EXPECT_EQ(q.node().ext().value, "ab");
        // The node with the id must be exactly as wide as the text input found from it, so the
        // input fills its place.
        EXPECT_EQ(q.bounds().width, gui::find_kind(q.node(), gui::Kind::TextInput).bounds().width);
        // The edit is sent with its outer blanks. Trimming on each keystroke would make it
        // impossible to type a blank between two words.
        auto m = gui::message_as<Message>(q.input(" ab c "));
        ASSERT_TRUE(m);
        EXPECT_EQ(c.text(*m), " ab c ");
        EXPECT_FALSE(q.submit()) << "Enter sends nothing";
    }
}

TEST(OnboardingView, WordGridsNumberTheWordsInRowsOfFour) {
    struct Case {
        std::string phrase;
        // One entry per expected row, giving the number of words in it.
        std::vector<std::size_t> row_sizes;
    };
    std::string w25 = kPhrase24;
    w25 += " zoo";
    // 24 words fill six rows of four, and a 25th starts a seventh row alone. Tabs, line ends and
    // double blanks count as single breaks, so the five-word phrase gives rows of 4 and 1. An
    // empty phrase gives no rows.
    const std::vector<Case> cases{
        {kPhrase24, {4, 4, 4, 4, 4, 4}},
        {w25, {4, 4, 4, 4, 4, 4, 1}},
        {"one  two\tthree\nfour\r\n five", {4, 1}},
        {"", {}},
    };
    for (const auto& c : cases) {
        gui::Element grid = views::word_grid(c.phrase);
        gui::layout(grid.node(), gui::Size{800, 600}, fonts());
        // The grid's first child holds the rows and each row holds its cells. A cell's first child
        // is the line with two texts, the number and then the word. A change in this nesting
        // breaks the lookups below.
        auto& rows = grid.node().children[0]->children;
        // ASSERT, since the loop indexes row_sizes by row and would run past its end if there were
        // too many rows.
        ASSERT_EQ(rows.size(), c.row_sizes.size()) << c.phrase;
        // Counts across all rows, so the numbering must carry on from one row to the next instead
        // of starting again.
        std::size_t n = 0;
        const auto words = views::split_white_space(c.phrase);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            ASSERT_EQ(rows[r]->children.size(), c.row_sizes[r]);
            for (auto& cell : rows[r]->children) {
                EXPECT_EQ(cell->bounds.width, 120.f);
                auto& line = cell->children[0]->children;
                // The width of 2 pads on the left: the first word gets " 1. " and the tenth "10.
                // ".
                EXPECT_EQ(gui::node_text(*line[0]), fmt::format("{:2}. ", n + 1));
                EXPECT_EQ(gui::node_text(*line[1]), words[n]);
                ++n;
            }
        }
        // Catches words dropped at the end, which the checks on each cell would not notice.
        EXPECT_EQ(n, words.size());
        if (c.phrase.empty()) {
            EXPECT_EQ(grid.node().bounds.height, 32.f) << "padding only";
        }
    }
    // 1 to 9 carry a leading blank so the full stops line up
    gui::Element grid = views::word_grid(kPhrase24);
    gui::layout(grid.node(), gui::Size{800, 600}, fonts());
    EXPECT_TRUE(gui::find_text(grid.node(), " 9. "));
    EXPECT_TRUE(gui::find_text(grid.node(), "24. "));
}

// ---- onboarding arms ----------------------------------------------------------------------------

TEST(OnboardingArms, StepRules) {
    // The steps are compared by value, so an unchanged step means the message was ignored or
    // refused. The loop also requires that no case here gives a task, leaves the onboarding screen
    // or sets an identity.
    struct Case {
        OnboardingStep before;
        Message message;
        OnboardingStep after;
    };
    const std::string valid = kPhrase24;
    // Edits, submits and "written down" act only in the step they belong to and are ignored
    // elsewhere, while BackupConfirmed moves on even from Welcome, with the phrase it carries. A
    // submitted phrase is trimmed before it is checked, so the valid one passes with blanks around
    // it; a rejected one stays as typed, next to the error, and the next edit clears that error.
    // Finishing needs both a valid phrase and a name that is not blank.
    const std::vector<Case> cases{
        {step::Import{"x"}, msg::OnboardingImportChosen{}, step::Import{}},
        {step::SetName{"p", "n"}, msg::OnboardingBack{}, step::Welcome{}},
        {step::ShowPhrase{"a b"}, msg::OnboardingPhraseWritten{}, step::ConfirmBackup{"a b"}},
        {step::Import{"a b"}, msg::OnboardingPhraseWritten{}, step::Import{"a b"}},
        {step::Welcome{}, msg::OnboardingBackupConfirmed{"p"}, step::SetName{"p", ""}},
        {step::Import{"a"}, msg::OnboardingImportInputChanged{"ab"}, step::Import{"ab"}},
        {step::Welcome{}, msg::OnboardingImportInputChanged{"ab"}, step::Welcome{}},
        {step::Import{"a", "Invalid recovery phrase."}, msg::OnboardingImportInputChanged{"ab"}, step::Import{"ab"}},
        {step::Import{" \n" + valid + "\t "}, msg::OnboardingImportSubmit{}, step::SetName{valid, ""}},
        {step::Import{" abandon zoo "}, msg::OnboardingImportSubmit{},
         step::Import{" abandon zoo ", "Invalid recovery phrase."}},
        {step::Import{""}, msg::OnboardingImportSubmit{}, step::Import{"", "Invalid recovery phrase."}},
        {step::Welcome{}, msg::OnboardingImportSubmit{}, step::Welcome{}},
        {step::SetName{"p", "a"}, msg::OnboardingNameChanged{"ab"}, step::SetName{"p", "ab"}},
        {step::Import{"p"}, msg::OnboardingNameChanged{"ab"}, step::Import{"p"}},
        {step::SetName{valid, "   "}, msg::OnboardingFinish{valid, "   "}, step::SetName{valid, "   "}},
        {step::SetName{"bad", "n"}, msg::OnboardingFinish{"abandon zoo", "n"}, step::SetName{"bad", "n"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        App app = app::initial_state();
        app.onboarding_step = cases[i].before;
        EXPECT_TRUE(app.update(cases[i].message).is_none()) << i;
        EXPECT_EQ(app.onboarding_step, cases[i].after) << i;
        EXPECT_EQ(app.screen, Screen::Onboarding) << i;
        EXPECT_FALSE(app.identity) << i;
    }
}

TEST(OnboardingArms, CreateMakesAFreshValidPhraseEachTime) {
    App app = app::initial_state();
    app.update(msg::OnboardingCreateIdentity{});
    auto* first = std::get_if<step::ShowPhrase>(&app.onboarding_step);
    ASSERT_TRUE(first);
    // Copied, because the next update replaces the step that the pointer looks into.
    const std::string a = first->phrase;
    app.update(msg::OnboardingCreateIdentity{});
    const std::string b = std::get<step::ShowPhrase>(app.onboarding_step).phrase;
    EXPECT_NE(a, b);
    // Both phrases are checked, so the second create must give a usable phrase and not merely a
    // different one.
    for (const auto& p : {a, b}) {
        EXPECT_EQ(views::split_white_space(p).size(), 24u);
        EXPECT_TRUE(kelu_core::identity::from_mnemonic(p)) << "valid checksum";
    }
}

TEST(OnboardingView, RejectedImportShowsItsErrorUnderTheInputUntilTheNextEdit) {
    App app = app::initial_state();
    app.onboarding_step = step::Import{" abandon zoo "};
    // The error comes from the real handler and is not put into the step by hand, so this covers
    // the way from submit to screen.
    app.update(msg::OnboardingImportSubmit{});
    auto root = laid_out(app);
    auto err = gui::find_text(root.node(), "Invalid recovery phrase.");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.node().text_color, views::kDanger);
    EXPECT_EQ(err.node().text_size, 12.f);
    auto input = gui::find_id(root.node(), views::kImportInputId);
    EXPECT_EQ(input.node().ext().value, " abandon zoo ") << "the typed text stays";
    // The 1 unit of slack lets the error begin right at the input's lower edge.
    EXPECT_GT(err.bounds().y, input.bounds().bottom() - 1);
    EXPECT_LT(err.bounds().y, gui::find_text(root.node(), "Import").bounds().y);

    app.update(msg::OnboardingImportInputChanged{"abandon"});
    // A laid-out view is a snapshot of the App, so it has to be built again to show the edit. The
    // queries made on the old root are not used after this.
    root = laid_out(app);
    EXPECT_FALSE(gui::find_text(root.node(), "Invalid recovery phrase."));
}

// ---- finishing ----------------------------------------------------------------------------------

class FinishTest : public kelu_test::StorageTest {};

// Follows a finish from the message to its effects: the name is trimmed, the identity is installed
// and saved, and the transport gets its settings. The expected keys are derived separately from
// the same phrase, which gives the same identity each time.
TEST_F(FinishTest, SavesTheTrimmedNameInstallsTheIdentityAndStartsItsNode) {
    App app = app::initial_state();
    app.data_dir = data_dir();
    std::optional<TransportConfig> seen;
    // Keeps a copy of the transport settings. The copy is already filled when update returns,
    // before the returned task is run, so the hook is called within update itself.
    app.node_config_hook = [&](TransportConfig& c) { seen = c; };
    app.onboarding_step = step::SetName{kPhrase24, ""};
    auto task = app.update(msg::OnboardingFinish{kPhrase24, "  Ada \n"});
    EXPECT_FALSE(task.is_none());
    ASSERT_TRUE(app.identity);
    const auto id = kelu_core::identity::from_mnemonic(kPhrase24);
    EXPECT_EQ(app.identity->public_key, id->public_key);
    EXPECT_EQ(app.node_id_hex, crypto::hex_encode(id->public_key));
    EXPECT_EQ(app.display_name, "Ada");
    // The input field gets the trimmed name as well, so it does not keep the blanks that were
    // typed.
    EXPECT_EQ(app.display_name_input, "Ada");
    EXPECT_EQ(app.screen, Screen::Main);
    EXPECT_EQ(app.status, kConnecting);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->data_dir, data_dir());
    ASSERT_TRUE(seen->secret_key);
    // The node runs on the seed of the identity's signing key, so the node and the user share one
    // key pair.
    EXPECT_EQ(*seen->secret_key, id->signing_key.seed());

    auto loaded = persistence::load_identity(data_dir());
    // Two layers: the load has to succeed, and it has to have found an identity.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->identity.phrase.view(), kPhrase24);
    EXPECT_EQ((*loaded)->identity.display_name, "Ada");
    const std::string text = read_file(file("identity.toml"));
    // "abandon" makes up 23 of the phrase's 24 words, so searching for that one word is enough to
    // notice the phrase in plain text.
    EXPECT_EQ(text.find("abandon"), std::string::npos) << "the phrase is sealed on disk";
    EXPECT_EQ(app.title(), "Kelu");
}

TEST_F(FinishTest, AnUnusableIdentityFileIsMovedAsideNotOverwritten) {
    const std::string old = "this is not an identity file, but may hold a phrase\n";
    // The file is in place before the finish, and its content does not parse as an identity. It
    // may still be the only copy of something the user needs, so its bytes must survive.
    write_file(file("identity.toml"), old);
    // a start that read nothing usable from it
    App app = app::initial_state();
    app.data_dir = data_dir();
    app.node_config_hook = [](TransportConfig&) {};
    app.update(msg::OnboardingFinish{kPhrase24, "Ada"});
    EXPECT_EQ(app.screen, Screen::Main);
    std::string kept;
    // Matched by prefix, so the test does not depend on what follows "corrupt" in the name.
    for (const auto& e : std::filesystem::directory_iterator(*data_dir()))
        if (e.path().filename().string().starts_with("identity.toml.corrupt")) kept = read_file(e.path());
    EXPECT_EQ(kept, old);
    // The usual name must now hold the new identity, so the old file was moved out of the way and
    // saving still went ahead.
    auto loaded = persistence::load_identity(data_dir());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->identity.display_name, "Ada");
}

// No data_dir is assigned here, unlike in the tests above. The task, the screen and the status
// show that finishing does not depend on being able to save.
TEST_F(FinishTest, WithoutADataDirectoryStillReachesTheMainScreen) {
    App app = app::initial_state();
    app.node_config_hook = [](TransportConfig&) {};
    auto task = app.update(msg::OnboardingFinish{kPhrase24, "Ada"});
    EXPECT_FALSE(task.is_none());
    EXPECT_EQ(app.screen, Screen::Main);
    EXPECT_EQ(app.status, kConnecting);
}

}  // namespace
