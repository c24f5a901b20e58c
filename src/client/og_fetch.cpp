// Link previews: the bounded fetch with hand-followed redirects, and the page, image, tweet and
// video fetches built on it.
#include "src/client/og_fetch.h"

#include <utility>

#include <fmt/format.h>

#include "platform/rt/blocking.h"
#include "src/client/og_fetch_http.h"

namespace kelu_client::og_fetch {

namespace {

using Clock = std::chrono::steady_clock;

struct Bounded {
    std::size_t cap;
    std::string_view cap_text;
    // The first request goes to a fixed service host and is not guarded; its redirects are.
    bool guard_first = true;
};

// "host:port:addr,addr" for libcurl's CURLOPT_RESOLVE: the connection may use only these addresses.
std::optional<std::string> pin_for(const GuardedUrl& g) {
    if (!std::holds_alternative<url::Domain>(*g.url.host())) return std::nullopt;  // an address literal
    std::string entry = fmt::format("{}:{}:", g.url.host_str(), g.url.port_or_default().value_or(80));
    for (std::size_t i = 0; i < g.addresses.size(); ++i) {
        if (i) entry += ',';
        if (std::holds_alternative<url::Ipv6>(g.addresses[i])) {
            entry += '[' + to_string(g.addresses[i]) + ']';
        } else {
            entry += to_string(g.addresses[i]);
        }
    }
    return entry;
}

// GET with redirects followed by hand: every target (and the first URL unless `guard_first` is off)
// passes the guard and is pinned; at most kMaxRedirects hops, all under one kTotalTimeout deadline.
// g++ 12 pairs Asio's coroutine-frame allocation with the frame's operator delete here (it frees it
// correctly).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<tl::expected<std::string, std::string>> get_bounded(std::string url_text, Bounded limits, FetchConfig config) {
    const auto deadline = Clock::now() + kTotalTimeout;
    std::string current = std::move(url_text);
    for (int hop = 0;; ++hop) {
        http::Request req;
        req.cap = limits.cap;
        if (hop == 0 && !limits.guard_first) {
            auto parsed = url::Url::parse(current);
            if (!parsed) co_return tl::unexpected(std::string(url::to_string(parsed.error())));
            if (parsed->scheme() != "http" && parsed->scheme() != "https")
                co_return tl::unexpected(fmt::format("Blocked scheme: {}", parsed->scheme()));
            req.url = parsed->href();
        } else {
            auto checking = validate_url(current, config.guard, deadline);
            auto guarded = co_await std::move(checking);
            if (!guarded) co_return tl::unexpected(std::move(guarded.error()));
            req.url = guarded->url.href();
            req.pin = pin_for(*guarded);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) co_return tl::unexpected(std::string("Operation timed out"));
        req.timeout = left;
        auto performing = http::perform(std::move(req));
        auto resp = co_await std::move(performing);
        if (!resp) {
            if (resp.error().kind == http::Failure::Kind::CapExceeded) co_return tl::unexpected(std::string(limits.cap_text));
            co_return tl::unexpected(std::move(resp.error().text));
        }
        if (resp->redirect_url) {
            if (hop == kMaxRedirects) co_return tl::unexpected(fmt::format("Too many redirects (more than {})", kMaxRedirects));
            current = std::move(*resp->redirect_url);
            continue;
        }
        if (resp->status >= 400 && resp->status <= 599)
            co_return tl::unexpected(fmt::format("HTTP status {} for {}", resp->status, current));
        co_return std::move(resp->body);
    }
}
#pragma GCC diagnostic pop

base::Bytes to_bytes(std::string s) { return base::Bytes(s.begin(), s.end()); }

bool valid_video_id(std::string_view id) {
    if (id.size() != 11) return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool digits_only(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// ---- images ------------------------------------------------------------------------------------

rt::Task<tl::expected<base::Bytes, std::string>> fetch_image(std::string url, FetchConfig config) {
    auto getting = get_bounded(std::move(url), Bounded{kImageCap, kImageCapText}, std::move(config));
    auto body = co_await std::move(getting);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    co_return to_bytes(std::move(*body));
}

rt::Task<tl::expected<base::Bytes, std::string>> fetch_image(std::string url) {
    auto inner = fetch_image(std::move(url), FetchConfig{});
    co_return co_await std::move(inner);
}

tl::expected<gui::ImageHandle, std::string> decode_preview_image(base::ByteView bytes) {
    auto image = gui::decode_image(bytes, kPreviewImageLimits);
    if (!image) return tl::unexpected(fmt::format("Image could not be decoded: {}", image.error()));
    return std::move(*image);
}

rt::Task<tl::expected<gui::ImageHandle, std::string>> load_preview_image(std::string url, FetchConfig config) {
    auto fetching = fetch_image(std::move(url), std::move(config));
    auto bytes = co_await std::move(fetching);
    if (!bytes) co_return tl::unexpected(std::move(bytes.error()));
    auto decoding = rt::spawn_blocking([b = std::move(*bytes)] { return decode_preview_image(b); });
    co_return co_await std::move(decoding);
}

rt::Task<tl::expected<gui::ImageHandle, std::string>> load_preview_image(std::string url) {
    auto inner = load_preview_image(std::move(url), FetchConfig{});
    co_return co_await std::move(inner);
}

// ---- pages -------------------------------------------------------------------------------------

rt::Task<tl::expected<OgPreview, std::string>> fetch_og_preview(std::string url, FetchConfig config) {
    auto getting = get_bounded(url, Bounded{kHtmlCap, kHtmlCapText}, std::move(config));
    auto body = co_await std::move(getting);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    // Parsing a large page takes a while: off the runtime's workers.
    auto parsing = rt::spawn_blocking([html = std::move(*body), url = std::move(url)] {
        return parse_og_metadata(utf8_lossy(html), url);
    });
    co_return co_await std::move(parsing);
}

rt::Task<tl::expected<OgPreview, std::string>> fetch_og_preview(std::string url) {
    auto inner = fetch_og_preview(std::move(url), FetchConfig{});
    co_return co_await std::move(inner);
}

// ---- tweets ------------------------------------------------------------------------------------

rt::Task<tl::expected<TweetData, std::string>> fetch_tweet_preview(std::string tweet_id, FetchConfig config) {
    // The id comes from a link's path; only digits make a request (anything else would change the path).
    if (!digits_only(tweet_id)) co_return tl::unexpected(fmt::format("Invalid tweet id: {}", tweet_id));
    std::string url = fmt::format("{}/status/{}", config.tweet_api_base, tweet_id);
    auto getting = get_bounded(std::move(url), Bounded{kTweetCap, kTweetCapText, false}, std::move(config));
    auto body = co_await std::move(getting);
    if (!body) co_return tl::unexpected(std::move(body.error()));
    co_return parse_tweet_json(*body, tweet_id);
}

rt::Task<tl::expected<TweetData, std::string>> fetch_tweet_preview(std::string tweet_id) {
    auto inner = fetch_tweet_preview(std::move(tweet_id), FetchConfig{});
    co_return co_await std::move(inner);
}

// ---- videos ------------------------------------------------------------------------------------

// The video-details client is our own: it reads the public watch page of the video
// ("{video_base}/watch?v={id}") and, in it, the player data the page assigns to
// "ytInitialPlayerResponse": videoDetails.title, videoDetails.author and videoDetails.lengthSeconds.
// One request under the preview limits (kVideoPageCap); it never retries.
rt::Task<tl::expected<VideoPreview, std::string>> fetch_youtube_preview(std::string video_id, FetchConfig config) {
    if (!valid_video_id(video_id))
        co_return tl::unexpected(fmt::format("Failed to create YouTube video: invalid video id {}", video_id));
    std::string watch = fmt::format("{}/watch?v={}", config.video_base, video_id);
    if (!url::Url::parse(watch))
        co_return tl::unexpected(fmt::format("Failed to create YouTube video: invalid watch URL {}", watch));
    std::string thumbnail_base = config.thumbnail_base;
    auto getting = get_bounded(std::move(watch), Bounded{kVideoPageCap, kVideoCapText, false}, std::move(config));
    auto page = co_await std::move(getting);
    if (!page) co_return tl::unexpected(fmt::format("Failed to get YouTube info: {}", page.error()));
    auto parsing = rt::spawn_blocking([page = std::move(*page), id = std::move(video_id), thumbs = std::move(thumbnail_base)] {
        return parse_video_page(page, id, thumbs);
    });
    co_return co_await std::move(parsing);
}

rt::Task<tl::expected<VideoPreview, std::string>> fetch_youtube_preview(std::string video_id) {
    auto inner = fetch_youtube_preview(std::move(video_id), FetchConfig{});
    co_return co_await std::move(inner);
}

}  // namespace kelu_client::og_fetch
