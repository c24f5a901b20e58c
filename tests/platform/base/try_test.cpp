/*
 * Exercises the error-propagating macros in plain functions and in coroutines, and the fmt support
 * that KELU_ERROR_FORMATTER gives an error type through its to_string. Small helpers fail with a
 * known code, and the two quarter functions chain them while counting passed steps through a
 * pointer, so a test sees both which error came back and where the function stopped. The plain and
 * the coroutine version run over the same four inputs and must give the same results.
 */
#include "platform/base/try.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "platform/base/error.h"
#include "platform/rt/rt.h"

namespace demo {

struct Error {
    int code = 0;
};
std::string to_string(const Error& e) { return "demo failed: code " + std::to_string(e.code); }

// An outer error that wraps the inner one, as callers that add context do.
struct OuterError {
    // Being implicit lets KELU_TRY in boxed hand a demo::Error back as the error of a function
    // that returns OuterError.
    OuterError(Error e) : inner(e) {}  // NOLINT: converting on purpose
    Error inner;
};
std::string_view to_string(const OuterError&) { return "outer"; }

}  // namespace demo

KELU_ERROR_FORMATTER(demo::Error);
KELU_ERROR_FORMATTER(demo::OuterError);

namespace {

using R = tl::expected<int, demo::Error>;

R half(int v) {
    // The remainder of an odd negative number is -1, which is nonzero too, so those fail as well.
    // The code is the rejected input: 5 fails with code 5.
    if (v % 2) return tl::unexpected(demo::Error{v});
    return v / 2;
}
tl::expected<void, demo::Error> check(int v) {
    if (v < 0) return tl::unexpected(demo::Error{-1});
    return {};
}

R quarter_of_positive(int v, int* steps) {
    KELU_TRY(check(v));
    ++*steps;
    int h = KELU_TRY(half(v));
    ++*steps;
    // Input 6 arrives here with h = 3 and fails with code 3 after both increments, so this failure
    // and a success both report two steps.
    return KELU_TRY(half(h));
}

// The inner KELU_TRY runs first: 4 gives a box holding 2, while 3 leaves with code 3 before
// anything is allocated.
tl::expected<std::unique_ptr<int>, demo::OuterError> boxed(int v) {
    // A move-only value, and an error converted to the caller's error type.
    auto p = KELU_TRY(tl::expected<std::unique_ptr<int>, demo::Error>(std::make_unique<int>(KELU_TRY(half(v)))));
    return p;
}

TEST(Try, PlainFunctionsReturnTheFirstErrorAndOtherwiseTheValue) {
    struct Case {
        int in;
        bool ok;
        int value_or_code;
        int steps;
    } cases[] = {
        {8, true, 2, 2},    // both halvings succeed
        {-4, false, -1, 0}, // the void check fails first
        {5, false, 5, 1},   // the first halving fails
        {6, false, 3, 2},   // the second halving fails
    };
    for (const auto& c : cases) {
        int steps = 0;
        auto r = quarter_of_positive(c.in, &steps);
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *r : r.error().code, c.value_or_code) << c.in;
        EXPECT_EQ(steps, c.steps) << c.in;
    }
}

TEST(Try, MoveOnlyValuesAndConvertedErrors) {
    auto ok = boxed(4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(**ok, 2);
    auto bad = boxed(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().inner.code, 3);
}

rt::Task<R> co_half(int v) { co_return half(v); }
rt::Task<tl::expected<void, demo::Error>> co_check(int v) { co_return check(v); }

rt::Task<R> co_quarter(int v, int* steps) {
    KELU_CO_TRY_VOID(co_await co_check(v));
    ++*steps;
    KELU_CO_TRY(int h, co_await co_half(v));
    ++*steps;
    KELU_CO_TRY(int q, co_await co_half(h));
    co_return q;
}

TEST(Try, CoroutinesReturnTheFirstErrorAndOtherwiseTheValue) {
    rt::Runtime runtime(2);
    struct Case {
        int in;
        bool ok;
        int value_or_code;
        int steps;
    } cases[] = {{8, true, 2, 2}, {-4, false, -1, 0}, {5, false, 5, 1}, {6, false, 3, 2}};
    for (const auto& c : cases) {
        int steps = 0;
        auto r = rt::block_on(runtime, co_quarter(c.in, &steps));
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *r : r.error().code, c.value_or_code) << c.in;
        EXPECT_EQ(steps, c.steps) << c.in;
    }
}

TEST(ErrorFormatter, FormatsThroughToString) {
    EXPECT_EQ(fmt::format("dial: {}", demo::Error{7}), "dial: demo failed: code 7");
    // The width applies to the text from to_string: five letters right-aligned in six columns
    // leave one leading space.
    EXPECT_EQ(fmt::format("[{:>6}]", demo::OuterError(demo::Error{1})), "[ outer]");
}

}  // namespace
