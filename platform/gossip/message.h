// The overlay's messages on the wire. Every frame on a gossip stream carries one message for one
// topic: the 32-byte topic id, a one-byte kind, then the kind's body in the project's compact
// codec (little-endian integers, u64-length byte strings, u64-count sequences).
//
//   base::Bytes f = gossip::encode_frame(topic, gossip::Prune{});
//   auto in = gossip::decode_frame(f);          // Frame, or a DecodeError with a display text
//
// Membership messages (Join … ShuffleReply) follow HyParView; broadcast messages (Push … Prune)
// follow Plumtree. A node's `data` is its addressing information, opaque to this file and bounded
// by kMaxPeerData. The decoder checks every declared length and count against the input and the
// bounds below before it allocates, and refuses trailing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace gossip {

using NodeId = base::NodeId;
using TopicId = std::array<std::uint8_t, 32>;
// BLAKE3 of a message's content, keyed with its topic id.
using MessageId = base::Hash32;

// Largest addressing record carried for one node.
inline constexpr std::size_t kMaxPeerData = 1024;
// Most nodes in one shuffle or shuffle reply.
inline constexpr std::size_t kMaxShuffleNodes = 32;
// Most message ids in one IHave.
inline constexpr std::size_t kMaxIHaveIds = 1024;
// Bytes a frame may carry beyond a Push message's content (topic id and kind).
inline constexpr std::size_t kFrameOverhead = 33;
// Largest frame of any kind other than Push.
inline constexpr std::size_t kMaxControlFrame = 64 * 1024;

struct PeerInfo {
    NodeId id{};
    base::Bytes data;
    bool operator==(const PeerInfo&) const = default;
};

// A node asks to join the topic through the receiver. `missing_ms`: how far back (milliseconds)
// the sender may have missed broadcasts because a neighbour failed; 0 for a first join. The
// receiver then announces the ids it received in that span.
struct Join {
    std::uint32_t missing_ms = 0;
    base::Bytes data;
    bool operator==(const Join&) const = default;
};
// A random walk announcing a node that joined; `ttl` counts the hops left.
struct ForwardJoin {
    NodeId peer{};
    std::uint8_t ttl = 0;
    base::Bytes data;
    bool operator==(const ForwardJoin&) const = default;
};
// A request to become neighbours; a high-priority one is accepted even by a full active view.
// `missing_ms` as in Join.
struct Neighbor {
    bool high_priority = false;
    std::uint32_t missing_ms = 0;
    base::Bytes data;
    bool operator==(const Neighbor&) const = default;
};
// The answer to a Join or Neighbor request; `missing_ms` as in Join, for the other direction.
struct NeighborReply {
    bool accepted = false;
    std::uint32_t missing_ms = 0;
    base::Bytes data;
    bool operator==(const NeighborReply&) const = default;
};
// The sender drops the receiver from its active view. `alive`: the sender stays in the topic.
struct Disconnect {
    bool alive = false;
    bool operator==(const Disconnect&) const = default;
};
// A random walk exchanging samples of the views of `origin` and of the node where it ends.
struct Shuffle {
    PeerInfo origin;
    std::uint8_t ttl = 0;
    std::vector<PeerInfo> nodes;
    bool operator==(const Shuffle&) const = default;
};
struct ShuffleReply {
    std::vector<PeerInfo> nodes;
    bool operator==(const ShuffleReply&) const = default;
};
// A broadcast message, pushed eagerly. Its id is computed by the receiver, never sent.
struct Push {
    std::shared_ptr<const base::Bytes> content;
    bool operator==(const Push& o) const {
        return content == o.content || (content && o.content && *content == *o.content);
    }
};
// Ids of messages the sender has, announced lazily.
struct IHave {
    std::vector<MessageId> ids;
    bool operator==(const IHave&) const = default;
};
// Asks for a missing message and makes the link eager.
struct Graft {
    MessageId id{};
    bool operator==(const Graft&) const = default;
};
// Makes the link lazy: the receiver's eager pushes arrived twice.
struct Prune {
    bool operator==(const Prune&) const = default;
};

using Message = std::variant<Join, ForwardJoin, Neighbor, NeighborReply, Disconnect, Shuffle, ShuffleReply, Push,
                             IHave, Graft, Prune>;

// The kind's name for log records ("join", "gossip", …).
const char* kind_name(const Message& m);

struct Frame {
    TopicId topic{};
    Message message;
};

struct DecodeError {
    std::string text;
    bool operator==(const DecodeError&) const = default;
};
inline std::string to_string(const DecodeError& e) { return "malformed gossip frame: " + e.text; }

// The message id of `content` in `topic`.
MessageId message_id(const TopicId& topic, base::ByteView content);

base::Bytes encode_frame(const TopicId& topic, const Message& message);
// A Push message's content is the rest of the frame; the caller checks its size.
tl::expected<Frame, DecodeError> decode_frame(base::ByteView frame);

}  // namespace gossip

KELU_ERROR_FORMATTER(gossip::DecodeError);
