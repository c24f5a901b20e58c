#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gui/file_dialog.h"

using namespace gui;

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    // shell metacharacters stay plain text: nothing is expanded, nothing else runs
    auto r = run_process({"/bin/echo", "a b; rm -rf /tmp/x $(id) `id` *"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, "a b; rm -rf /tmp/x $(id) `id` *\n");
}

TEST(Process, ExitStatusAndMissingProgramAreReported) {
    auto f = run_process({"/bin/false"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 1);
    auto missing = run_process({"/nonexistent/program"});
    EXPECT_FALSE(missing);
}

TEST(Process, ChildHoldsNoDescriptorOfTheProgramButItsOutput) {
    // a descriptor the program left inheritable (a socket, another dialog's pipe) must not
    // stay open in the dialog: a pipe end held there would keep its reader from seeing the end
    int low[2];
    ASSERT_EQ(::pipe(low), 0);
    // numbers far above what the child opens itself (ls reads the listing through one)
    int fds[2] = {::fcntl(low[0], F_DUPFD, 200), ::fcntl(low[1], F_DUPFD, 200)};
    ::close(low[0]);
    ::close(low[1]);
    ASSERT_GE(fds[0], 200);
    ASSERT_GE(fds[1], 200);
    auto r = run_process({"/bin/ls", "/proc/self/fd"});
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> open;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r->out.find('\n', start)) != std::string::npos; start = nl + 1)
        open.push_back(r->out.substr(start, nl - start));
    EXPECT_EQ(std::count(open.begin(), open.end(), std::to_string(fds[0])), 0);
    EXPECT_EQ(std::count(open.begin(), open.end(), std::to_string(fds[1])), 0);
}

namespace {

// A stand-in for a dialog program on PATH that notes its arguments, one per line, and answers
// with a path.
class FakeDialogProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelu-dialog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    void install(const std::string& name) {
        const auto p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args").string()
                         << "'\necho /chosen/file\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> args() const {
        std::ifstream in(dir_ / "args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::filesystem::path dir_;
    std::string old_path_;
};

TEST_F(FakeDialogProgram, ZenityGetsATitleOnlyWhenGivenAndTheProposedNameInsideOneOptionWord) {
    install("zenity");
    auto dialogs = system_file_dialogs();
    using V = std::vector<std::string>;
    auto r = dialogs->pick_file("");
    ASSERT_TRUE(r && *r) << (r ? "dismissed" : r.error());
    EXPECT_EQ(**r, std::filesystem::path("/chosen/file"));
    EXPECT_EQ(args(), (V{"--file-selection"}));
    ASSERT_TRUE(dialogs->save_file("", "a b; $(id).txt"));
    EXPECT_EQ(args(), (V{"--file-selection", "--save", "--confirm-overwrite", "--filename=a b; $(id).txt"}));
    ASSERT_TRUE(dialogs->save_file("Save", "-rf"));
    EXPECT_EQ(args(), (V{"--file-selection", "--save", "--confirm-overwrite", "--title", "Save", "--filename=-rf"}));
}

TEST_F(FakeDialogProgram, KdialogIsTheFallbackAndANameStartingWithADashIsNotAnOption) {
    install("kdialog");
    auto dialogs = system_file_dialogs();
    using V = std::vector<std::string>;
    ASSERT_TRUE(dialogs->pick_file(""));
    EXPECT_EQ(args(), (V{"--getopenfilename", "."}));
    ASSERT_TRUE(dialogs->save_file("", "-rf"));
    EXPECT_EQ(args(), (V{"--getsavefilename", "./-rf"}));
}

}  // namespace
