#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ProcessResult {
    int code = -1;
    std::string out, err;
};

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

    // Starts the built program with `args` and the given extra environment, and waits for it.
    ProcessResult start(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), KELU_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env.push_back("HOME=" + (dir_ / "home").string());
        env.push_back("NO_COLOR=1");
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
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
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
        {{}, 0, ""},
        {{"--help"}, 0, ""},
        {{"--dev", "7"}, 0, "[DEV MODE] Using test identity 7"},
        {{"--dev", "8"}, 1, "error: --dev must be 0–7, got 8\n"},
        {{"--dev", "256"}, 2, "Usage: kelu"},
        {{"--dev", "1", "--dev", "1"}, 2, "Usage: kelu"},
        {{"stray"}, 2, "Usage: kelu"},
    };
    for (const auto& c : cases) {
        auto r = start(c.args);
        const auto label = c.args.empty() ? std::string("(no args)") : c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err_piece), std::string::npos) << label << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "data")) << "start-up must not create the data directory";
}

TEST_F(KeluProcess, LogsTheResolvedDataDirectoryUnderTheFilter) {
    auto r = start({"--dev", "3"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(" INFO kelu_client: ready data_dir=" + (dir_ / "data" / "kelu-dev-3").string() + "\n"),
              std::string::npos)
        << r.out;

    r = start({});  // normal mode without a filter: errors only
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");

    r = start({"--data-dir", "elsewhere"}, {"KELU_LOG=kelu_client=info,nonsense=loud"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("kelu_client: ready data_dir=elsewhere"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("ignoring `nonsense=loud`: ", 0), 0u) << r.err;
}

TEST_F(KeluProcess, HelpGoesToStandardOutput) {
    auto r = start({"-h"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("--data-dir PATH"), std::string::npos) << r.out;
}

}  // namespace
