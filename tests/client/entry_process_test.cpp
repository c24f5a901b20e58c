#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/client/persistence.h"
#include "src/core/room.h"

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
    int code = -1;
    std::string out, err;
    std::string title;  // of the window, when the test closed it
};

// Runs a command and returns its standard output.
std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// The first window of the process, found with xdotool (waits up to 60 s: a loaded machine can be slow
// to start a program that opens a window, and the wait ends as soon as the window shows).
std::optional<unsigned long> find_window(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ids = run_capture("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
        if (!ids.empty()) return std::stoul(ids);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::string window_name(unsigned long id) {
    auto name = run_capture("xdotool getwindowname " + std::to_string(id) + " 2>/dev/null");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Sends the window the close request a window manager sends (WM_DELETE_WINDOW).
void close_window(unsigned long id) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = id;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, id, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

// The exit code, or -1 after killing a process that did not end in time.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not exit in time";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class KeluProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelu-entry-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    enum class WindowAction { Keep, Close };

    // Starts the built program with `args` and the given extra environment, and waits for it. With
    // WindowAction::Close it waits for the program's window, notes its title and asks the window system
    // to close it, as a window manager's close button does.
    // With `ready_line`, the close waits until standard output holds that text.
    ProcessResult start(std::vector<std::string> args, std::vector<std::string> env = {},
                        WindowAction window = WindowAction::Keep, std::string ready_line = {}) {
        args.insert(args.begin(), KELU_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env.push_back("HOME=" + (dir_ / "home").string());
        env.push_back("NO_COLOR=1");
        // Under AddressSanitizer the leak check is off, as in the GUI tests: the window system's
        // libraries (X11, D-Bus, the GL driver, unloaded before the check) keep memory until exit.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
        if (const char* x = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + x);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const auto out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        ProcessResult r;
        if (rc != 0) return r;
        if (window == WindowAction::Close) {
            const auto id = find_window(pid);
            EXPECT_TRUE(id.has_value()) << "no window of the program appeared";
            if (id) {
                r.title = window_name(*id);
                if (!ready_line.empty()) {
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (slurp(out).find(ready_line) == std::string::npos &&
                           std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                close_window(*id);
            }
        }
        r.code = wait_exit(pid, std::chrono::seconds(30));
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path dir_;
};

TEST_F(KeluProcess, ExitCodesFollowTheOutcome) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* err_piece;
    };
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{"--dev", "8"}, 1, "error: --dev must be 0–7, got 8\n"},
        {{"--dev", "256"}, 2, "Usage: kelu"},
        {{"--dev", "1", "--dev", "1"}, 2, "Usage: kelu"},
        {{"stray"}, 2, "Usage: kelu"},
    };
    for (const auto& c : cases) {
        auto r = start(c.args);
        const auto label = c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err_piece), std::string::npos) << label << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "data")) << "a start that stops early must not create the data directory";
}

TEST_F(KeluProcess, OpensTheSetupWindowAndExitsWithZeroWhenItIsClosed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    const auto started = std::chrono::steady_clock::now();
    auto r = start({}, {}, WindowAction::Close);
    EXPECT_EQ(r.title, "Kelu — Setup");
    EXPECT_EQ(r.code, 0) << r.err;
    // the node of the onboarding screen ran in memory: nothing was written
    EXPECT_FALSE(fs::exists(dir_ / "data")) << "a start without identity keeps its throw-away node in memory";
    EXPECT_EQ(r.out, "") << "normal mode without a filter logs only errors";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(90));
}

TEST_F(KeluProcess, DevelopmentModeRunsItsNodeInItsOwnDirectory) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    // closed while its node runs
    auto r = start({"--dev", "3"}, {}, WindowAction::Close, "iroh transport ready");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.title, "Kelu");
    EXPECT_NE(r.err.find("[DEV MODE] Using test identity 3"), std::string::npos) << r.err;
    const auto own = dir_ / "data" / "kelu-dev-3";
    ASSERT_TRUE(fs::is_directory(own)) << r.out;
    EXPECT_FALSE(fs::is_empty(own)) << "the node's stores live in the development directory";
    EXPECT_NE(r.out.find("iroh transport ready"), std::string::npos) << r.out;

    r = start({"--data-dir", (dir_ / "elsewhere").string()}, {"KELU_LOG=kelu_client=info,nonsense=loud"},
              WindowAction::Close);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("ignoring `nonsense=loud`: ", 0), 0u) << r.err;
}

TEST_F(KeluProcess, ClosingWhileASavedRoomIsBeingRestoredExitsPromptly) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    auto room = kelu_core::room::create_room("Saved");
    kelu_core::room::RoomInvite inv;
    inv.room_name = "Saved";
    inv.room_key = room.room.public_key;
    const fs::path dev_dir = dir_ / "data" / "kelu-dev-4";
    ASSERT_TRUE(kelu_client::persistence::save_rooms(
        dev_dir, {{kelu_core::room::encode_invite_v2(inv, room.signing_key), {}, {}, std::nullopt}}));
    const auto started = std::chrono::steady_clock::now();
    // the restore of the first room waits for a relay that this machine may never reach
    auto r = start({"--dev", "4"}, {"KELU_LOG=info,kelu_client::persistence=debug"}, WindowAction::Close,
                   "Rooms loaded from");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Rooms loaded from"), std::string::npos) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << r.out;
}

TEST_F(KeluProcess, HelpGoesToStandardOutput) {
    auto r = start({"-h"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("--data-dir PATH"), std::string::npos) << r.out;
}

}  // namespace
