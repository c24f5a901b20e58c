/*
 * Exercises the message list, the link preview cards and image drawing in a harness without a
 * window. The list tests insert items into the fixture's room, let Row::build derive the text
 * contents and lay out the list, then search the node tree or send input and unpack the messages
 * that come back. The card and image tests mostly call link_preview_card, drawn_image or fit_image
 * directly. Decoding and scaling run in the background, so these tests wait with
 * wait_for_image_decodes and then ask or build again. A built element shows the state it was built
 * from; a later change needs a new build.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "src/client/views/chat.h"
#include "src/client/views/chat_images.h"
#include "src/client/views/chat_preview.h"
#include "src/client/views/theme.h"
#include "tests/client/views/chat_fixture.h"

namespace kelu_client::views::chat {
namespace {

using namespace testing;

// Keeps the harness next to the app so that what the renderer remembers, such as a scroll
// position, carries over from one build to the next.
struct Row {
    gui::Harness h{gui::Size{1000, 800}};
    App app = room_app();
    gui::Element list;
    // Call this after every change to the items. The contents are rebuilt first because the list
    // pairs each item with the content at the same index, and an item without one gets no row.
    void build() {
        app::rebuild_message_contents(app);
        list = message_list(room(app).items, app.message_contents, app.previews, app.messages_scroll_id);
        laid_out(h, list);
    }
};

SharedBytes bytes_of(std::string_view s) { return share_bytes(base::Bytes(s.begin(), s.end())); }

// Units are steps of 1024, and the unit is chosen before rounding: 1048575 bytes is below one
// megabyte, so it becomes 1023.999 KB and prints as "1024.0 KB".
TEST(MessageList, FileSizeTexts) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"}};
    for (auto [n, text] : cases) EXPECT_EQ(file_size_text(n), text) << n;
}

TEST(MessageList, LinkSpansSplitTheTextAndAPressOpensTheExactLink) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, bool>> spans;  // text, is link
    };
    const Case cases[] = {
        {"see https://a.example/x?q=1 for more",
         {{"see ", false}, {"https://a.example/x?q=1", true}, {" for more", false}}},
        {"https://only.example", {{"https://only.example", true}}},
        {"\xC3\xA9t\xC3\xA9 http://b.example \xE2\x9C\x93", {{"\xC3\xA9t\xC3\xA9 ", false}, {"http://b.example", true}, {" \xE2\x9C\x93", false}}},
    };
    for (const auto& c : cases) {
        Row r;
        types::insert_chat_item(room(r.app).items, "ada", c.text, kTs);
        r.build();
        // the body is the text whose spans match the expected split
        gui::Node* body = nullptr;
        // Other nodes may hold the same words, so the number of spans picks out the body. The
        // pointer leads into r.list and stays good just as long as that list is not rebuilt.
        for (auto& q : gui::find_all_containing(r.list.node(), c.spans[0].first))
            if (q.node().spans.size() == c.spans.size()) body = &q.node();
        ASSERT_NE(body, nullptr) << c.text;
        for (std::size_t i = 0; i < c.spans.size(); ++i) {
            EXPECT_EQ(body->spans[i].text, c.spans[i].first);
            EXPECT_EQ(body->spans[i].link.has_value(), c.spans[i].second);
            EXPECT_EQ(body->spans[i].underline, c.spans[i].second);
            EXPECT_EQ(body->spans[i].color, c.spans[i].second ? kLink : kMessageText);
        }
        for (const auto& [text, link] : c.spans) {
            if (!link) continue;
            // The URL must equal the span's text exactly, query string included, and without the
            // words or spaces around it.
            auto open = as_msg<msg::OpenLink>(gui::Query({body}).link(text));
            ASSERT_TRUE(open);
            EXPECT_EQ(open->url, text);
        }
        EXPECT_FALSE(gui::find_kind(r.list.node(), gui::Kind::TextEditor)) << "a text with links is not selectable";
    }
}

// "example.com" has no http or https scheme, so it is not a link and the text stays in the
// selectable editor. The reported index is the item's place in the list, which the receiver needs
// to find the matching entry in message_contents.
TEST(MessageList, TextWithoutALinkIsSelectableAndReportsActionsWithItsIndex) {
    Row r;
    types::insert_chat_item(room(r.app).items, "ada", "first", kTs);
    types::insert_chat_item(room(r.app).items, "ada", "see example.com", kTs + 1);
    r.build();
    auto q = gui::find_text(r.list.node(), "see example.com");
    ASSERT_TRUE(q);
    EXPECT_EQ(q.node().kind, gui::Kind::TextEditor);
    gui::EditorAction a{gui::EditorAction::Kind::SelectAll, 0};
    auto m = as_msg<msg::MessageTextAction>(q.action(a));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->index, 1u);
    EXPECT_EQ(m->action, a);
}

TEST(MessageList, SystemLinesIgnoreGroupingAndContentAndContinuationsAlignWithTheBody) {
    Row r;
    auto& items = room(r.app).items;
    types::insert_chat_item(items, "ada", "hello", kTs);
    types::insert_chat_item(items, "ada", "again", kTs + 1);
    types::insert_file_item(items, "", "x.bin", bytes_of("abc"), kTs + 2);
    // Text and flag are overwritten after the insert to get a mix that insertion does not give: an
    // item without a sender that holds a file and claims to be grouped. The row must go by the
    // empty sender alone, so it shows the muted line and no Download.
    items.back().text = "Bob joined";
    items.back().grouped = true;
    r.build();
    auto sys = gui::find_text(r.list.node(), "Bob joined");
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys.node().text_color, kMuted);
    EXPECT_FALSE(gui::find_text(r.list.node(), "Download"));
    auto first = gui::find_text(r.list.node(), "hello");
    auto cont = gui::find_text(r.list.node(), "again");
    ASSERT_TRUE(first && cont);
    EXPECT_FLOAT_EQ(first.bounds().x, cont.bounds().x);
    EXPECT_FLOAT_EQ(first.bounds().x - sys.bounds().x, 46.0f - 16.0f);  // 36 + 10 against the 16 indent
    EXPECT_EQ(gui::find_all_containing(r.list.node(), "ada").size(), 1u);  // one header for the group
}

// 2048 bytes are 2 × 1024, hence "2.0 KB". The message carries the bytes along with the name, so
// whoever handles it need not look the item up again.
TEST(MessageList, DownloadGivesTheFileNameAndItsBytes) {
    Row r;
    auto data = bytes_of(std::string(2048, 'z'));
    types::insert_file_item(room(r.app).items, "ada", "notes.txt", data, kTs);
    r.build();
    EXPECT_TRUE(gui::find_text(r.list.node(), "notes.txt"));
    EXPECT_TRUE(gui::find_text(r.list.node(), "2.0 KB"));
    auto dl = gui::find_text(r.list.node(), "Download");
    ASSERT_TRUE(dl);
    auto out = first_msg<msg::DownloadFile>(r.h.click(r.list, dl.bounds().center()));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->name, "notes.txt");
    ASSERT_TRUE(out->bytes);
    EXPECT_EQ(*out->bytes, *data);
}

// The limit counts links, not cards. The first link uses up one of the three places although it
// has no preview, so two cards are drawn, and the fourth link gets none although its preview is
// ready.
TEST(MessageList, CardsForTheFirstThreeLinksOnly) {
    Row r;
    const std::string t = "https://a.example https://b.example https://c.example https://d.example";
    types::insert_chat_item(room(r.app).items, "ada", t, kTs);
    // Only the title differs between the previews, which lets each card be found by its text.
    auto og = [](std::string title) {
        OgPreview p;
        p.domain = "example";
        p.title = std::move(title);
        return LinkPreviewState{preview::OpenGraph{p}};
    };
    // a has no entry, b and c have cards, d is the fourth link
    r.app.previews.insert_or_assign("https://b.example", og("B page"));
    r.app.previews.insert_or_assign("https://c.example", og("C page"));
    r.app.previews.insert_or_assign("https://d.example", og("D page"));
    r.build();
    EXPECT_TRUE(gui::find_text(r.list.node(), "B page"));
    EXPECT_TRUE(gui::find_text(r.list.node(), "C page"));
    EXPECT_FALSE(gui::find_text(r.list.node(), "D page"));
    // A press anywhere on a card opens its link as written in the message.
    auto title = gui::find_text(r.list.node(), "C page");
    auto open = first_msg<msg::OpenLink>(r.h.click(r.list, title.bounds().center()));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->url, "https://c.example");
}

TEST(MessageList, ScrollingReportsTheViewportAndALongWordLaysOut) {
    Row r;
    // One word of 1,048,576 letters without a break: layout has to cope with it, and the area must
    // not grow wider than the 1000 of the window.
    types::insert_chat_item(room(r.app).items, "ada", std::string(1 << 20, 'w'), kTs);
    for (int i = 0; i < 30; ++i) types::insert_chat_item(room(r.app).items, "bob", "line", kTs + 1 + i);
    r.build();
    auto area = gui::find_id(r.list.node(), "messages");
    ASSERT_TRUE(area);
    EXPECT_LE(area.bounds().width, 1000.0f);
    // A negative wheel step moves towards later messages, so the reported offset must be above 0.
    // That works because the content is taller than the area.
    auto out = r.h.wheel(r.list, area.bounds().center(), -3.0f);
    auto scrolled = first_msg<msg::MessagesScrolled>(out);
    ASSERT_TRUE(scrolled);
    EXPECT_GT(scrolled->viewport.absolute_offset.y, 0.0f);
}

// ---- preview cards

TweetData tweet(std::string author) {
    TweetData t;
    t.author_name = std::move(author);
    t.author_handle = "h";
    t.text = "tweet body";
    return t;
}

// A card needs something to say: loading, failed, or a page with just a domain give none, even if
// the page's image has arrived. Where a tweet has no avatar, the first letter of the upper-cased
// name stands in; ß becomes "SS" and shows as "S", and an empty name gives "?". The video length
// 3725 is 3600 + 2 × 60 + 5, so "1:02:05".
TEST(PreviewCards, TheCardDrawnForEachState) {
    OgPreview titled;
    titled.domain = "site.example";
    titled.title = "Title";
    OgPreview bare;
    bare.domain = "site.example";
    VideoPreview video;
    video.title = "Clip";
    video.length_seconds = 3725;
    // 2 × 2 pixels of four bytes each make the 16 bytes.
    const PreviewImage img = gui::image_from_rgba(2, 2, std::vector<std::uint8_t>(16, 9));  // decoded by the fetch
    struct Case {
        const char* what;
        LinkPreviewState state;
        std::vector<std::string> shown;  // empty: no card
    };
    const Case cases[] = {
        {"loading", {preview::Loading{}}, {}},
        {"failed", {preview::Failed{}}, {}},
        {"page", {preview::OpenGraph{titled}}, {"Title", "site.example"}},
        {"page with image", {preview::OpenGraphWithImage{titled, img}}, {"Title", "site.example"}},
        {"bare page", {preview::OpenGraph{bare}}, {}},
        {"bare page with image", {preview::OpenGraphWithImage{bare, img}}, {}},
        {"tweet", {preview::Tweet{tweet("zed")}}, {"zed", "@h", "tweet body", "Z"}},
        {"tweet, no name", {preview::Tweet{tweet("")}}, {"?"}},
        {"tweet, sharp s", {preview::Tweet{tweet("\xC3\x9F" "ig")}}, {"S"}},
        {"tweet with avatar", {preview::TweetWithAvatar{tweet("zed"), img}}, {"zed", "tweet body"}},
        {"tweet with images", {preview::TweetWithPhoto{tweet("zed"), img, std::nullopt}}, {"zed", "Z"}},
        {"video", {preview::Video{video}}, {"Clip", "1:02:05"}},
        {"video with thumbnail", {preview::VideoWithThumbnail{video, img}}, {"Clip", "1:02:05"}},
    };
    for (const auto& c : cases) {
        auto card = link_preview_card("https://x.example", c.state);
        EXPECT_EQ(card.has_value(), !c.shown.empty()) << c.what;
        // A missing card has been reported by the line above if it was expected; going on would
        // read an empty optional.
        if (!card) continue;
        gui::Harness h;
        laid_out(h, *card);
        for (const auto& s : c.shown) EXPECT_TRUE(gui::find_text(card->node(), s)) << c.what << ": " << s;
        EXPECT_EQ(card->node().cursor, gui::Cursor::Pointer);
    }
}

// A large image from the web is scaled down on the decoding thread, not while the view is built;
// meanwhile the card keeps the place the image will take.
TEST(PreviewCards, ALargeImageIsScaledDownOffTheGuiThreadAndKeepsItsPlace) {
    std::vector<std::uint8_t> rgba(std::size_t(1600) * 1200 * 4, 77);
    const PreviewImage photo = gui::image_from_rgba(1600, 1200, std::move(rgba));
    const LinkPreviewState state{preview::TweetWithPhoto{tweet("zed"), photo, std::nullopt}};
    gui::Harness h;
    // Building the card starts the scaling and returns at once with the image still missing.
    auto first = link_preview_card("u", state);
    ASSERT_TRUE(first);
    laid_out(h, *first);
    EXPECT_FALSE(gui::find_kind(first->node(), gui::Kind::Image)) << "not scaled while the view was built";
    const float height_before = first->node().bounds.height;
    wait_for_image_decodes();
    // The finished image turns up in a card built after the wait, so the same state is turned into
    // a card again.
    auto ready = link_preview_card("u", state);
    laid_out(h, *ready);
    auto img = gui::find_kind(ready->node(), gui::Kind::Image);
    ASSERT_TRUE(img);
    // Scaling 1600 × 1200 to a width of 400 gives a height of 1200 × 400 / 1600 = 300. The first
    // card already had this space set aside, which is why its height must match.
    EXPECT_FLOAT_EQ(img.bounds().width, 400.0f);
    EXPECT_FLOAT_EQ(img.bounds().height, 300.0f);
    EXPECT_FLOAT_EQ(ready->node().bounds.height, height_before);
    EXPECT_EQ(img.node().ext().image->width, 400u) << "kept at drawn size";
}

// A count of zero is shown, while a count that was not set leaves out its number and its icon. Two
// counts are set here, so two of the three icons looked for must appear.
TEST(PreviewCards, TweetCountsShowOnlyThosePresentZeroIncluded) {
    TweetData t = tweet("zed");
    t.likes = 0;
    t.replies = 1250;
    auto card = link_preview_card("u", LinkPreviewState{preview::Tweet{t}});
    ASSERT_TRUE(card);
    gui::Harness h;
    laid_out(h, *card);
    EXPECT_TRUE(gui::find_text(card->node(), "0"));
    EXPECT_TRUE(gui::find_text(card->node(), "1.2K"));
    EXPECT_TRUE(gui::find_text(card->node(), gui::utf8(0xF417)));
    EXPECT_FALSE(gui::find_text(card->node(), gui::utf8(0xF130)));
    EXPECT_TRUE(gui::find_text(card->node(), gui::utf8(0xF253)));
}

// The unit is chosen before rounding, so 999999 gives "1000.0K" and not "1.0M"; M is the largest
// unit, whatever the size. The digits follow the stored binary value: 1.25 is exact and its tie
// goes to the even digit, 1.2, while 1.35 is stored slightly above and becomes 1.4. Durations pad
// the minutes to two digits once there are hours.
TEST(PreviewCards, CompactCountsAndDurations) {
    const std::pair<std::uint64_t, const char*> counts[] = {
        {0, "0"},         {999, "999"},           {1000, "1.0K"}, {1250, "1.2K"},
        {1350, "1.4K"},   {1500, "1.5K"},         {999999, "1000.0K"}, {1000000, "1.0M"},
        {2500000, "2.5M"}, {18446744073709551615ull, "18446744073709.6M"}};
    for (auto [n, s] : counts) EXPECT_EQ(compact_count(n), s) << n;
    const std::pair<std::uint64_t, const char*> durations[] = {
        {0, "0:00"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}};
    for (auto [s, t] : durations) EXPECT_EQ(duration_text(s), t) << s;
}

// ---- images

base::Bytes png_bytes(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0x80);
    // The PNG writer takes a path, so the bytes go through a temporary file. The process id and
    // the size in its name keep test processes running side by side from using the same file.
    auto path = std::filesystem::temp_directory_path() /
                ("kelu_views_" + std::to_string(::getpid()) + "_" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    EXPECT_TRUE(gui::write_png(path.string(), w, h, rgba));
    std::ifstream f(path, std::ios::binary);
    // The extra brackets around the first iterator keep C++ from reading this line as a function
    // declaration.
    base::Bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return out;
}

// The first call asks for the decode, and its result is dropped since nothing may be ready yet;
// the second, after the wait, returns the image or the failure.
DrawnImage decoded(const ImageRef& ref, ImageBox box) {
    drawn_image(ref, box);
    wait_for_image_decodes();
    return drawn_image(ref, box);
}

TEST(Images, HostileImagesDrawNothingAndAPhotoIsKeptAtDrawnWidth) {
    // A PNG whose header claims 100,000 × 100,000 pixels (its checksum is not checked before the size).
    base::Bytes huge = png_bytes(2, 2);
    for (int i = 0; i < 2; ++i) {
        const std::uint32_t v = 100000;
        std::uint8_t be[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
        // In a PNG the width starts at byte 16, after the 8-byte signature and the length and type
        // of the first chunk, and the height follows at byte 20. Both are big-endian, so 100000 is
        // written as 00 01 86 A0.
        std::copy(be, be + 4, huge.begin() + 16 + 4 * i);
    }
    // The opening bytes of a JPEG with no picture data behind them.
    base::Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00};
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    base::Bytes noise(4096);
    for (auto& b : noise) b = std::uint8_t(rng());
    for (const auto& bad : {huge, jpeg, noise}) {
        auto ref = make_image_ref(share_bytes(bad));
        auto d = decoded(ref, {400, 0});
        EXPECT_FALSE(d.handle);
        EXPECT_FALSE(d.pending) << "a failed decode is not tried again";
        // The row stays, with its frame, and draws nothing for the image.
        Row r;
        types::insert_image_item(room(r.app).items, "ada", "x.png", share_bytes(bad), kTs);
        // Inserting gives the item a handle of its own that has not been decoded. Putting in the
        // one tried above makes the row show the failed state at once.
        std::get<content::Image>(room(r.app).items.back().content.value).handle = ref;
        r.build();
        EXPECT_TRUE(gui::find_text(r.list.node(), "ada"));
        EXPECT_FALSE(gui::find_kind(r.list.node(), gui::Kind::Image));
    }

    auto photo = make_image_ref(share_bytes(png_bytes(4000, 3000)));
    // A 0 in the box leaves that side unlimited, so 4000 × 3000 is scaled by 400 / 4000 to 400 ×
    // 300.
    auto d = decoded(photo, {400, 0});
    ASSERT_TRUE(d.handle);
    EXPECT_EQ(d.handle->width, 400u);
    EXPECT_EQ(d.handle->height, 300u);
    auto small = make_image_ref(share_bytes(png_bytes(120, 80)));
    auto s = decoded(small, {400, 0});
    ASSERT_TRUE(s.handle);
    EXPECT_EQ(s.handle->width, 120u) << "never enlarged";

    Row r;
    types::insert_image_item(room(r.app).items, "ada", "p.png", photo.bytes, kTs);
    // Uses the handle decoded above, so a single build draws the picture and no wait is needed.
    std::get<content::Image>(room(r.app).items.back().content.value).handle = photo;
    r.build();
    auto img = gui::find_kind(r.list.node(), gui::Kind::Image);
    ASSERT_TRUE(img);
    EXPECT_FLOAT_EQ(img.bounds().width, 400.0f);
    EXPECT_FLOAT_EQ(img.bounds().height, 300.0f);
}

// A received photo is not decoded until its row is drawn on screen; its row has the photo's drawn
// height before the decode (the header's size), so nothing moves when the pixels arrive.
TEST(Images, APhotoIsDecodedOnlyOnceDrawnAndItsRowKeepsItsHeight) {
    Row r;
    // The 200 lines above the photo push it far below the visible 800 units.
    for (int i = 0; i < 200; ++i) types::insert_chat_item(room(r.app).items, "bob", "line " + std::to_string(i), kTs + i);
    types::insert_image_item(room(r.app).items, "ada", "p.png", share_bytes(png_bytes(1600, 1200)), kTs + 500);
    const ImageRef photo = std::get<content::Image>(room(r.app).items.back().content.value).handle;
    r.build();
    wait_for_image_decodes();
    // image_state reports on an image without asking for a decode, so looking at it here does not
    // disturb what the test checks. The width is known already because it comes from the file's
    // header.
    auto st = image_state(photo);
    EXPECT_FALSE(st.handle);
    EXPECT_FALSE(st.pending) << "not asked for while out of sight";
    EXPECT_EQ(st.width, 1600u);
    const float content_before = gui::find_id(r.list.node(), "messages").node().content_size.height;

    // Scrolled to the end: drawn as a 400 × 300 box at once, decoded in the background.
    r.h.renderer().snap_to("messages", gui::Point{0, 1});
    r.build();
    st = image_state(photo);
    // The background decode may finish before this line runs, so either state proves that it was
    // asked for.
    EXPECT_TRUE(st.pending || st.handle) << "asked for once drawn";
    wait_for_image_decodes();
    r.build();
    st = image_state(photo);
    ASSERT_TRUE(st.handle);
    EXPECT_EQ(st.handle->width, 400u) << "kept at drawn size for a display of one pixel per logical pixel";
    EXPECT_EQ(st.handle->height, 300u);
    auto img = gui::find_kind(r.list.node(), gui::Kind::Image);
    ASSERT_TRUE(img);
    EXPECT_FLOAT_EQ(img.bounds().width, 400.0f);
    EXPECT_FLOAT_EQ(img.bounds().height, 300.0f);
    EXPECT_FLOAT_EQ(gui::find_id(r.list.node(), "messages").node().content_size.height, content_before)
        << "the row's height did not change when the pixels came";
}

// The side that needs more shrinking decides: 300 × 30 into 80 × 60 is limited by its width, 80 /
// 300, and becomes 80 × 8. With 500 × 1000 and a height limit of 240 the width follows as 120. An
// image that already fits keeps its size.
TEST(Images, FitScalesDownToTheBoxKeepingTheAspect) {
    struct Case {
        std::uint32_t w, h;
        ImageBox box;
        std::uint32_t ew, eh;
    };
    const Case cases[] = {
        {800, 400, {400, 0}, 400, 200}, {100, 50, {400, 0}, 100, 50}, {500, 1000, {0, 240}, 120, 240},
        {100, 100, {32, 32}, 32, 32},   {300, 30, {80, 60}, 80, 8},
    };
    for (const auto& c : cases) {
        auto img = gui::image_from_rgba(c.w, c.h, std::vector<std::uint8_t>(std::size_t(c.w) * c.h * 4, 200));
        auto f = fit_image(img, c.box);
        EXPECT_EQ(f->width, c.ew);
        EXPECT_EQ(f->height, c.eh);
        EXPECT_EQ(f->rgba[0], 200) << "averaging keeps a flat colour";
    }
}

}  // namespace
}  // namespace kelu_client::views::chat

namespace kelu_client::views::chat {
namespace {

using namespace testing;

TEST(MessageList, ReadOnlyTextIgnoresTypingAndCopiesEverythingAfterSelectAll) {
    Row r;
    types::insert_chat_item(room(r.app).items, "ada", "keep this text", kTs);
    r.build();
    auto q = gui::find_text(r.list.node(), "keep this text");
    ASSERT_TRUE(q);
    const auto at = q.bounds().center();
    // Focus the text by a press, then type, Enter and paste-like input: nothing changes.
    auto pressed = r.h.click(r.list, at);
    for (const auto& m : pressed.messages) {
        auto a = as_msg<msg::MessageTextAction>(std::optional<std::any>(m));
        ASSERT_TRUE(a) << "a press only reports text actions";
        EXPECT_EQ(a->index, 0u);
        // The view does not change the text state by itself; it reports actions. The test applies
        // them to the content with the reported index, as the app has to.
        r.app.message_contents[0].perform(a->action);
    }
    for (const auto& out : {r.h.type(r.list, "xyz"), r.h.enter(r.list)})
        for (const auto& m : out.messages) EXPECT_TRUE(as_msg<msg::MessageTextAction>(std::optional<std::any>(m)));
    EXPECT_EQ(r.app.message_contents[0].text(), "keep this text");
    EXPECT_EQ(room(r.app).items[0].text, "keep this text");

    gui::FrameInput in;
    in.mouse = at;
    in.mouse_inside = true;
    in.select_all = true;
    auto sel = r.h.frame(r.list, in);
    // After this the selection is in the content, but the list on hand was still built without it.
    for (const auto& m : sel.messages)
        if (auto a = as_msg<msg::MessageTextAction>(std::optional<std::any>(m))) r.app.message_contents[0].perform(a->action);
    EXPECT_EQ(r.app.message_contents[0].selected_text(), "keep this text");
    // Copying works on what the view was built from, so the list is built and laid out again with
    // the selection before the copy frame.
    r.list = message_list(room(r.app).items, r.app.message_contents, r.app.previews, r.app.messages_scroll_id);
    laid_out(r.h, r.list);
    gui::FrameInput copy;
    copy.mouse = at;
    copy.mouse_inside = true;
    copy.copy = true;
    // The copied text comes back in the frame's output, separate from the messages.
    auto out = r.h.frame(r.list, copy);
    ASSERT_TRUE(out.copy_text);
    EXPECT_EQ(*out.copy_text, "keep this text");
}

}  // namespace
}  // namespace kelu_client::views::chat
