/*
 * Defines the byte string that stands for an entry, and builds signing, verifying and hashing on
 * it. sign_entry and verify_entry both go through signing_bytes, so any change to that layout
 * invalidates existing signatures and changes entry hashes. is_newer decides between two records,
 * with now_micros giving the time in the unit of a clock-based timestamp.
 */
#include "platform/docs/entry.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace docs {

namespace {

// Leads the signed bytes, so a signature over an entry cannot pass for one over a message of
// another kind made with the same keys.
constexpr std::string_view kSigningDomain = "kelu/docs/entry/1";

}  // namespace

std::string to_string(const Error& e) {
    switch (e.kind) {
        case ErrorKind::Io: return "io error: " + e.detail;
        case ErrorKind::Database: return "database error: " + e.detail;
        case ErrorKind::NotFound: return "document not found: " + e.detail;
        case ErrorKind::AuthorNotFound: return "author not found: " + e.detail;
        case ErrorKind::ReadOnly: return "document is read-only: " + e.detail;
        case ErrorKind::InvalidEntry: return "invalid entry: " + e.detail;
        case ErrorKind::Blobs: return "blob store: " + e.detail;
        case ErrorKind::Connection: return "connection failed: " + e.detail;
        case ErrorKind::Protocol: return "sync protocol error: " + e.detail;
        case ErrorKind::Refused: return "sync refused by the peer: " + e.detail;
        // The detail is a bare count here: "3" gives "missed 3 events".
        case ErrorKind::Lagged: return "missed " + e.detail + " events";
        case ErrorKind::DocClosed: return "document closed";
        case ErrorKind::Closed: return "store closed";
    }
    return "unknown error";
}

std::string hex_id(const std::array<std::uint8_t, 32>& id) { return crypto::hex_encode(id); }

// With write access the id is derived from the secret seed on each call; with read access it is
// stored directly.
NamespaceId Capability::id() const {
    if (const auto* s = secret()) return crypto::public_key_from_seed(*s);
    return std::get<NamespaceId>(v_);
}

// Fixed layout with little-endian integers. A 5-byte key gives 17 + 32 + 32 + 2 + 5 + 32 + 16 =
// 136 bytes. The size must match the puts below exactly, since they write without bounds checks.
base::Bytes signing_bytes(const Entry& e) {
    // Sized once and filled in place (g++ 12 misreads growing inserts here as overflows).
    base::Bytes out(kSigningDomain.size() + 32 + 32 + 2 + e.key.size() + 32 + 16);
    auto* p = out.data();
    auto put = [&p](const auto* data, std::size_t n) {
        // An empty key may have a null data pointer, which memcpy does not allow even for zero
        // bytes.
        if (n > 0) std::memcpy(p, data, n);
        p += n;
    };
    put(kSigningDomain.data(), kSigningDomain.size());
    put(e.namespace_id.data(), 32);
    put(e.author.data(), 32);
    // Low byte first: a length of 300 becomes 2c 01. Only 16 bits are written, so the key must not
    // exceed 65535 bytes.
    const std::uint8_t klen[2] = {static_cast<std::uint8_t>(e.key.size()), static_cast<std::uint8_t>(e.key.size() >> 8)};
    put(klen, 2);
    put(e.key.data(), e.key.size());
    put(e.record.content_hash.data(), 32);
    std::uint8_t nums[16];
    // The length fills bytes 0 to 7 and the timestamp 8 to 15. Shifting makes the result
    // independent of the host's byte order.
    for (int i = 0; i < 8; ++i) {
        nums[i] = static_cast<std::uint8_t>(e.record.content_len >> (8 * i));
        nums[8 + i] = static_cast<std::uint8_t>(e.record.timestamp >> (8 * i));
    }
    put(nums, 16);
    return out;
}

// Leaves the signatures out, so it depends on the entry alone.
base::Hash32 entry_hash(const Entry& e) { return crypto::blake3(signing_bytes(e)); }

SignedEntry sign_entry(Entry e, const crypto::SigningKey& namespace_key, const crypto::SigningKey& author_key) {
    // Computed before e is moved from below; both keys sign the same bytes.
    const auto msg = signing_bytes(e);
    SignedEntry s;
    s.namespace_signature = namespace_key.sign(msg);
    s.author_signature = author_key.sign(msg);
    s.entry = std::move(e);
    return s;
}

// The size limits come first, as they are cheap and keep an oversized key from being copied and
// hashed. The ids are themselves the public keys, so no key lookup is needed.
Result<void> verify_entry(const SignedEntry& e) {
    if (e.entry.key.size() > kMaxKeyLength)
        return fail(ErrorKind::InvalidEntry, fmt::format("key of {} bytes is longer than {}", e.entry.key.size(),
                                                         kMaxKeyLength));
    if (e.entry.record.content_len > kMaxContentLength)
        return fail(ErrorKind::InvalidEntry, fmt::format("content of {} bytes is longer than {}",
                                                         e.entry.record.content_len, kMaxContentLength));
    const auto msg = signing_bytes(e.entry);
    if (!crypto::verify(e.entry.namespace_id, msg, e.namespace_signature))
        return fail(ErrorKind::InvalidEntry, "bad document signature");
    if (!crypto::verify(e.entry.author, msg, e.author_signature))
        return fail(ErrorKind::InvalidEntry, "bad author signature");
    return {};
}

// A strict order: with equal timestamps the larger hash wins, then the larger length, so peers
// holding the same two records pick the same one whatever order they arrived in. Identical records
// are not newer than each other.
bool is_newer(const Record& a, const Record& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    if (a.content_hash != b.content_hash) return a.content_hash > b.content_hash;
    return a.content_len > b.content_len;
}

std::string_view to_string(ContentStatus s) {
    switch (s) {
        case ContentStatus::Complete: return "Complete";
        case ContentStatus::Incomplete: return "Incomplete";
        case ContentStatus::Missing: return "Missing";
    }
    return "Missing";
}

std::uint64_t now_micros() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // A clock set before the epoch gives 0. Casting a negative count such as -1 would give the
    // largest possible timestamp, which would win in is_newer.
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace docs
