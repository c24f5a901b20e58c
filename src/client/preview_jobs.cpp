/*
 * Finds links in message text, fetches previews and their images, and folds the results back into
 * the app's preview map. select_preview_jobs chooses the work and marks new links as Loading,
 * preview_job_task turns each job into a coroutine task, and the message it yields goes to
 * apply_preview_result, which stores the preview and may start image jobs. Two pieces of app state
 * tie this together: the map, whose entries keep a link from being fetched twice, and the set of
 * images in flight. An image's entry in that set is removed when its result is applied, so every
 * image message has to reach apply_preview_result.
 */
#include "src/client/preview_jobs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/rt/blocking.h"
#include "platform/url/url.h"
#include "src/client/views/chat_images.h"

namespace kelu_client {

namespace app {

namespace {

// An empty string is refused, so "/user/status/" does not pass as having an id.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "/a/b/" -> {"a", "b", ""}: the path after its leading "/", split on "/" (empty segments count).
std::vector<std::string_view> split_path(std::string_view rest) {
    // The result has at least one element, even for empty input, so callers may read the first
    // without a check. "a//b" gives "a", "", "b". The views point into the caller's string, which
    // must outlive them.
    std::vector<std::string_view> out;
    for (;;) {
        const auto slash = rest.find('/');
        out.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        rest.remove_prefix(slash + 1);
    }
}

// Hosts are matched whole, so other subdomains of these sites are treated as ordinary pages.
bool is_tweet_host(std::string_view h) {
    return h == "twitter.com" || h == "www.twitter.com" || h == "x.com" || h == "www.x.com";
}
bool is_short_video_host(std::string_view h) { return h == "youtu.be" || h == "www.youtu.be"; }
bool is_main_video_host(std::string_view h) {
    return h == "youtube.com" || h == "www.youtube.com" || h == "m.youtube.com";
}

}  // namespace

// Decides from the URL alone, without network access, which fetcher a link needs. Whatever does
// not parse, has no domain name as host, or does not fit a known path shape falls back to
// OpenGraph.
PreviewJobKind preview_job_kind(std::string_view link) {
    auto parsed = url::Url::parse(link);
    if (!parsed || !parsed->host() || !std::holds_alternative<url::Domain>(*parsed->host()))
        return job_kind::OpenGraph{};
    const std::string host = parsed->host_str();
    // Kept in a named string because the segments below are views into it.
    const std::string path = parsed->path();

    if (is_tweet_host(host) && path.starts_with('/')) {
        const auto seg = split_path(std::string_view(path).substr(1));
        // Further segments are allowed: "/ann/status/123/photo/1" still gives the tweet "123" of
        // "ann".
        if (seg.size() >= 3 && seg[1] == "status" && all_digits(seg[2]))
            return job_kind::Tweet{std::string(seg[0]), std::string(seg[2])};
    }
    if (is_short_video_host(host)) {
        std::string_view rest = path;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        // The id must be the whole rest of the path: "/abc" gives "abc", while "/abc/" and "/"
        // fall through to an ordinary page preview.
        if (!rest.empty() && rest.find('/') == std::string_view::npos) return job_kind::Video{std::string(rest)};
    }
    if (is_main_video_host(host) && path.starts_with('/')) {
        const auto seg = split_path(std::string_view(path).substr(1));
        if (seg[0] == "watch") {
            // The first non-empty "v" wins, so "?v=&v=abc" gives "abc". Without one, the link ends
            // as an ordinary page preview.
            for (auto& [name, value] : parsed->query_pairs())
                if (name == "v" && !value.empty()) return job_kind::Video{std::move(value)};
        } else if ((seg[0] == "shorts" || seg[0] == "embed") && seg.size() >= 2 && !seg[1].empty()) {
            return job_kind::Video{std::string(seg[1])};
        }
    }
    return job_kind::OpenGraph{};
}

namespace {

// An image download, unless the same one is under way.
void add_image_job(std::vector<PreviewJob>& jobs, ImagesInFlight& in_flight, ImageJob kind, const std::string& url) {
    // The key is the pair of kind and URL, so the same URL wanted as an avatar and as a page image
    // counts as two downloads. The entry stays until image_result erases it.
    if (!in_flight.emplace(kind, url).second) return;
    // Indexed by the numeric value of ImageJob, so the entries must keep that enum's order, and a
    // new kind needs an entry here.
    static constexpr PreviewJob::Type kTypes[] = {PreviewJob::Type::OgImage, PreviewJob::Type::Avatar,
                                                  PreviewJob::Type::Photo, PreviewJob::Type::Thumbnail};
    jobs.push_back({kTypes[static_cast<std::size_t>(kind)], url, {}});
}

// The image a known entry still waits for, if any.
void image_job_for(const LinkPreviewState& state, std::vector<PreviewJob>& jobs, ImagesInFlight& in_flight) {
    // Only states without an image match. An entry whose image is loaded has a different type, and
    // Loading and Failed entries ask for nothing. Since a failed image download leaves the state
    // as it was, the image is requested again the next time its link is seen.
    if (auto* s = std::get_if<preview::OpenGraph>(&state.value)) {
        if (s->og.image_url) add_image_job(jobs, in_flight, ImageJob::OgImage, *s->og.image_url);
    } else if (auto* t = std::get_if<preview::Tweet>(&state.value)) {
        if (t->data.author_avatar_url) add_image_job(jobs, in_flight, ImageJob::Avatar, *t->data.author_avatar_url);
    } else if (auto* v = std::get_if<preview::Video>(&state.value)) {
        add_image_job(jobs, in_flight, ImageJob::Thumbnail, v->video.thumbnail_url);
    }
}

}  // namespace

// Starts at most three new link fetches per call; known links do not count towards that. Of five
// new links the first three are started, and a later call with the same text finds those known and
// takes the other two.
std::vector<PreviewJob> select_preview_jobs(PreviewMap& previews, ImagesInFlight& in_flight, std::string_view text) {
    std::vector<PreviewJob> jobs;
    int new_jobs = 0;
    for (auto& link : find_links(text)) {
        // Ends the whole scan, so known links after this point are not looked at for a waiting
        // image either.
        if (new_jobs == 3) break;
        if (const LinkPreviewState* known = previews.find(link.url)) {
            image_job_for(*known, jobs, in_flight);
            continue;
        }
        PreviewJob job;
        std::visit(
            [&](auto&& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, job_kind::Tweet>) job = {PreviewJob::Type::Tweet, link.url, k.id};
                else if constexpr (std::is_same_v<K, job_kind::Video>) job = {PreviewJob::Type::Video, link.url, k.id};
                else job = {PreviewJob::Type::Page, link.url, {}};
            },
            preview_job_kind(link.url));
        // Inserting the Loading entry now makes a second occurrence of the link in the same text a
        // known one. The URL is moved away here, so the job must have taken its copy before.
        previews.insert_or_assign(std::move(link.url), LinkPreviewState{preview::Loading{}});
        jobs.push_back(std::move(job));
        ++new_jobs;
    }
    return jobs;
}

namespace {

// An empty list becomes Task::none(), which lets preview_jobs_in_view drop it with is_none(), and
// a single task is passed on without a batch around it.
Task batch_or_none(std::vector<Task> tasks) {
    if (tasks.empty()) return Task::none();
    if (tasks.size() == 1) return std::move(tasks.front());
    return Task::batch(std::move(tasks));
}

}  // namespace

// Changes the map and the in-flight set at once, before a task has run, so the returned task must
// be run: otherwise the links would stay in Loading.
Task collect_preview_jobs(App& app, std::string_view text) {
    std::vector<Task> tasks;
    for (auto& job : select_preview_jobs(app.previews, app.preview_images_in_flight, text))
        tasks.push_back(preview_job_task(std::move(job), app.preview_fetch));
    return batch_or_none(std::move(tasks));
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Parameters are taken by value because a coroutine outlives the call that created it. The URL is
// moved into the message only after the fetch has finished, as it is the map key for the result.
rt::Task<Message> page_job(std::string url, og_fetch::FetchConfig config) {
    auto fetch = og_fetch::fetch_og_preview(url, std::move(config));
    auto r = co_await std::move(fetch);
    co_return Message(msg::OgPreviewFetched{{std::move(url), std::move(r)}});
}

// The fetch needs only the id; the URL travels along to name the map entry the answer belongs to.
rt::Task<Message> tweet_job(std::string url, std::string id, og_fetch::FetchConfig config) {
    auto fetch = og_fetch::fetch_tweet_preview(std::move(id), std::move(config));
    auto r = co_await std::move(fetch);
    co_return Message(msg::TweetPreviewFetched{{std::move(url), std::move(r)}});
}

rt::Task<Message> video_job(std::string url, std::string id, og_fetch::FetchConfig config) {
    auto fetch = og_fetch::fetch_youtube_preview(std::move(id), std::move(config));
    auto r = co_await std::move(fetch);
    co_return Message(msg::YouTubePreviewFetched{{std::move(url), std::move(r)}});
}

// A preview image is kept no larger than its card draws it on a display of up to twice the logical
// pixels: a 16-megapixel page image would otherwise hold 64 MiB in the preview map.
template <class M>
rt::Task<Message> image_job(std::string url, og_fetch::FetchConfig config, views::chat::ImageBox box) {
    auto load = og_fetch::load_preview_image(url, std::move(config));
    auto r = co_await std::move(load);
    // A failed download skips the scaling and is delivered with its error, so that the in-flight
    // entry is still removed. A limit of 0 in the box means the side is free: a box of 300 by 0
    // keeps at most 600 by 4096.
    if (r) {
        // A side the card leaves free is still bounded, so a very tall or wide image stays small.
        const views::chat::ImageBox kept{box.max_width ? box.max_width * 2 : 4096u,
                                         box.max_height ? box.max_height * 2 : 4096u};
        // Scaling is plain computing work, so it goes to the blocking pool rather than holding up
        // the other coroutines. The lambda owns the image it was given.
        auto fitting = rt::spawn_blocking([image = std::move(*r), kept] { return views::chat::fit_image(image, kept); });
        r = co_await std::move(fitting);
    }
    co_return Message(M{ImageResult{std::move(url), std::move(r)}});
}
#pragma GCC diagnostic pop

}  // namespace

// Consumes the job. The id is used for tweets and videos only; for the image types the job's URL
// is that of the image, not of the link.
Task preview_job_task(PreviewJob job, og_fetch::FetchConfig config) {
    using T = PreviewJob::Type;
    switch (job.type) {
        case T::Page: return Task::future(page_job(std::move(job.url), std::move(config)));
        case T::Tweet: return Task::future(tweet_job(std::move(job.url), std::move(job.id), std::move(config)));
        case T::Video: return Task::future(video_job(std::move(job.url), std::move(job.id), std::move(config)));
        case T::OgImage: return chat::og_image_fetch_task(std::move(job.url), std::move(config));
        case T::Avatar: return chat::tweet_avatar_fetch_task(std::move(job.url), std::move(config));
        case T::Photo: return chat::tweet_photo_fetch_task(std::move(job.url), std::move(config));
        case T::Thumbnail: return chat::youtube_thumbnail_fetch_task(std::move(job.url), std::move(config));
    }
    return Task::none();
}

std::uint64_t now_unix_nanos() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would otherwise wrap to a huge unsigned number.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Accepts input of any length: shorter input is followed by zero bytes, and longer input is cut to
// the id's size without an error.
base::NodeId bytes_to_id32(base::ByteView bytes) {
    base::NodeId id{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), id.size()), id.begin());
    return id;
}

}  // namespace app

namespace chat {

// The message type named here decides which ImageJob kind apply_preview_result clears from the
// in-flight set, so it must agree with the kind the job was registered under. The same holds for
// the three functions below.
Task og_image_fetch_task(std::string image_url, og_fetch::FetchConfig config) {
    return Task::future(app::image_job<msg::OgImageLoaded>(std::move(image_url), std::move(config), views::chat::kPageImageBox));
}
Task tweet_avatar_fetch_task(std::string image_url, og_fetch::FetchConfig config) {
    return Task::future(app::image_job<msg::TweetAvatarLoaded>(std::move(image_url), std::move(config), views::chat::kAvatarBox));
}
Task tweet_photo_fetch_task(std::string image_url, og_fetch::FetchConfig config) {
    return Task::future(app::image_job<msg::TweetPhotoLoaded>(std::move(image_url), std::move(config), views::chat::kPhotoBox));
}
Task youtube_thumbnail_fetch_task(std::string image_url, og_fetch::FetchConfig config) {
    return Task::future(app::image_job<msg::YouTubeThumbnailLoaded>(std::move(image_url), std::move(config), views::chat::kThumbnailBox));
}

// Names the same message types that apply_preview_result handles; a new preview message has to be
// added in both places.
bool is_preview_result(const Message& m) {
    return std::visit(
        [](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            return std::is_same_v<V, msg::OgPreviewFetched> || std::is_same_v<V, msg::OgImageLoaded> ||
                   std::is_same_v<V, msg::TweetPreviewFetched> || std::is_same_v<V, msg::TweetAvatarLoaded> ||
                   std::is_same_v<V, msg::TweetPhotoLoaded> || std::is_same_v<V, msg::YouTubePreviewFetched> ||
                   std::is_same_v<V, msg::YouTubeThumbnailLoaded>;
        },
        m.value);
}

namespace {

// The image jobs a new preview calls for, as one task.
Task image_jobs(App& app, std::vector<std::pair<ImageJob, std::string>> wanted) {
    std::vector<app::PreviewJob> jobs;
    // URLs already being downloaded drop out here, so the result can be an empty task even when
    // images were wanted.
    for (auto& [kind, url] : wanted) app::add_image_job(jobs, app.preview_images_in_flight, kind, url);
    std::vector<Task> tasks;
    for (auto& job : jobs) tasks.push_back(app::preview_job_task(std::move(job), app.preview_fetch));
    return app::batch_or_none(std::move(tasks));
}

// The pointer leads into `d` and is no longer usable once the data is moved.
const std::string* first_photo(const TweetData& d) { return d.photos.empty() ? nullptr : &d.photos.front().url; }

// Every entry: `f(state)` may replace the state in place (its fetch time stays).
template <class F>
void for_each_state(App& app, F f) {
    for (auto& e : app.previews) f(e.state);
}

// Several links can show the same image, such as two tweets by one author, and only one download
// runs for them, so the result is offered to every entry. The URL comparison leaves entries alone
// that want a different image. In each replacement the new state is built completely before it is
// assigned over the one it takes its data from.
void apply_image(App& app, ImageJob kind, const std::string& url, const PreviewImage& image) {
    using namespace preview;
    for_each_state(app, [&](LinkPreviewState& s) {
        auto& v = s.value;
        switch (kind) {
            case ImageJob::OgImage:
                if (auto* p = std::get_if<OpenGraph>(&v); p && p->og.image_url == url)
                    v = OpenGraphWithImage{std::move(p->og), image};
                break;
            // Avatar and photo can arrive in either order. An avatar that comes second is added to
            // the state that already holds the photo.
            case ImageJob::Avatar:
                if (auto* p = std::get_if<Tweet>(&v); p && p->data.author_avatar_url == url)
                    v = TweetWithAvatar{std::move(p->data), image};
                else if (auto* q = std::get_if<TweetWithPhoto>(&v); q && q->data.author_avatar_url == url)
                    q->avatar = image;
                break;
            case ImageJob::Photo:
                // The counterpart for the photo: an avatar that came first is carried over, so
                // both orders end in TweetWithPhoto with both images.
                if (auto* p = std::get_if<Tweet>(&v)) {
                    if (const std::string* ph = first_photo(p->data); ph && *ph == url)
                        v = TweetWithPhoto{std::move(p->data), image, std::nullopt};
                } else if (auto* q = std::get_if<TweetWithAvatar>(&v)) {
                    if (const std::string* ph = first_photo(q->data); ph && *ph == url)
                        v = TweetWithPhoto{std::move(q->data), image, std::move(q->avatar)};
                }
                break;
            case ImageJob::Thumbnail:
                if (auto* p = std::get_if<Video>(&v); p && p->video.thumbnail_url == url)
                    v = VideoWithThumbnail{std::move(p->video), image};
                break;
        }
    });
}

Task image_result(App& app, ImageJob kind, ImageResult& r) {
    // Done for failures too; a key left behind would block every later attempt at this image.
    app.preview_images_in_flight.erase({kind, r.url});
    if (r.result) apply_image(app, kind, r.url, *r.result);
    return Task::none();
}

}  // namespace

// Takes the message by value so that URLs and results can be moved out of it. Page, tweet and
// video results replace the link's Loading entry and may return image tasks; image results only
// update existing entries. Other messages are ignored.
Task apply_preview_result(App& app, Message message) {
    auto& v = message.value;
    if (auto* m = std::get_if<msg::OgPreviewFetched>(&v)) {
        auto& r = m->preview;
        // Failed is stored rather than the entry removed, so select_preview_jobs finds the link
        // known and does not fetch it again.
        if (!r.result) {
            app.previews.insert_or_assign(std::move(r.url), LinkPreviewState{preview::Failed{}});
            return Task::none();
        }
        // Copied first, because the next statement moves the whole result into the map.
        std::optional<std::string> image = r.result->image_url;
        app.previews.insert_or_assign(std::move(r.url), LinkPreviewState{preview::OpenGraph{std::move(*r.result)}});
        app::save_og_cache(app);
        // No image job is started when the image's URL is itself a link with an entry in the map.
        if (!image || app.previews.contains(*image)) return Task::none();
        return image_jobs(app, {{ImageJob::OgImage, std::move(*image)}});
    }
    if (auto* m = std::get_if<msg::TweetPreviewFetched>(&v)) {
        auto& r = m->preview;
        if (!r.result) {
            app.previews.insert_or_assign(std::move(r.url), LinkPreviewState{preview::Failed{}});
            return Task::none();
        }
        // Collected before the result is moved into the map, since first_photo points into it.
        std::vector<std::pair<ImageJob, std::string>> wanted;
        if (r.result->author_avatar_url) wanted.emplace_back(ImageJob::Avatar, *r.result->author_avatar_url);
        if (const std::string* ph = first_photo(*r.result)) wanted.emplace_back(ImageJob::Photo, *ph);
        app.previews.insert_or_assign(std::move(r.url), LinkPreviewState{preview::Tweet{std::move(*r.result)}});
        app::save_tweet_cache(app);
        return image_jobs(app, std::move(wanted));
    }
    if (auto* m = std::get_if<msg::YouTubePreviewFetched>(&v)) {
        auto& r = m->preview;
        if (!r.result) {
            app.previews.insert_or_assign(std::move(r.url), LinkPreviewState{preview::Failed{}});
            return Task::none();
        }
        std::string thumbnail = r.result->thumbnail_url;
        app.previews.insert_or_assign(std::move(r.url), LinkPreviewState{preview::Video{std::move(*r.result)}});
        return image_jobs(app, {{ImageJob::Thumbnail, std::move(thumbnail)}});
    }
    if (auto* m = std::get_if<msg::OgImageLoaded>(&v)) return image_result(app, ImageJob::OgImage, m->image);
    if (auto* m = std::get_if<msg::TweetAvatarLoaded>(&v)) return image_result(app, ImageJob::Avatar, m->image);
    if (auto* m = std::get_if<msg::TweetPhotoLoaded>(&v)) return image_result(app, ImageJob::Photo, m->image);
    if (auto* m = std::get_if<msg::YouTubeThumbnailLoaded>(&v)) return image_result(app, ImageJob::Thumbnail, m->image);
    return Task::none();
}

namespace {

// A non-negative float as an index, clamped to [0, limit].
std::size_t to_index(double v, std::size_t limit) {
    // Written as a negation so that NaN also gives 0.
    if (!(v > 0)) return 0;
    // Checked before the cast, because converting a double that does not fit the integer type is
    // undefined.
    if (v >= static_cast<double>(limit)) return limit;
    return static_cast<std::size_t>(v);
}

}  // namespace

// Estimates which items are visible by assuming equal row heights, and widens the range by two
// items on each side. With 100 items in a height of 4000 a row is 40; offset 400 and visible
// height 600 give first 10 and last 25, so items 8 to 26 are scanned.
Task preview_jobs_in_view(App& app, float offset_y, float visible_height, float content_height) {
    // The selected index is checked against the list, so an index past its end yields no work.
    if (!app.selected_room || *app.selected_room >= app.rooms.size()) return Task::none();
    const RoomItems& items = app.rooms[*app.selected_room].items;
    if (items.empty()) return Task::none();
    const std::size_t n = items.size();
    // A content height of zero or less gives no average, so 40 stands in and the division below
    // stays valid.
    const double row = content_height > 0 ? double(content_height) / double(n) : 40.0;
    const std::size_t first = to_index(double(offset_y) / row, n);
    const std::size_t start = first >= 2 ? first - 2 : 0;
    const std::size_t last = to_index(std::ceil((double(visible_height) + double(offset_y)) / row), n);
    // `last` is already at most n, so only the two extra items can pass the end.
    const std::size_t end = std::min(last + 2, n);
    std::vector<Task> tasks;
    for (std::size_t i = start; i < end; ++i) {
        if (items[i].sender.empty()) continue;
        // A copy, so the text does not depend on the app state that the call below is free to
        // change.
        const std::string text = items[i].text;
        Task t = app::collect_preview_jobs(app, text);
        // The limit of three new links applies to each message separately, not to the whole
        // visible range.
        if (!t.is_none()) tasks.push_back(std::move(t));
    }
    return Task::batch(std::move(tasks));
}

}  // namespace chat

}  // namespace kelu_client
