// The program's own files in the per-user data directory: the identity, the saved rooms, the UI
// settings, the per-peer volumes and the two link-preview caches.
//
// Every save goes through write_atomic (a temporary file beside the target, created fresh, flushed,
// then renamed over it). No save replaces a file whose content this process could not take in:
// - a TOML file that can be read but not understood is moved aside under the first free name of
//   "<name>.toml.corrupt", "<name>.toml.corrupt.1", ...; a set-aside copy is never overwritten. When the
//   move fails, the file stays and is kept (below);
// - an identity, rooms or volumes file that exists but cannot be read (not UTF-8, too large, no
//   permission, not a regular file) stays where it is and is kept;
// - a file whose sealed values cannot be opened because the per-user key is missing or damaged stays
//   where it is and is kept, and nothing new is sealed (so no new key is made) while it is. A save that
//   seals first reads the identity and rooms files of its folder for this, so it holds for a file that
//   no load has read yet, or that was read while the key was still there.
// A kept file is neither overwritten nor deleted by this process until a later load reads it, or
// until nothing is left at its name (the user moved it away).
//
// All functions are synchronous and meant for the GUI thread. Failures are persistence::Error values
// (persistence_error.h): a kind and the underlying error's own text.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto.h"
#include "src/client/persistence_error.h"

namespace kelu_client::persistence {

using Path = std::filesystem::path;
// The data-directory override: the directory to use, or none for the platform default.
using DataDir = std::optional<Path>;
using NodeId = base::NodeId;

inline constexpr std::string_view kNoConfigDir = "No config directory available";

// ---- data directory and paths ------------------------------------------------------------------

// The override unchanged, or "kelu" inside the per-user data folder ($XDG_DATA_HOME, by default
// ~/.local/share), or none when there is no such folder. Creates nothing.
std::optional<Path> config_dir(const DataDir& data_dir);

std::optional<Path> identity_path(const DataDir& data_dir);      // "identity.toml"
std::optional<Path> rooms_path(const DataDir& data_dir);         // "rooms.toml"
std::optional<Path> ui_settings_path(const DataDir& data_dir);   // "ui_settings.toml"
std::optional<Path> peer_volumes_path(const DataDir& data_dir);  // "peer_volumes.toml"
std::optional<Path> og_cache_path(const DataDir& data_dir);      // "og_cache.json"
std::optional<Path> tweet_cache_path(const DataDir& data_dir);   // "tweet_cache.json"

// ---- saving, reading and removing --------------------------------------------------------------

// Creates the missing parent directories (mode 0700), removes whatever stands at the path with its
// extension replaced by "tmp", creates that name afresh (exclusively, never through a link, mode 0600),
// writes the bytes, flushes them, renames the file over the path and flushes the directory. Logs
// nothing. A kept file (see above) is refused.
tl::expected<void, std::error_code> write_atomic(const Path& path, std::string_view bytes);

namespace detail {
// Nothing when there is no file; the text; or a Read error ("read {}: {}"), after which the file is
// kept. Only "no such file" counts as no file.
tl::expected<std::optional<std::string>, Error> read_toml_text(const Path& path);
// Logs "{} is corrupt ({}), renaming to {}" and moves the file to its first free ".toml.corrupt" name.
void set_aside_corrupt(const Path& path, std::string_view reason);
// Logs an ERROR record and keeps the file: its sealed values need the per-user key, which is
// unavailable. Returns the UserKey error for the caller to show.
Error keep_for_user_key(const Path& path, const Error& key_error);
// The file was read and understood: it is no longer kept.
void release(const Path& path);
}  // namespace detail

// Reads one TOML record: nothing when there is no file or the file was moved aside as corrupt; a Read
// error when the file cannot be read as UTF-8 text; a UserKey error when its sealed values need the
// unavailable per-user key (the file is then kept as it is). `read_record(text)` parses the text and
// returns the record or the reader's error (naming the fault, line and column, never the file's
// content).
template <class ReadRecord>
auto load_toml(const Path& path, ReadRecord&& read_record)
    -> tl::expected<std::optional<typename decltype(read_record(std::string_view{}))::value_type>, Error> {
    using T = typename decltype(read_record(std::string_view{}))::value_type;
    auto text = detail::read_toml_text(path);
    if (!text) return tl::unexpected(text.error());
    if (!*text) return std::optional<T>{};
    auto record = read_record(std::string_view(**text));
    if (!record) {
        if (record.error().kind == ErrorKind::UserKey) {
            return tl::unexpected(detail::keep_for_user_key(path, record.error()));
        }
        detail::set_aside_corrupt(path, to_string(record.error()));
        return std::optional<T>{};
    }
    detail::release(path);
    return std::optional<T>(std::move(*record));
}

tl::expected<void, Error> delete_rooms_file(const DataDir& data_dir);
tl::expected<void, Error> delete_identity_file(const DataDir& data_dir);

// ---- identity ----------------------------------------------------------------------------------

struct SavedIdentity {
    crypto::SecretString phrase;  // the plain recovery phrase, byte for byte
    std::string display_name;
};

struct IdentityFile {
    SavedIdentity identity;
};

// Reads the text of "identity.toml"; a sealed phrase is opened for the current user.
tl::expected<IdentityFile, Error> parse_identity(std::string_view text);
// The file's text with the phrase sealed for the current user.
tl::expected<std::string, Error> serialize_identity(std::string_view phrase, std::string_view display_name);
tl::expected<std::string, Error> serialize_identity(const IdentityFile& file);

tl::expected<std::optional<IdentityFile>, Error> load_identity(const DataDir& data_dir);
tl::expected<void, Error> save_identity(const DataDir& data_dir, std::string_view phrase,
                                        std::string_view display_name);
tl::expected<void, Error> update_display_name(const DataDir& data_dir, std::string_view display_name);

// ---- saved rooms -------------------------------------------------------------------------------

struct SavedRoom {
    std::string invite_str;
    std::vector<std::string> peer_ids;
    std::vector<std::string> peer_relay_urls;
    std::optional<crypto::SecretString> room_sk_hex;  // plain 64 hex digits; sealed only in the file

    bool operator==(const SavedRoom& o) const;
};

struct RoomsFile {
    std::vector<SavedRoom> rooms;
};

tl::expected<RoomsFile, Error> parse_rooms(std::string_view text);
tl::expected<std::string, Error> serialize_rooms(const RoomsFile& file);

tl::expected<std::vector<SavedRoom>, Error> load_rooms(const DataDir& data_dir);
tl::expected<void, Error> save_rooms(const DataDir& data_dir, const std::vector<SavedRoom>& rooms);

// ---- UI settings -------------------------------------------------------------------------------

struct UiSettings {
    float sidebar_width = 260.0f;
    bool right_sidebar_collapsed = false;
    bool operator==(const UiSettings&) const = default;
};

// Never fails: whatever is wrong with the file gives the defaults. Never touches the file.
UiSettings load_ui_settings(const DataDir& data_dir);
// The file's text; fails for a width that is not a finite number.
tl::expected<std::string, Error> serialize_ui_settings(const UiSettings& settings);

// ---- peer volumes ------------------------------------------------------------------------------

inline constexpr float kDefaultPeerVolume = 0.8f;

class PeerVolumes {
public:
    // Adds the entry or replaces the volume; the volume is stored unchanged.
    void insert(const NodeId& id, float volume) { map_[id] = volume; }
    std::optional<float> get(const NodeId& id) const {
        auto it = map_.find(id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    auto begin() const { return map_.begin(); }
    auto end() const { return map_.end(); }

private:
    std::map<NodeId, float> map_;
};

struct PeerVolumesFile {
    std::map<std::string, float> volumes;  // 64 hex digits -> volume
};

tl::expected<PeerVolumesFile, Error> parse_peer_volumes(std::string_view text);
tl::expected<std::string, Error> serialize_peer_volumes(const PeerVolumesFile& file);

PeerVolumes load_peer_volumes(const DataDir& data_dir);
// Writes every volume except those within the float epsilon of 0.8 and those that are not a number
// (an infinity is written as TOML writes it, "inf" or "-inf"); failures are logged.
void save_peer_volumes(const DataDir& data_dir, const PeerVolumes& volumes);

// ---- link-preview caches -----------------------------------------------------------------------

inline constexpr std::size_t kOgCacheCap = 500;
inline constexpr std::size_t kTweetCacheCap = 200;

struct CachedOgEntry {
    std::string url;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::string domain;
    std::uint64_t fetched_at = 0;
    bool operator==(const CachedOgEntry&) const = default;
};

struct TweetPhoto {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const TweetPhoto&) const = default;
};

struct TweetData {
    std::string id;
    std::string url;
    std::string text;
    std::string author_name;
    std::string author_handle;
    std::optional<std::string> author_avatar_url;
    std::string created_at;
    std::optional<std::uint64_t> likes;
    std::optional<std::uint64_t> retweets;
    std::optional<std::uint64_t> replies;
    std::vector<TweetPhoto> photos;
    bool operator==(const TweetData&) const = default;
};

struct CachedTweetEntry {
    std::string url;
    TweetData data;
    std::uint64_t fetched_at = 0;
    bool operator==(const CachedTweetEntry&) const = default;
};

// The compact JSON forms of the cache files, and their strict readers.
tl::expected<std::string, Error> encode_og_cache(const std::vector<CachedOgEntry>& entries);
tl::expected<std::string, Error> encode_tweet_cache(const std::vector<CachedTweetEntry>& entries);
tl::expected<std::vector<CachedOgEntry>, Error> decode_og_cache(std::string_view text);
tl::expected<std::vector<CachedTweetEntry>, Error> decode_tweet_cache(std::string_view text);

// The list to write: unchanged when it holds at most `cap` entries; otherwise sorted by `fetched_at`,
// newest first (entries of equal time keep their order), and cut to the first `cap`.
template <class Entry>
std::vector<Entry> trim_to_cap(const std::vector<Entry>& entries, std::size_t cap) {
    if (entries.size() <= cap) return entries;
    std::vector<const Entry*> order;
    order.reserve(entries.size());
    for (const Entry& e : entries) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->fetched_at > b->fetched_at; });
    std::vector<Entry> out;
    out.reserve(cap);
    for (std::size_t i = 0; i < cap; ++i) out.push_back(*order[i]);
    return out;
}

tl::expected<std::vector<CachedOgEntry>, Error> load_og_cache(const DataDir& data_dir);
tl::expected<std::vector<CachedTweetEntry>, Error> load_tweet_cache(const DataDir& data_dir);
tl::expected<void, Error> save_og_cache(const DataDir& data_dir, const std::vector<CachedOgEntry>& entries);
tl::expected<void, Error> save_tweet_cache(const DataDir& data_dir, const std::vector<CachedTweetEntry>& entries);
tl::expected<void, Error> delete_og_cache(const DataDir& data_dir);

}  // namespace kelu_client::persistence
