// Link-preview jobs: how links sort into kinds, which fetches a text starts, the one download per
// image, the result arms on the preview map and the caches, and a page preview end to end against a
// scripted server on loopback.
#include "src/client/preview_jobs.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/persistence_fixture.h"
#include "client/preview_server.h"
#include "client/room_fixture.h"
#include "src/client/handlers.h"
#include "platform/rt/runtime.h"

using namespace kelu_client;
using kelu_test::StorageTest;
namespace fs = std::filesystem;
namespace ps = kelu_client::persistence;
using Type = app::PreviewJob::Type;
namespace jk = app::job_kind;

namespace {

// Follows a link preview from chat text to finished card. Selection turns a text into jobs,
// marking new links as Loading in the preview map and noting images as under way. Results come
// back as messages through App::update, which stores the entry, saves pages and tweets to their
// caches, and returns a task for images still wanted. An image's result clears its note and
// upgrades the entries that name it. Up to the last test the returned tasks are not run and the
// results are made by hand; the last one runs them on a runtime.
PreviewImage image(std::uint32_t w) { return gui::image_from_rgba(w, 1, std::vector<std::uint8_t>(4 * w, 0)); }

// The tweet's own id stays "1" whichever link a test stores it under, since the map is keyed by
// the link. The photos keep the order given, which matters because only the first one is fetched.
TweetData tweet(std::optional<std::string> avatar, std::vector<std::string> photos) {
    TweetData d;
    d.id = "1";
    d.text = "hello";
    d.author_avatar_url = std::move(avatar);
    for (auto& p : photos) d.photos.push_back({std::move(p), 10, 10});
    return d;
}

// The id is "abc" even for entries under other links; the tests using this depend only on the
// thumbnail URL.
VideoPreview video(std::string thumb) { return {std::nullopt, "abc", "T", "C", std::move(thumb)}; }

// The kind name of a state, for readable failures.
std::string kind_of(const LinkPreviewState* s) {
    // A link that is not in the map gives a null pointer; naming it "absent" lets a failed lookup
    // show up as a plain mismatch.
    if (!s) return "absent";
    // The position in this list must equal the position of the alternative in the state's variant,
    // because index() picks the name without a range check. A new alternative needs its name at
    // the same place.
    static const char* names[] = {"Loading", "OpenGraph", "OpenGraphWithImage", "Tweet", "TweetWithAvatar",
                                  "TweetWithPhoto", "Video", "VideoWithThumbnail", "Failed"};
    return names[s->value.index()];
}

}  // namespace

// ---- kinds ---------------------------------------------------------------------------------------

TEST(PreviewJobKind, LinksSortIntoTweetsVideosAndPages) {
    const app::PreviewJobKind page = jk::OpenGraph{};
    const std::pair<const char*, app::PreviewJobKind> cases[] = {
        {"https://twitter.com/ada/status/123", jk::Tweet{"ada", "123"}},
        {"https://x.com/ada/status/123/photo/1", jk::Tweet{"ada", "123"}},
        {"https://WWW.X.COM/ada/status/9?s=20", jk::Tweet{"ada", "9"}},
        {"https://x.com//status/5", jk::Tweet{"", "5"}},
        {"https://x.com/ada/status/12a", page},
        {"https://x.com/ada/status", page},
        {"https://x.com/ada/status/", page},
        {"https://mobile.twitter.com/ada/status/1", page},
        {"https://www.youtube.com/watch?v=&v=abc", jk::Video{"abc"}},
        {"https://m.youtube.com/watch?x=1&v=a+b%21", jk::Video{"a b!"}},
        {"https://youtube.com/watch", page},
        {"https://youtube.com/watch?V=abc", page},
        {"https://youtube.com/shorts/xyz", jk::Video{"xyz"}},
        {"https://www.youtube.com/embed/xyz/more", jk::Video{"xyz"}},
        {"https://youtube.com/embed/", page},
        {"https://youtube.com/channel/abc", page},
        {"https://music.youtube.com/watch?v=abc", page},
        {"https://youtu.be/", page},
        {"https://youtu.be//abc", jk::Video{"abc"}},
        {"https://www.youtu.be/abc?t=1", jk::Video{"abc"}},
        {"https://youtu.be/abc/def", page},
        {"http://192.168.0.1/watch?v=abc", page},
        {"https://[::1]/ada/status/1", page},
        {"https://example.com/ada/status/1", page},
        {"http://", page},
    };
    for (const auto& [link, kind] : cases) EXPECT_EQ(app::preview_job_kind(link), kind) << link;
}

// ---- selection -----------------------------------------------------------------------------------

TEST(SelectPreviewJobs, EachTextStartsAtMostThreeNewFetchesAndRepeatsOnlyMissingImages) {
    // The starting map, chosen so that every entry lacks something, is complete, or is at a dead
    // end. A known tweet is asked only for a missing avatar, not for a photo: status/1 names both
    // images and yields just the avatar job, while status/2 and status/3 yield nothing although
    // their photo is not there.
    const std::map<std::string, LinkPreviewState> known = {
        {"https://og.test/", {preview::OpenGraph{{"og.test", "T", std::nullopt, "https://img.test/og.png"}}}},
        {"https://og-noimg.test/", {preview::OpenGraph{{"og-noimg.test", "T", std::nullopt, std::nullopt}}}},
        {"https://og-done.test/", {preview::OpenGraphWithImage{{"d", "T", {}, "https://img.test/d.png"}, image(1)}}},
        {"https://x.com/a/status/1", {preview::Tweet{tweet("https://img.test/av.png", {"https://img.test/p.png"})}}},
        {"https://x.com/a/status/2", {preview::Tweet{tweet(std::nullopt, {"https://img.test/p.png"})}}},
        {"https://x.com/a/status/3", {preview::TweetWithAvatar{tweet("https://img.test/av.png", {"https://img.test/p.png"}), image(1)}}},
        {"https://youtu.be/vid", {preview::Video{video("https://img.test/th.jpg")}}},
        {"https://youtu.be/done", {preview::VideoWithThumbnail{video("https://img.test/th2.jpg"), image(1)}}},
        {"https://loading.test/", {preview::Loading{}}},
        {"https://failed.test/", {preview::Failed{}}},
    };
    struct Case {
        const char* name;
        std::string text;
        // Compared in order, which is the order of the links in the text. The last field of a job
        // is the tweet or video id and is empty for pages and images.
        std::vector<app::PreviewJob> jobs;
        std::vector<std::string> absent;  // links left out of the map
    };
    // The limit of three counts new links, not jobs. With og.test at the front of the text, four
    // jobs come out: its image and three pages. With og.test after three new links, its image is
    // not asked for, because the scan has already stopped. The ftp link and the mail address in
    // the last case give no job.
    const Case cases[] = {
        {"one job for a link written twice", "see https://a.test/ and https://a.test/", {{Type::Page, "https://a.test/", ""}}, {}},
        {"the fourth new link waits",
         "https://a.test/ https://b.test/ https://c.test/ https://d.test/",
         {{Type::Page, "https://a.test/", ""}, {Type::Page, "https://b.test/", ""}, {Type::Page, "https://c.test/", ""}},
         {"https://d.test/"}},
        {"links after the third new one are not looked at",
         "https://a.test/ https://b.test/ https://c.test/ https://og.test/",
         {{Type::Page, "https://a.test/", ""}, {Type::Page, "https://b.test/", ""}, {Type::Page, "https://c.test/", ""}},
         {}},
        {"known links do not count",
         "https://og.test/ https://a.test/ https://failed.test/ https://b.test/ https://c.test/ https://d.test/",
         {{Type::OgImage, "https://img.test/og.png", ""},
          {Type::Page, "https://a.test/", ""},
          {Type::Page, "https://b.test/", ""},
          {Type::Page, "https://c.test/", ""}},
         {"https://d.test/"}},
        {"loading, failed and complete entries start nothing",
         "https://loading.test/ https://failed.test/ https://og-noimg.test/ https://og-done.test/ "
         "https://x.com/a/status/2 https://x.com/a/status/3 https://youtu.be/done",
         {},
         {}},
        {"the missing image of a known page, tweet and video",
         "https://x.com/a/status/1 https://youtu.be/vid https://og.test/",
         {{Type::Avatar, "https://img.test/av.png", ""},
          {Type::Thumbnail, "https://img.test/th.jpg", ""},
          {Type::OgImage, "https://img.test/og.png", ""}},
         {}},
        {"new tweets and videos carry their ids",
         "https://twitter.com/ada/status/77 https://www.youtube.com/watch?v=dQw4w9WgXcQ ftp://f.test/ a@b.test",
         {{Type::Tweet, "https://twitter.com/ada/status/77", "77"},
          {Type::Video, "https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"}},
         {}},
    };
    for (const Case& c : cases) {
        // Built anew for each case, because the selection writes its Loading marks into the map.
        PreviewMap map;
        for (const auto& [url, state] : known) map.insert_or_assign(url, state);
        ImagesInFlight in_flight;
        const auto jobs = app::select_preview_jobs(map, in_flight, c.text);
        EXPECT_EQ(jobs, c.jobs) << c.name;
        std::size_t images = 0;
        for (const auto& j : c.jobs) {
            // A link job leaves its mark in the map, so the next look finds the link known. An
            // image job leaves the entry alone and is noted in in_flight instead.
            if (j.type == Type::Page || j.type == Type::Tweet || j.type == Type::Video)
                EXPECT_EQ(kind_of(map.find(j.url)), "Loading") << c.name << ": " << j.url;
            else
                ++images;
        }
        EXPECT_EQ(in_flight.size(), images) << c.name << ": every image job is noted as under way";
        for (const auto& url : c.absent) EXPECT_FALSE(map.contains(url)) << c.name << ": " << url;
        // Compares only which alternative is held, not its contents. A known entry must not fall
        // back to Loading while its image is fetched, or its text would be lost.
        for (const auto& [url, state] : known)
            EXPECT_EQ(map.find(url)->value.index(), state.value.index()) << c.name << ": known entries keep their state";
    }
}

// The calls share one in-flight set, so each sees what the one before has noted. An entry in it is
// released only when a result message for that image passes through update; without that release
// the image could not be asked for again.
TEST(SelectPreviewJobs, AnImageIsDownloadedOnceAtATimeUntilItsResultArrives) {
    App a = app::initial_state();
    a.previews.insert_or_assign("https://youtu.be/v1", {preview::Video{video("https://img.test/th.jpg")}});
    a.previews.insert_or_assign("https://youtu.be/v2", {preview::Video{video("https://img.test/th.jpg")}});
    const std::string text = "https://youtu.be/v1 https://youtu.be/v2";
    const std::vector<app::PreviewJob> one = {{Type::Thumbnail, "https://img.test/th.jpg", ""}};
    EXPECT_EQ(app::select_preview_jobs(a.previews, a.preview_images_in_flight, text), one)
        << "two entries showing one image: one download";
    EXPECT_TRUE(app::select_preview_jobs(a.previews, a.preview_images_in_flight, text).empty())
        << "scrolling again while it runs starts none";

    // a failed download clears the way; the entry keeps its state and the next look starts it again
    a.update(msg::YouTubeThumbnailLoaded{{"https://img.test/th.jpg", tl::unexpected(std::string("timeout"))}});
    // If a failed image turned the entry into Failed, the retry below could not happen, since
    // failed entries start nothing.
    EXPECT_EQ(kind_of(a.previews.find("https://youtu.be/v1")), "Video");
    EXPECT_EQ(app::select_preview_jobs(a.previews, a.preview_images_in_flight, text), one);

    // the same URL as another kind of image is another download
    a.previews.insert_or_assign("https://og.test/", {preview::OpenGraph{{"og.test", "T", {}, "https://img.test/th.jpg"}}});
    // The call before this one put the thumbnail back in flight under the same URL. This job still
    // starts because the key is the kind together with the URL.
    EXPECT_EQ(app::select_preview_jobs(a.previews, a.preview_images_in_flight, "https://og.test/"),
              (std::vector<app::PreviewJob>{{Type::OgImage, "https://img.test/th.jpg", ""}}));
}

// ---- results -------------------------------------------------------------------------------------

namespace {

// Gives each test an App whose caches are written to and read from the fixture's own directory. A
// test that assigns a fresh initial_state() to app_ must set data_dir again.
class PreviewResults : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        app_.data_dir = data_dir();
    }
    // Asks for the exact pair of kind and URL, so a thumbnail under way does not answer for a page
    // image.
    bool in_flight(ImageJob kind, const std::string& url) const {
        return app_.preview_images_in_flight.count({kind, url}) != 0;
    }
    App app_ = app::initial_state();
};

}  // namespace

TEST_F(PreviewResults, APagePreviewIsStoredSavedAndAsksForItsImageUnlessTheImageIsALink) {
    // The state in which the selection leaves a link while its page is being fetched.
    app_.previews.insert_or_assign("https://p.test/", {preview::Loading{}});
    const OgPreview og{"p.test", "Title", "Desc", "https://img.test/a.png"};
    Task t = app_.update(msg::OgPreviewFetched{{"https://p.test/", og}});
    // The task is not run here; that it exists and that its image is noted as under way is all
    // this test needs.
    EXPECT_FALSE(t.is_none());
    EXPECT_TRUE(in_flight(ImageJob::OgImage, "https://img.test/a.png"));
    ASSERT_EQ(kind_of(app_.previews.find("https://p.test/")), "OpenGraph");
    EXPECT_EQ(*app_.previews.find("https://p.test/")->open_graph(), og);
    // Read back from disk although no task has run, so update itself does the saving.
    auto saved = ps::load_og_cache(data_dir()).value();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].title, "Title");

    // an image URL that is itself a link in the map is not fetched; a page without image neither
    app_.previews.insert_or_assign("https://img.test/b.png", {preview::Loading{}});
    // This link was never marked as Loading, and its result is accepted all the same.
    EXPECT_TRUE(app_.update(msg::OgPreviewFetched{{"https://q.test/", OgPreview{"q.test", "Q", {}, "https://img.test/b.png"}}})
                    .is_none());
    EXPECT_TRUE(app_.update(msg::OgPreviewFetched{{"https://r.test/", OgPreview{"r.test", "R", {}, {}}}}).is_none());
    // These are p.test, q.test and r.test. The Loading entry for b.png is in the map too, but only
    // finished pages are saved.
    EXPECT_EQ(ps::load_og_cache(data_dir()).value().size(), 3u);

    // a failed page is Failed, and is not saved
    EXPECT_TRUE(app_.update(msg::OgPreviewFetched{{"https://s.test/", tl::unexpected(std::string("No OG metadata found"))}})
                    .is_none());
    EXPECT_EQ(kind_of(app_.previews.find("https://s.test/")), "Failed");
    EXPECT_EQ(ps::load_og_cache(data_dir()).value().size(), 3u);
}

// The final state is TweetWithPhoto in both orders. With the avatar first, the entry passes
// through TweetWithAvatar and the photo then carries the avatar over. With the photo first, it
// becomes TweetWithPhoto at once, and the avatar is filled in later without changing the kind.
TEST_F(PreviewResults, ATweetsAvatarAndFirstPhotoArriveInEitherOrder) {
    const auto d = tweet("https://img.test/av.png", {"https://img.test/p1.png", "https://img.test/p2.png"});
    for (const bool avatar_first : {true, false}) {
        // A fresh state for each order, since the images of the first pass would otherwise still
        // be in the map.
        app_ = app::initial_state();
        app_.data_dir = data_dir();
        Task t = app_.update(msg::TweetPreviewFetched{{"https://x.com/a/status/1", d}});
        EXPECT_FALSE(t.is_none());
        EXPECT_EQ(app_.preview_images_in_flight,
                  (ImagesInFlight{{ImageJob::Avatar, "https://img.test/av.png"}, {ImageJob::Photo, "https://img.test/p1.png"}}))
            << "the avatar and only the first photo";
        // On the second pass the file of the first is still there; the count stays at one because
        // both passes store the same link.
        EXPECT_EQ(ps::load_tweet_cache(data_dir()).value().size(), 1u);
        // Different widths make two distinct images, so a photo stored in the avatar's place would
        // be noticed.
        const PreviewImage av = image(1), ph = image(2);
        Message avatar = msg::TweetAvatarLoaded{{"https://img.test/av.png", av}};
        Message photo = msg::TweetPhotoLoaded{{"https://img.test/p1.png", ph}};
        app_.update(avatar_first ? avatar : photo);
        EXPECT_EQ(kind_of(app_.previews.find("https://x.com/a/status/1")), avatar_first ? "TweetWithAvatar" : "TweetWithPhoto");
        app_.update(avatar_first ? photo : avatar);
        const auto& s = std::get<preview::TweetWithPhoto>(app_.previews.find("https://x.com/a/status/1")->value);
        EXPECT_EQ(s.photo, ph) << avatar_first;
        EXPECT_EQ(s.avatar, av) << avatar_first;
        // Each result releases its own note, whichever comes first.
        EXPECT_TRUE(app_.preview_images_in_flight.empty());
    }
    // a tweet without avatar and photos asks for nothing; a failed one is Failed
    EXPECT_TRUE(app_.update(msg::TweetPreviewFetched{{"https://x.com/b/status/2", tweet(std::nullopt, {})}}).is_none());
    EXPECT_EQ(kind_of(app_.previews.find("https://x.com/b/status/2")), "Tweet");
    app_.update(msg::TweetPreviewFetched{{"https://x.com/b/status/3", tl::unexpected(std::string("x"))}});
    EXPECT_EQ(kind_of(app_.previews.find("https://x.com/b/status/3")), "Failed");
}

// An image result carries the image's URL but not the link it was fetched for, so update has to
// look through the map for the entries that name it. The entries here are two that wait for it,
// one that already has an image, one that names another image, and a video that uses the same URL
// as its thumbnail.
TEST_F(PreviewResults, AnImageResultUpgradesEveryEntryInTheStateThatNamesIt) {
    const std::string img = "https://img.test/shared.png";
    const PreviewImage old_image = image(1);
    app_.previews.insert_or_assign("https://a.test/", {preview::OpenGraph{{"a.test", "A", {}, img}}});
    app_.previews.insert_or_assign("https://b.test/", {preview::OpenGraph{{"b.test", "B", {}, img}}});
    app_.previews.insert_or_assign("https://c.test/", {preview::OpenGraphWithImage{{"c.test", "C", {}, img}, old_image}});
    app_.previews.insert_or_assign("https://d.test/", {preview::OpenGraph{{"d.test", "D", {}, "https://img.test/other.png"}}});
    app_.previews.insert_or_assign("https://youtu.be/v", {preview::Video{video(img)}});
    const PreviewImage fresh = image(5);
    // Nothing was noted as in flight for this image; the result is applied regardless, and it asks
    // for nothing further.
    EXPECT_TRUE(app_.update(msg::OgImageLoaded{{img, fresh}}).is_none());
    for (const char* url : {"https://a.test/", "https://b.test/"})
        EXPECT_EQ(std::get<preview::OpenGraphWithImage>(app_.previews.find(url)->value).image, fresh) << url;
    EXPECT_EQ(std::get<preview::OpenGraphWithImage>(app_.previews.find("https://c.test/")->value).image, old_image)
        << "an image already shown stays";
    EXPECT_EQ(kind_of(app_.previews.find("https://d.test/")), "OpenGraph");
    EXPECT_EQ(kind_of(app_.previews.find("https://youtu.be/v")), "Video") << "a page image is no thumbnail";

    // a video result asks for its thumbnail at once and is not saved
    Task t = app_.update(msg::YouTubePreviewFetched{{"https://youtu.be/w", video("https://img.test/w.jpg")}});
    EXPECT_FALSE(t.is_none());
    EXPECT_TRUE(in_flight(ImageJob::Thumbnail, "https://img.test/w.jpg"));
    EXPECT_FALSE(fs::exists(file("tweet_cache.json")));
    app_.update(msg::YouTubeThumbnailLoaded{{"https://img.test/w.jpg", fresh}});
    EXPECT_EQ(kind_of(app_.previews.find("https://youtu.be/w")), "VideoWithThumbnail");
    // An error from the load counts as an empty cache here. The map does hold pages by now, but
    // they were put in directly and an image result does not save them, so no entry may appear.
    EXPECT_EQ(ps::load_og_cache(data_dir()).value_or(std::vector<ps::CachedOgEntry>{}).size(), 0u);
}

// An entry's time is the moment its data was first saved, and later saves must not renew it.
// Otherwise each save would make old previews look new.
TEST_F(PreviewResults, CachedEntriesKeepTheirTimeAndANewResultTakesTheTimeOfTheSaveThatFirstWritesIt) {
    // The third argument is the stored time, as for an entry that came from the cache. The entries
    // below are inserted without one and so count as unsaved.
    app_.previews.insert_or_assign("https://cached.test/", {preview::OpenGraph{{"cached.test", "C", {}, {}}}}, 5);
    app_.previews.insert_or_assign("https://new.test/", {preview::Loading{}});
    app_.previews.insert_or_assign("https://new.test/", {preview::OpenGraph{{"new.test", "N", {}, {}}}});
    // Turns the entries into a map from link to time, so that the comparison does not depend on
    // their order.
    auto at = [](const std::vector<ps::CachedOgEntry>& es) {
        std::map<std::string, std::uint64_t> m;
        for (const auto& e : es) m[e.url] = e.fetched_at;
        return m;
    };
    // Building the entries fills in 100 for the unsaved page but does not record it in the map;
    // that takes the separate stamping step below.
    EXPECT_EQ(at(app::og_cache_entries(app_.previews, 100)),
              (std::map<std::string, std::uint64_t>{{"https://cached.test/", 5}, {"https://new.test/", 100}}));
    // Stamps only entries that have no time yet and that the predicate accepts, so cached.test
    // keeps its 5. The predicate limits the stamp to pages, the entries that this cache holds.
    app_.previews.stamp_unsaved(100, [](const LinkPreviewState& s) { return s.open_graph() != nullptr; });
    EXPECT_EQ(at(app::og_cache_entries(app_.previews, 200)),
              (std::map<std::string, std::uint64_t>{{"https://cached.test/", 5}, {"https://new.test/", 100}}))
        << "a later save keeps the first save's time";

    // a save that fails writes nothing and stamps nothing
    app_.previews.insert_or_assign("https://later.test/", {preview::OpenGraph{{"later.test", "L", {}, {}}}});
    // A directory in the place of the cache file makes the save fail.
    fs::create_directories(file("og_cache.json") / "blocker");
    app::save_og_cache(app_);
    // Had the failed save stamped the entry, the next one would write a time at which nothing was
    // stored.
    EXPECT_FALSE(app_.previews.fetched_at("https://later.test/"));
    fs::remove_all(file("og_cache.json"));
    // Read before the save, so the stamp can only be equal or later. If no stamp was set,
    // value_or(0) makes the comparison fail instead of throwing.
    const auto before = app::unix_seconds_now();
    app::save_og_cache(app_);
    EXPECT_GE(app_.previews.fetched_at("https://later.test/").value_or(0), before);
    EXPECT_EQ(app_.previews.fetched_at("https://cached.test/"), 5u);
}

// ---- where texts are shown ---------------------------------------------------------------------

TEST(PreviewJobsInView, TheVisibleItemsAndTwoBeyondEachEdgeAreExamined) {
    struct Case {
        const char* name;
        // Scroll offset, height of the visible part and height of all the content, in pixels. A
        // content height of 0 stands for a layout not yet known.
        float y, visible, content;
        std::size_t first, end;  // items [first, end) get their links looked at
    };
    // The row height is the content height divided by the ten items, or 40 px without one. In the
    // first case 1000 / 10 gives 100 px, so 500 to 700 px shows items 5 and 6, and two more on
    // each side make [3, 9). At the top, 150 px reaches into item 1, and two more give [0, 4). An
    // offset past the end is held to the item count, which leaves the last two items.
    const Case cases[] = {
        {"rows of 100 px", 500, 200, 1000, 3, 9},
        {"at the top", 0, 150, 1000, 0, 4},
        {"no content height: rows of 40 px", 80, 80, 0, 0, 6},
        {"past the end", 5000, 200, 1000, 8, 10},
    };
    for (const Case& c : cases) {
        App a = app::initial_state();
        RoomState r;
        for (int i = 0; i < 10; ++i) {
            ChatItem item;
            item.sender = i == 4 ? "" : "Ada";  // item 4 is a system line
            // Each item has a link of its own, so the map shows afterwards which items were
            // examined.
            item.text = "https://r.test/" + std::to_string(i);
            r.items.push_back(item);
        }
        a.rooms.push_back(std::move(r));
        a.selected_room = 0;
        // The limit of three new links holds per text, not per call: the first case starts five,
        // for items 3, 5, 6, 7 and 8. The returned task is dropped, as the Loading marks are
        // enough to check.
        chat::preview_jobs_in_view(a, c.y, c.visible, c.content);
        for (std::size_t i = 0; i < 10; ++i) {
            // Item 4 lies inside the range of some cases, but a line without a sender never has
            // its links examined.
            const bool looked = i >= c.first && i < c.end && i != 4;
            EXPECT_EQ(a.previews.contains("https://r.test/" + std::to_string(i)), looked) << c.name << " item " << i;
        }
    }
    App none = app::initial_state();
    EXPECT_TRUE(chat::preview_jobs_in_view(none, 0, 100, 100).is_none()) << "no room selected";
}

TEST(PreviewHelpers, NanosecondClockAndThirtyTwoByteIds) {
    const auto s = app::unix_seconds_now();
    const auto ns = app::now_unix_nanos();
    // The seconds were read first, so the nanosecond clock cannot be behind them. The margin of
    // two seconds below covers a second turning over between the two reads.
    EXPECT_GE(ns / 1'000'000'000u, s);
    EXPECT_LE(ns / 1'000'000'000u, s + 2);

    const std::vector<std::uint8_t> long_input(40, 7);
    base::NodeId want{};
    want.fill(7);
    // Forty bytes are cut to 32. Further down, two bytes go to the front with zeros behind them,
    // and empty input gives the all-zero id.
    EXPECT_EQ(app::bytes_to_id32(long_input), want);
    want = {};
    want[0] = 1;
    want[1] = 2;
    EXPECT_EQ(app::bytes_to_id32(std::vector<std::uint8_t>{1, 2}), want);
    EXPECT_EQ(app::bytes_to_id32({}), base::NodeId{});
}

TEST(PreviewJobsInView, AReceivedChatMessageStartsItsLinksFetchesInAnyRoomAndScrollingLooksAgain) {
    App a = app::initial_state();
    const auto rooms = kelu_test::add_new_rooms(a, {"one", "two"});
    const auto &r1 = rooms[0], &r2 = rooms[1];
    a.selected_room = 0;
    base::NodeId peer{};
    peer.fill(0x11);
    auto ev = [&](std::string text) { return RoomEvent{RoomEvent::ChatMessage{peer, "Bo", std::move(text), 5}}; };
    // The topic id says which room the message belongs to. The selected room is "one", so this
    // message lands in "two".
    EXPECT_FALSE(network::handle_room_event(a, ev("in the other room https://a.test/"), r2.room.topic_id).is_none());
    EXPECT_EQ(kind_of(a.previews.find("https://a.test/")), "Loading") << "an unselected room's message too";
    EXPECT_FALSE(network::handle_room_event(a, ev("https://b.test/ https://c.test/"), r1.room.topic_id).is_none());
    EXPECT_EQ(kind_of(a.previews.find("https://c.test/")), "Loading");

    // scrolling over the selected room: the page has loaded without its image, so the image is asked for
    a.previews.insert_or_assign("https://b.test/", {preview::OpenGraph{{"b.test", "B", {}, "https://img.test/b.png"}}});
    gui::Viewport v;
    // A view of 400 px over 40 px of content keeps the whole room in sight, whatever the row
    // height.
    v.bounds.height = 400;
    v.content_bounds.height = 40;
    EXPECT_FALSE(a.update(msg::MessagesScrolled{v}).is_none());
    // The link to c.test is scanned as well, but it is still Loading and starts nothing, so b.png
    // is the only image noted.
    EXPECT_EQ(a.preview_images_in_flight, (ImagesInFlight{{ImageJob::OgImage, "https://img.test/b.png"}}));
}

// ---- end to end ----------------------------------------------------------------------------------

namespace {

// Runs a task's futures one after another on `runtime` and returns the messages they gave.
void run_all(rt::Runtime& runtime, Task& task, std::vector<Message>& out) {
    // The body is a variant: index 2 holds a single future and index 3 a batch of tasks. The
    // future is moved out to be run, so a task can go through here only once.
    auto& body = task.body();
    if (auto* f = std::get_if<2>(&body)) {
        // A future may finish without a message, and then nothing is added.
        if (auto m = rt::block_on(runtime, std::move(*f))) out.push_back(std::move(*m));
    } else if (auto* batch = std::get_if<3>(&body)) {
        // Batches may be nested; the recursion keeps the messages in the order of the batch.
        for (auto& t : *batch) run_all(runtime, t, out);
    } else {
        // Every other kind fails the test, so a caller that passes an empty task where a fetch was
        // expected is noticed.
        ADD_FAILURE() << "unexpected task kind " << body.index();
    }
}

}  // namespace

// Runs the two rounds by hand. The page jobs give three messages; feeding each to update yields an
// image task, whose message is collected and fed to update in turn. The three pages cover a small
// image, one too large to accept, and one that must be scaled down.
TEST_F(PreviewResults, AChatLinkGetsItsPageCardAndDecodedImageFromTheServer) {
    preview_test::Server server;
    rt::Runtime runtime{2};
    // The image address is written in full with the server's own URL. The &amp; in the title
    // checks that entities are decoded on the way to the preview.
    server.route("/page", preview_test::Reply{200, {{"Content-Type", "text/html"}},
                                              "<html><head><meta property='og:title' content='Hi &amp; bye'>"
                                              "<meta property='og:image' content='" + server.url("/i.png") +
                                                  "'></head></html>"});
    server.route("/i.png", preview_test::Reply{200, {}, preview_test::png(3, 2)});
    // This page and the one for /big are a bare meta tag, without a title or any html around it,
    // and must still give a preview with an image.
    server.route("/huge", preview_test::Reply{200, {}, "<meta property='og:image' content='" + server.url("/huge.png") + "'>"});
    // 30000 x 30000 is 900 million pixels, which at four bytes each would take 3.6 GB once
    // decoded.
    server.route("/huge.png", preview_test::Reply{200, {}, preview_test::png(30000, 30000, false)});
    server.route("/big", preview_test::Reply{200, {}, "<meta property='og:image' content='" + server.url("/big.png") + "'>"});
    server.route("/big.png", preview_test::Reply{200, {}, preview_test::png(1000, 500)});
    // The pages and images are all served from loopback, so the fetches run under the policy meant
    // for that. It is set before any job is collected from app_.
    app_.preview_fetch.guard = og_fetch::GuardPolicy::for_tests_on_loopback(og_fetch::system_resolve);

    const std::string page = server.url("/page"), huge = server.url("/huge"), big = server.url("/big");
    // Three links, which is just the number of new ones that a single text may start.
    Task jobs = app::collect_preview_jobs(app_, "look " + page + " and " + huge + " and " + big);
    std::vector<Message> results;
    run_all(runtime, jobs, results);
    ASSERT_EQ(results.size(), 3u);
    std::vector<Message> images;
    for (auto& m : results) {
        // Each page names an image, so update must return a task with a future here; an empty one
        // would be reported by run_all.
        Task more = app_.update(std::move(m));
        run_all(runtime, more, images);
    }
    ASSERT_EQ(kind_of(app_.previews.find(page)), "OpenGraph");
    EXPECT_EQ(app_.previews.find(page)->open_graph()->title, "Hi & bye");
    // The refused image sends a message too, one that carries an error, so the count is three and
    // not two.
    ASSERT_EQ(images.size(), 3u);
    for (auto& m : images) app_.update(std::move(m));
    ASSERT_EQ(kind_of(app_.previews.find(page)), "OpenGraphWithImage");
    const auto& img = std::get<preview::OpenGraphWithImage>(app_.previews.find(page)->value).image;
    // The small image keeps its size: the limit on page images only scales down, never up.
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(kind_of(app_.previews.find(huge)), "OpenGraph") << "an image over the limits is a failed image";
    // a page image is kept at twice its 80x60 card at most, aspect kept
    ASSERT_EQ(kind_of(app_.previews.find(big)), "OpenGraphWithImage");
    const auto& kept = std::get<preview::OpenGraphWithImage>(app_.previews.find(big)->value).image;
    // The box is 160 x 120. For 1000 x 500 the width allows a factor of 0.16 and the height 0.24;
    // the smaller one wins and gives 160 x 80.
    EXPECT_EQ(kept->width, 160u);
    EXPECT_EQ(kept->height, 80u);
    // Includes the image that failed, so a later look at the same text could ask for it again.
    EXPECT_TRUE(app_.preview_images_in_flight.empty());
}
