// The values of the replicated document store: documents (namespaces), authors, capabilities,
// entries and their signatures, and the store's error type. Pure values; nothing here touches a
// database or the network.
//
// A document is an Ed25519 key pair: its id is the public key, and holding the secret is write
// access. An author is an Ed25519 key pair too. An entry maps (document, author, key) to a record
// (content hash, content length, timestamp in microseconds) and is signed by both keys over the
// same bytes; one record is kept per (author, key), and the newer record wins (is_newer).
//
//   auto e = docs::sign_entry(docs::Entry{ns.public_key(), author.public_key(), key, record}, ns, author);
//   if (auto ok = docs::verify_entry(e); !ok) ... refused
//   docs::entry_hash(e.entry)        // the entry's name in set reconciliation
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/crypto/crypto.h"

namespace docs {

// A document's id: the public key of its Ed25519 key pair.
using NamespaceId = std::array<std::uint8_t, 32>;
// An author's id: the public key of its Ed25519 key pair.
using AuthorId = std::array<std::uint8_t, 32>;
using Signature = crypto::Signature;

// The longest entry key the store takes, locally or from a peer.
inline constexpr std::size_t kMaxKeyLength = 1024;
// The largest content an entry may name: the largest value of the blob store.
inline constexpr std::uint64_t kMaxContentLength = 32ull << 20;

enum class ErrorKind : std::uint8_t {
    Io,            // "io error: {}"
    Database,      // "database error: {}"
    NotFound,      // "document not found: {}"         (document id as 64 hex digits)
    AuthorNotFound,// "author not found: {}"           (author id as 64 hex digits)
    ReadOnly,      // "document is read-only: {}"      (document id)
    InvalidEntry,  // "invalid entry: {}"
    Blobs,         // "blob store: {}"
    Connection,    // "connection failed: {}"
    Protocol,      // "sync protocol error: {}"
    Refused,       // "sync refused by the peer: {}"
    Lagged,        // "missed {} events"               (a subscriber fell behind)
    DocClosed,     // "document closed"
    Closed,        // "store closed"
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    std::string detail;
    bool operator==(const Error&) const = default;
};
std::string to_string(const Error& e);

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
    return tl::unexpected(Error{kind, std::move(detail)});
}

// Lower-case hex of a 32-byte id.
std::string hex_id(const std::array<std::uint8_t, 32>& id);

// The right to a document: its secret (write) or only its id (read).
class Capability {
public:
    enum class Kind : std::uint8_t { Write, Read };

    static Capability write(const crypto::Seed& secret) { return Capability(secret); }
    static Capability read(const NamespaceId& id) { return Capability(id); }

    Kind kind() const { return std::holds_alternative<crypto::Seed>(v_) ? Kind::Write : Kind::Read; }
    // The document id (derived from the secret for write access).
    NamespaceId id() const;
    // The secret; only for write access.
    const crypto::Seed* secret() const { return std::get_if<crypto::Seed>(&v_); }

    bool operator==(const Capability& o) const { return v_ == o.v_; }

private:
    explicit Capability(const crypto::Seed& s) : v_(s) {}
    explicit Capability(const NamespaceId& id) : v_(id) {}
    std::variant<crypto::Seed, NamespaceId> v_;
};

struct Record {
    base::Hash32 content_hash{};   // BLAKE3 of the content
    std::uint64_t content_len = 0;
    std::uint64_t timestamp = 0;   // microseconds since the Unix epoch
    bool operator==(const Record&) const = default;
};

struct Entry {
    NamespaceId namespace_id{};
    AuthorId author{};
    base::Bytes key;
    Record record;
    bool operator==(const Entry&) const = default;
};

struct SignedEntry {
    Entry entry;
    Signature namespace_signature{};
    Signature author_signature{};
    bool operator==(const SignedEntry&) const = default;
};

// The bytes both keys sign: a domain tag, the document id, the author id, the key (u16 length),
// the content hash, the content length and the timestamp (u64 little-endian).
base::Bytes signing_bytes(const Entry& e);
// BLAKE3 of the signing bytes: names an entry (identity and record) in set reconciliation.
base::Hash32 entry_hash(const Entry& e);

// Signs with the document key and the author key. The keys must be the entry's (not checked).
SignedEntry sign_entry(Entry e, const crypto::SigningKey& namespace_key, const crypto::SigningKey& author_key);
// Refuses an over-long key, content longer than kMaxContentLength and either signature that does
// not verify (InvalidEntry).
Result<void> verify_entry(const SignedEntry& e);

// Whether record `a` replaces record `b` of the same (author, key): the later timestamp wins; at
// equal timestamps the larger content hash, then the longer content, so every replica picks the same.
bool is_newer(const Record& a, const Record& b);

// What inserting an entry did.
enum class InsertOutcome : std::uint8_t {
    Inserted,  // no entry of that (author, key) was there
    Replaced,  // it replaced an older record
    Older,     // a newer record is kept; nothing changed
    Same,      // the same record is there already
};
inline bool stored(InsertOutcome o) { return o == InsertOutcome::Inserted || o == InsertOutcome::Replaced; }

// Whether a document's content is in the local blob store.
enum class ContentStatus : std::uint8_t { Complete, Incomplete, Missing };
// "Complete", "Incomplete", "Missing".
std::string_view to_string(ContentStatus s);

enum class SortDirection : std::uint8_t { Asc, Desc };

// A flat query of a document's entries: every (author, key) entry whose key starts with
// `key_prefix`, sorted by key then author.
struct Query {
    base::Bytes key_prefix;
    SortDirection direction = SortDirection::Asc;
    std::optional<std::uint64_t> limit;
    std::uint64_t offset = 0;
    bool include_empty = false;  // entries with zero-length content
};

// Microseconds since the Unix epoch by the system clock (0 before 1970).
std::uint64_t now_micros();

}  // namespace docs

KELU_ERROR_FORMATTER(docs::Error);
