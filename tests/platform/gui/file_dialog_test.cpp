#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
