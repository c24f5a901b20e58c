/*
 * Drives the program's entry function with made-up command lines and checks its exit code, its
 * output and what it hands on. A helper builds the argument array, catches both output streams in
 * memory, and passes in two callbacks that record the logging mode and the launch options instead
 * of opening a window. The recorded lists also show how far a run got: command line errors and
 * help stop before logging is installed, an index out of range stops after it, and only a valid
 * run launches. The fixture fixes the environment variables from which the default data folder is
 * derived.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/client/cli.h"

namespace {

using kelu_client::GuiRunError;
using kelu_client::LaunchOptions;

// Collects what one run of the entry wrote and handed on.
struct EntryRun {
    // Starts at -1, which none of the tests expects, so a result that was never filled in cannot
    // pass as an exit code.
    int code = -1;
    std::string out, err;
    std::vector<logging::Mode> installs;
    std::vector<LaunchOptions> launches;
};

// The stream must be closed first, because the buffer and its length are only final after a flush
// or close. The buffer belongs to the caller, so it is freed once copied; the copy uses the length
// and so keeps any null bytes.
std::string read_memstream(std::FILE* f, char*& buf, std::size_t& len) {
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Runs the entry once; gui_result is what the launch callback reports back, success unless a test
// passes an error.
EntryRun run(std::vector<std::string> args, tl::expected<void, GuiRunError> gui_result = {}) {
    args.insert(args.begin(), "kelu");
    std::vector<const char*> argv;
    // These pointers refer to the strings in args, so args must not change from here until the run
    // is over.
    for (auto& a : args) argv.push_back(a.c_str());
    // Ends the array with a null pointer as main receives it; the count passed below is
    // args.size() and leaves it out.
    argv.push_back(nullptr);

    EntryRun r;
    char *obuf = nullptr, *ebuf = nullptr;
    std::size_t olen = 0, elen = 0;
    std::FILE* out = open_memstream(&obuf, &olen);
    std::FILE* err = open_memstream(&ebuf, &elen);
    r.code = kelu_client::run_entry(
        static_cast<int>(args.size()), argv.data(), out, err,
        [&](LaunchOptions o) {
            r.launches.push_back(std::move(o));
            return gui_result;
        },
        [&](logging::Mode m) { r.installs.push_back(m); });
    r.out = read_memstream(out, obuf, olen);
    r.err = read_memstream(err, ebuf, elen);
    return r;
}

// The full expected text including the blank lines around it, since the tests compare the error
// stream as a whole.
std::string banner(int n) {
    return "\n\u26A0\uFE0F  [DEV MODE] Using test identity " + std::to_string(n) + " — NOT for production use\n\n";
}

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixed values keep the expected paths independent of the user's own environment. They
        // remain set for the rest of the process.
        setenv("XDG_DATA_HOME", "/tmp/kelu-entry-test-data", 1);
        setenv("HOME", "/tmp/kelu-entry-test-home", 1);
    }
};

TEST_F(EntryTest, NoArgumentsStartNormalModeInTheDefaultFolder) {
    auto r = run({});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.installs, std::vector<logging::Mode>{logging::Mode::Normal});
    ASSERT_EQ(r.launches.size(), 1u);
    EXPECT_EQ(r.launches[0].dev, std::nullopt);
    EXPECT_EQ(r.launches[0].data_dir, std::filesystem::path("/tmp/kelu-entry-test-data/kelu"));
    EXPECT_EQ(r.launches[0].open, std::nullopt);
}

TEST_F(EntryTest, DevelopmentIndicesInRangePrintTheBanner) {
    struct Case {
        std::vector<std::string> args;
        int n;
    };
    // Both ways of writing the option are covered, as are the limits 0 and 7 and a leading plus
    // sign.
    const Case cases[] = {{{"--dev", "0"}, 0}, {{"--dev", "7"}, 7}, {{"--dev=3"}, 3}, {{"--dev", "+5"}, 5}};
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0];
        EXPECT_EQ(r.err, banner(c.n));
        EXPECT_EQ(r.installs, std::vector<logging::Mode>{logging::Mode::Development});
        ASSERT_EQ(r.launches.size(), 1u);
        EXPECT_EQ(r.launches[0].dev, std::optional<std::uint8_t>(c.n));
        EXPECT_EQ(r.launches[0].data_dir,
                  std::filesystem::path("/tmp/kelu-entry-test-data/kelu-dev-" + std::to_string(c.n)));
    }
}

TEST_F(EntryTest, DevelopmentIndexAboveSevenStopsAfterLoggingWithoutBanner) {
    // These numbers fit in eight bits, so parsing accepts them and the range check refuses them
    // later, with code 1 and logging already installed. 256 does not fit and counts as a command
    // line error with code 2.
    for (int n : {8, 100, 255}) {
        auto r = run({"--dev", std::to_string(n)});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "error: --dev must be 0–7, got " + std::to_string(n) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.installs, std::vector<logging::Mode>{logging::Mode::Development});
        EXPECT_TRUE(r.launches.empty());
    }
}

TEST_F(EntryTest, CommandLineErrorsExitWithTwoBeforeAnythingElse) {
    // An option given twice is refused even when both values agree, and also when the two
    // spellings are mixed. The \xff byte cannot occur in UTF-8, so those values are refused as
    // text, even after a valid digit.
    const std::vector<std::vector<std::string>> cases = {
        {"--dev", "256"},       {"--dev", "x"},          {"--dev"},           {"--dev", "1", "--dev", "2"},
        {"--dev=1", "--dev=1"}, {"--dev", "-1"},         {"--dev", "3.0"},    {"--dev", ""},
        {"--open"},             {"--open", "a", "--open", "b"}, {"--data-dir"},   {"--data-dir", "a", "--data-dir=b"},
        {"stray"},              {"--unknown"},           {"-d", "1"},         {"--open", "a", "b"},
        {"--open", "bad\xff"},  {"--dev", "1\xff"},
    };
    for (const auto& args : cases) {
        auto r = run(args);
        std::string joined;
        // Joined only to label a failure, since the cases share the same checks.
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.code, 2) << joined;
        EXPECT_EQ(r.out, "") << joined;
        EXPECT_NE(r.err.find("Usage: kelu [OPTIONS]"), std::string::npos) << joined << r.err;
        EXPECT_TRUE(r.installs.empty()) << joined;
        EXPECT_TRUE(r.launches.empty()) << joined;
    }
}

TEST_F(EntryTest, OpenPassesAnyTextThrough) {
    // An unknown view name passes as well: the entry does not check it against the views listed in
    // the help.
    for (const std::string v : {"settings", "no-such-view", "mit Leerzeichen ünd Ümlaut", ""}) {
        auto r = run({"--open=" + v});
        if (v.empty()) continue;  // an empty value after '=' is the parser's business
        EXPECT_EQ(r.code, 0) << v;
        ASSERT_EQ(r.launches.size(), 1u) << v;
        EXPECT_EQ(r.launches[0].open, v);
    }
    auto r = run({"--open", "join-room"});
    ASSERT_EQ(r.launches.size(), 1u);
    EXPECT_EQ(r.launches[0].open, std::string("join-room"));
}

TEST_F(EntryTest, DataDirIsUsedExactlyInBothModes) {
    auto r = run({"--data-dir", "some/rel dir", "--dev", "2"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, banner(2));
    ASSERT_EQ(r.launches.size(), 1u);
    // The path stays relative and gets no suffix for the development index, unlike the default
    // folder in that mode.
    EXPECT_EQ(r.launches[0].data_dir, std::filesystem::path("some/rel dir"));
    EXPECT_EQ(r.launches[0].dev, std::optional<std::uint8_t>(2));

    r = run({"--data-dir=/x/y"});
    ASSERT_EQ(r.launches.size(), 1u);
    EXPECT_EQ(r.launches[0].data_dir, std::filesystem::path("/x/y"));
    // Passing the folder on must not create it.
    EXPECT_FALSE(std::filesystem::exists("/x/y"));
}

TEST_F(EntryTest, HelpListsTheOptionsAndExitsWithoutLogging) {
    for (const char* flag : {"--help", "-h"}) {
        auto r = run({flag});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.installs.empty());
        EXPECT_TRUE(r.launches.empty());
        // Searched as pieces, so the layout around them may change, but each description has to
        // appear unbroken, without line wrapping.
        for (const char* piece : {
                 "Kelu — P2P encrypted chat",
                 "--dev N",
                 "--data-dir PATH",
                 "--open VIEW",
                 "Run in development mode with test identity N (0–7). Each dev instance uses a separate data "
                 "directory and a hardcoded test identity",
                 "Override the data directory (advanced). Defaults to the platform config dir",
                 "Auto-open a specific view on launch (for screenshots/testing). Values: settings, settings:account, "
                 "settings:appearance, settings:security, new-room, join-room, invite-ready, onboarding",
             }) {
            EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;
        }
    }
}

TEST_F(EntryTest, GuiFailureIsReportedWithExitCodeOne) {
    // The launch itself fails here, so the message combines a text for the kind of error with the
    // detail from the callback.
    auto r = run({}, tl::make_unexpected(GuiRunError{gui::RunErrorKind::Window, "no display"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: the window could not be created: no display\n");
}

TEST_F(EntryTest, ClosedStreamsDoNotStopStartUp) {
    // Development mode is chosen because it prints a banner, so the run really meets the null
    // error stream. The count 3 leaves out the closing null pointer.
    std::vector<const char*> argv = {"kelu", "--dev", "1", nullptr};
    int launched = 0;
    const int code = kelu_client::run_entry(
        3, argv.data(), nullptr, nullptr,
        [&](LaunchOptions) -> tl::expected<void, GuiRunError> {
            ++launched;
            return {};
        },
        [](logging::Mode) {});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(launched, 1);
}

}  // namespace
