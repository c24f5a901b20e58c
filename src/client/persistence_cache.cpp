// The link-preview caches: compact JSON arrays, read strictly (duplicate keys, missing required keys and
// wrong types refuse the whole file), capped when saved.
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "src/client/persistence.h"
#include "src/client/persistence_fs.h"

namespace kelu_client::persistence {

namespace {

namespace fsd = fs_detail;
using nlohmann::json;
using nlohmann::ordered_json;
constexpr std::string_view kTarget = "kelu_client::persistence";

// ---- strict reading ----------------------------------------------------------------------------

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t byte) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Walks the text without building anything and stops at the first key given twice in one object or at
// the first syntax error. The work is linear in the text's length at any nesting or width.
class DuplicateKeyCheck final : public nlohmann::json_sax<json> {
public:
    // Set when a key handler stops the walk. In that case the parser reports no syntax error, so
    // error_byte stays empty and this field alone tells the two outcomes apart.
    std::optional<std::string> duplicate;
    // The parser's count of bytes read when it failed, so it is one-based; parse_strict turns it
    // into a zero-based offset.
    std::optional<std::size_t> error_byte;

    // Returning true tells the parser to go on. Plain values cannot repeat a key, so these
    // handlers have nothing to record.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // A fresh set for this object keeps nested keys apart: {"a":{"a":1}} passes, while
    // {"a":1,"a":2} is refused.
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    // The parser reports keys only between start_object and end_object, so keys_ has a last
    // element here. Returning false ends the whole parse at the second occurrence.
    bool key(string_t& k) override {
        if (keys_.back().insert(k).second) return true;
        duplicate = k;
        return false;
    }
    // Dropping the inner set makes the enclosing object's set current again, so its later keys are
    // still checked against its earlier ones.
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // The value returned here becomes the result of sax_parse, so a syntax error yields false. The
    // exception is passed as an argument, not thrown.
    bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) override {
        error_byte = byte;
        return false;
    }

private:
    std::vector<std::set<std::string>> keys_;  // the keys seen in each open object
};

// Parses JSON, refusing a key given twice in one object. Error texts name the place, never the text.
tl::expected<json, Error> parse_strict(std::string_view text) {
    // The text is parsed twice. json::parse keeps the last value of a repeated key without
    // complaint, so the event walk has to find duplicates before the document is built.
    DuplicateKeyCheck check;
    // Strict mode also refuses anything but whitespace after the first complete value, such as "[]
    // []".
    const bool ok = json::sax_parse(text.begin(), text.end(), &check, json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (check.duplicate) return fail(ErrorKind::Format, fmt::format("duplicate field `{}`", *check.duplicate));
    if (!ok || check.error_byte) {
        const std::size_t byte = check.error_byte.value_or(1);
        // The guard keeps a zero from wrapping around to the largest size_t, which would place the
        // fault at the end of the text.
        const auto [line, column] = line_column(text, byte > 0 ? byte - 1 : 0);
        return fail(ErrorKind::Format, fmt::format("invalid JSON at line {}, column {}", line, column));
    }
    // With exceptions off, a failure comes back as a discarded value, which the next line turns
    // into an Error like the others.
    json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (doc.is_discarded()) return fail(ErrorKind::Format, "invalid JSON");
    return doc;
}

// Typed access to one JSON object, with error texts that say where the fault is. It holds a
// reference, so the parsed document must outlive it. Keys that nobody asks for are ignored, so an
// unknown key does not refuse the file.
struct Reader {
    const json& obj;
    std::string ctx;  // " in entry 3", " in `data` of entry 3", ...

    // With ctx " in entry 3" and key "url" the text reads "missing field `url` in entry 3"; ctx
    // therefore begins with its own space.
    tl::unexpected<Error> missing(std::string_view key) const {
        return fail(ErrorKind::Format, fmt::format("missing field `{}`{}", key, ctx));
    }
    tl::unexpected<Error> wrong(std::string_view key, std::string_view expected) const {
        return fail(ErrorKind::Format, fmt::format("invalid type for `{}`{}: expected {}", key, ctx, expected));
    }
    // The pointer leads into the document and gives null for an absent key. A key whose value is
    // JSON null gives a non-null pointer, which is why the optional readers test both.
    const json* find(const char* key) const {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }

    tl::expected<std::string, Error> str(const char* key) const {
        const json* v = find(key);
        if (v == nullptr) return missing(key);
        if (!v->is_string()) return wrong(key, "a string");
        return v->get<std::string>();
    }
    // An absent key and an explicit null both give an empty optional, but a value of another type
    // is still an error.
    tl::expected<std::optional<std::string>, Error> opt_str(const char* key) const {
        const json* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return wrong(key, "a string or null");
        return std::optional<std::string>(v->get<std::string>());
    }
    // The library stores a whole number without a minus sign as unsigned. So -1, 1.0 and
    // 18446744073709551616 (too large for 64 bits, hence kept as a float) are refused rather than
    // converted.
    tl::expected<std::uint64_t, Error> u64(const char* key) const {
        const json* v = find(key);
        if (v == nullptr) return missing(key);
        if (!v->is_number_unsigned()) return wrong(key, "an unsigned integer");
        return v->get<std::uint64_t>();
    }
    tl::expected<std::optional<std::uint64_t>, Error> opt_u64(const char* key) const {
        const json* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
        if (!v->is_number_unsigned()) return wrong(key, "an unsigned integer or null");
        return std::optional<std::uint64_t>(v->get<std::uint64_t>());
    }
    // The range is checked before the cast, which would otherwise turn 4294967296 into 0. The
    // largest accepted value is 4294967295.
    tl::expected<std::uint32_t, Error> u32(const char* key) const {
        auto v = u64(key);
        if (!v) return tl::unexpected(v.error());
        if (*v > 0xFFFFFFFFull) return wrong(key, "an unsigned 32-bit integer");
        return static_cast<std::uint32_t>(*v);
    }
};

// Assigns the value or returns the error from the enclosing function, so it fits only functions
// that return tl::expected with Error. The expression is evaluated once, and the do/while form
// makes the macro a single statement.
#define KELU_TRY_ASSIGN(dst, expr)                          \
    do {                                                    \
        auto _v = (expr);                                   \
        if (!_v) return tl::unexpected(std::move(_v.error())); \
        dst = std::move(*_v);                               \
    } while (0)

// Entry numbers in error texts are zero-based, so the first element is entry 0. Fields are read in
// this order and the first fault ends the entry.
tl::expected<CachedOgEntry, Error> read_og_entry(const json& v, std::size_t index) {
    const std::string ctx = fmt::format(" in entry {}", index);
    if (!v.is_object()) {
        return fail(ErrorKind::Format, fmt::format("invalid type for entry {}: expected an object", index));
    }
    const Reader r{v, ctx};
    CachedOgEntry e;
    KELU_TRY_ASSIGN(e.url, r.str("url"));
    KELU_TRY_ASSIGN(e.title, r.opt_str("title"));
    KELU_TRY_ASSIGN(e.description, r.opt_str("description"));
    KELU_TRY_ASSIGN(e.image_url, r.opt_str("image_url"));
    KELU_TRY_ASSIGN(e.domain, r.str("domain"));
    KELU_TRY_ASSIGN(e.fetched_at, r.u64("fetched_at"));
    return e;
}

tl::expected<TweetPhoto, Error> read_photo(const json& v, std::size_t entry, std::size_t index) {
    const std::string ctx = fmt::format(" in photo {} of entry {}", index, entry);
    if (!v.is_object()) {
        return fail(ErrorKind::Format,
                    fmt::format("invalid type for photo {} of entry {}: expected an object", index, entry));
    }
    const Reader r{v, ctx};
    TweetPhoto p;
    KELU_TRY_ASSIGN(p.url, r.str("url"));
    KELU_TRY_ASSIGN(p.width, r.u32("width"));
    KELU_TRY_ASSIGN(p.height, r.u32("height"));
    return p;
}

// The caller must already have checked that v is an object; read_tweet_entry does so in order to
// name the fault as a wrong type for `data`.
tl::expected<TweetData, Error> read_tweet_data(const json& v, std::size_t entry) {
    const Reader r{v, fmt::format(" in `data` of entry {}", entry)};
    TweetData d;
    KELU_TRY_ASSIGN(d.id, r.str("id"));
    KELU_TRY_ASSIGN(d.url, r.str("url"));
    KELU_TRY_ASSIGN(d.text, r.str("text"));
    KELU_TRY_ASSIGN(d.author_name, r.str("author_name"));
    KELU_TRY_ASSIGN(d.author_handle, r.str("author_handle"));
    KELU_TRY_ASSIGN(d.author_avatar_url, r.opt_str("author_avatar_url"));
    KELU_TRY_ASSIGN(d.created_at, r.str("created_at"));
    KELU_TRY_ASSIGN(d.likes, r.opt_u64("likes"));
    KELU_TRY_ASSIGN(d.retweets, r.opt_u64("retweets"));
    KELU_TRY_ASSIGN(d.replies, r.opt_u64("replies"));
    // The list is required even when there are no photos; tweet_json writes an empty array then.
    // One faulty photo refuses the tweet, and through decode_list the whole file.
    const json* photos = r.find("photos");
    if (photos == nullptr) return r.missing("photos");
    if (!photos->is_array()) return r.wrong("photos", "an array");
    for (std::size_t i = 0; i < photos->size(); ++i) {
        auto p = read_photo((*photos)[i], entry, i);
        if (!p) return tl::unexpected(p.error());
        d.photos.push_back(std::move(*p));
    }
    return d;
}

// The entry has its own url and fetched_at beside the nested `data` object, which carries a
// separate url of its own.
tl::expected<CachedTweetEntry, Error> read_tweet_entry(const json& v, std::size_t index) {
    if (!v.is_object()) {
        return fail(ErrorKind::Format, fmt::format("invalid type for entry {}: expected an object", index));
    }
    const Reader r{v, fmt::format(" in entry {}", index)};
    CachedTweetEntry e;
    KELU_TRY_ASSIGN(e.url, r.str("url"));
    const json* data = r.find("data");
    if (data == nullptr) return r.missing("data");
    if (!data->is_object()) return r.wrong("data", "an object");
    KELU_TRY_ASSIGN(e.data, read_tweet_data(*data, index));
    KELU_TRY_ASSIGN(e.fetched_at, r.u64("fetched_at"));
    return e;
}

#undef KELU_TRY_ASSIGN

// All or nothing: the first bad entry discards those already read. "[]" gives an empty list, while
// empty text is a syntax error.
template <class Entry, class ReadEntry>
tl::expected<std::vector<Entry>, Error> decode_list(std::string_view text, ReadEntry read_entry) {
    auto doc = parse_strict(text);
    if (!doc) return tl::unexpected(doc.error());
    if (!doc->is_array()) return fail(ErrorKind::Format, "invalid type: expected an array of entries");
    std::vector<Entry> out;
    out.reserve(doc->size());
    for (std::size_t i = 0; i < doc->size(); ++i) {
        auto e = read_entry((*doc)[i], i);
        if (!e) return tl::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// ---- writing -----------------------------------------------------------------------------------

ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
// Null stands for an unknown count, so it stays distinct from a real 0 when opt_u64 reads it back.
ordered_json opt_json(const std::optional<std::uint64_t>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ordered_json writes keys in the order they are inserted here. The names must match those in
// read_og_entry, or a saved file would be refused at the next load.
ordered_json og_json(const CachedOgEntry& e) {
    ordered_json o = ordered_json::object();
    o["url"] = e.url;
    o["title"] = opt_json(e.title);
    o["description"] = opt_json(e.description);
    o["image_url"] = opt_json(e.image_url);
    o["domain"] = e.domain;
    o["fetched_at"] = e.fetched_at;
    return o;
}

// The inverse of read_tweet_entry; a required field added to one side must be added to the other.
// Photos are built first so that they can be moved into `data` in their place.
ordered_json tweet_json(const CachedTweetEntry& e) {
    ordered_json photos = ordered_json::array();
    for (const TweetPhoto& p : e.data.photos) {
        ordered_json po = ordered_json::object();
        po["url"] = p.url;
        po["width"] = p.width;
        po["height"] = p.height;
        photos.push_back(std::move(po));
    }
    ordered_json d = ordered_json::object();
    d["id"] = e.data.id;
    d["url"] = e.data.url;
    d["text"] = e.data.text;
    d["author_name"] = e.data.author_name;
    d["author_handle"] = e.data.author_handle;
    d["author_avatar_url"] = opt_json(e.data.author_avatar_url);
    d["created_at"] = e.data.created_at;
    d["likes"] = opt_json(e.data.likes);
    d["retweets"] = opt_json(e.data.retweets);
    d["replies"] = opt_json(e.data.replies);
    d["photos"] = std::move(photos);
    ordered_json o = ordered_json::object();
    o["url"] = e.url;
    o["data"] = std::move(d);
    o["fetched_at"] = e.fetched_at;
    return o;
}

// Starting from an explicit array matters for an empty list: a default-constructed value would be
// written as "null", which decode_list refuses.
template <class Entry, class ToJson>
tl::expected<std::string, Error> encode_list(const std::vector<Entry>& entries, ToJson to_json) {
    ordered_json arr = ordered_json::array();
    for (const Entry& e : entries) arr.push_back(to_json(e));
    try {
        // An indent of -1 puts everything on one line, and non-ASCII characters are written as
        // they are rather than escaped. The strict handler throws on invalid UTF-8 instead of
        // replacing bytes, and the catch turns that into an Error.
        return arr.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const ordered_json::type_error&) {
        return fail(ErrorKind::Format, "a string is not valid UTF-8");
    }
}

// ---- files -------------------------------------------------------------------------------------

struct CacheTexts {
    // What differs between the two caches, so that load_cache and save_cache can serve both. The
    // format strings go through fmt::runtime and are not checked at compile time: corrupt must
    // take one argument, loaded and saved a path and a count.
    ErrorKind read;           // "read og cache: {}"
    const char* corrupt;      // "OG cache corrupt ({}), discarding"
    const char* loaded;       // "OG cache loaded from {} ({} entries)"
    ErrorKind serialize;      // "serialize og cache: {}"
    ErrorKind write;          // "write og cache: {}"
    const char* saved;        // "OG cache saved to {} ({} entries)"
};

constexpr CacheTexts kOgTexts{ErrorKind::ReadOgCache, "OG cache corrupt ({}), discarding",
                              "OG cache loaded from {} ({} entries)", ErrorKind::SerializeOgCache,
                              ErrorKind::WriteOgCache, "OG cache saved to {} ({} entries)"};
constexpr CacheTexts kTweetTexts{ErrorKind::ReadTweetCache, "Tweet cache corrupt ({}), discarding",
                                 "Tweet cache loaded from {} ({} entries)", ErrorKind::SerializeTweetCache,
                                 ErrorKind::WriteTweetCache, "Tweet cache saved to {} ({} entries)"};

// The outcomes differ by cause: a missing file or a corrupt one gives an empty list, while an
// unreadable one gives an error and is left in place.
template <class Entry, class Decode>
tl::expected<std::vector<Entry>, Error> load_cache(const std::optional<Path>& path, const CacheTexts& texts,
                                                   Decode decode) {
    if (!path) return fail(ErrorKind::NoConfigDir);
    struct stat st {};
    // Checked before reading so that a missing cache, as on a first start, is not reported as a
    // read error.
    if (::stat(path->c_str(), &st) != 0) return std::vector<Entry>{};
    auto text = fsd::read_text_file(*path);
    if (!text) return fail(texts.read, fsd::describe(text.error()));
    auto entries = decode(*text);
    // Unlike the TOML files, a cache that cannot be decoded is not set aside but removed, since it
    // holds only link previews. The caller sees an empty list and the reason goes to the log.
    if (!entries) {
        logging::warn(kTarget, fmt::runtime(texts.corrupt), to_string(entries.error()));
        (void)::unlink(path->c_str());
        return std::vector<Entry>{};
    }
    logging::debug(kTarget, fmt::runtime(texts.loaded), path->string(), entries->size());
    return entries;
}

// Trimming and encoding happen before the disk is touched, so a string that cannot be encoded
// leaves the previous cache file as it was.
template <class Entry, class Encode>
tl::expected<void, Error> save_cache(const std::optional<Path>& path, const std::vector<Entry>& entries,
                                     std::size_t cap, const CacheTexts& texts, Encode encode) {
    if (!path) return fail(ErrorKind::NoConfigDir);
    // With a cap of 500, a list of 501 entries is sorted newest first and loses its oldest one; a
    // list of 500 is written in the caller's order.
    const std::vector<Entry> kept = trim_to_cap(entries, cap);
    auto text = encode(kept);
    if (!text) return fail(texts.serialize, text.error());
    if (auto w = write_atomic(*path, *text); !w) return fail(texts.write, fsd::describe(w.error()));
    // The count is that of the entries written, which can be smaller than the number passed in.
    logging::debug(kTarget, fmt::runtime(texts.saved), path->string(), kept.size());
    return {};
}

}  // namespace

// Applies no cap; trimming is done in save_cache, so a direct caller gets every entry encoded.
tl::expected<std::string, Error> encode_og_cache(const std::vector<CachedOgEntry>& entries) {
    return encode_list(entries, og_json);
}

tl::expected<std::string, Error> encode_tweet_cache(const std::vector<CachedTweetEntry>& entries) {
    return encode_list(entries, tweet_json);
}

// Works on text alone; removing a file that fails here is left to load_cache.
tl::expected<std::vector<CachedOgEntry>, Error> decode_og_cache(std::string_view text) {
    return decode_list<CachedOgEntry>(text, read_og_entry);
}

tl::expected<std::vector<CachedTweetEntry>, Error> decode_tweet_cache(std::string_view text) {
    return decode_list<CachedTweetEntry>(text, read_tweet_entry);
}

// Entry has to be named because load_cache uses it only in its return type; save_cache deduces it
// from the list.
tl::expected<std::vector<CachedOgEntry>, Error> load_og_cache(const DataDir& data_dir) {
    return load_cache<CachedOgEntry>(og_cache_path(data_dir), kOgTexts, decode_og_cache);
}

tl::expected<std::vector<CachedTweetEntry>, Error> load_tweet_cache(const DataDir& data_dir) {
    return load_cache<CachedTweetEntry>(tweet_cache_path(data_dir), kTweetTexts, decode_tweet_cache);
}

tl::expected<void, Error> save_og_cache(const DataDir& data_dir, const std::vector<CachedOgEntry>& entries) {
    return save_cache(og_cache_path(data_dir), entries, kOgCacheCap, kOgTexts, encode_og_cache);
}

// Shares its path function and text table with load_tweet_cache; the two must stay paired so that
// a save is found by the next load.
tl::expected<void, Error> save_tweet_cache(const DataDir& data_dir, const std::vector<CachedTweetEntry>& entries) {
    return save_cache(tweet_cache_path(data_dir), entries, kTweetCacheCap, kTweetTexts, encode_tweet_cache);
}

tl::expected<void, Error> delete_og_cache(const DataDir& data_dir) {
    auto path = og_cache_path(data_dir);
    if (!path) return fail(ErrorKind::NoConfigDir);
    struct stat st {};
    // Nothing to delete counts as success, so calling this twice in a row is fine.
    if (::stat(path->c_str(), &st) != 0) return {};
    if (::unlink(path->c_str()) != 0) {
        // errno is read straight after the failed unlink, before another call can change it.
        return fail(ErrorKind::DeleteOgCache, fsd::describe({errno, std::system_category()}));
    }
    return {};
}

}  // namespace kelu_client::persistence
