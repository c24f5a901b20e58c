// Link previews: the fetches behind a chat link's card (a web page's OpenGraph data, a video's
// details, a tweet) and the URL guard that every one of their requests passes.
//
//   auto page = co_await og_fetch::fetch_og_preview("https://example.com/a");   // OgPreview or text
//   auto img  = co_await og_fetch::fetch_image(page->image_url.value());      // bytes or text
//   auto pic  = co_await og_fetch::load_preview_image(url);                   // decoded, checked
//
// Every fetch returns its result or an error text; nothing here logs, throws for bad input, or
// retries. Each request is bounded: 5 s in total across all its redirects (DNS included), the
// User-Agent "Kelu/0.1 (Link Preview)", at most 5 redirects, and a body cap counted on the decoded
// (decompressed) bytes, where exactly the cap is accepted.
//
// The guard (validate_url) parses the URL once, refuses every scheme but http and https, resolves
// the host itself (through the policy's resolver), refuses private, loopback, link-local, multicast
// and other reserved addresses, and the request then connects only to the addresses that passed
// (they are pinned into the HTTP client, so a second DNS answer cannot differ). Redirects are
// followed by hand and each target is guarded and pinned the same way. The tweet and video requests
// go to fixed service hosts first; their redirects are guarded too.
//
// A proxy set in the environment (http_proxy, https_proxy, no_proxy) is used; the proxy then resolves
// names itself, so the pin does not hold through it (the guard's checks on the URL still do).
//
// Threads: the fetches are coroutines for the runtime (rt::Task). Transfers run on one process-wide
// HTTP thread (libcurl multi), DNS lookups, HTML parsing and image decoding on the blocking pool, so
// no runtime worker is held for the length of a request. Abort a fetch by aborting its task: its
// transfer is dropped. The functions share no state between calls beyond that HTTP thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/gui/image.h"
#include "platform/rt/task.h"
#include "platform/url/url.h"
#include "src/client/persistence.h"

namespace kelu_client::og_fetch {

using persistence::TweetData;
using persistence::TweetPhoto;

// ---- limits ------------------------------------------------------------------------------------

inline constexpr std::string_view kUserAgent = "Kelu/0.1 (Link Preview)";
inline constexpr std::chrono::seconds kTotalTimeout{5};
inline constexpr int kMaxRedirects = 5;
inline constexpr std::size_t kHtmlCap = 1'048'576;
inline constexpr std::size_t kImageCap = 5'242'880;
inline constexpr std::size_t kTweetCap = 1'048'576;
// The video site's watch page carries the player data inline after a large script preamble.
inline constexpr std::size_t kVideoPageCap = 4 * 1'048'576;
inline constexpr std::string_view kHtmlCapText = "HTML body exceeds 1MB limit";
inline constexpr std::string_view kImageCapText = "Image exceeds 5MB limit";
inline constexpr std::string_view kTweetCapText = "Tweet API response exceeds 1MB limit";
inline constexpr std::string_view kVideoCapText = "Video page exceeds 4MB limit";
// Preview images are refused from their header when larger than this, before any pixel is decoded.
inline constexpr gui::ImageLimits kPreviewImageLimits{8192, std::uint64_t{1} << 24};  // 8192 px a side, 16 Mpx

// ---- results -----------------------------------------------------------------------------------

// A page's preview: OpenGraph data with the page's own title and description as fallbacks.
struct OgPreview {
    std::string domain;  // the page URL's host as the URL parser gives it ("" when none)
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;  // og:image as written on the page (not resolved)
    bool operator==(const OgPreview&) const = default;
};

// A video's card data.
struct VideoPreview {
    std::optional<std::uint64_t> length_seconds;
    std::string video_id;
    std::string title;         // cut to 200 bytes
    std::string channel_name;  // cut to 200 bytes; "" when the video names no author
    std::string thumbnail_url;
    bool operator==(const VideoPreview&) const = default;
};

// ---- the guard ---------------------------------------------------------------------------------

using IpAddress = std::variant<url::Ipv4, url::Ipv6>;

// The standard text form (IPv6 without brackets).
std::string to_string(const IpAddress& address);

// Looks a host name up; blocking (it runs on the blocking pool). Returns every address of the name,
// or an error text.
using Resolver = std::function<tl::expected<std::vector<IpAddress>, std::string>(const std::string& host)>;

// The system resolver (getaddrinfo).
tl::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host);

// What the guard lets through. The default is the one the program uses; only test code builds
// another (there is no option or environment variable for it).
struct GuardPolicy {
    Resolver resolve = system_resolve;
    // Lets 127.0.0.0/8 and ::1 through, so tests can reach a server they run on loopback.
    bool allow_loopback = false;

    static GuardPolicy for_tests_on_loopback(Resolver resolver) { return GuardPolicy{std::move(resolver), true}; }
};

// "Blocked private/reserved IP: {}" when the address may not be fetched, else nothing.
// IPv4-mapped (::ffff:0:0/96), IPv4-compatible (::/96), NAT64 (64:ff9b::/96, 64:ff9b:1::/48, the
// IPv4 address in the last 32 bits) and 6to4 (2002::/16) addresses are tested as the IPv4 address
// they carry.
std::optional<std::string> check_address(const IpAddress& address, bool allow_loopback = false);

// A URL that passed the guard: its one parse, and the addresses the request may connect to.
struct GuardedUrl {
    url::Url url;
    std::vector<IpAddress> addresses;  // a single entry for an address literal
};

// The guard: parse (the URL parser's error text), scheme ("Blocked scheme: {}"), host ("No host in
// URL"), then every address of the host (check_address; a name whose addresses all fail gives the
// first failing one). Only addresses that pass are kept. The lookup counts against `deadline`.
rt::Task<tl::expected<GuardedUrl, std::string>> validate_url(std::string url_text, GuardPolicy policy,
                                                             std::chrono::steady_clock::time_point deadline);
rt::Task<tl::expected<GuardedUrl, std::string>> validate_url(std::string url_text);

// ---- fetches -----------------------------------------------------------------------------------

// Where the fetches go: the guard's policy and the service hosts (base URLs without a trailing
// slash). Tests point the services at a server of their own.
struct FetchConfig {
    GuardPolicy guard;
    std::string tweet_api_base = "https://api.fxtwitter.com";  // the FixTweet JSON service
    std::string video_base = "https://www.youtube.com";        // watch pages
    std::string thumbnail_base = "https://i.ytimg.com";        // video thumbnails
};

// The guarded GET of an image: its bytes (at most kImageCap), its content not looked at.
rt::Task<tl::expected<base::Bytes, std::string>> fetch_image(std::string url, FetchConfig config);
rt::Task<tl::expected<base::Bytes, std::string>> fetch_image(std::string url);

// Decodes preview image bytes under kPreviewImageLimits (the size is read from the header first);
// "Image could not be decoded: {}" with the decoder's text otherwise. CPU work: call off the GUI thread.
tl::expected<gui::ImageHandle, std::string> decode_preview_image(base::ByteView bytes);

// fetch_image, then decode_preview_image on the blocking pool.
rt::Task<tl::expected<gui::ImageHandle, std::string>> load_preview_image(std::string url, FetchConfig config);
rt::Task<tl::expected<gui::ImageHandle, std::string>> load_preview_image(std::string url);

// The page's preview: the guarded GET (at most kHtmlCap), the bytes read as UTF-8 (invalid sequences
// become U+FFFD; a declared charset is not used), then parse_og_metadata.
rt::Task<tl::expected<OgPreview, std::string>> fetch_og_preview(std::string url, FetchConfig config);
rt::Task<tl::expected<OgPreview, std::string>> fetch_og_preview(std::string url);

// A tweet by its numeric id from the FixTweet service (at most kTweetCap), mapped by parse_tweet_json.
rt::Task<tl::expected<TweetData, std::string>> fetch_tweet_preview(std::string tweet_id, FetchConfig config);
rt::Task<tl::expected<TweetData, std::string>> fetch_tweet_preview(std::string tweet_id);

// A video's title, channel and length from its watch page. Errors: "Failed to create YouTube video: {}"
// (an id that is not 11 characters of A-Z, a-z, 0-9, '-' and '_'), "Failed to get YouTube info: {}"
// (the request or the page's data failed). No retry.
rt::Task<tl::expected<VideoPreview, std::string>> fetch_youtube_preview(std::string video_id, FetchConfig config);
rt::Task<tl::expected<VideoPreview, std::string>> fetch_youtube_preview(std::string video_id);

// ---- pure parts --------------------------------------------------------------------------------

// The text when at most `max` bytes long; else cut at the last UTF-8 character boundary at or before
// byte `max`, followed by "…" (so up to max + 3 bytes).
std::string truncate_text(std::string_view text, std::size_t max);

// Reads OpenGraph data from an HTML document (parsed by the HTML5 rules): the first og:title,
// og:description and og:image in document order; the title element's text (entities decoded) and
// the meta description as fallbacks. "No OG metadata found" when there is no title, no description
// and no og:image. `page_url` gives the domain.
//
// Nesting deeper than kMaxHtmlDepth open elements ends the document there: the HTML parser's cost
// grows with the square of the depth, so such a page is read only up to that point.
inline constexpr std::size_t kMaxHtmlDepth = 512;
tl::expected<OgPreview, std::string> parse_og_metadata(std::string_view html, std::string_view page_url);

// Maps a FixTweet response body onto TweetData (members of a wrong type count as missing).
// Errors: the JSON reader's text, "Missing 'tweet' field in FixTweet response",
// "FixTweet returned empty tweet data".
tl::expected<TweetData, std::string> parse_tweet_json(std::string_view body, std::string_view requested_id);

// Reads the video details out of a watch page's inline player data (the object assigned to
// "ytInitialPlayerResponse": its "videoDetails" "title", "author" and "lengthSeconds").
tl::expected<VideoPreview, std::string> parse_video_page(std::string_view page, std::string_view video_id,
                                                         std::string_view thumbnail_base);

// "+"? then ASCII digits only, fitting 64 bits; anything else is absent.
std::optional<std::uint64_t> parse_length_seconds(std::string_view text);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelu_client::og_fetch
