// The error of the data-directory code: what failed (the kind, which fixes the text's prefix) and the
// underlying error's own text.
//
//   auto loaded = persistence::load_rooms(dir);
//   if (!loaded) log::warn(kTarget, "{}", loaded.error());         // "read /d/rooms.toml: ..."
//   if (!loaded && loaded.error().kind == persistence::ErrorKind::UserKey) { ... show it ... }
//
// Texts never quote a file's content: readers name the fault, line and column.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/base/error.h"

namespace kelu_client::persistence {

enum class ErrorKind : std::uint8_t {
    NoConfigDir,          // "No config directory available"
    NoSavedIdentity,      // "No saved identity to update"
    Read,                 // "read {path}: {detail}"  (a TOML data file could not be read)
    Format,               // "{detail}"  (a reader's or writer's own text: a file or value is refused)
    UserKey,              // "{detail}"  (the per-user key that opens sealed values is unavailable)
    ReadIdentity,         // "read identity file: {detail}"
    ParseIdentity,        // "parse identity file: {detail}"
    SerializeIdentity,    // "serialize identity: {detail}"
    WriteIdentity,        // "write identity file: {detail}"
    DeleteIdentity,       // "delete identity file: {detail}"
    SerializeRooms,       // "serialize rooms: {detail}"
    WriteRooms,           // "write rooms file: {detail}"
    DeleteRooms,          // "delete rooms file: {detail}"
    ReadOgCache,          // "read og cache: {detail}"
    SerializeOgCache,     // "serialize og cache: {detail}"
    WriteOgCache,         // "write og cache: {detail}"
    DeleteOgCache,        // "delete og cache: {detail}"
    ReadTweetCache,       // "read tweet cache: {detail}"
    SerializeTweetCache,  // "serialize tweet cache: {detail}"
    WriteTweetCache,      // "write tweet cache: {detail}"
};

struct Error {
    ErrorKind kind = ErrorKind::Format;
    std::string detail;
    std::filesystem::path path;  // the file of a Read error

    bool operator==(const Error&) const = default;
};

// The display text, e.g. "write rooms file: No space left on device (os error 28)".
std::string to_string(const Error& e);

inline tl::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
    return tl::unexpected(Error{kind, std::move(detail), {}});
}

// The same failure under an operation's prefix: "serialize identity: " + the inner text. A problem of
// the per-user key stays of kind UserKey (with the prefixed text), so that callers can tell it from a
// damaged file.
inline tl::unexpected<Error> fail(ErrorKind kind, const Error& inner) {
    Error e{kind, to_string(inner), {}};
    if (inner.kind == ErrorKind::UserKey) e = Error{ErrorKind::UserKey, to_string(e), {}};
    return tl::unexpected(std::move(e));
}

}  // namespace kelu_client::persistence

KELU_ERROR_FORMATTER(kelu_client::persistence::Error);
