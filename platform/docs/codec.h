// The frames of the document sync protocol (ALPN kAlpn). Each frame travels as one
// length-prefixed frame of p2p/framing.h, at most kMaxFrameSize bytes.
//
// A sync stream (bidirectional, opened by the side that starts):
//   starter:  SyncOpen, then its first message
//   then both sides alternate messages; a message is one or more Parts frames, the last one marked
//   end_of_message. A message marked final asks for no answer: its sender finishes the stream.
//   The side that cannot or will not sync answers Abort and finishes.
// A push stream (bidirectional, opened by the side that wrote): Push, answered by PushAck or Abort.
//
// All integers little-endian. Within a frame:
//   SyncOpen  u8 0 | u8 version | doc id[32]
//   Parts     u8 1 | u8 flags (1 end of message, 2 final) | u32 n | n parts
//   Abort     u8 2 | u16 n | n bytes of text
//   Push      u8 3 | u8 version | doc id[32] | u32 n | n entries
//   PushAck   u8 4
//   part:     u8 kind, then
//             0 fingerprint: range | u64 count | sum[32]
//             1 items:       range | u8 have_local (0 or 1) | u32 n | n entries
//             2 hashes:      range | u32 n (at most kMaxHashesPerPart) | n hashes[32]
//             3 want:        u32 n (at most kMaxHashesPerPart) | n hashes[32]
//   range:    u8 n (at most 32) | n bytes of lo | u8 n (0xff: open end, else at most 32) | n bytes of hi
//   entry:    author[32] | u16 n (at most kMaxKeyLength) | n key bytes | content hash[32] |
//             u64 content length | u64 timestamp | document signature[64] | author signature[64]
// The document id of an entry is not carried: it is the stream's document.
//
// Decoding checks every count and length against the bytes left before it allocates, refuses
// unknown kinds, flags and trailing bytes, and never verifies signatures (check_part does).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/docs/entry.h"
#include "platform/docs/reconcile.h"

namespace docs {

inline constexpr std::string_view kAlpn = "kelu/docs/1";
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxFrameSize = 1u << 20;
// The smallest encoded entry (an empty key).
inline constexpr std::size_t kMinEntrySize = 32 + 2 + 32 + 8 + 8 + 64 + 64;
// The longest Abort text kept.
inline constexpr std::size_t kMaxAbortText = 256;

struct SyncOpen {
    std::uint8_t version = kProtocolVersion;
    NamespaceId namespace_id{};
    bool operator==(const SyncOpen&) const = default;
};

struct PartsFrame {
    bool end_of_message = true;
    bool final = false;  // implies end_of_message
    std::vector<Part> parts;
    bool operator==(const PartsFrame&) const = default;
};

struct Abort {
    std::string reason;
    bool operator==(const Abort&) const = default;
};

struct Push {
    std::uint8_t version = kProtocolVersion;
    NamespaceId namespace_id{};
    std::vector<SignedEntry> entries;  // all of namespace_id
    bool operator==(const Push&) const = default;
};

struct PushAck {
    bool operator==(const PushAck&) const = default;
};

using Frame = std::variant<SyncOpen, PartsFrame, Abort, Push, PushAck>;

base::Bytes encode_frame(const Frame& f);
// Decodes one whole frame. Entries of a Parts frame get `stream_ns` as their document (a Push
// carries its own). Fails with Protocol.
Result<Frame> decode_frame(base::ByteView bytes, const NamespaceId& stream_ns);

// The encoded size of one entry and of one part, to fill frames up to a size.
std::size_t encoded_size(const SignedEntry& e);
std::size_t encoded_size(const Part& p);

}  // namespace docs
