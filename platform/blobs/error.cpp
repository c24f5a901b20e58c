/*
 * Builds the text shown for an Error and the ready-made failure values that both storage backends
 * return. to_string() combines the kind with the detail string, so code that fails supplies only
 * the variable part, such as a byte count or a hash in hex.
 */
#include <fmt/format.h>

#include "platform/blobs/storage.h"
#include "platform/crypto/crypto.h"

namespace blobs {

std::string to_string(const Error& e) {
    switch (e.kind) {
        case ErrorKind::Io: return fmt::format("io error: {}", e.detail);
        case ErrorKind::Database: return fmt::format("database error: {}", e.detail);
        case ErrorKind::NotFound: return fmt::format("blob not found: {}", e.detail);
        case ErrorKind::TooLarge: return fmt::format("blob too large: {} bytes", e.detail);
        case ErrorKind::Verify: return fmt::format("content does not match its hash: {}", e.detail);
        case ErrorKind::Connection: return fmt::format("connection failed: {}", e.detail);
        case ErrorKind::Protocol: return fmt::format("protocol error: {}", e.detail);
        case ErrorKind::Closed: return "store closed";
    }
    // Reached only when kind holds a number that names no enumerator, since the switch covers them
    // all.
    return e.detail;
}

namespace storage {

tl::unexpected<Error> fail(ErrorKind kind, std::string detail) { return tl::unexpected(Error{kind, std::move(detail)}); }

tl::unexpected<Error> not_found(const base::Hash32& hash) { return fail(ErrorKind::NotFound, crypto::hex_encode(hash)); }

}  // namespace storage
}  // namespace blobs
