/*
 * Checks log filtering from the bottom up: parsing one directive, choosing among several for a
 * record's target, and building a filter from a variable's value under a lenient and a strict set
 * of rules. Tables of records that must pass or be dropped drive most tests through the filter's
 * enabled(). A randomised test then compares the installed pipeline with the filter it was given,
 * and the last one pins the built-in list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"

namespace {

using logging::Directive;
using logging::Filter;
using logging::Level;

// Runs `fn` with a memory stream as the error stream and returns what was written to it.
template <class Fn>
std::string with_err_stream(Fn&& fn) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* err = open_memstream(&buf, &len);
    fn(err);
    // The stream sets buf and len reliably only on a flush or close, so it is closed before the
    // text is copied. The buffer belongs to the caller and is freed after the copy.
    std::fclose(err);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

TEST(ParseDirective, AcceptsTargetLevelPairsBareLevelsAndBareTargets) {
    struct Case {
        const char* text;
        std::optional<std::string> target;
        Level level;
    };
    // Level names match in any case and spaces around either part are ignored. A lone word is
    // taken as a level if it names one, as "info" does; otherwise it is a target that lets
    // everything through, so "kelu_client" gets Trace.
    const Case cases[] = {
        {"kelu_net=debug", "kelu_net", Level::Debug},
        {"kelu_net::gossip=TRACE", "kelu_net::gossip", Level::Trace},
        {"p2p=Warn", "p2p", Level::Warn},
        {"gui=off", "gui", Level::Off},
        {"info", std::nullopt, Level::Info},
        {"ERROR", std::nullopt, Level::Error},
        {"off", std::nullopt, Level::Off},
        {"kelu_client", "kelu_client", Level::Trace},
        {" rt = info ", "rt", Level::Info},
    };
    for (const auto& c : cases) {
        auto d = logging::parse_directive(c.text);
        // The streamed error text is evaluated only when the assertion fails, so it is not read
        // from a successful parse.
        ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
        EXPECT_EQ(d->target, c.target) << c.text;
        EXPECT_EQ(d->level, c.level) << c.text;
    }
}

TEST(ParseDirective, RejectsBadLevelsAndMissingTargets) {
    // A level must match as a whole word, so "debug2" fails, and an equals sign needs text on both
    // sides. Blank input is an error here, while the mode filters below skip blank pieces between
    // commas.
    for (const char* text : {"kelu_net=loud", "=debug", "kelu_net=", "a=b=c", "", "   ", "kelu[span]=info",
                             "kelu_net=debug2"}) {
        auto d = logging::parse_directive(text);
        EXPECT_FALSE(d.has_value()) << text;
        // EXPECT_FALSE does not leave the loop, so this guard keeps error() from being read when a
        // parse wrongly succeeds.
        if (!d) {
            EXPECT_FALSE(d.error().empty()) << text;
        }
    }
}

TEST(Filter, LongestPrefixDecidesAndUntargetedComesLast) {
    // The shortest prefixes come first in the list, so a filter that took the first match would
    // fail. For "kelu_net::voice" both "kelu" and "kelu_net" match, and the longer one allows
    // Debug but not Trace.
    Filter f({Directive{std::nullopt, Level::Warn}, Directive{"kelu", Level::Error},
              Directive{"kelu_net", Level::Debug}, Directive{"kelu_net::gossip", Level::Off}});
    struct Case {
        Level level;
        const char* target;
        bool expected;
    };
    const Case cases[] = {
        {Level::Debug, "kelu_net::voice", true},
        {Level::Trace, "kelu_net::voice", false},
        {Level::Error, "kelu_net::gossip", false},  // off beats the shorter kelu_net
        {Level::Error, "kelu_net::gossiping", false},  // plain text prefix, not a module boundary
        {Level::Debug, "kelu_network", true},          // "kelu_net" is a text prefix of it
        {Level::Warn, "kelu_client", false},           // "kelu" decides, not the untargeted WARN
        {Level::Error, "kelu_client", true},
        {Level::Warn, "gui", true},
        {Level::Info, "gui", false},
        {Level::Warn, "", true},
        {Level::Off, "gui", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.enabled(c.level, c.target), c.expected) << logging::level_name(c.level) << " " << c.target;
    }
}

TEST(Filter, NoMatchingDirectiveDropsTheRecord) {
    Filter f({Directive{"kelu_net", Level::Trace}});
    EXPECT_FALSE(f.enabled(Level::Error, "gui"));
    // The target "kelu" is shorter than the directive's "kelu_net", so the directive does not
    // apply to it. With no match the record is dropped, even an error.
    EXPECT_FALSE(f.enabled(Level::Error, "kelu"));
    EXPECT_FALSE(Filter().enabled(Level::Error, "kelu_net"));
}

TEST(Filter, LaterDirectiveForTheSameTargetWins) {
    // Each pair has the stricter level first, so both checks fail if the earlier entry is kept.
    // The rule holds for untargeted directives too.
    Filter f({Directive{"rt", Level::Error}, Directive{"rt", Level::Debug}, Directive{std::nullopt, Level::Off},
              Directive{std::nullopt, Level::Info}});
    EXPECT_TRUE(f.enabled(Level::Debug, "rt"));
    EXPECT_TRUE(f.enabled(Level::Info, "gui"));
}

// One row: the variable's value (absent = unset), then records that must and must not pass.
struct ModeCase {
    const char* name;
    // Absent and empty are kept apart because strict mode treats them differently: unset gives the
    // built-ins, empty logs nothing.
    std::optional<std::string> env;
    std::vector<std::pair<Level, std::string>> pass;
    std::vector<std::pair<Level, std::string>> drop;
    // The start of the expected error output; empty means that nothing may be written.
    std::string stderr_text;  // normal mode only
};

// Uses EXPECT so that one wrong record does not hide the others, and names the row in each
// failure.
void check(const Filter& f, const ModeCase& c) {
    for (const auto& [l, t] : c.pass) EXPECT_TRUE(f.enabled(l, t)) << c.name << ": " << logging::level_name(l) << " " << t;
    for (const auto& [l, t] : c.drop) EXPECT_FALSE(f.enabled(l, t)) << c.name << ": " << logging::level_name(l) << " " << t;
}

TEST(NormalModeFilter, FollowsTheLenientRules) {
    // Bad pieces are reported and skipped while good ones stay. Errors become the default only
    // when no valid piece is left: "kelu_net=debug,kelu_audio=loud" keeps one directive, so even
    // an error from "gui" is dropped, while "=info,x=y" keeps none and lets errors through.
    const std::vector<ModeCase> cases = {
        {"unset gives errors only",
         std::nullopt,
         {{Level::Error, "gui"}, {Level::Error, "kelu_net::gossip"}, {Level::Error, "p2p::socket"}},
         {{Level::Warn, "kelu_net"}, {Level::Warn, "gui"}},
         ""},
        {"empty gives errors only", std::string(""), {{Level::Error, "rt"}}, {{Level::Warn, "rt"}}, ""},
        {"only commas give errors only", std::string(",, ,"), {{Level::Error, "rt"}}, {{Level::Warn, "rt"}}, ""},
        {"valid and invalid piece",
         std::string("kelu_net=debug,kelu_audio=loud"),
         {{Level::Debug, "kelu_net::gossip"}},
         {{Level::Trace, "kelu_net"}, {Level::Error, "kelu_audio"}, {Level::Error, "gui"}},
         "ignoring `kelu_audio=loud`: "},
        {"a lone directive adds no error default",
         std::string("kelu_net=debug"),
         {{Level::Debug, "kelu_net"}},
         {{Level::Error, "gui"}, {Level::Error, "kelu_client"}},
         ""},
        {"every piece invalid falls back to errors",
         std::string("=info,x=y"),
         {{Level::Error, "gui"}},
         {{Level::Warn, "gui"}},
         "ignoring `=info`: "},
        {"bare level", std::string("info"), {{Level::Info, "gui"}, {Level::Info, "p2p"}}, {{Level::Debug, "gui"}}, ""},
        {"not Unicode counts as unset",
         std::string("kelu_net=debug\xff"),
         {{Level::Error, "gui"}},
         {{Level::Debug, "kelu_net"}},
         ""},
        {"off silences everything", std::string("off"), {}, {{Level::Error, "gui"}}, ""},
    };
    for (const auto& c : cases) {
        std::optional<Filter> f;
        std::optional<std::string_view> env;
        // The view points into the row's string, which outlives the call. An absent value must
        // stay absent and not turn into an empty view.
        if (c.env) env = *c.env;
        auto err = with_err_stream([&](std::FILE* e) { f = logging::normal_mode_filter(env, e); });
        check(*f, c);
        if (c.stderr_text.empty()) {
            EXPECT_EQ(err, "") << c.name;
        } else {
            // A search limited to position 0 is a starts-with test. The parser's own wording after
            // the prefix is left open.
            EXPECT_EQ(err.rfind(c.stderr_text, 0), 0u) << c.name << ": " << err;
            EXPECT_EQ(err.back(), '\n') << c.name;
        }
    }
}

TEST(NormalModeFilter, ReportsEachInvalidPieceOnItsOwnLine) {
    // The middle piece is valid once its spaces are trimmed, so only the two others are reported.
    auto err = with_err_stream([](std::FILE* e) { logging::normal_mode_filter("a=b, rt=info ,=x", e); });
    const auto first = err.find("ignoring `a=b`: ");
    // The leading newline in the search text proves that the second report starts a line of its
    // own.
    const auto second = err.find("\nignoring `=x`: ");
    EXPECT_EQ(first, 0u) << err;
    EXPECT_NE(second, std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST(DevModeFilter, FollowsTheStrictRules) {
    // "p2p::endpoint" and "p2p::docs" fall under the general p2p=warn, while socket, relay and
    // gossip have longer directives of their own that raise them to Info.
    const std::vector<std::pair<Level, std::string>> builtin_pass = {
        {Level::Debug, "kelu_audio::capture"}, {Level::Debug, "kelu_net::gossip"},
        {Level::Debug, "kelu_client::app"},    {Level::Warn, "p2p::endpoint"},
        {Level::Warn, "p2p::docs"},            {Level::Info, "p2p::socket"},
        {Level::Info, "p2p::relay"},           {Level::Info, "p2p::gossip"},
    };
    // No built-in covers "gui" or "rt", so even their errors are dropped.
    const std::vector<std::pair<Level, std::string>> builtin_drop = {
        {Level::Trace, "kelu_net"},     {Level::Info, "p2p::endpoint"}, {Level::Info, "p2p::blobs"},
        {Level::Debug, "p2p::socket"},  {Level::Debug, "p2p::gossip"},  {Level::Error, "gui"},
        {Level::Error, "rt"},
    };
    // One bad piece discards the whole value: "gui=trace,kelu_net=loud" must still drop errors
    // from "gui", which shows that the valid half was not used. The blank pieces in "gui=info,,"
    // are skipped and do not count as bad.
    const std::vector<ModeCase> cases = {
        {"unset gives the built-ins", std::nullopt, builtin_pass, builtin_drop, ""},
        {"one invalid piece gives the built-ins", std::string("gui=trace,kelu_net=loud"), builtin_pass, builtin_drop,
         ""},
        {"not Unicode gives the built-ins", std::string("gui=trace\xc0"), builtin_pass, builtin_drop, ""},
        {"set but empty logs nothing",
         std::string(""),
         {},
         {{Level::Error, "kelu_net"}, {Level::Error, "gui"}, {Level::Error, "p2p"}},
         ""},
        {"valid value replaces the built-ins",
         std::string("gui=info,,"),
         {{Level::Info, "gui"}},
         {{Level::Debug, "gui"}, {Level::Error, "kelu_net"}},
         ""},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> env;
        if (c.env) env = *c.env;
        check(logging::dev_mode_filter(env), c);
    }
}

// The installed pipeline keeps its own fast form of the filter; it must decide exactly as the
// filter does, for any directive list.
TEST(InstalledFilter, DecidesLikeTheFilterItWasBuiltFrom) {
    // Many of these are prefixes of one another, so random lists often hold several directives
    // that compete for one target.
    const std::vector<std::string> targets = {"",     "k",        "kelu",        "kelu_net", "kelu_net::gossip",
                                              "kelu_network", "p2p", "p2p::socket", "gui",      "rt"};
    const Level levels[] = {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
    // The fixed seed makes a failing round repeat exactly on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::vector<Directive> ds;
        // Gives 0 to 5 directives, so the empty list, which must drop everything, is tried as
        // well.
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            Directive d;
            // About one directive in four stays untargeted. Targets can repeat with different
            // levels, which also tests that the later one wins.
            if (rng() % 4 != 0) d.target = targets[rng() % targets.size()];
            d.level = levels[rng() % 6];
            ds.push_back(d);
        }
        Filter f(ds);
        // No sink is needed, as only the decision is compared and nothing is logged.
        logging::install(f, nullptr);
        for (const auto& t : targets) {
            for (auto l : levels) {
                // Compares 300 * 10 * 6 = 18000 decisions and stops at the first that differs,
                // naming its round and target.
                ASSERT_EQ(logging::enabled(l, t), f.enabled(l, t)) << "round " << round << " " << t;
            }
        }
    }
}

TEST(BuiltinDirectives, AreTheDevelopmentDefaultsInOrder) {
    std::vector<Directive> expected;
    for (auto piece : {"kelu_audio=debug", "kelu_net=debug", "kelu_client=debug", "p2p=warn", "p2p::socket=info",
                       "p2p::relay=info", "p2p::gossip=info"}) {
        expected.push_back(*logging::parse_directive(piece));
    }
    // Compares the order as well as the content, so moving an entry in the built-in list fails
    // here.
    EXPECT_EQ(logging::builtin_directives(), expected);
}

}  // namespace
