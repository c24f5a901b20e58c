// The link-preview state kept per link in the application, its preview records, and the map that
// holds them in insertion order.
//
//   PreviewMap map;
//   map.insert_or_assign(url, LinkPreviewState{preview::OpenGraph{og}});   // a new key goes last
//   if (const LinkPreviewState* s = map.find(url)) ...
//   for (const auto& [url, state] : map) ...                                // insertion order
//
// GUI thread only, like the App that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "src/client/og_fetch.h"
#include "src/client/persistence.h"
#include "src/client/shared_bytes.h"

namespace kelu_client {

using persistence::TweetData;
using persistence::TweetPhoto;

// The fetched records, as the fetches make them.
using og_fetch::OgPreview;
using og_fetch::VideoPreview;

namespace preview {
struct Loading {};
struct OpenGraph {
    OgPreview og;
};
struct OpenGraphWithImage {
    OgPreview og;
    ImageRef image;
};
struct Tweet {
    TweetData data;
};
struct TweetWithAvatar {
    TweetData data;
    ImageRef avatar;
};
struct TweetWithImages {
    TweetData data;
    ImageRef photo;
    std::optional<ImageRef> avatar;
};
struct Video {
    VideoPreview video;
};
struct VideoWithThumbnail {
    VideoPreview video;
    ImageRef thumbnail;
};
struct Failed {};
}  // namespace preview

// The nine states of one link, in this order.
struct LinkPreviewState {
    using Kind = std::variant<preview::Loading, preview::OpenGraph, preview::OpenGraphWithImage, preview::Tweet,
                              preview::TweetWithAvatar, preview::TweetWithImages, preview::Video,
                              preview::VideoWithThumbnail, preview::Failed>;
    Kind value;

    // The OpenGraph preview of a loaded page (with or without its image); nothing otherwise.
    const OgPreview* open_graph() const;
    // The tweet of a loaded tweet, whatever images have arrived; nothing otherwise.
    const TweetData* tweet() const;
};

// Link text -> state, iterated in the order the keys were first inserted. Each entry keeps the time
// its preview was fetched (Unix seconds), which the caches write and trim by.
class PreviewMap {
public:
    struct Entry {
        std::string url;
        LinkPreviewState state;
        std::uint64_t fetched_at = 0;
    };

    // Replaces the state of a known key in place; a new key goes at the end. A state that holds a
    // loaded page or tweet where none was loaded before is stamped now; otherwise (an image that
    // arrived for it, a fetch under way) the entry keeps its time.
    void insert_or_assign(std::string url, LinkPreviewState state);
    // The same with the fetch time given (a preview read back from a cache).
    void insert_or_assign(std::string url, LinkPreviewState state, std::uint64_t fetched_at);
    const LinkPreviewState* find(const std::string& url) const;
    LinkPreviewState* find(const std::string& url);
    std::optional<std::uint64_t> fetched_at(const std::string& url) const;
    bool contains(const std::string& url) const { return index_.count(url) != 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace kelu_client
