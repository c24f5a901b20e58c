/*
 * Tests how log records become text lines and how those lines reach a stream. The formatting tests
 * build a record by hand and compare the returned string, with or without colour codes. The sink
 * tests write through real streams, one from many threads and one with nobody reading. The install
 * tests point file descriptor 1 at a temporary file, log two records and read the file back.
 * Installed logging and environment variables belong to the whole process, so these tests set the
 * variables they depend on before they log.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "platform/log/log.h"

namespace {

using logging::Level;
using logging::Record;

// Stamps the record with the current time; a test that compares a whole line must overwrite `time`
// afterwards.
Record make(Level l, std::string target, std::string msg, std::vector<logging::Field> fields = {}) {
    Record r;
    r.time = std::chrono::system_clock::now();
    r.level = l;
    r.target = std::move(target);
    r.message = std::move(msg);
    r.fields = std::move(fields);
    return r;
}

// 2024-02-29T23:59:59.000123Z
std::chrono::system_clock::time_point leap_day() {
    // `tm_year` counts from 1900 and `tm_mon` from 0, so 124 and 1 mean February 2024. `timegm`
    // reads the fields as UTC, which keeps the result independent of the machine's time zone.
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(123);
}

TEST(FormatRecord, PlainLineHasTimeLevelTargetMessageAndFields) {
    auto r = make(Level::Info, "kelu_net::gossip", "joined room lobby", {{"peer", "ab12cd34"}, {"elapsed_ms", 42}});
    r.time = leap_day();
    EXPECT_EQ(logging::format_record(r, false),
              "2024-02-29T23:59:59.000123Z  INFO kelu_net::gossip: joined room lobby peer=ab12cd34 elapsed_ms=42\n");
}

TEST(FormatRecord, TimeIsCurrentUtcWithMicroseconds) {
    // Cut to microseconds because the line carries only six decimals. With a finer clock, a start
    // of .1234567 would print as .123456 and seem to lie before itself. `after` needs no cut,
    // since truncation only moves the parsed time earlier.
    const auto before = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const auto line = logging::format_record(make(Level::Error, "rt", "x"), false);
    const auto after = std::chrono::system_clock::now();
    std::smatch m;
    static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z ERROR rt: x\n$)");
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const auto t = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(std::stoi(m[7]));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST(FormatRecord, LevelsArePaddedToOneWidth) {
    const std::pair<Level, const char*> cases[] = {{Level::Error, "ERROR"}, {Level::Warn, " WARN"},
                                                   {Level::Info, " INFO"},  {Level::Debug, "DEBUG"},
                                                   {Level::Trace, "TRACE"}};
    for (auto [l, text] : cases) {
        const auto line = logging::format_record(make(l, "gui", "m"), false);
        // The timestamp takes 27 characters: 10 for the date, `T`, 8 for the time, a dot, 6
        // decimals and `Z`. The next 7 are a space, the level padded to five, and a space.
        EXPECT_EQ(line.substr(27, 7), std::string(" ") + text + " ") << line;
    }
}

TEST(FormatRecord, FieldValuesAreQuotedWhenTheyNeedIt) {
    struct Case {
        logging::Field field;
        const char* text;
    };
    // Spaces, quotes, backslashes, equals signs and newlines force quoting, while the colon and
    // slashes of a URL do not. Inside the quotes a newline becomes a backslash and an `n`, so the
    // record stays on one line.
    const Case cases[] = {
        {{"room", "my room"}, "room=\"my room\""},
        {{"room", ""}, "room=\"\""},
        {{"err", "said \"no\""}, "err=\"said \\\"no\\\"\""},
        {{"path", "C:\\x"}, "path=\"C:\\\\x\""},
        {{"kv", "a=b"}, "kv=\"a=b\""},
        {{"relay_url", "https://relay.example/"}, "relay_url=https://relay.example/"},
        {{"text", "two\nlines"}, "text=\"two\\nlines\""},
        {{"ok", true}, "ok=true"},
        {{"n", -3}, "n=-3"},
    };
    for (const auto& c : cases) {
        const auto line = logging::format_record(make(Level::Warn, "t", "m", {c.field}), false);
        // The prefix ` t: m ` is 6 characters long, so what remains is the field text and the
        // final newline.
        EXPECT_EQ(line.substr(line.find(" t: m ") + 6), std::string(c.text) + "\n");
    }
}

TEST(FormatRecord, ControlCharactersCannotBreakTheLine) {
    const auto line = logging::format_record(make(Level::Warn, "t", "evil\nFAKE LINE\x1b[2J\r"), false);
    // The one newline left is the terminator; those in the message must come out as visible
    // escapes.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find("evil\\nFAKE LINE\\x1b[2J\\r"), std::string::npos) << line;
}

TEST(FormatRecord, ColourDimsTimeAndTargetAndColoursTheLevel) {
    auto r = make(Level::Warn, "p2p::relay", "lost relay", {{"relay_url", "x"}});
    r.time = leap_day();
    // The padding of the level lies inside its colour and the colon inside the dimmed target,
    // while message and fields stay plain.
    EXPECT_EQ(logging::format_record(r, true),
              "\x1b[2m2024-02-29T23:59:59.000123Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mp2p::relay:\x1b[0m lost relay "
              "relay_url=x\n");
    const std::pair<Level, const char*> colours[] = {{Level::Error, "\x1b[31m"}, {Level::Info, "\x1b[32m"},
                                                     {Level::Debug, "\x1b[34m"}, {Level::Trace, "\x1b[35m"}};
    for (auto [l, seq] : colours) {
        EXPECT_NE(logging::format_record(make(l, "t", "m"), true).find(seq), std::string::npos);
    }
}

// Reads everything written to a temporary file.
std::string slurp(std::FILE* f) {
    // The stream was last written to, so it must be flushed and repositioned before reading;
    // without the rewind, reading would start at the end of the output.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(StreamSink, ConcurrentWritersNeverInterleaveLines) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    auto sink = std::make_shared<logging::StreamSink>(f, false);
    logging::install(logging::Filter({logging::Directive{std::nullopt, Level::Trace}}), sink);
    constexpr int kThreads = 8, kPer = 300;
    const std::string payload(300, 'p');
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it; the payload can be shared by reference since
        // all threads are joined before it goes out of scope.
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) logging::info("rt", {{"t", t}, {"i", i}}, "{}", payload);
        });
    }
    for (auto& th : ts) th.join();
    const auto text = slurp(f);
    std::fclose(f);
    // A line torn by another thread would break the run of exactly 300 `p` or the fields after it.
    // One digit is enough for `t`, which runs from 0 to 7.
    static const std::regex line_re(R"(^\S+Z  INFO rt: p{300} t=\d i=\d+$)");
    std::size_t lines = 0, pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const auto line = text.substr(pos, nl - pos);
        ASSERT_TRUE(std::regex_match(line, line_re)) << line;
        ++lines;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPer));
}

TEST(StreamSink, ClosedStreamSwallowsRecords) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    std::FILE* f = fdopen(fds[1], "w");
    // With the read end closed, a write raises SIGPIPE, which by default kills the process.
    // Ignored, it becomes an ordinary write error, and the test passes if `write` simply returns.
    std::signal(SIGPIPE, SIG_IGN);
    logging::StreamSink sink(f, false);
    sink.write(make(Level::Error, "rt", "nobody listens"));
    std::fclose(f);
}

// Runs `install(mode)` with standard output sent to a temporary file and returns what one ERROR
// record and one DEBUG record of `kelu_net` produced.
std::string install_and_log(logging::Mode mode) {
    // Text already buffered for the real standard output must leave before the switch, or it would
    // end up in the captured file.
    std::fflush(stdout);
    std::FILE* f = std::tmpfile();
    const int saved = dup(1);
    dup2(fileno(f), 1);
    logging::install(mode);
    logging::error("kelu_net", "broken");
    logging::debug("kelu_net", "detail");
    // Flushed while descriptor 1 still points at the file; later, buffered records would go to the
    // real output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    auto text = slurp(f);
    std::fclose(f);
    logging::install(logging::Filter(), nullptr);
    return text;
}

TEST(Install, NoColorDecidesColour) {
    struct Case {
        const char* no_color;  // nullptr = unset
        bool colour;
    };
    // Output goes to a file here, yet colour is still expected unless the variable turns it off.
    // The byte 0xff, which is not valid UTF-8, does not turn it off.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"anything", false}, {"\xff", true}};
    unsetenv(logging::kFilterEnv);
    for (const auto& c : cases) {
        if (c.no_color) {
            setenv("NO_COLOR", c.no_color, 1);
        } else {
            unsetenv("NO_COLOR");
        }
        const auto text = install_and_log(logging::Mode::Normal);
        EXPECT_NE(text.find("broken"), std::string::npos);
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colour) << (c.no_color ? c.no_color : "(unset)");
    }
    setenv("NO_COLOR", "1", 1);
}

TEST(Install, ReadsTheFilterVariablePerMode) {
    // Colour codes would separate level and target, and the search for `DEBUG kelu_net: detail`
    // below would miss.
    setenv("NO_COLOR", "1", 1);
    unsetenv(logging::kFilterEnv);
    auto normal = install_and_log(logging::Mode::Normal);
    EXPECT_NE(normal.find("broken"), std::string::npos);
    EXPECT_EQ(normal.find("detail"), std::string::npos);
    auto dev = install_and_log(logging::Mode::Development);
    EXPECT_NE(dev.find("DEBUG kelu_net: detail"), std::string::npos) << dev;
    // The variable takes precedence over the development default, which let the DEBUG record
    // through just before.
    setenv(logging::kFilterEnv, "kelu_net=error", 1);
    dev = install_and_log(logging::Mode::Development);
    EXPECT_EQ(dev.find("detail"), std::string::npos) << dev;
    EXPECT_NE(dev.find("broken"), std::string::npos) << dev;
    unsetenv(logging::kFilterEnv);
}

}  // namespace
