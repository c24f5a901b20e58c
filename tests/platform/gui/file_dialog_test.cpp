#include <gtest/gtest.h>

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
