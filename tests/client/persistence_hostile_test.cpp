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
    EXPECT_EQ(rooms.error(), "read " + file("rooms.toml").string() + ": file is larger than 16 MiB");
    EXPECT_EQ(ps::load_og_cache(data_dir()).error(), "read og cache: file is larger than 16 MiB");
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

    EXPECT_EQ(ps::load_rooms(data_dir()).error(), "read " + file("rooms.toml").string() + ": not a regular file");
    EXPECT_EQ(ps::load_og_cache(data_dir()).error(), "read og cache: not a regular file");
    EXPECT_EQ(ps::load_ui_settings(data_dir()), ps::UiSettings{});
    EXPECT_EQ(ps::update_display_name(data_dir(), "N").error(), "read identity file: not a regular file");
    EXPECT_TRUE(fs::is_fifo(file("rooms.toml")));
    EXPECT_TRUE(fs::is_symlink(file("og_cache.json")));
}

}  // namespace
}  // namespace kelu_test
