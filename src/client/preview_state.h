// The link-preview state kept per link in the application, its preview records, and the map that
// holds them in insertion order.
//
//   PreviewMap map;
//   map.insert_or_assign(url, LinkPreviewState{preview::OpenGraph{og}});   // a new key goes last
//   if (const LinkPreviewState* s = map.find(url)) ...
//   for (const auto& e : map) ...                                          // insertion order
//
// Images are held decoded (PreviewImage): the image jobs decode them off the GUI thread, under the
// preview size limits, and one decoded image is shared by every entry that shows it.
//
// GUI thread only, like the App that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/gui/image.h"
#include "src/client/og_fetch.h"
#include "src/client/persistence.h"
#include "src/client/shared_bytes.h"

namespace kelu_client {

using persistence::TweetData;
using persistence::TweetPhoto;

// The fetched records, as the fetches make them.
using og_fetch::OgPreview;
using og_fetch::VideoPreview;

// A preview's image, decoded; shared by every entry that shows it.
using PreviewImage = gui::ImageHandle;

namespace preview {
struct Loading {};
struct OpenGraph {
    OgPreview og;
};
struct OpenGraphWithImage {
    OgPreview og;
    PreviewImage image;
};
struct Tweet {
    TweetData data;
};
struct TweetWithAvatar {
    TweetData data;
    PreviewImage avatar;
};
struct TweetWithPhoto {
    TweetData data;
    PreviewImage photo;
    std::optional<PreviewImage> avatar;
};
struct Video {
    VideoPreview video;
};
struct VideoWithThumbnail {
    VideoPreview video;
    PreviewImage thumbnail;
};
struct Failed {};
}  // namespace preview

// The nine states of one link, in this order.
struct LinkPreviewState {
    using Kind = std::variant<preview::Loading, preview::OpenGraph, preview::OpenGraphWithImage, preview::Tweet,
                              preview::TweetWithAvatar, preview::TweetWithPhoto, preview::Video,
                              preview::VideoWithThumbnail, preview::Failed>;
    Kind value;

    // The OpenGraph preview of a loaded page (with or without its image); nothing otherwise.
    const OgPreview* open_graph() const;
    // The tweet of a loaded tweet, whatever images have arrived; nothing otherwise.
    const TweetData* tweet() const;
    // The video of a loaded video (with or without its thumbnail); nothing otherwise.
    const VideoPreview* video() const;
};

// The four image downloads a preview can ask for.
enum class ImageJob : std::uint8_t { OgImage, Avatar, Photo, Thumbnail };
// The image downloads under way, by kind and image URL: an image gets no second download until the
// result of the first arrives. GUI thread only.
using ImagesInFlight = std::set<std::pair<ImageJob, std::string>>;

// Link text -> state, iterated in the order the keys were first inserted. Each entry keeps the time
// its preview was fetched (Unix seconds), which the caches write and trim by: a preview read back
// from a cache keeps the time it was saved with; a newly fetched one has none until the first save
// that writes it stamps it (stamp_unsaved), and keeps that time from then on.
class PreviewMap {
public:
    struct Entry {
        std::string url;
        LinkPreviewState state;
        std::optional<std::uint64_t> fetched_at;  // none: not written to a cache yet
    };

    // Replaces the state of a known key in place; a new key goes at the end. A state that holds a
    // loaded page or tweet where none was loaded before has no time yet; otherwise (an image that
    // arrived for it, a fetch under way) the entry keeps its time.
    void insert_or_assign(std::string url, LinkPreviewState state);
    // The same with the fetch time given (a preview read back from a cache).
    void insert_or_assign(std::string url, LinkPreviewState state, std::uint64_t fetched_at);
    const LinkPreviewState* find(const std::string& url) const;
    LinkPreviewState* find(const std::string& url);
    // The entry's time; none for an absent key or an entry no save has written yet.
    std::optional<std::uint64_t> fetched_at(const std::string& url) const;
    // Gives `now` to every entry without a time whose state `pred` accepts (a save wrote them).
    template <class Pred>
    void stamp_unsaved(std::uint64_t now, Pred pred) {
        for (auto& e : entries_)
            if (!e.fetched_at && pred(e.state)) e.fetched_at = now;
    }
    // Every entry, for updates in place (the keys stay as they are).
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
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
