// Link-preview jobs: which fetches a chat text starts, the tasks that run them, and the result arms
// that store what they bring back in the preview map and the caches.
//
//   Task jobs = app::collect_preview_jobs(app, text);   // a text is shown: received, sent, in view
//   ...                                                 // each job ends in one result message
//   Task more = chat::apply_preview_result(app, message);   // the result; maybe image jobs
//
// A text starts at most three new page, tweet or video fetches; its other links are looked at again
// the next time the text is shown. A link already in the map gets no new fetch of its preview (a
// failed one neither), only its image's download again while the image has not arrived. An image
// (by kind and URL) is downloaded once at a time: it gets no second job until its result arrives.
//
// Threads: the selection, the task building and the result arms run on the GUI thread with the App;
// the jobs run on the asynchronous runtime (the fetch, and an image's decoding under the preview
// size limits on the blocking pool) and share nothing with the App: each owns copies of its texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/gui/element.h"
#include "src/client/app.h"

namespace kelu_client {

namespace app {

namespace job_kind {
struct Tweet {
    std::string user;  // the first path segment
    std::string id;    // ASCII digits
    bool operator==(const Tweet&) const = default;
};
struct Video {
    std::string id;  // as it stands in the URL; the video fetch checks it
    bool operator==(const Video&) const = default;
};
struct OpenGraph {
    bool operator==(const OpenGraph&) const = default;
};
}  // namespace job_kind

// The kind of a new link: a tweet, a video, or any other page.
using PreviewJobKind = std::variant<job_kind::Tweet, job_kind::Video, job_kind::OpenGraph>;

// Sorts a link by its parsed URL: a status link of the tweet site ("twitter.com", "x.com", bare or
// "www.") is a tweet; a short link ("youtu.be", bare or "www.") or a watch, shorts or embed link
// ("youtube.com", bare, "www." or "m.") of the video site is a video; everything else, a text that
// does not parse or has no host included, is a page.
PreviewJobKind preview_job_kind(std::string_view link);

// One fetch to run.
struct PreviewJob {
    enum class Type : std::uint8_t { Page, Tweet, Video, OgImage, Avatar, Photo, Thumbnail };
    Type type = Type::Page;
    std::string url;  // the link (page, tweet, video), or the image URL
    std::string id;   // the tweet or video id; empty otherwise
    bool operator==(const PreviewJob&) const = default;
};

// The selection for one text, without running anything: marks the new links Loading (at most three
// per call, in text order; the links after the third new one are not looked at) and notes the image
// downloads it starts in `in_flight`.
std::vector<PreviewJob> select_preview_jobs(PreviewMap& previews, ImagesInFlight& in_flight, std::string_view text);

// select_preview_jobs on the App's map, as one batch of tasks (empty when nothing was selected).
Task collect_preview_jobs(App& app, std::string_view text);

// The task of one job; it ends in the job's result message.
Task preview_job_task(PreviewJob job, og_fetch::FetchConfig config);

// The wall clock in nanoseconds since 1970 (0 before).
std::uint64_t now_unix_nanos();

// A 32-byte id from the first min(size, 32) bytes, zero-filled.
base::NodeId bytes_to_id32(base::ByteView bytes);

}  // namespace app

namespace chat {

// The image downloads, each ending in its result message with the image decoded under the preview
// limits (or an error text).
Task og_image_fetch_task(std::string image_url, og_fetch::FetchConfig config);
Task tweet_avatar_fetch_task(std::string image_url, og_fetch::FetchConfig config);
Task tweet_photo_fetch_task(std::string image_url, og_fetch::FetchConfig config);
Task youtube_thumbnail_fetch_task(std::string image_url, og_fetch::FetchConfig config);

// Whether the message is one of the seven preview results.
bool is_preview_result(const Message& message);

// Applies a preview result to the map (a page, tweet or video replaces its link's entry; an image
// upgrades every entry in the matching state that names it), saves the page or tweet cache after a
// loaded page or tweet, and returns the image jobs the new preview calls for. A failure makes the
// link Failed (a preview) or changes nothing (an image); nothing is logged. Other messages: no task.
Task apply_preview_result(App& app, Message message);

// The scroll arm's preview part: the texts of the items in view (estimated from the average row
// height) and two beyond each edge, system lines skipped, each through collect_preview_jobs.
// `offset_y` is the list's absolute vertical offset. No task without a selected room with items.
Task preview_jobs_in_view(App& app, float offset_y, float visible_height, float content_height);

}  // namespace chat

}  // namespace kelu_client
