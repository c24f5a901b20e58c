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
#include <string_view>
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

    // Starts `binary` with `args` and the given extra environment; its standard output and error go
    // to the files "stdout" and "stderr" of the test's folder. Returns the process id (0 on failure).
    pid_t spawn(const char* binary, std::vector<std::string> args, std::vector<std::string> env) {
        args.insert(args.begin(), binary);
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

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        return rc == 0 ? pid : 0;
    }
    fs::path out_path() const { return dir_ / "stdout"; }
    fs::path err_path() const { return dir_ / "stderr"; }

    // Waits (up to 20 s) until standard output holds `text` at least `times` times.
    bool wait_for_output(std::string_view text, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_of(slurp(out_path()), text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static std::size_t count_of(const std::string& haystack, std::string_view text) {
        std::size_t n = 0;
        for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
        return n;
    }

    // Starts the built program with `args` and the given extra environment, and waits for it. With
    // WindowAction::Close it waits for the program's window, notes its title and asks the window system
    // to close it, as a window manager's close button does.
    // With `ready_line`, the close waits until standard output holds that text.
    ProcessResult start(std::vector<std::string> args, std::vector<std::string> env = {},
                        WindowAction window = WindowAction::Keep, std::string ready_line = {}) {
        ProcessResult r;
        const pid_t pid = spawn(KELU_BINARY, std::move(args), std::move(env));
        if (pid == 0) return r;
        if (window == WindowAction::Close) {
            const auto id = find_window(pid);
            EXPECT_TRUE(id.has_value()) << "no window of the program appeared";
            if (id) {
                r.title = window_name(*id);
                if (!ready_line.empty()) wait_for_output(ready_line);
                close_window(*id);
            }
        }
        r.code = wait_exit(pid, std::chrono::seconds(30));
        r.out = slurp(out_path());
        r.err = slurp(err_path());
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

// ---- Ctrl+C -------------------------------------------------------------------------------------

constexpr std::string_view kNodeReady = "iroh transport ready \xE2\x80\x94 node id: ";
constexpr std::string_view kCtrlC = "Ctrl+C received \xE2\x80\x94 graceful shutdown";

// SIGINT to a program whose node runs; its exit code and output, and how long it took to exit.
struct Interrupted {
    int code = -1;
    std::string out, err;
    std::chrono::milliseconds took{};
};

class CtrlC : public KeluProcess {
protected:
    // Starts `binary` (no identity: a throw-away node), waits for `nodes` node starts, sends SIGINT.
    Interrupted interrupt(const char* binary, std::vector<std::string> env, std::size_t nodes = 1) {
        Interrupted r;
        env.push_back("KELU_LOG=info");
        const pid_t pid = spawn(binary, {}, std::move(env));
        if (pid == 0) return r;
        if (!wait_for_output(kNodeReady, nodes)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "no node started:\n" << slurp(out_path()) << slurp(err_path());
            return r;
        }
        const auto sent = std::chrono::steady_clock::now();
        ::kill(pid, SIGINT);
        r.code = wait_exit(pid, std::chrono::seconds(15));
        r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        r.out = slurp(out_path());
        r.err = slurp(err_path());
        return r;
    }
};

TEST_F(CtrlC, ShutsTheNodeDownAndExitsWithZero) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    auto r = interrupt(KELU_BINARY, {});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(r.took, std::chrono::seconds(5));
    const auto ctrl_c = r.out.find(kCtrlC), down = r.out.find("transport shutdown complete"),
               done = r.out.find("graceful shutdown complete");
    ASSERT_NE(ctrl_c, std::string::npos) << r.out;
    ASSERT_NE(done, std::string::npos) << r.out;
    EXPECT_LT(ctrl_c, down);
    EXPECT_LT(down, done) << "the node is down before the program ends";
    EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;
}

TEST_F(CtrlC, AHangingShutdownIsGivenUpAfterFiveSecondsAndTheExitCodeIsStillZero) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    auto r = interrupt(KELU_CTRL_C_PROBE, {"KELU_PROBE_HANG_SHUTDOWN=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_GE(r.took, std::chrono::milliseconds(4900));
    EXPECT_LT(r.took, std::chrono::seconds(10));
    EXPECT_NE(r.out.find(kCtrlC), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WARN kelu_client::app::handlers::network: graceful shutdown timed out after 5s, forcing exit"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("graceful shutdown complete"), std::string::npos) << r.out;
}

TEST_F(CtrlC, OneWatcherRemainsAfterTheNodeIsReplaced) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
    // the probe logs out once its first node is up: the restart replaces the node
    auto r = interrupt(KELU_CTRL_C_PROBE, {"KELU_PROBE_LOG_OUT=1"}, 2);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(r.took, std::chrono::seconds(5));
    EXPECT_EQ(count_of(r.out, kNodeReady), 2u) << r.out;
    EXPECT_EQ(count_of(r.out, kCtrlC), 1u) << "one watcher for the program's life\n" << r.out;
    EXPECT_EQ(count_of(r.out, "graceful shutdown complete"), 1u) << r.out;
}

}  // namespace
