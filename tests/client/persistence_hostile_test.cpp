// Damaged and hostile data-directory files: very deep nesting, very many values, oversized files and
// files that are not regular files. None may crash, stall or swallow unbounded memory.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include "tests/client/persistence_fixture.h"

namespace kelu_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using HostileFilesTest = StorageTest;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

constexpr std::size_t kDeep = 100000;

// Each text nests far deeper than any file of ours, in one of the ways TOML allows.
const struct {
    const char* what;
    std::string text;
} kDeepToml[] = {
    {"table header", "[a" + repeat(".a", kDeep) + "]\n"},
    {"array-of-tables header", "[[a" + repeat(".a", kDeep) + "]]\n"},
    {"dotted key", "a" + repeat(".a", kDeep) + " = 1\n"},
    {"quoted dotted key", "\"a\"" + repeat(" . \"a\"", kDeep) + " = 1\n"},
    {"dotted keys in nested inline tables", "x = " + repeat("{ a.a.a = ", 200) + "1" + repeat(" }", 200) + "\n"},
    {"arrays of inline tables over many lines",
     "x = " + repeat("[\n{ a.a.a.a = ", 200) + "1" + repeat(" }\n]", 200) + "\n"},
};

TEST_F(HostileFilesTest, DeeplyNestedTomlIsSetAsideWithoutCrashing) {
    for (const auto& c : kDeepToml) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"rooms.toml", "identity.toml", "peer_volumes.toml"}) {
            SCOPED_TRACE(name);
            fs::remove_all(dir_);
            capture_->clear();
            write_file(file(name), c.text);
            EXPECT_TRUE(ps::load_rooms(data_dir()).value().empty());
            EXPECT_FALSE(ps::load_identity(data_dir()).value());
            EXPECT_TRUE(ps::load_peer_volumes(data_dir()).empty());
            EXPECT_FALSE(fs::exists(file(name)));
            EXPECT_TRUE(fs::exists(file(std::string(name) + ".corrupt")));
            ASSERT_EQ(warnings().size(), 1u);
            EXPECT_THAT(warnings()[0].message, HasSubstr("nested more than 128 levels deep at line "));
        }
        fs::remove_all(dir_);
        write_file(file("ui_settings.toml"), c.text + "right_sidebar_collapsed = true\n");
        EXPECT_EQ(ps::load_ui_settings(data_dir()), ps::UiSettings{});
    }
}

TEST_F(HostileFilesTest, NestingThatOurFilesNeverReachStillLoads) {
    // Keys, strings and comments that look like nesting but are not, and real nesting of 100 levels in
    // keys that the reader skips.
    const std::string text = "# [a.a.a" + repeat(".a", 500) + "]\n" +
                             "note = \"" + repeat("a.", 500) + "[{\"\n" +
                             "quote = '''" + repeat("{[.", 500) + "'''\n" +
                             "skip" + repeat(".s", 60) + " = { t" + repeat(".t", 30) + " = [[1.5, 2.5]] }\n" +
                             "[[rooms]]\ninvite_str = \"kelu:v2:a.b.c\"\npeer_ids = [\n    \"" +
                             std::string(64, 'a') + "\",\n]\n";
    write_file(file("rooms.toml"), text);
    auto rooms = ps::load_rooms(data_dir());
    ASSERT_TRUE(rooms);
    ASSERT_EQ(rooms->size(), 1u);
    EXPECT_EQ((*rooms)[0].invite_str, "kelu:v2:a.b.c");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(HostileFilesTest, CacheOfVeryManyObjectsIsDiscardedPromptly) {
    // 300,000 objects in one array: a reader that does work per object in proportion to the array's
    // length takes minutes here.
    write_file(file("og_cache.json"), "[" + repeat("{},", 300000) + "{}]");
    write_file(file("tweet_cache.json"),
               "[{\"url\":\"u\",\"data\":{\"photos\":[" + repeat("{},", 300000) + "{}]}}]");
    EXPECT_TRUE(ps::load_og_cache(data_dir()).value().empty());
    EXPECT_TRUE(ps::load_tweet_cache(data_dir()).value().empty());
    EXPECT_FALSE(fs::exists(file("og_cache.json")));
    EXPECT_FALSE(fs::exists(file("tweet_cache.json")));
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_THAT(warnings()[0].message, HasSubstr("missing field `url` in entry 0"));
}

TEST_F(HostileFilesTest, DeeplyNestedJsonIsDiscardedWithoutCrashing) {
    const std::string deep = repeat("[", 300000) + repeat("]", 300000);
    write_file(file("og_cache.json"), "[{\"url\":\"u\",\"domain\":\"d\",\"fetched_at\":1,\"x\":" + deep + "}]");
    EXPECT_EQ(ps::load_og_cache(data_dir()).value().size(), 1u);
    write_file(file("og_cache.json"), repeat("{\"a\":", 300000));
    EXPECT_TRUE(ps::load_og_cache(data_dir()).value().empty());
    EXPECT_FALSE(fs::exists(file("og_cache.json")));
}

TEST_F(HostileFilesTest, DuplicateKeysAreFoundAtAnyDepth) {
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"[{\"url\":\"u\",\"domain\":\"d\",\"fetched_at\":1,\"x\":[{\"k\":1},{\"k\":1,\"k\":2}]}]",
         "duplicate field `k`"},
        // The same key written once plainly and once with an escape.
        {"[{\"url\":\"u\",\"\\u0075rl\":\"v\",\"domain\":\"d\",\"fetched_at\":1}]", "duplicate field `url`"},
        // A key may repeat in a nested object; this text fails only at its missing end.
        {"[{\"url\":\"u\",\"domain\":\"d\",\"fetched_at\":1,\"x\":{\"k\":{\"k\":1}}}", "invalid JSON at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        capture_->clear();
        write_file(file("og_cache.json"), c.text);
        EXPECT_TRUE(ps::load_og_cache(data_dir()).value().empty());
        ASSERT_EQ(warnings().size(), 1u);
        EXPECT_THAT(warnings()[0].message, HasSubstr(c.reason));
    }
}

TEST_F(HostileFilesTest, OversizedFilesAreReadErrorsAndStayInPlace) {
    // A valid file (a comment and an empty list) just past 16 MiB.
    const std::string big_toml = "#" + std::string(16 * 1024 * 1024, 'x') + "\nrooms = []\n";
    const std::string big_json = "[" + std::string(16 * 1024 * 1024, ' ') + "]";
    write_file(file("rooms.toml"), big_toml);
    write_file(file("og_cache.json"), big_json);
    write_file(file("ui_settings.toml"), "right_sidebar_collapsed = true\n" + big_toml);

    auto rooms = ps::load_rooms(data_dir());
    ASSERT_FALSE(rooms);
    EXPECT_EQ(err(rooms), "read " + file("rooms.toml").string() + ": file is larger than 16 MiB");
    EXPECT_EQ(err(ps::load_og_cache(data_dir())), "read og cache: file is larger than 16 MiB");
    EXPECT_EQ(ps::load_ui_settings(data_dir()), ps::UiSettings{});
    EXPECT_EQ(fs::file_size(file("rooms.toml")), big_toml.size());
    EXPECT_EQ(fs::file_size(file("og_cache.json")), big_json.size());
    EXPECT_FALSE(fs::exists(file("rooms.toml.corrupt")));
    EXPECT_TRUE(warnings().empty());

    // At the limit itself the file is read.
    write_file(file("og_cache.json"), "[" + std::string(16 * 1024 * 1024 - 2, ' ') + "]");
    EXPECT_TRUE(ps::load_og_cache(data_dir()).value().empty());
}

TEST_F(HostileFilesTest, SpecialFilesInPlaceOfDataFilesAreReadErrors) {
    fs::create_directories(dir_);
    // A FIFO would block a plain open until some writer appears; a device such as /dev/zero never ends.
    ASSERT_EQ(::mkfifo(file("rooms.toml").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", file("og_cache.json"));
    ASSERT_EQ(::mkfifo(file("ui_settings.toml").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(file("identity.toml").c_str(), 0600), 0);

    EXPECT_EQ(err(ps::load_rooms(data_dir())), "read " + file("rooms.toml").string() + ": not a regular file");
    EXPECT_EQ(err(ps::load_og_cache(data_dir())), "read og cache: not a regular file");
    EXPECT_EQ(ps::load_ui_settings(data_dir()), ps::UiSettings{});
    EXPECT_EQ(err(ps::update_display_name(data_dir(), "N")), "read identity file: not a regular file");
    EXPECT_TRUE(fs::is_fifo(file("rooms.toml")));
    EXPECT_TRUE(fs::is_symlink(file("og_cache.json")));
}

TEST_F(HostileFilesTest, ReaderTextsNeverQuoteTheFile) {
    // Each line is broken in a way whose natural description would show part of the line.
    const std::string marker = "wombat";
    const char* const lines[] = {
        "[identity]\nphrase = wombat\n",
        "[identity]\nphrase = \"wombat\ndisplay_name = \"N\"\n",
        "[identity]\nphrase = \"wombat\"\nphrase = \"wombat\"\n",
        "[identity]\nphrase = 'wombat' wombat\n",
        "[identity]\nphrase = 2024-77-01\n",
        "[identity]\nphrase = 99999999999999999999999\n",
        "[identity]\nphrase = \"\\qwombat\"\n",
        "[identity]\nphrase = truewombat\n",
        "[identity]\n[identity]\n",
        "wombat\n",
    };
    for (const char* text : lines) {
        SCOPED_TRACE(text);
        fs::remove_all(dir_);
        capture_->clear();
        write_file(file("identity.toml"), text);
        EXPECT_FALSE(ps::load_identity(data_dir()).value());
        ASSERT_EQ(warnings().size(), 1u);
        const std::string m = warnings()[0].message;
        EXPECT_THAT(m, Not(HasSubstr(marker)));
        EXPECT_THAT(m, Not(HasSubstr("99999")));
        EXPECT_THAT(m, Not(HasSubstr("77")));
        EXPECT_THAT(m, HasSubstr(" at line "));
    }
}

}  // namespace
}  // namespace kelu_test
