/*
 * Builds a two-slot vector of counted strings at sizes 0 to 5, then copies, moves and reassigns
 * it, comparing the joined text after each step. The shared counter shows whether elements leak or
 * are destroyed twice.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/gui/small_vector.h"

using gui::SmallVector;

namespace {

// Each constructor adds one, the move constructor too, because a moved-from object still gets its
// own destructor call.
int live = 0;
struct Counted {
    std::string s;
    explicit Counted(std::string v) : s(std::move(v)) { ++live; }
    Counted(const Counted& o) : s(o.s) { ++live; }
    Counted(Counted&& o) noexcept : s(std::move(o.s)) { ++live; }
    ~Counted() { --live; }
};

std::string joined(const SmallVector<Counted, 2>& v) {
    std::string out;
    for (const auto& c : v) out += c.s;
    return out;
}

}  // namespace

TEST(SmallVector, KeepsElementsAndOwnershipAcrossGrowthCopiesAndMoves) {
    for (int n = 0; n <= 5; ++n) {  // inline (0..2) and on the heap (3..5)
        {
            SmallVector<Counted, 2> v;
            std::string want;
            for (int i = 0; i < n; ++i) {
                v.emplace_back(std::string(20, char('a' + i)));  // longer than the short-string buffer
                want += std::string(20, char('a' + i));
            }
            EXPECT_EQ(joined(v), want);
            SmallVector<Counted, 2> copy = v;
            EXPECT_EQ(joined(copy), want);
            SmallVector<Counted, 2> moved = std::move(v);
            EXPECT_EQ(joined(moved), want);
            EXPECT_TRUE(v.empty());
            v = copy;
            EXPECT_EQ(joined(v), want);
            copy = std::move(moved);
            EXPECT_EQ(joined(copy), want);
            v = {Counted("x")};
            EXPECT_EQ(joined(v), "x");
            // For n = 5 this expects 1 + 5 = 6, so the moved-from vector must hold no live
            // elements.
            EXPECT_EQ(live, int(v.size() + copy.size())) << n;
        }
        EXPECT_EQ(live, 0) << n;
    }
}
