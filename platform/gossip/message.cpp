/*
 * Turns gossip messages into frames and back. A frame is the 32-byte topic, one kind byte and a
 * body whose layout depends on the kind. encode_frame takes the kind byte from the variant index
 * and put_body writes the fields; decode_frame reads the same fields in the same order through
 * read_body and its helpers. Decoding treats each length and count as a claim to be checked before
 * memory is set aside for it, and the first failure ends it with a DecodeError. There is no shared
 * state, so calls are independent of each other.
 */
#include "platform/gossip/message.h"

#include "platform/crypto/crypto.h"
#include "platform/wire/wire.h"

namespace gossip {

namespace {

// The values are the kind bytes on the wire and must equal the positions of the alternatives in
// Message, because encode_frame writes message.index() while read_body switches on these names.
// Reordering either side alone makes peers read one message as another.
enum Kind : std::uint8_t {
    kJoin = 0,
    kForwardJoin = 1,
    kNeighbor = 2,
    kNeighborReply = 3,
    kDisconnect = 4,
    kShuffle = 5,
    kShuffleReply = 6,
    kPush = 7,
    kIHave = 8,
    kGraft = 9,
    kPrune = 10,
    kKindCount = 11,
};

// ---- encoding ----------------------------------------------------------------------------------

template <class W>
void put_peer(W& w, const PeerInfo& p) {
    w.fixed(p.id);
    w.bytes(p.data);
}

template <class W>
void put_peers(W& w, const std::vector<PeerInfo>& nodes) {
    w.seq_len(nodes.size());
    for (const auto& n : nodes) put_peer(w, n);
}

// Field order here is the wire format and has to match read_body. A type without a branch would
// compile and be sent with an empty body, so a new message needs one here too. List and data
// limits are not checked on this side: a sender that exceeds them produces a frame that
// decode_frame refuses.
template <class W>
void put_body(W& w, const Message& m) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Join>) {
                w.u32(v.missing_ms);
                w.bytes(v.data);
            } else if constexpr (std::is_same_v<T, ForwardJoin>) {
                w.fixed(v.peer);
                w.u8(v.ttl);
                w.bytes(v.data);
            } else if constexpr (std::is_same_v<T, Neighbor>) {
                w.boolean(v.high_priority);
                w.u32(v.missing_ms);
                w.bytes(v.data);
            } else if constexpr (std::is_same_v<T, NeighborReply>) {
                w.boolean(v.accepted);
                w.u32(v.missing_ms);
                w.bytes(v.data);
            } else if constexpr (std::is_same_v<T, Disconnect>) {
                w.boolean(v.alive);
            } else if constexpr (std::is_same_v<T, Shuffle>) {
                put_peer(w, v.origin);
                w.u8(v.ttl);
                put_peers(w, v.nodes);
            } else if constexpr (std::is_same_v<T, ShuffleReply>) {
                put_peers(w, v.nodes);
            } else if constexpr (std::is_same_v<T, Push>) {
                // No length is written, so the content ends where the frame ends and nothing may
                // follow it. Null content writes nothing and comes back from decoding as an empty,
                // non-null buffer.
                if (v.content) w.fixed(*v.content);  // the rest of the frame
            } else if constexpr (std::is_same_v<T, IHave>) {
                w.seq_len(v.ids.size());
                for (const auto& id : v.ids) w.fixed(id);
            } else if constexpr (std::is_same_v<T, Graft>) {
                w.fixed(v.id);
            } else if constexpr (std::is_same_v<T, Prune>) {
            }
        },
        m);
}

// ---- decoding ----------------------------------------------------------------------------------

using Fail = tl::unexpected<DecodeError>;

Fail fail(std::string text) { return Fail(DecodeError{std::move(text)}); }
Fail fail(const wire::Error& e) { return Fail(DecodeError{to_string(e)}); }
Fail fail(DecodeError e) { return Fail(std::move(e)); }

// Expands to several statements and leaves two variables in the enclosing scope, so it cannot be
// the body of an unbraced if, and each case using it needs its own braces. The fail overloads let
// it pass on both reader errors and DecodeErrors.
#define GOSSIP_READ(var, expr)                  \
    auto var##_r = (expr);                      \
    if (!var##_r) return fail(var##_r.error()); \
    auto var = std::move(*var##_r)

tl::expected<base::Bytes, DecodeError> read_data(wire::Reader& r) {
    GOSSIP_READ(len, r.u64());
    // Both checks come before the allocation, so a short frame claiming a huge length costs no
    // memory. The first also keeps the cast to size_t from truncating.
    if (len > kMaxPeerData) return fail("peer data of " + std::to_string(len) + " bytes");
    if (len > r.remaining()) return fail(wire::Error::end_of_input());
    base::Bytes out(static_cast<std::size_t>(len));
    if (auto ok = r.fixed(out); !ok) return fail(ok.error());
    return out;
}

tl::expected<PeerInfo, DecodeError> read_peer(wire::Reader& r) {
    PeerInfo p;
    GOSSIP_READ(id, r.array<32>());
    p.id = id;
    GOSSIP_READ(data, read_data(r));
    p.data = std::move(data);
    return p;
}

tl::expected<std::vector<PeerInfo>, DecodeError> read_peers(wire::Reader& r) {
    GOSSIP_READ(n, r.seq_len());
    if (n > kMaxShuffleNodes) return fail(std::to_string(n) + " nodes in a shuffle");
    std::vector<PeerInfo> out;
    // 32 + 8 is the smallest encoded peer: its id and the length of empty data. The count is only
    // the sender's claim, so the reservation is bounded by it.
    out.reserve(r.bounded_reserve(n, 32 + 8, kMaxShuffleNodes));
    for (std::uint64_t i = 0; i < n; ++i) {
        auto p = read_peer(r);
        if (!p) return Fail(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

tl::expected<Message, DecodeError> read_body(std::uint8_t kind, wire::Reader& r) {
    switch (kind) {
    case kJoin: {
        GOSSIP_READ(missing, r.u32());
        GOSSIP_READ(data, read_data(r));
        return Join{missing, std::move(data)};
    }
    case kForwardJoin: {
        ForwardJoin m;
        GOSSIP_READ(peer, r.array<32>());
        GOSSIP_READ(ttl, r.u8());
        GOSSIP_READ(data, read_data(r));
        m.peer = peer;
        m.ttl = ttl;
        m.data = std::move(data);
        return m;
    }
    case kNeighbor: {
        GOSSIP_READ(high, r.boolean());
        GOSSIP_READ(missing, r.u32());
        GOSSIP_READ(data, read_data(r));
        return Neighbor{high, missing, std::move(data)};
    }
    case kNeighborReply: {
        GOSSIP_READ(accepted, r.boolean());
        GOSSIP_READ(missing, r.u32());
        GOSSIP_READ(data, read_data(r));
        return NeighborReply{accepted, missing, std::move(data)};
    }
    case kDisconnect: {
        GOSSIP_READ(alive, r.boolean());
        return Disconnect{alive};
    }
    case kShuffle: {
        Shuffle m;
        GOSSIP_READ(origin, read_peer(r));
        GOSSIP_READ(ttl, r.u8());
        GOSSIP_READ(nodes, read_peers(r));
        m.origin = std::move(origin);
        m.ttl = ttl;
        m.nodes = std::move(nodes);
        return m;
    }
    case kShuffleReply: {
        GOSSIP_READ(nodes, read_peers(r));
        return ShuffleReply{std::move(nodes)};
    }
    case kPush: {
        // The content is the rest of the frame.
        auto rest = r.rest();
        // Copies the bytes out of the frame, so the message stays valid after the frame's buffer
        // is gone; copies of the message then share this one buffer.
        return Push{std::make_shared<const base::Bytes>(rest.begin(), rest.end())};
    }
    case kIHave: {
        GOSSIP_READ(n, r.seq_len());
        if (n > kMaxIHaveIds) return fail(std::to_string(n) + " ids in an announcement");
        IHave m;
        m.ids.reserve(r.bounded_reserve(n, 32, kMaxIHaveIds));
        for (std::uint64_t i = 0; i < n; ++i) {
            GOSSIP_READ(id, r.array<32>());
            m.ids.push_back(id);
        }
        return m;
    }
    case kGraft: {
        GOSSIP_READ(id, r.array<32>());
        return Graft{id};
    }
    case kPrune:
        return Prune{};
    default:
        return fail("unknown message kind " + std::to_string(kind));
    }
}

#undef GOSSIP_READ

}  // namespace

const char* kind_name(const Message& m) {
    // Indexed by the variant position, so the order must follow Message, as Kind does.
    static constexpr const char* kNames[] = {"join",   "forward join", "neighbor", "neighbor reply",
                                             "disconnect", "shuffle", "shuffle reply", "push",
                                             "ihave", "graft", "prune"};
    return kNames[m.index()];
}

// The topic is the hash key, so equal content gets the same id within a topic but different ids in
// different topics.
MessageId message_id(const TopicId& topic, base::ByteView content) {
    MessageId id{};
    crypto::blake3_keyed(topic, content, id);
    return id;
}

// The result carries no length prefix. A prune, whose body is empty, is 32 + 1 = 33 bytes.
base::Bytes encode_frame(const TopicId& topic, const Message& message) {
    return wire::encode_exact([&](auto& w) {
        w.fixed(topic);
        w.u8(static_cast<std::uint8_t>(message.index()));
        put_body(w, message);
    });
}

tl::expected<Frame, DecodeError> decode_frame(base::ByteView frame) {
    wire::Reader r(frame);
    Frame f;
    auto topic = r.array<32>();
    if (!topic) return fail(topic.error());
    f.topic = *topic;
    auto kind = r.u8();
    if (!kind) return fail(kind.error());
    // Catches an alternative added on one side only; it compares counts, so a changed order passes
    // unnoticed.
    static_assert(std::variant_size_v<Message> == kKindCount);
    // Measured on the whole frame, topic and kind included, and before the body is parsed. A push
    // is exempt and gets no size limit here.
    if (*kind != kPush && frame.size() > kMaxControlFrame)
        return fail("control frame of " + std::to_string(frame.size()) + " bytes");
    auto body = read_body(*kind, r);
    if (!body) return Fail(body.error());
    // A control body must end exactly at the frame's end: a 34-byte prune fails with one trailing
    // byte.
    if (*kind != kPush && !r.at_end()) return fail(std::to_string(r.remaining()) + " trailing bytes");
    f.message = std::move(*body);
    return f;
}

}  // namespace gossip
