// The link-preview cache files.
#include <gmock/gmock.h>

#include "tests/client/persistence_fixture.h"

namespace kelu_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using CacheTest = StorageTest;

// Checks how the two link-preview caches are written to disk and read back, using real files in a
// temporary folder made for each test. Some tests save entries and compare the exact JSON, file
// mode and log records. Others write JSON by hand and look at what the loader returns, logs and
// does to the file. The two helpers build small entries that differ in url and time, which is all
// that the cap tests depend on. Tests driven by a case table share one folder and one log capture
// across their rows, so each row must reset both before it writes its file.
ps::CachedOgEntry og(std::string url, std::uint64_t at) {
    return {.url = std::move(url), .domain = "example.com", .fetched_at = at};
}

// Leaves every other field at its default, so in a saved file the absent optionals appear as null
// and the unset strings as "". The fixed id means that only the url tells entries apart.
ps::CachedTweetEntry tweet(std::string url, std::uint64_t at) {
    ps::CachedTweetEntry e;
    e.url = std::move(url);
    e.data.id = "1";
    e.fetched_at = at;
    return e;
}

TEST_F(CacheTest, OgFileFormIsCompactWithNullsAndMinimalEscapes) {
    const std::vector<ps::CachedOgEntry> entries = {
        {.url = "https://a.example/x?q=1&r=/",
         .title = "Say \"hi\"\nto Zoë\t\x01\x1f\x7f \\ /",
         .description = std::nullopt,
         .image_url = "https://a.example/i.png",
         .domain = "a.example",
         .fetched_at = 18446744073709551615ull},
        og("u", 0),
    };
    ASSERT_TRUE(ps::save_og_cache(data_dir(), entries));
    EXPECT_EQ(read_file(file("og_cache.json")),
              "[{\"url\":\"https://a.example/x?q=1&r=/\",\"title\":\"Say \\\"hi\\\"\\nto Zoë\\t\\u0001\\u001f\x7f \\\\ "
              "/\",\"description\":null,\"image_url\":\"https://a.example/i.png\",\"domain\":\"a.example\","
              "\"fetched_at\":18446744073709551615},"
              "{\"url\":\"u\",\"title\":null,\"description\":null,\"image_url\":null,\"domain\":\"example.com\","
              "\"fetched_at\":0}]");
    EXPECT_EQ(mode_of(file("og_cache.json")), 0600u);
    // The temporary name swaps the extension for .tmp instead of adding to it. A successful save
    // must have renamed it away.
    EXPECT_FALSE(fs::exists(file("og_cache.tmp")));
    EXPECT_EQ(records("OG cache saved to " + file("og_cache.json").string() + " (2 entries)").size(), 1u);
    EXPECT_EQ(ps::load_og_cache(data_dir()).value(), entries);
    EXPECT_EQ(records("OG cache loaded from " + file("og_cache.json").string() + " (2 entries)").size(), 1u);
}

// The first tweet mixes a count of 7, a missing count and a count of 0. Zero has to be written as
// 0 and only the missing one as null, or a reload could not tell "none" from "unknown".
TEST_F(CacheTest, TweetFileFormIsExact) {
    ps::CachedTweetEntry e;
    e.url = "https://x.example/s/1";
    e.data = {.id = "1",
              .url = "https://x.example/s/1",
              .text = "hello",
              .author_name = "A",
              .author_handle = "a",
              .author_avatar_url = std::nullopt,
              .created_at = "2024-01-02T03:04:05.000Z",
              .likes = 7,
              .retweets = std::nullopt,
              .replies = 0,
              .photos = {{"https://p.example/1.jpg", 640, 480}}};
    e.fetched_at = 1700000000;
    // This entry covers the other extreme: unset strings stay "" and an empty photo list stays [],
    // neither turning into null.
    ps::CachedTweetEntry bare = tweet("t", 5);
    ASSERT_TRUE(ps::save_tweet_cache(data_dir(), {e, bare}));
    EXPECT_EQ(read_file(file("tweet_cache.json")),
              "[{\"url\":\"https://x.example/s/1\",\"data\":{\"id\":\"1\",\"url\":\"https://x.example/s/1\","
              "\"text\":\"hello\",\"author_name\":\"A\",\"author_handle\":\"a\",\"author_avatar_url\":null,"
              "\"created_at\":\"2024-01-02T03:04:05.000Z\",\"likes\":7,\"retweets\":null,\"replies\":0,"
              "\"photos\":[{\"url\":\"https://p.example/1.jpg\",\"width\":640,\"height\":480}]},"
              "\"fetched_at\":1700000000},"
              "{\"url\":\"t\",\"data\":{\"id\":\"1\",\"url\":\"\",\"text\":\"\",\"author_name\":\"\","
              "\"author_handle\":\"\",\"author_avatar_url\":null,\"created_at\":\"\",\"likes\":null,"
              "\"retweets\":null,\"replies\":null,\"photos\":[]},\"fetched_at\":5}]");
    EXPECT_EQ(ps::load_tweet_cache(data_dir()).value(), (std::vector<ps::CachedTweetEntry>{e, bare}));
}

// An empty list still produces a file. Loading it logs "(0 entries)", unlike a missing file, which
// loads as empty without any log record.
TEST_F(CacheTest, EmptyListIsWrittenAsAnEmptyArray) {
    ASSERT_TRUE(ps::save_og_cache(data_dir(), {}));
    ASSERT_TRUE(ps::save_tweet_cache(data_dir(), {}));
    EXPECT_EQ(read_file(file("og_cache.json")), "[]");
    EXPECT_EQ(read_file(file("tweet_cache.json")), "[]");
    EXPECT_TRUE(ps::load_og_cache(data_dir())->empty());
    EXPECT_EQ(records("OG cache loaded from " + file("og_cache.json").string() + " (0 entries)").size(), 1u);
}

TEST_F(CacheTest, OgReadingRules) {
    const struct {
        const char* what;
        std::string text;
        std::optional<std::size_t> count;  // none: refused
        // Text that the warning must contain. It stays empty for accepted rows, where it is not
        // looked at.
        std::string reason;
    } cases[] = {
        {"whitespace and any key order",
         " [ {\n \"fetched_at\" : 3 , \"domain\":\"d\", \"url\":\"u\" } ]\n\t", 1, ""},
        {"absent and null optionals", "[{\"url\":\"u\",\"title\":null,\"domain\":\"d\",\"fetched_at\":1}]", 1, ""},
        {"extra key skipped", "[{\"url\":\"u\",\"lang\":\"en\",\"domain\":\"d\",\"fetched_at\":1}]", 1, ""},
        {"same url twice", "[{\"url\":\"u\",\"domain\":\"d\",\"fetched_at\":1},{\"url\":\"u\",\"domain\":\"e\","
                           "\"fetched_at\":2}]",
         2, ""},
        {"missing domain", "[{\"url\":\"u\",\"fetched_at\":1}]", std::nullopt, "missing field `domain`"},
        {"duplicate key", "[{\"url\":\"u\",\"domain\":\"d\",\"url\":\"v\",\"fetched_at\":1}]", std::nullopt,
         "duplicate field `url`"},
        {"duplicate skipped key", "[{\"url\":\"u\",\"x\":1,\"x\":2,\"domain\":\"d\",\"fetched_at\":1}]",
         std::nullopt, "duplicate field `x`"},
        {"negative time", "[{\"url\":\"u\",\"domain\":\"d\",\"fetched_at\":-1}]", std::nullopt,
         "invalid type for `fetched_at`"},
        {"float time", "[{\"url\":\"u\",\"domain\":\"d\",\"fetched_at\":1.5}]", std::nullopt,
         "invalid type for `fetched_at`"},
        {"title number", "[{\"url\":\"u\",\"title\":5,\"domain\":\"d\",\"fetched_at\":1}]", std::nullopt,
         "invalid type for `title`"},
        {"not an array", "{\"url\":\"u\"}", std::nullopt, "expected an array"},
        {"trailing text", "[] x", std::nullopt, "line 1, column"},
        {"syntax error", "[{\"url\":\"secret-text\",}]", std::nullopt, "line 1, column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so the folder and the captured log are cleared
        // here. Otherwise a warning from an earlier row would break the count of exactly one
        // below.
        fs::remove_all(dir_);
        capture_->clear();
        write_file(file("og_cache.json"), c.text);
        auto r = ps::load_og_cache(data_dir());
        // Holds for refused rows too: corrupt content is not an error to the caller but a
        // successful load of an empty list, with the reason given only in the log.
        ASSERT_TRUE(r);
        if (c.count) {
            // Entries are not merged by url, so the row with the same url twice gives 2.
            EXPECT_EQ(r->size(), *c.count);
            EXPECT_TRUE(warnings().empty());
            EXPECT_TRUE(fs::exists(file("og_cache.json")));
        } else {
            EXPECT_TRUE(r->empty());
            ASSERT_EQ(warnings().size(), 1u);
            EXPECT_THAT(warnings()[0].message, HasSubstr("OG cache corrupt ("));
            EXPECT_THAT(warnings()[0].message, HasSubstr("), discarding"));
            EXPECT_THAT(warnings()[0].message, HasSubstr(c.reason));
            // Matters for the syntax error row, whose url holds this word: the warning may give a
            // position and a field name but must not quote values from the file.
            EXPECT_THAT(warnings()[0].message, Not(HasSubstr("secret")));
            // A corrupt cache is deleted, whereas corrupt TOML files are renamed and kept.
            EXPECT_FALSE(fs::exists(file("og_cache.json")));
        }
    }
}

TEST_F(CacheTest, TweetReadingRules) {
    // Holds the string fields that a tweet must have, but neither the counts nor photos, so each
    // row adds or omits those itself. It already contains "text", which is why adding that key
    // once more makes a duplicate.
    const std::string data_head =
        "\"id\":\"1\",\"url\":\"u\",\"text\":\"t\",\"author_name\":\"n\",\"author_handle\":\"h\","
        "\"created_at\":\"c\"";
    // The rows show that counts may be null or absent while photos must be present, even if empty.
    // The width 4294967296 is 2 to the power 32, one more than an unsigned 32-bit field can hold,
    // and has to be refused instead of wrapping to 0.
    const struct {
        const char* what;
        std::string text;
        bool ok;
        std::string reason;
    } cases[] = {
        {"likes null and retweets absent",
         "[{\"url\":\"u\",\"data\":{" + data_head + ",\"likes\":null,\"photos\":[]},\"fetched_at\":1}]", true, ""},
        {"photos missing", "[{\"url\":\"u\",\"data\":{" + data_head + "},\"fetched_at\":1}]", false,
         "missing field `photos`"},
        {"photo width past 32 bits",
         "[{\"url\":\"u\",\"data\":{" + data_head +
             ",\"photos\":[{\"url\":\"p\",\"width\":4294967296,\"height\":1}]},\"fetched_at\":1}]",
         false, "invalid type for `width`"},
        {"photo without height",
         "[{\"url\":\"u\",\"data\":{" + data_head + ",\"photos\":[{\"url\":\"p\",\"width\":1}]},\"fetched_at\":1}]",
         false, "missing field `height`"},
        {"duplicate key inside data",
         "[{\"url\":\"u\",\"data\":{" + data_head + ",\"text\":\"again\",\"photos\":[]},\"fetched_at\":1}]", false,
         "duplicate field `text`"},
        {"data not an object", "[{\"url\":\"u\",\"data\":[],\"fetched_at\":1}]", false, "invalid type for `data`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        capture_->clear();
        write_file(file("tweet_cache.json"), c.text);
        auto r = ps::load_tweet_cache(data_dir());
        ASSERT_TRUE(r);
        if (c.ok) {
            ASSERT_EQ(r->size(), 1u);
            // The null likes, the absent retweets and the absent avatar must all end up as the
            // same empty optional.
            EXPECT_FALSE((*r)[0].data.likes);
            EXPECT_FALSE((*r)[0].data.retweets);
            EXPECT_FALSE((*r)[0].data.author_avatar_url);
        } else {
            EXPECT_TRUE(r->empty());
            ASSERT_EQ(warnings().size(), 1u);
            EXPECT_THAT(warnings()[0].message, HasSubstr("Tweet cache corrupt ("));
            EXPECT_THAT(warnings()[0].message, HasSubstr(c.reason));
            EXPECT_FALSE(fs::exists(file("tweet_cache.json")));
        }
    }
}

// Bad encoding is treated differently from bad JSON: the caller gets an error and the file is left
// alone, where a corrupt cache would give an empty list and be deleted. The byte \xff can never
// occur in UTF-8, and the second file holds a surrogate, which UTF-8 forbids.
TEST_F(CacheTest, InvalidUtf8IsAReadErrorAndTheFileStays) {
    write_file(file("og_cache.json"), "[\"\xff\"]");
    write_file(file("tweet_cache.json"), "[\"\xed\xa0\x80\"]");  // an encoded surrogate
    EXPECT_EQ(err(ps::load_og_cache(data_dir())), "read og cache: stream did not contain valid UTF-8");
    EXPECT_EQ(err(ps::load_tweet_cache(data_dir())), "read tweet cache: stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(file("og_cache.json")), "[\"\xff\"]");
    EXPECT_TRUE(fs::exists(file("tweet_cache.json")));
}

TEST_F(CacheTest, CapKeepsTheFirstEntriesWhenAllShareOneTime) {
    std::vector<ps::CachedOgEntry> entries;
    // One entry more than the cap of 500, all with the same time, so only position can decide. The
    // last one, u500, is dropped.
    for (int i = 0; i < 501; ++i) entries.push_back(og("u" + std::to_string(i), 100));
    const auto before = entries;
    ASSERT_TRUE(ps::save_og_cache(data_dir(), entries));
    EXPECT_EQ(entries, before);  // the caller's list is untouched
    auto loaded = ps::load_og_cache(data_dir()).value();
    ASSERT_EQ(loaded.size(), 500u);
    EXPECT_EQ(loaded.front().url, "u0");
    EXPECT_EQ(loaded.back().url, "u499");
    EXPECT_EQ(records("OG cache saved to " + file("og_cache.json").string() + " (500 entries)").size(), 1u);
}

TEST_F(CacheTest, OverTheCapTheNewestAreWrittenNewestFirstWithTiesInGivenOrder) {
    // 203 tweets; times 0..202 except that entries 0 and 1 are the newest.
    std::vector<ps::CachedTweetEntry> entries;
    for (int i = 0; i < 203; ++i) entries.push_back(tweet("t" + std::to_string(i), static_cast<std::uint64_t>(i)));
    // By position these two would have the oldest times and be dropped first. Raising them to 1000
    // shows that the choice goes by time: t0 and t1 lead, followed by t202 and t201.
    entries[0].fetched_at = 1000;
    entries[1].fetched_at = 1000;
    const auto before = entries;
    ASSERT_TRUE(ps::save_tweet_cache(data_dir(), entries));
    EXPECT_EQ(entries, before);
    auto loaded = ps::load_tweet_cache(data_dir()).value();
    ASSERT_EQ(loaded.size(), 200u);
    // Dropped: the three oldest (times 2, 3, 4). The rest newest first, the tie at 1000 as given.
    EXPECT_EQ(loaded[0].url, "t0");
    EXPECT_EQ(loaded[1].url, "t1");
    EXPECT_EQ(loaded[2].url, "t202");
    EXPECT_EQ(loaded[3].url, "t201");
    EXPECT_EQ(loaded.back().url, "t5");
    for (std::size_t i = 1; i < loaded.size(); ++i) EXPECT_GE(loaded[i - 1].fetched_at, loaded[i].fetched_at);

    // Ties at the boundary keep the earlier entries, and the order among equal times is kept.
    std::vector<ps::CachedOgEntry> ogs;
    // The list grows to 503 entries, so three must go. "old" is dropped for its time; "tie-late"
    // and new499 are dropped as the last of those sharing time 9. What remains is "newest" plus
    // new0 to new498, which makes 500.
    for (int i = 0; i < 500; ++i) ogs.push_back(og("new" + std::to_string(i), 9));
    ogs.insert(ogs.begin() + 10, og("old", 1));
    ogs.push_back(og("tie-late", 9));
    ogs.insert(ogs.begin() + 300, og("newest", 20));
    ASSERT_TRUE(ps::save_og_cache(data_dir(), ogs));
    const auto kept = ps::load_og_cache(data_dir()).value();
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept[0].url, "newest");
    EXPECT_EQ(kept[1].url, "new0");
    // "old" stood between new9 and new10, so this shows that taking it out leaves its neighbours
    // in order. The index is one higher than the name because "newest" comes first.
    EXPECT_EQ(kept[11].url, "new10");
    EXPECT_EQ(kept.back().url, "new498");
    // The trimming function, called directly, must give the same list as a save followed by a
    // load.
    EXPECT_EQ(ps::trim_to_cap(ogs, ps::kOgCacheCap), kept);
}

TEST_F(CacheTest, AtOrUnderTheCapTheGivenOrderIsWritten) {
    // The times 1, 3, 2 are in neither rising nor falling order, so any sorting would show.
    // Sorting by time happens only when entries have to be dropped.
    const std::vector<ps::CachedOgEntry> ogs = {og("a", 1), og("b", 3), og("c", 2)};
    ASSERT_TRUE(ps::save_og_cache(data_dir(), ogs));
    EXPECT_EQ(ps::load_og_cache(data_dir()).value(), ogs);
}

TEST_F(CacheTest, SaveFailuresAndLogOut) {
    // A directory with the cache's name cannot be replaced by a file, so the write fails. It is
    // removed again below so that the later saves can succeed.
    fs::create_directories(file("og_cache.json"));
    auto w = ps::save_og_cache(data_dir(), {og("u", 1)});
    ASSERT_FALSE(w);
    EXPECT_THAT(err(w), ::testing::StartsWith("write og cache: "));
    fs::remove_all(file("og_cache.json"));

    // A lone \xff is not valid UTF-8 and cannot become a JSON string, so this save fails while
    // building the text and reports a different prefix.
    auto s = ps::save_og_cache(data_dir(), {{.url = "\xff", .domain = "d"}});
    ASSERT_FALSE(s);
    EXPECT_THAT(err(s), ::testing::StartsWith("serialize og cache: "));

    ASSERT_TRUE(ps::save_og_cache(data_dir(), {og("u", 1)}));
    ASSERT_TRUE(ps::save_tweet_cache(data_dir(), {tweet("t", 1)}));
    // Both caches exist at this point. This call removes only the one named in it, and the tweet
    // cache stays on disk.
    ASSERT_TRUE(ps::delete_og_cache(data_dir()));
    EXPECT_FALSE(fs::exists(file("og_cache.json")));
    EXPECT_TRUE(fs::exists(file("tweet_cache.json")));
}

}  // namespace
}  // namespace kelu_test
