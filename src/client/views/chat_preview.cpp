/*
 * Turns the preview state of one link into a card and into a hash of what that card shows.
 * link_preview_card visits the state and hands its data to page_card, tweet_card or video_card,
 * with a null pointer standing for a picture the state doesn't have. Those builders get pictures
 * from drawn_image, which may not have a handle yet, so they hold space and ask for a redraw while
 * one is pending. preview_card_key walks the same states and must cover whatever the builders
 * draw. The text helpers and styles at the end serve the builders and are exported through the
 * header.
 */
#include "src/client/views/chat_preview.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/client/message.h"
#include "src/client/views/chat_images.h"
#include "src/client/views/theme.h"

namespace kelu_client::views::chat {

namespace {

// Shared by the border of a tweet card and the disc behind an author's initial.
constexpr gui::Color kTweetBlue = gui::Color::rgb(0.114f, 0.631f, 0.949f);
// The footer of a video card is this constant, not something read from the link, so it is the same
// for every url.
constexpr std::string_view kVideoSite = "youtube.com";


// The decoded image in a fixed box, or an empty box of that size while it is missing.
gui::Element image_or_space(const PreviewImage& ref, ImageBox box, gui::Length w, gui::Length h) {
    // The box is the size asked of drawn_image, while w and h are the size in the layout. They are
    // set on the picture and on the empty space alike, so nothing moves when the picture arrives.
    auto d = drawn_image(ref, box);
    gui::Element e = d.handle ? gui::image(d.handle) : gui::space();
    // Without this request nothing here would cause another pass, and a picture that finishes
    // later would stay blank until something else redrew the view.
    if (d.pending) e.redraw_after(50.0f);
    return e.width(w).height(h);
}

// Wraps the finished card, so the press area covers its padding and pictures as well as its text.
gui::Element pressable(gui::Element card, const std::string& url) {
    return gui::mouse_area(std::move(card)).cursor(gui::Cursor::Pointer).on_press(Message{msg::OpenLink{url}});
}

gui::Element dim(std::string t) { return gui::text(std::move(t)).size(12.0f).color(kMuted); }

std::optional<gui::Element> page_card(const std::string& url, const OgPreview& og, const PreviewImage* image) {
    // A domain or an image alone doesn't make a card. Only a missing title and description count
    // here: one that is present but empty passes the test and gets an empty line.
    if (!og.title && !og.description) return std::nullopt;
    gui::Elements col;
    if (og.title) col.push_back(gui::text(*og.title).size(13.0f).color(kText));
    if (og.description) col.push_back(gui::text(*og.description).size(12.0f).color(kSecondary));
    col.push_back(gui::text(og.domain).size(10.0f).color(kMuted));
    gui::Elements r;
    // Null means the state has no image, and the text then starts at the left edge. An image that
    // isn't decoded yet still takes its 80×60 box.
    if (image)
        r.push_back(gui::container(image_or_space(*image, kPageImageBox, gui::Length(80.0f), gui::Length(60.0f)))
                        .width(80.0f)
                        .height(60.0f)
                        .clip());
    r.push_back(gui::column(std::move(col)).spacing(2.0f));
    auto card = gui::container(gui::row(std::move(r)).spacing(10.0f).align_y(gui::Align::Center))
                    .padding(8.0f)
                    .width(gui::Length::fill_portion(3))
                    .style(link_card_style);
    return pressable(std::move(card), url);
}

// Both pictures are optional. Without an avatar the author's initial is drawn in a disc of the
// same size, and without a photo the card goes from the text straight to the counts.
gui::Element tweet_card(const std::string& url, const TweetData& t, const PreviewImage* avatar_img,
                        const PreviewImage* photo) {
    gui::Element av;
    // The initial replaces only an absent avatar. One that is still being decoded leaves the 32×32
    // space empty, so the letter doesn't flash up before the picture.
    if (avatar_img) {
        av = gui::container(image_or_space(*avatar_img, kAvatarBox, gui::Length(32.0f), gui::Length(32.0f)))
                 .width(32.0f)
                 .height(32.0f)
                 .clip()
                 .style(round_clip_style);
    } else {
        av = gui::container(gui::text(initial(t.author_name, InitialRule::FirstCharacter)).size(13.0f).color(kText))
                 .width(32.0f)
                 .height(32.0f)
                 .center_x()
                 .center_y()
                 .style(tweet_avatar_style);
    }
    auto names = gui::row({gui::text(t.author_name).size(13.0f).color(kText), gui::space(6.0f),
                           gui::text("@" + t.author_handle).size(12.0f).color(kSecondary)})
                     .align_y(gui::Align::Center);
    gui::Elements col;
    col.push_back(gui::row({std::move(av), gui::space(8.0f), std::move(names)}).align_y(gui::Align::Center));
    if (!t.text.empty()) col.push_back(gui::text(t.text).size(14.0f).color(kMessageText));
    if (photo) {
        auto d = drawn_image(*photo, kPhotoBox);
        // while it is scaled down, a box of the size it will have
        const float pw = *photo ? float((*photo)->width) : 0.0f, ph = *photo ? float((*photo)->height) : 0.0f;
        // The smaller width wins, so a photo is shrunk but never enlarged. With a limit of 400, a
        // 1200×900 photo reserves 400×300 (900 * 400 / 1200), and a 200×100 one keeps its own
        // size.
        const float w = std::min(float(kPhotoBox.max_width), pw);
        // An empty photo reference gives pw = 0, and the test avoids dividing zero by zero.
        const float h = pw > 0 ? ph * w / pw : 0.0f;
        gui::Element img = d.handle ? gui::image(d.handle) : gui::space(w, h);
        if (d.pending) img.redraw_after(50.0f);
        col.push_back(gui::container(std::move(img)).max_width(400.0f).style(image_frame_style));
    }
    gui::Elements counts;
    // A missing count adds nothing to the row, while a count of zero is known and is drawn as "0".
    // preview_card_key keeps the same distinction.
    auto count = [&](const std::optional<std::uint64_t>& n, char32_t glyph) {
        if (!n) return;
        counts.push_back(gui::row({gui::icon(glyph, 12.0f).color(kMuted), dim(compact_count(*n))})
                             .spacing(4.0f)
                             .align_y(gui::Align::Center));
    };
    count(t.likes, 0xF417);
    count(t.retweets, 0xF130);
    count(t.replies, 0xF253);
    col.push_back(gui::row(std::move(counts)).spacing(16.0f).align_y(gui::Align::Start));
    auto card = gui::container(gui::column(std::move(col)).spacing(6.0f))
                    .padding(12.0f)
                    .width(gui::Length::fill_portion(3))
                    .style(tweet_card_style);
    return pressable(std::move(card), url);
}

gui::Element video_card(const std::string& url, const VideoPreview& v, const PreviewImage* thumb) {
    gui::Elements col;
    if (thumb) {
        auto d = drawn_image(*thumb, kThumbnailBox);
        // A decoded thumbnail is drawn 240 high. The placeholder reserves that height only when
        // the reference is set and has a nonzero height; otherwise it takes no height, so no black
        // band is left for a picture that can't be shown.
        gui::Element img = d.handle ? gui::image(d.handle).height(240.0f)
                                    : gui::space(gui::Fill, *thumb && (*thumb)->height ? 240.0f : 0.0f);
        if (d.pending) img.redraw_after(50.0f);
        col.push_back(gui::container(std::move(img))
                          .width(gui::Fill)
                          .max_height(240.0f)
                          .center_x()
                          .clip()
                          .style(video_thumbnail_style));
    }
    if (!v.title.empty()) col.push_back(gui::text(v.title).size(13.0f).color(kText));
    // Channel and length are each left out when unknown, so this line may hold both, one or
    // neither.
    gui::Elements line;
    if (!v.channel_name.empty()) line.push_back(gui::text(v.channel_name).size(12.0f).color(kSecondary));
    if (v.length_seconds) line.push_back(dim(duration_text(*v.length_seconds)).font(gui::Font::Monospace));
    col.push_back(gui::row(std::move(line)).spacing(8.0f).align_y(gui::Align::Start));
    col.push_back(gui::text(std::string(kVideoSite)).size(10.0f).color(kMuted));
    auto card = gui::container(gui::column(std::move(col)).spacing(4.0f))
                    .padding(8.0f)
                    .width(gui::Length::fill_portion(3))
                    .style(link_card_style);
    return pressable(std::move(card), url);
}

// Folds one string into the running hash. std::hash is only stable within one run of the program,
// so keys built from it can't be stored and compared later.
std::uint64_t text_key(std::uint64_t h, const std::string& s) { return hash_mix(h, std::hash<std::string>{}(s)); }

}  // namespace

// The branches use if constexpr because each state type has different members, and only the
// matching branch is compiled for it. The lambda spells out its return type since some branches
// give an element, some an optional and the last one nullopt. A new state type that isn't listed
// here still compiles and shows no card.
std::optional<gui::Element> link_preview_card(const std::string& url, const LinkPreviewState& state) {
    using namespace preview;
    return std::visit(
        [&](const auto& s) -> std::optional<gui::Element> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, OpenGraph>) return page_card(url, s.og, nullptr);
            else if constexpr (std::is_same_v<T, OpenGraphWithImage>) return page_card(url, s.og, &s.image);
            else if constexpr (std::is_same_v<T, Tweet>) return tweet_card(url, s.data, nullptr, nullptr);
            else if constexpr (std::is_same_v<T, TweetWithAvatar>) return tweet_card(url, s.data, &s.avatar, nullptr);
            else if constexpr (std::is_same_v<T, TweetWithPhoto>)
                return tweet_card(url, s.data, s.avatar ? &*s.avatar : nullptr, &s.photo);
            else if constexpr (std::is_same_v<T, Video>) return video_card(url, s.video, nullptr);
            else if constexpr (std::is_same_v<T, VideoWithThumbnail>) return video_card(url, s.video, &s.thumbnail);
            else return std::nullopt;  // Loading, Failed
        },
        state.value);
}

// Whatever a card builder starts to draw has to be mixed in here too, or a change in it would
// leave the key as it was and the row wouldn't be rebuilt.
std::uint64_t preview_card_key(const LinkPreviewState& state) {
    using namespace preview;
    // The kind goes in first, so a tweet that gains an avatar changes its key even with the same
    // texts. Loading and Failed add nothing more and differ by this index alone.
    std::uint64_t h = hash_mix(0x5EEDull, state.value.index());
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, OpenGraph> || std::is_same_v<T, OpenGraphWithImage>) {
                // "\x01" stands for a missing title or description, which keeps it apart from an
                // empty one; page_card draws the two differently.
                h = text_key(text_key(text_key(h, s.og.domain), s.og.title.value_or("\x01")),
                             s.og.description.value_or("\x01"));
                // The box has to be the one page_card draws with, so that the key follows the
                // decoding of the picture on screen. The other images below pair up with their
                // builders in the same way.
                if constexpr (std::is_same_v<T, OpenGraphWithImage>) h = hash_mix(h, image_state_key(s.image, kPageImageBox));
            } else if constexpr (std::is_same_v<T, Tweet> || std::is_same_v<T, TweetWithAvatar> ||
                                 std::is_same_v<T, TweetWithPhoto>) {
                h = text_key(text_key(text_key(h, s.data.author_name), s.data.author_handle), s.data.text);
                // Shifted by one so that missing and zero differ: no count mixes in 0, zero likes
                // mix in 1, and 41 likes mix in 42.
                for (const auto& c : {s.data.likes, s.data.retweets, s.data.replies})
                    h = hash_mix(h, c ? *c + 1 : 0);
                if constexpr (std::is_same_v<T, TweetWithAvatar>) h = hash_mix(h, image_state_key(s.avatar, kAvatarBox));
                if constexpr (std::is_same_v<T, TweetWithPhoto>) {
                    h = hash_mix(h, image_state_key(s.photo, kPhotoBox));
                    // The avatar is optional in this state, as it is where link_preview_card
                    // passes null for it.
                    if (s.avatar) h = hash_mix(h, image_state_key(*s.avatar, kAvatarBox));
                }
            } else if constexpr (std::is_same_v<T, Video> || std::is_same_v<T, VideoWithThumbnail>) {
                h = text_key(text_key(h, s.video.title), s.video.channel_name);
                h = hash_mix(h, s.video.length_seconds ? *s.video.length_seconds + 1 : 0);
                if constexpr (std::is_same_v<T, VideoWithThumbnail>) h = hash_mix(h, image_state_key(s.thumbnail, kThumbnailBox));
            }
        },
        state.value);
    return h;
}

// The unit is chosen before rounding, which is why 999999 reads "1000.0K" and not "1.0M". For
// example 1234 gives "1.2K". There is no unit above M, so 2500000000 gives "2500.0M".
std::string compact_count(std::uint64_t n) {
    if (n < 1000) return fmt::format("{}", n);
    if (n < 1000000) return fmt::format("{:.1f}K", double(n) / 1000.0);
    return fmt::format("{:.1f}M", double(n) / 1000000.0);
}

// The leading field isn't padded, the later ones have two digits: 65 gives "1:05", and 3725 gives
// "1:02:05" (3725 / 3600 = 1, 62 % 60 = 2, 3725 % 60 = 5).
std::string duration_text(std::uint64_t s) {
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

gui::ContainerStyle link_card_style(const gui::Theme&) {
    return container_look(kPanel, gui::Border{kBorder, 1.0f, 4.0f});
}
gui::ContainerStyle tweet_card_style(const gui::Theme&) {
    return container_look(kPanel, gui::Border{kTweetBlue, 1.0f, 4.0f});
}
// The black shows beside a thumbnail that is narrower than the card, since the container fills the
// width and centres the picture.
gui::ContainerStyle video_thumbnail_style(const gui::Theme&) {
    return container_look(gui::Color::black(), rounded(4.0f));
}
// A radius of 16 is half the 32 side of the avatar box, which makes it a circle. Change the two
// together, here and in round_clip_style.
gui::ContainerStyle tweet_avatar_style(const gui::Theme&) {
    return container_look(kTweetBlue, rounded(16.0f));
}
// Passes no colour, only the rounded shape, for an avatar that brings its own picture.
gui::ContainerStyle round_clip_style(const gui::Theme&) {
    return container_look(std::nullopt, rounded(16.0f));
}

}  // namespace kelu_client::views::chat
