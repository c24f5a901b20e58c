/*
 * Keeps the client's identity, saved rooms, UI settings and peer volumes as TOML files in one data
 * directory, and names two JSON cache files beside them. A load runs from raw text through a
 * nesting check and toml++ to typed fields, opening sealed secrets on the way. A save runs back
 * through the serializers, which seal secrets, to write_atomic, which replaces the file by a
 * rename. Both sides share g_kept, a map of files whose content could not be taken in: failed
 * reads fill it, while write_atomic, delete_file and seal_secret consult it and refuse. It must be
 * current before anything is sealed, so saves that seal call keep_files_waiting_for_user_key
 * first.
 */
#include "src/client/persistence.h"
#include "platform/text/utf8.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/log/log.h"
#include "src/client/data_dir.h"
#include "src/client/persistence_fs.h"
#include "src/client/user_key_seal.h"

namespace kelu_client::persistence {

namespace {

namespace fsd = fs_detail;
constexpr std::string_view kTarget = "kelu_client::persistence";

// Empty when no data directory can be determined. The identity and rooms functions report that as
// ErrorKind::NoConfigDir; UI settings and peer volumes fall back to defaults or do nothing.
std::optional<Path> file_in_data_dir(const DataDir& data_dir, std::string_view name) {
    auto dir = config_dir(data_dir);
    if (!dir) return std::nullopt;
    return *dir / name;
}

// Must be called right after the failing system call, since a later library call may change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// ---- files that must not be overwritten --------------------------------------------------------

// Files whose content this process could not take in (see the header): they may hold the only copy of
// a secret, so the saves and removals of this module leave them alone. A file stops being kept when a
// later load reads it, or when nothing is left at its name.
enum class KeepReason { FailedSetAside, Unreadable, UserKey };

// One entry of g_kept. `why` stays empty for FailedSetAside and Unreadable, whose refusals need
// only the reason.
struct Kept {
    KeepReason reason;
    std::string why;  // UserKey: the key's problem, for the refusal to seal
};

// Guards g_kept. The helpers that touch the map each lock it themselves, and one thread must not
// lock a std::mutex twice, so they must not call each other while holding it. kept_key and
// nothing_at take no lock and may run under it.
std::mutex g_kept_mu;
// Keyed by the path as kept_key spells it. The map lives in memory alone: a new process starts
// with no kept files and learns of them from its own reads.
std::map<std::string, Kept> g_kept;

// Lets different spellings of one path share an entry: with /d as working directory,
// `x/../identity.toml` and `/d/identity.toml` both give `/d/identity.toml`. It works on the text
// of the path, so the file need not exist and symbolic links are not resolved. If the absolute
// form cannot be had, the path is normalized as given.
std::string kept_key(const Path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
}

// lstat does not follow links, so a dangling symbolic link still counts as something at the name.
// A failure other than ENOENT, such as a directory that may not be searched, counts as present
// too: an entry is dropped only when the file is known to be absent.
bool nothing_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The reason `p` is kept, if it is; forgets it once nothing is left at its name.
std::optional<KeepReason> kept_reason(const Path& p) {
    std::lock_guard lock(g_kept_mu);
    auto it = g_kept.find(kept_key(p));
    if (it == g_kept.end()) return std::nullopt;
    // Moving or deleting the file by hand therefore lifts the block without a restart: the next
    // query finds the name empty and drops the entry.
    if (nothing_at(it->first)) {
        g_kept.erase(it);
        return std::nullopt;
    }
    return it->second.reason;
}

// A second call for the same path replaces the entry, so the latest reason and `why` count.
void keep(const Path& p, KeepReason reason, std::string why = {}) {
    std::lock_guard lock(g_kept_mu);
    g_kept.insert_or_assign(kept_key(p), Kept{reason, std::move(why)});
}

void release_kept(const Path& p) {
    std::lock_guard lock(g_kept_mu);
    g_kept.erase(kept_key(p));
}

std::error_code kept_error(KeepReason reason) {
    switch (reason) {
        case KeepReason::FailedSetAside: return fsd::make_error(fsd::StorageErrc::KeptAfterFailedSetAside);
        case KeepReason::Unreadable: return fsd::make_error(fsd::StorageErrc::KeptUnreadable);
        case KeepReason::UserKey: return fsd::make_error(fsd::StorageErrc::KeptForUserKey);
    }
    // Reached only if `reason` holds none of the enumerators. It still yields an error, so the
    // caller does not take the file as free to replace.
    return fsd::make_error(fsd::StorageErrc::KeptUnreadable);
}

// A file kept for the user key, if any: while one exists nothing new is sealed, so that a missing key
// is never replaced by a new one that cannot open the file's values.
std::optional<std::pair<std::string, std::string>> file_waiting_for_user_key() {
    // Goes through the map in path order and returns the first UserKey file that is still there,
    // dropping vanished ones on the way. The result holds copies, because another thread may erase
    // the entry once the lock is released.
    std::lock_guard lock(g_kept_mu);
    for (auto it = g_kept.begin(); it != g_kept.end();) {
        if (it->second.reason != KeepReason::UserKey) {
            ++it;
        } else if (nothing_at(it->first)) {
            // erase returns the next iterator; advancing `it` after erasing its element would be
            // undefined.
            it = g_kept.erase(it);
        } else {
            return std::pair(it->first, it->second.why);
        }
    }
    return std::nullopt;
}

// Seals a secret for a data file, unless a kept file still waits for the user key.
tl::expected<std::string, Error> seal_secret(std::string_view plain) {
    if (auto waiting = file_waiting_for_user_key()) {
        return fail(ErrorKind::UserKey, fmt::format("nothing is sealed while {} holds sealed values that the user "
                                                    "key must open ({})",
                                                    waiting->first, waiting->second));
    }
    return user_secret_sealer()->seal(plain);
}

// ---- TOML reading ------------------------------------------------------------------------------

// " at line L, column C" for a node or key with a known source position.
std::string where(const toml::source_region& src) {
    if (src.begin.line == 0) return {};
    return fmt::format(" at line {}, column {}", src.begin.line, src.begin.column);
}

// toml++ describes some faults with the offending text ("..., saw 'x'"); keep only the part before it.
std::string safe_parse_description(std::string_view d) {
    // Cuts at the earliest of the markers; an absent one gives npos, which std::min passes over.
    // `expected a digit, saw 'x'` is cut before ` saw` and then trimmed of its comma to `expected
    // a digit`. The offending text must stay out because a faulty line may hold a secret, and the
    // description becomes part of an Error's message.
    std::size_t cut = d.size();
    for (std::string_view marker : {std::string_view("'"), std::string_view(" saw"), std::string_view("\"")}) {
        cut = std::min(cut, d.find(marker));
    }
    std::string out(d.substr(0, cut));
    while (!out.empty() && (out.back() == ' ' || out.back() == ',' || out.back() == ':')) out.pop_back();
    // A description that opens with a marker leaves nothing after the cut, so a general text
    // stands in.
    if (out.empty()) out = "invalid TOML";
    return out;
}

// toml++ builds and frees its tree recursively, so a document nested some ten thousand levels deep (a
// long dotted key, a deep table header, inline tables inside inline tables) overflows the stack. This
// scan bounds the depth first. It follows headers, keys, arrays and inline tables, skips strings and
// comments, and returns the offset where the depth first passes kMaxTomlDepth. It only needs to be
// exact for valid documents; the parser refuses the others.
constexpr std::size_t kMaxTomlDepth = 128;

// Worked example: `[a.b]` sets section to 2. A line `c.d = [[1]]` below it has one dot, so
// value_depth is 2 + 1 + 1 = 4 at the `=`. The outer array gets depth 4, the inner one 5, and the
// number would sit at 6.
std::optional<std::size_t> find_excess_nesting(std::string_view s) {
    struct Open {
        char close;         // ']' for an array, '}' for an inline table
        std::size_t depth;  // the depth of the array or table itself
    };
    std::vector<Open> open;     // never deeper than kMaxTomlDepth
    std::size_t section = 0;    // depth of the table named by the last [header]
    bool in_key = true;         // reading a key (or a header) rather than a value
    bool in_header = false;
    bool array_header = false;  // [[header]]
    std::size_t dots = 0;       // dots in the key or header read so far
    // The depth that a container would get if it opened at the current value position. It is set
    // at `=`, after `[` and after a comma in an array.
    std::size_t value_depth = 0;
    // Depth of the table the current key belongs to: the innermost inline table, or outside
    // brackets the table of the last header.
    auto key_base = [&] { return open.empty() ? section : open.back().depth; };
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == '#') {
            while (i + 1 < n && s[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            const bool basic = c == '"';
            // Three quotes have to be tested first, or the opening of a multi-line string would
            // read as an empty string followed by the start of another.
            if (i + 2 < n && s[i + 1] == c && s[i + 2] == c) {  // multi-line string
                std::size_t j = i + 3;
                for (;; ++j) {
                    if (j + 2 >= n) return std::nullopt;  // unterminated: the parser refuses it
                    // Steps over the escaped character, so an escaped quote does not count toward
                    // the closing three. Strings in single quotes have no escapes, and a backslash
                    // there is plain text.
                    if (basic && s[j] == '\\') {
                        ++j;
                    } else if (s[j] == c && s[j + 1] == c && s[j + 2] == c) {
                        break;
                    }
                }
                j += 2;
                // TOML lets the content end in one or two quotes, so after `"""a` a run of five
                // quotes closes on its last one. A single quote left over would look like the
                // start of a new string and hide the text behind it.
                for (int extra = 0; extra < 2 && j + 1 < n && s[j + 1] == c; ++extra) ++j;  // quotes of the content
                i = j;
            } else {
                std::size_t j = i + 1;
                for (; j < n && s[j] != c && s[j] != '\n'; ++j) {
                    if (basic && s[j] == '\\') ++j;
                }
                // A single-line string that meets a newline or the end of the text is a syntax
                // error. The scan can stop here, because everything before it was within the limit
                // and the parser will refuse the document.
                if (j >= n || s[j] != c) return std::nullopt;
                i = j;
            }
        } else if (c == '\n') {
            // A newline ends a statement only outside brackets. An array may run over several
            // lines, so inside one the state is left as it is.
            if (open.empty()) {
                in_key = true;
                in_header = false;
                dots = 0;
            }
        } else if (in_header) {
            if (c == '.') {
                if (++dots + 1 + (array_header ? 1 : 0) > kMaxTomlDepth) return i;
            } else if (c == ']') {
                // The last name in a header lies one deeper than its dots: `[a.b]` has one dot and
                // gives 2. `[[a.b]]` adds one level for the array that holds the tables and gives
                // 3.
                section = dots + 1 + (array_header ? 1 : 0);
                in_header = false;
                // Key mode stays off until the newline, so the second `]` of `[[a]]` matches no
                // branch that changes the state.
                in_key = false;
            }
        } else if (c == '}' && !open.empty() && open.back().close == '}') {
            // This branch stands ahead of the in_key one because the scan is in key mode right
            // after `{`. In `{}` the closing brace would otherwise pass for part of a key, and the
            // table would stay open.
            open.pop_back();
            in_key = false;
        } else if (in_key) {
            // A bracket starts a header only where a top-level key could start; in a value the
            // same character opens an array.
            if (c == '[' && open.empty() && dots == 0) {
                in_header = true;
                array_header = i + 1 < n && s[i + 1] == '[';
                if (array_header) ++i;
            } else if (c == '.') {
                // Each dot adds a table: at the second dot of a top-level `a.b.c` the sum is 0 + 1
                // + 2 = 3, the depth of `c`. The dot in a value such as `1.5` does not get here,
                // because key mode is off after `=`.
                if (key_base() + 1 + ++dots > kMaxTomlDepth) return i;
            } else if (c == '=') {
                in_key = false;
                value_depth = key_base() + 1 + dots;
                if (value_depth > kMaxTomlDepth) return i;
            }
        } else if (c == '[' || c == '{') {
            // The container takes value_depth as its own depth. Array elements lie one below it,
            // while the keys of an inline table get their depth from key_base.
            open.push_back({c == '[' ? ']' : '}', value_depth});
            if (c == '[') {
                if (++value_depth > kMaxTomlDepth) return i;
            } else {
                in_key = true;
                dots = 0;
            }
        } else if (c == ']' && !open.empty() && open.back().close == ']') {
            open.pop_back();
        } else if (c == ',' && !open.empty()) {
            if (open.back().close == ']') {
                // An earlier element may have raised value_depth. In `a = [[1], 2]` the inner
                // bracket raises it to 3, and the comma brings it back to 1 + 1 = 2 for the next
                // element.
                value_depth = open.back().depth + 1;
            } else {
                in_key = true;
                dots = 0;
            }
        }
    }
    return std::nullopt;
}

// Both results count from 1, and the column counts bytes, not characters. In `ab\ncd`, with \n as
// one newline byte, offset 4 is the `d`: one newline precedes it, so the line is 2, and that
// newline lies at offset 2, so the column is 4 - 2 = 2.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view s, std::size_t offset) {
    const std::string_view before = s.substr(0, offset);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
    return {line, column};
}

tl::expected<toml::table, Error> parse_toml(std::string_view text) {
    // Has to run before toml::parse: a stack overflow ends the process, whereas a parse_error can
    // be caught below.
    if (auto at = find_excess_nesting(text)) {
        const auto [line, column] = line_and_column(text, *at);
        return fail(ErrorKind::Format,
                    fmt::format("nested more than {} levels deep at line {}, column {}", kMaxTomlDepth, line, column));
    }
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(ErrorKind::Format, safe_parse_description(e.description()) + where(e.source()));
    }
}

tl::unexpected<Error> missing_field(std::string_view key, std::string_view context, const toml::node& table) {
    return fail(ErrorKind::Format, fmt::format("missing field `{}`{}{}", key, context, where(table.source())));
}

tl::unexpected<Error> invalid_type(std::string_view key, std::string_view expected, std::string_view context,
                                   const toml::node& node) {
    return fail(ErrorKind::Format,
                fmt::format("invalid type for `{}`{}: expected {}{}", key, context, expected, where(node.source())));
}

// Reads an optional array of strings.
tl::expected<std::vector<std::string>, Error> read_string_list(const toml::table& t, std::string_view key,
                                                                std::string_view context) {
    std::vector<std::string> out;
    const toml::node* n = t.get(key);
    // An absent key and an empty array give the same empty list, while one element of another type
    // fails the whole list.
    if (n == nullptr) return out;
    const toml::array* arr = n->as_array();
    if (arr == nullptr) return invalid_type(key, "an array of strings", context, *n);
    for (const toml::node& el : *arr) {
        const auto* s = el.as_string();
        if (s == nullptr) return invalid_type(key, "an array of strings", context, el);
        out.push_back(s->get());
    }
    return out;
}

// Opens a stored secret: a sealed value must open for the current user; anything else is plain. A
// value refused for its own sake becomes the reader's error "invalid value for `{key}`{context}: ...";
// a problem of the user key is passed on as it is.
tl::expected<crypto::SecretString, Error> open_stored_secret(std::string_view stored, std::string_view key,
                                                             std::string_view context, const toml::node& node) {
    if (!looks_sealed(stored)) return crypto::SecretString(std::string(stored));
    auto opened = user_secret_sealer()->open(stored);
    // The UserKey kind has to survive, because keep_files_waiting_for_user_key looks for it to
    // tell a file that may open again once the key is back from a damaged value. Wrapped as
    // Format, such a file would not be kept there.
    if (!opened && opened.error().kind != ErrorKind::UserKey) {
        return fail(ErrorKind::Format, fmt::format("invalid value for `{}`{}: {}{}", key, context,
                                                   to_string(opened.error()), where(node.source())));
    }
    return opened;
}

bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        // isxdigit is undefined for negative arguments, which a plain char may hold for bytes from
        // 0x80 up, hence the cast. Upper and lower case digits both pass.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// ---- TOML writing ------------------------------------------------------------------------------

tl::expected<std::string, Error> toml_string(std::string_view s) {
    // A TOML document must be UTF-8, so a string with stray bytes fails here instead of making a
    // file that no load could parse.
    if (!text::is_utf8(s)) return fail(ErrorKind::Format, "string is not valid UTF-8");
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (char ch : s) {
        // Unsigned, so the bytes of a multi-byte character compare as 0x80 or more and are copied
        // through. Where char is signed they would be negative and fall into the control range
        // below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
                else out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// The shortest decimal form that reads back to the same double, always with a fraction or exponent.
std::string toml_float(double v) {
    std::string s = fmt::format("{}", v);
    // A plain `1` would be read back as a TOML integer, so it becomes `1.0`. Forms such as `1e+20`
    // are floats already, and the `n` in the set catches `nan` and `inf`.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

tl::expected<std::string, Error> toml_string_list(std::string_view key, const std::vector<std::string>& items) {
    std::string out = fmt::format("{} = [", key);
    // Gives `key = []`, `key = ["a"]`, or one item per line, each with a trailing comma, which
    // TOML permits in arrays. `key` is written as it stands, so it must be a valid bare key.
    if (items.size() == 1) {
        auto s = toml_string(items[0]);
        if (!s) return s;
        out += *s;
    } else if (items.size() > 1) {
        out += "\n";
        for (const auto& item : items) {
            auto s = toml_string(item);
            if (!s) return s;
            out += "    " + *s + ",\n";
        }
    }
    out += "]\n";
    return out;
}

// Narrows a TOML number to a 32-bit float; non-finite values (nan, inf, out of range) count as absent.
std::optional<float> finite_f32(const toml::node& n) {
    double d;
    // Integers are accepted too, so a hand-written `sidebar_width = 240` works like `240.0`.
    if (const auto* f = n.as_floating_point()) d = f->get();
    else if (const auto* i = n.as_integer()) d = static_cast<double>(i->get());
    else return std::nullopt;
    const float f = static_cast<float>(d);
    // The test follows the narrowing because a double such as 1e39 is itself finite but lies
    // beyond the range of a float; testing `d` would let it through.
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------------

std::string to_string(const Error& e) {
    const auto prefixed = [&](std::string_view prefix) { return fmt::format("{}: {}", prefix, e.detail); };
    // The path is used by Read alone, so the other kinds must name the file in their detail if it
    // matters. The switch has no default label, which lets the compiler warn when a new kind gets
    // no case.
    switch (e.kind) {
        case ErrorKind::NoConfigDir: return std::string(kNoConfigDir);
        case ErrorKind::NoSavedIdentity: return "No saved identity to update";
        case ErrorKind::Read: return fmt::format("read {}: {}", e.path.string(), e.detail);
        case ErrorKind::Format:
        case ErrorKind::UserKey: return e.detail;
        case ErrorKind::ReadIdentity: return prefixed("read identity file");
        case ErrorKind::ParseIdentity: return prefixed("parse identity file");
        case ErrorKind::SerializeIdentity: return prefixed("serialize identity");
        case ErrorKind::WriteIdentity: return prefixed("write identity file");
        case ErrorKind::DeleteIdentity: return prefixed("delete identity file");
        case ErrorKind::SerializeRooms: return prefixed("serialize rooms");
        case ErrorKind::WriteRooms: return prefixed("write rooms file");
        case ErrorKind::DeleteRooms: return prefixed("delete rooms file");
        case ErrorKind::ReadOgCache: return prefixed("read og cache");
        case ErrorKind::SerializeOgCache: return prefixed("serialize og cache");
        case ErrorKind::WriteOgCache: return prefixed("write og cache");
        case ErrorKind::DeleteOgCache: return prefixed("delete og cache");
        case ErrorKind::ReadTweetCache: return prefixed("read tweet cache");
        case ErrorKind::SerializeTweetCache: return prefixed("serialize tweet cache");
        case ErrorKind::WriteTweetCache: return prefixed("write tweet cache");
    }
    return e.detail;
}

// ---- data directory and paths ------------------------------------------------------------------

std::optional<Path> config_dir(const DataDir& data_dir) {
    // A directory given by the caller wins; the default is asked for only when there is none.
    if (data_dir) return data_dir;
    return default_data_dir();
}

std::optional<Path> identity_path(const DataDir& d) { return file_in_data_dir(d, "identity.toml"); }
std::optional<Path> rooms_path(const DataDir& d) { return file_in_data_dir(d, "rooms.toml"); }
std::optional<Path> ui_settings_path(const DataDir& d) { return file_in_data_dir(d, "ui_settings.toml"); }
std::optional<Path> peer_volumes_path(const DataDir& d) { return file_in_data_dir(d, "peer_volumes.toml"); }
std::optional<Path> og_cache_path(const DataDir& d) { return file_in_data_dir(d, "og_cache.json"); }
std::optional<Path> tweet_cache_path(const DataDir& d) { return file_in_data_dir(d, "tweet_cache.json"); }

// ---- saving, reading and removing --------------------------------------------------------------

tl::expected<void, std::error_code> write_atomic(const Path& path, std::string_view bytes) {
    // Checked before anything on disk changes, so a refused save leaves the directory as it was.
    if (auto reason = kept_reason(path)) return tl::unexpected(kept_error(*reason));
    const Path parent = path.parent_path();
    if (auto ec = fsd::make_private_dirs(parent)) return tl::unexpected(ec);

    // Whatever stands at the temporary name (a stale temporary, or a link planted there) is removed, and
    // the name is created afresh, so that the write can never reach another file through it.
    Path tmp = path;
    // The temporary is a neighbour of the target, identity.tmp for identity.toml, because rename
    // works only within one file system. Data files whose names differ only in the extension would
    // share a temporary, so a new file needs a stem of its own.
    tmp.replace_extension("tmp");
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return tl::unexpected(last_error());
    // O_EXCL makes the open fail if something appears at the name after the unlink, instead of
    // writing into it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(last_error());
    std::error_code ec;
    // The umask can clear bits of the mode given to open. fchmod sets it to exactly 0600, readable
    // and writable by the owner only, before the first byte is written.
    if (::fchmod(fd, 0600) != 0) ec = last_error();
    std::size_t done = 0;
    while (!ec && done < bytes.size()) {
        // write may take less than it is offered: if it accepts 4096 of 10000 bytes, the next
        // round sends the other 5904 from offset 4096. EINTR means a signal arrived before any
        // byte was taken, so the same range is tried again.
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
        } else {
            done += static_cast<std::size_t>(w);
        }
    }
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // pointing to an empty or partial file.
    if (!ec && ::fsync(fd) != 0) ec = last_error();
    // close runs after an error as well, so the descriptor does not leak, and the first error is
    // the one reported.
    if (::close(fd) != 0 && !ec) ec = last_error();
    // The old file is still untouched at this point. An unfinished temporary stays behind, and the
    // next save of the same file unlinks it.
    if (ec) return tl::unexpected(ec);

    if (::rename(tmp.c_str(), path.c_str()) != 0) return tl::unexpected(last_error());
    // The rename changes an entry of the directory, which the fsync of the file itself does not
    // cover.
    fsd::sync_directory(parent);
    return {};
}

namespace detail {

// Has three outcomes: an empty optional if there is no file, the text, or an error once the file
// is marked as kept. Callers must not mix up the first and the last, since no file means a fresh
// start and an error may hide saved data.
tl::expected<std::optional<std::string>, Error> read_toml_text(const Path& path) {
    struct stat st {};
    std::error_code failure;
    if (::stat(path.c_str(), &st) != 0) {
        // Only a name that is not there is no file; any other failure may hide one.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        failure = last_error();
    } else if (auto text = fsd::read_text_file(path)) {
        return std::optional<std::string>(std::move(*text));
    } else {
        failure = text.error();
    }
    keep(path, KeepReason::Unreadable);
    return tl::unexpected(Error{ErrorKind::Read, fsd::describe(failure), path});
}

// Moves a file out of the way so that its name is free for a new save while the old content
// survives. For identity.toml the names tried are identity.toml.corrupt, then
// identity.toml.corrupt.1 and so on up to .999.
void set_aside_corrupt(const Path& path, std::string_view reason) {
    Path base = path;
    base.replace_extension("toml.corrupt");
    bool logged = false;
    std::error_code failure;
    constexpr int kMaxCopies = 1000;
    for (int i = 0; i < kMaxCopies; ++i) {
        const Path candidate = i == 0 ? base : Path(base.string() + "." + std::to_string(i));
        if (fsd::entry_exists(candidate)) continue;
        if (!logged) {
            logging::warn(kTarget, "{} is corrupt ({}), renaming to {}", path.string(), reason, candidate.string());
            logged = true;
        }
        // The check above only skips names known to be taken; this call decides. If another
        // process takes the name in between, it reports file_exists and the loop moves on to the
        // next number.
        failure = fsd::rename_no_replace(path, candidate);
        if (!failure) {
            // The content now lives under another name, so an older entry for this path has
            // nothing left to protect.
            release_kept(path);
            fsd::sync_directory(path.parent_path());
            return;
        }
        if (failure == std::errc::no_such_file_or_directory && !fsd::entry_exists(path)) return;  // already gone
        // Another kind of failure, such as a directory without write permission, would most likely
        // meet the next names too, so the loop gives up.
        if (failure != std::errc::file_exists) break;
    }
    // `logged` is still false here if each candidate name was taken. `failure` is then empty as
    // well, and the message below says "no free name".
    if (!logged) logging::warn(kTarget, "{} is corrupt ({})", path.string(), reason);
    logging::warn(kTarget, "could not move {} aside ({}); it is kept and will not be overwritten", path.string(),
                  failure ? fsd::describe(failure) : std::string("no free name"));
    // The content still stands under its own name, and this entry is what stops the next save from
    // replacing it.
    keep(path, KeepReason::FailedSetAside);
}

// `why` is stored with the entry because seal_secret repeats it when it refuses. The returned
// Error leaves its path empty: the detail already names the file, and to_string returns a UserKey
// detail as it is.
Error keep_for_user_key(const Path& path, const Error& key_error) {
    const std::string why = to_string(key_error);
    logging::error(kTarget,
                   "{} holds sealed values that cannot be opened ({}); it is kept as it is, and nothing new is "
                   "sealed until the user key is back",
                   path.string(), why);
    keep(path, KeepReason::UserKey, why);
    return Error{ErrorKind::UserKey, fmt::format("cannot open the sealed values in {}: {}", path.string(), why), {}};
}

// To be called only after the content has been read and understood, because from then on a save
// may replace the file and delete_file may remove it.
void release(const Path& path) { release_kept(path); }

}  // namespace detail

namespace {

// `what` is the kind under which a refusal or a failed unlink is reported. A missing file counts
// as success, so a second delete does no harm.
tl::expected<void, Error> delete_file(const std::optional<Path>& path, ErrorKind what) {
    if (!path) return fail(ErrorKind::NoConfigDir);
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return {};
    if (auto reason = kept_reason(*path)) return fail(what, fsd::describe(kept_error(*reason)));
    if (::unlink(path->c_str()) != 0) return fail(what, fsd::describe(last_error()));
    return {};
}

}  // namespace

tl::expected<void, Error> delete_rooms_file(const DataDir& data_dir) {
    return delete_file(rooms_path(data_dir), ErrorKind::DeleteRooms);
}

tl::expected<void, Error> delete_identity_file(const DataDir& data_dir) {
    return delete_file(identity_path(data_dir), ErrorKind::DeleteIdentity);
}

// ---- identity ----------------------------------------------------------------------------------

tl::expected<IdentityFile, Error> parse_identity(std::string_view text) {
    auto root = parse_toml(text);
    if (!root) return tl::unexpected(root.error());
    const toml::node* idn = root->get("identity");
    if (idn == nullptr) return missing_field("identity", "", *root);
    const toml::table* t = idn->as_table();
    if (t == nullptr) return invalid_type("identity", "a table", "", *idn);

    // toml++ iterates a table in key order, not in document order, so the positions are collected
    // and sorted to list the names as they were written. Only the keys of `[identity]` are
    // checked; other top-level entries are ignored.
    std::vector<std::pair<toml::source_position, std::string>> unexpected;
    for (auto&& [k, v] : *t) {
        if (k.str() != "phrase" && k.str() != "display_name") {
            unexpected.emplace_back(k.source().begin, std::string(k.str()));
        }
    }
    if (!unexpected.empty()) {
        std::sort(unexpected.begin(), unexpected.end(), [](const auto& a, const auto& b) {
            return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
        });
        std::string names;
        for (const auto& [pos, name] : unexpected) names += (names.empty() ? "" : ", ") + name;
        return fail(ErrorKind::Format,
                    fmt::format("unexpected keys in table: {}, available keys: phrase, display_name{}", names,
                                where(t->source())));
    }

    const toml::node* pn = t->get("phrase");
    if (pn == nullptr) return missing_field("phrase", "", *t);
    const auto* ps = pn->as_string();
    if (ps == nullptr) return invalid_type("phrase", "a string", "", *pn);
    const toml::node* dn = t->get("display_name");
    if (dn == nullptr) return missing_field("display_name", "", *t);
    const auto* ds = dn->as_string();
    if (ds == nullptr) return invalid_type("display_name", "a string", "", *dn);

    // The secret is opened last, after the shape of the table has been checked. A malformed file
    // thus gives a Format error whether or not the user key is present, and a UserKey error means
    // the rest of the table was in order.
    auto phrase = open_stored_secret(ps->get(), "phrase", "", *pn);
    if (!phrase) return tl::unexpected(phrase.error());
    IdentityFile file;
    file.identity.phrase = std::move(*phrase);
    file.identity.display_name = ds->get();
    return file;
}

tl::expected<std::string, Error> serialize_identity(std::string_view phrase, std::string_view display_name) {
    // toml_string sees only the sealed text further down, so stray bytes in the phrase have to be
    // caught before they are sealed.
    if (!text::is_utf8(phrase)) return fail(ErrorKind::Format, "string is not valid UTF-8");
    auto sealed = seal_secret(phrase);
    if (!sealed) return tl::unexpected(sealed.error());
    auto p = toml_string(*sealed);
    if (!p) return p;
    auto d = toml_string(display_name);
    if (!d) return d;
    return fmt::format("[identity]\nphrase = {}\ndisplay_name = {}\n", *p, *d);
}

tl::expected<std::string, Error> serialize_identity(const IdentityFile& file) {
    return serialize_identity(file.identity.phrase.view(), file.identity.display_name);
}

tl::expected<std::optional<IdentityFile>, Error> load_identity(const DataDir& data_dir) {
    auto path = identity_path(data_dir);
    if (!path) return fail(ErrorKind::NoConfigDir);
    auto loaded = load_toml(*path, [](std::string_view text) { return parse_identity(text); });
    if (!loaded) return tl::unexpected(loaded.error());
    // An empty optional means that no identity is saved. It is passed on as a success, so the
    // caller can tell it from a failed load.
    if (*loaded) logging::debug(kTarget, "Identity loaded from {}", path->string());
    return std::move(*loaded);
}

namespace {

// Before a save seals anything for the files of `dir`: a file there whose sealed values cannot be opened
// because the user key is missing or damaged is kept, as its load would keep it, so that the seal is
// refused instead of made under a new key that could never open those values. This finds the files that
// no load has read yet (the rooms file is read only once the node runs) and those read while the key was
// still there. A file that cannot be read or understood is left to its own load.
void keep_files_waiting_for_user_key(const Path& dir) {
    for (std::string_view name : {std::string_view("identity.toml"), std::string_view("rooms.toml")}) {
        const Path path = dir / name;
        // A file already in g_kept stays there under its first reason, and its problem is not
        // logged again at each save.
        if (kept_reason(path)) continue;
        auto text = fsd::read_text_file(path);
        if (!text) continue;
        std::optional<Error> failure;
        if (name == "identity.toml") {
            if (auto f = parse_identity(*text); !f) failure = f.error();
        } else if (auto f = parse_rooms(*text); !f) {
            failure = f.error();
        }
        // The parsers run here for their error alone, and what they parsed is dropped. The
        // returned Error is not needed either, since seal_secret builds its own message from the
        // entry.
        if (failure && failure->kind == ErrorKind::UserKey) (void)detail::keep_for_user_key(path, *failure);
    }
}

}  // namespace

tl::expected<void, Error> save_identity(const DataDir& data_dir, std::string_view phrase,
                                        std::string_view display_name) {
    auto path = identity_path(data_dir);
    if (!path) return fail(ErrorKind::NoConfigDir);
    // This covers identity.toml itself too: if its phrase is sealed and the key is gone, the new
    // phrase is refused at the seal, and the old one stays for the day the key returns.
    keep_files_waiting_for_user_key(path->parent_path());
    auto text = serialize_identity(phrase, display_name);
    if (!text) return fail(ErrorKind::SerializeIdentity, text.error());
    if (auto w = write_atomic(*path, *text); !w) return fail(ErrorKind::WriteIdentity, fsd::describe(w.error()));
    logging::debug(kTarget, "Identity saved to {}", path->string());
    return {};
}

tl::expected<void, Error> update_display_name(const DataDir& data_dir, std::string_view display_name) {
    auto path = identity_path(data_dir);
    if (!path) return fail(ErrorKind::NoConfigDir);
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return fail(ErrorKind::NoSavedIdentity);
    auto text = fsd::read_text_file(*path);
    if (!text) return fail(ErrorKind::ReadIdentity, fsd::describe(text.error()));
    // A parse failure here only returns: it neither moves the file nor adds it to g_kept.
    auto file = parse_identity(*text);
    if (!file) return fail(ErrorKind::ParseIdentity, file.error());
    detail::release(*path);  // read and understood: it may be replaced again
    file->identity.display_name = std::string(display_name);
    // identity.toml has just been parsed, so this mainly concerns rooms.toml. If the phrase was
    // stored plain, it could be read without the key, yet sealed room keys may still wait for it;
    // the name change is then refused at the seal.
    keep_files_waiting_for_user_key(path->parent_path());
    auto out = serialize_identity(*file);
    if (!out) return fail(ErrorKind::SerializeIdentity, out.error());
    if (auto w = write_atomic(*path, *out); !w) return fail(ErrorKind::WriteIdentity, fsd::describe(w.error()));
    logging::debug(kTarget, "Display name updated to '{}'", display_name);
    return {};
}

// ---- saved rooms -------------------------------------------------------------------------------

bool SavedRoom::operator==(const SavedRoom& o) const {
    if (invite_str != o.invite_str || peer_ids != o.peer_ids || peer_relay_urls != o.peer_relay_urls) return false;
    // Presence is compared first, so the last line reads the two keys only when both rooms have
    // one; two rooms without a key count as equal there.
    if (room_sk_hex.has_value() != o.room_sk_hex.has_value()) return false;
    return !room_sk_hex || room_sk_hex->str() == o.room_sk_hex->str();
}

tl::expected<RoomsFile, Error> parse_rooms(std::string_view text) {
    auto root = parse_toml(text);
    if (!root) return tl::unexpected(root.error());
    RoomsFile file;
    const toml::node* rn = root->get("rooms");
    // An empty file, or one without `rooms`, is a valid empty list.
    if (rn == nullptr) return file;
    const toml::array* arr = rn->as_array();
    if (arr == nullptr) return invalid_type("rooms", "an array of tables", "", *rn);
    std::size_t index = 0;
    for (const toml::node& el : *arr) {
        // Elements are numbered from 0. `index` has already moved on when the message for a
        // non-table is built, hence `index - 1` there: a bad first element is reported as element
        // 0.
        const std::string ctx = fmt::format(" in `rooms` element {}", index++);
        const toml::table* t = el.as_table();
        if (t == nullptr) {
            return fail(ErrorKind::Format, fmt::format("invalid type for `rooms` element {}: expected a table{}",
                                                       index - 1, where(el.source())));
        }
        SavedRoom room;
        const toml::node* inv = t->get("invite_str");
        if (inv == nullptr) return missing_field("invite_str", ctx, *t);
        const auto* invs = inv->as_string();
        if (invs == nullptr) return invalid_type("invite_str", "a string", ctx, *inv);
        room.invite_str = invs->get();
        // Both lists may be absent, and unknown keys of a room are ignored, unlike those in
        // `[identity]`. A wrong type in one room fails the whole file, so the caller gets no
        // shortened list that it might save back.
        auto ids = read_string_list(*t, "peer_ids", ctx);
        if (!ids) return tl::unexpected(ids.error());
        room.peer_ids = std::move(*ids);
        auto urls = read_string_list(*t, "peer_relay_urls", ctx);
        if (!urls) return tl::unexpected(urls.error());
        room.peer_relay_urls = std::move(*urls);
        if (const toml::node* sk = t->get("room_sk_hex")) {
            const auto* sks = sk->as_string();
            if (sks == nullptr) return invalid_type("room_sk_hex", "a string", ctx, *sk);
            // A sealed value is opened with the user key; a plain one must be exactly 64
            // hexadecimal digits. The error for other text does not quote it, as it may be a
            // mistyped key.
            if (looks_sealed(sks->get())) {
                auto opened = open_stored_secret(sks->get(), "room_sk_hex", ctx, *sk);
                if (!opened) return tl::unexpected(opened.error());
                room.room_sk_hex = std::move(*opened);
            } else if (is_hex64(sks->get())) {
                room.room_sk_hex = crypto::SecretString(sks->get());
            } else {
                return fail(ErrorKind::Format,
                            fmt::format("invalid value for `room_sk_hex`{}: expected 64 hexadecimal digits or a "
                                        "sealed key{}",
                                        ctx, where(sk->source())));
            }
        }
        file.rooms.push_back(std::move(room));
    }
    return file;
}

tl::expected<std::string, Error> serialize_rooms(const RoomsFile& file) {
    // The loop below would produce an empty text for no rooms. parse_rooms reads both forms alike,
    // but this one states the empty list outright.
    if (file.rooms.empty()) return std::string("rooms = []\n");
    std::string out;
    for (const SavedRoom& room : file.rooms) {
        if (!out.empty()) out += "\n";
        out += "[[rooms]]\n";
        auto inv = toml_string(room.invite_str);
        if (!inv) return inv;
        out += "invite_str = " + *inv + "\n";
        auto ids = toml_string_list("peer_ids", room.peer_ids);
        if (!ids) return ids;
        out += *ids;
        auto urls = toml_string_list("peer_relay_urls", room.peer_relay_urls);
        if (!urls) return urls;
        out += *urls;
        if (room.room_sk_hex) {
            // One key that cannot be sealed fails the whole text, so save_rooms stops before
            // write_atomic and the file on disk stays as it was.
            auto sealed = seal_secret(room.room_sk_hex->view());
            if (!sealed) return tl::unexpected(sealed.error());
            auto sk = toml_string(*sealed);
            if (!sk) return sk;
            out += "room_sk_hex = " + *sk + "\n";
        }
    }
    return out;
}

tl::expected<std::vector<SavedRoom>, Error> load_rooms(const DataDir& data_dir) {
    auto path = rooms_path(data_dir);
    if (!path) return fail(ErrorKind::NoConfigDir);
    auto loaded = load_toml(*path, [](std::string_view text) { return parse_rooms(text); });
    if (!loaded) return tl::unexpected(loaded.error());
    if (!*loaded) return std::vector<SavedRoom>{};
    logging::debug(kTarget, "Rooms loaded from {} ({} entries)", path->string(), (*loaded)->rooms.size());
    return std::move((*loaded)->rooms);
}

tl::expected<void, Error> save_rooms(const DataDir& data_dir, const std::vector<SavedRoom>& rooms) {
    auto path = rooms_path(data_dir);
    if (!path) return fail(ErrorKind::NoConfigDir);
    RoomsFile file{rooms};
    // Only room keys are sealed, so for a list without them the two files are not read and parsed
    // for this check.
    if (std::any_of(rooms.begin(), rooms.end(), [](const SavedRoom& r) { return r.room_sk_hex.has_value(); })) {
        keep_files_waiting_for_user_key(path->parent_path());
    }
    auto text = serialize_rooms(file);
    if (!text) return fail(ErrorKind::SerializeRooms, text.error());
    if (auto w = write_atomic(*path, *text); !w) return fail(ErrorKind::WriteRooms, fsd::describe(w.error()));
    logging::debug(kTarget, "Rooms saved to {} ({} entries)", path->string(), file.rooms.size());
    return {};
}

// ---- UI settings -------------------------------------------------------------------------------

UiSettings load_ui_settings(const DataDir& data_dir) {
    const UiSettings defaults;
    auto path = ui_settings_path(data_dir);
    if (!path) return defaults;
    // Reads the file directly and not through read_toml_text, so a failure adds nothing to g_kept
    // and simply gives the defaults.
    auto text = fsd::read_text_file(*path);
    if (!text) return defaults;
    auto root = parse_toml(*text);
    if (!root) return defaults;
    UiSettings out;
    if (const toml::node* w = root->get("sidebar_width")) {
        // A value of the wrong type gives the defaults for all fields, dropping what was read so
        // far. A non-finite number, by contrast, leaves just the width at its default.
        if (!w->is_floating_point() && !w->is_integer()) return defaults;
        if (auto f = finite_f32(*w)) out.sidebar_width = *f;
    }
    if (const toml::node* c = root->get("right_sidebar_collapsed")) {
        const auto* b = c->as_boolean();
        if (b == nullptr) return defaults;
        out.right_sidebar_collapsed = b->get();
    }
    return out;
}

tl::expected<std::string, Error> serialize_ui_settings(const UiSettings& settings) {
    // `nan` and `inf` are valid TOML floats, but finite_f32 drops them on load, so they are
    // refused here.
    if (!std::isfinite(settings.sidebar_width)) {
        return fail(ErrorKind::Format, "`sidebar_width` is not a finite number");
    }
    return fmt::format("sidebar_width = {}\nright_sidebar_collapsed = {}\n",
                       toml_float(static_cast<double>(settings.sidebar_width)),
                       settings.right_sidebar_collapsed ? "true" : "false");
}

// ---- peer volumes ------------------------------------------------------------------------------

tl::expected<PeerVolumesFile, Error> parse_peer_volumes(std::string_view text) {
    auto root = parse_toml(text);
    if (!root) return tl::unexpected(root.error());
    PeerVolumesFile file;
    const toml::node* vn = root->get("volumes");
    if (vn == nullptr) return file;
    const toml::table* t = vn->as_table();
    if (t == nullptr) return invalid_type("volumes", "a table", "", *vn);
    for (auto&& [k, v] : *t) {
        if (!v.is_floating_point() && !v.is_integer()) {
            return fail(ErrorKind::Format,
                        fmt::format("invalid type for a value in `volumes`: expected a number{}", where(v.source())));
        }
        // A non-finite number leaves out that one peer, whereas a value that is no number at all
        // fails the file.
        if (auto f = finite_f32(v)) file.volumes.emplace(std::string(k.str()), *f);
    }
    return file;
}

tl::expected<std::string, Error> serialize_peer_volumes(const PeerVolumesFile& file) {
    std::string out = "[volumes]\n";
    for (const auto& [key, volume] : file.volumes) {
        if (std::isnan(volume)) continue;
        // The key is written without quotes, and 64 hexadecimal digits always form a valid bare
        // TOML key. A NaN entry is skipped before its key is looked at.
        if (!is_hex64(key)) return fail(ErrorKind::Format, "a key of `volumes` is not a node id");
        // Widening to double is exact but brings out more digits: a float of 0.1 is written as
        // 0.10000000149011612, which narrows back to the same float.
        out += fmt::format("{} = {}\n", key, toml_float(static_cast<double>(volume)));
    }
    return out;
}

PeerVolumes load_peer_volumes(const DataDir& data_dir) {
    PeerVolumes out;
    auto path = peer_volumes_path(data_dir);
    if (!path) return out;
    auto loaded = load_toml(*path, [](std::string_view text) { return parse_peer_volumes(text); });
    // A missing file and a failed load both end in an empty set; the caller is not told which it
    // was.
    if (!loaded || !*loaded) return out;
    for (const auto& [key, volume] : (*loaded)->volumes) {
        // parse_peer_volumes does not check the keys, so one that does not decode to 32 bytes is
        // skipped here and the other peers still load.
        auto id = crypto::hex_decode_array<32>(key);
        if (id) out.insert(*id, volume);
    }
    return out;
}

void save_peer_volumes(const DataDir& data_dir, const PeerVolumes& volumes) {
    auto path = peer_volumes_path(data_dir);
    if (!path) return;
    // The file is rebuilt from `volumes` alone, so a peer that is set back to the default loses
    // its old line.
    PeerVolumesFile file;
    for (const auto& [id, volume] : volumes) {
        // Not a number, or the default: no line. An infinite volume is a number and is written ("inf").
        if (std::isnan(volume)) continue;
        // The tolerance is the float epsilon, about 1.19e-7, so rounding noise around the default
        // does not create a line.
        if (std::fabs(volume - kDefaultPeerVolume) <= std::numeric_limits<float>::epsilon()) continue;
        file.volumes.emplace(crypto::hex_encode(id), volume);
    }
    auto text = serialize_peer_volumes(file);
    if (!text) {
        logging::warn(kTarget, "Failed to serialize peer volumes: {}", to_string(text.error()));
        return;
    }
    // The caller gets no result: a failure is only logged, and the volumes stay unsaved.
    if (auto w = write_atomic(*path, *text); !w) {
        logging::warn(kTarget, "Failed to save peer volumes: {}", fsd::describe(w.error()));
    }
}

}  // namespace kelu_client::persistence
