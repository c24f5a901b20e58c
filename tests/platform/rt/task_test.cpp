#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "rt_test_util.h"

using namespace std::chrono_literals;
using rt_test::run;

namespace {

rt::Task<int> answer() { co_return 42; }

rt::Task<int> boom() {
    co_await rt::sleep(1ms);
    throw std::runtime_error("boom");
}

rt::Task<int> sleep_forever() {
    co_await rt::sleep(1h);
    co_return 0;
}

TEST(Task, JoinGivesValue) {
    rt::Runtime r(4);
    auto h = rt::spawn(r, answer());
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_ok());
    EXPECT_EQ(res.value(), 42);
    EXPECT_EQ(res.description(), "task completed");
    EXPECT_TRUE(h.is_finished());
}

TEST(Task, EscapedExceptionIsAPanicWithItsText) {
    rt::Runtime r(4);
    auto h = rt::spawn(r, boom());
    auto res = run(r, h.join());
    ASSERT_TRUE(res.is_panic());
    EXPECT_EQ(res.panic_message(), "boom");
    EXPECT_EQ(res.description(), "task panicked: boom");
}

TEST(Task, AbortedSleepingTaskIsCancelled) {
    rt::Runtime r(4);
    auto h = rt::spawn(r, sleep_forever());
    std::this_thread::sleep_for(5ms);
    h.abort();
    auto res = run(r, h.join(), 2000ms);
    EXPECT_TRUE(res.is_cancelled());
    EXPECT_EQ(res.description(), "task was cancelled");
}

}  // namespace
