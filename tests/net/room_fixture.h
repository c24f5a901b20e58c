// Shared pieces of the room messaging tests: a room with its owner key, member node keys, sealed
// and hand-made envelopes, byte builders and log-record lookups.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/alloc_tracker.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "src/core/room.h"
#include "src/net/gossip.h"

namespace room_test {

using base::Bytes;
using base::NodeId;
using kelu_net::gossip::RoomEvent;
using kelu_net::gossip::RoomPayload;
using kelu_net::gossip::WireMessage;

inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put(Bytes& b, base::ByteView more) { b.insert(b.end(), more.begin(), more.end()); }
inline void put_str(Bytes& b, std::string_view s) {
    put_u64(b, s.size());
    put(b, base::as_bytes(s));
}

inline Bytes unhex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    auto b = crypto::hex_decode(digits);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

inline std::shared_ptr<const crypto::SigningKey> node_key(std::uint8_t seed_byte) {
    crypto::Seed seed;
    seed.data()[0] = seed_byte;
    seed.data()[31] = 0x5a;
    return std::make_shared<const crypto::SigningKey>(seed);
}

// 02 00 .. 00 is not the y coordinate of any curve point.
inline NodeId not_a_point() {
    NodeId id{};
    id[0] = 2;
    return id;
}

// The envelope of `plaintext` as an honest sender makes it, before any field is tampered with.
inline WireMessage seal_raw(base::ByteView plaintext, const crypto::SigningKey& signer,
                            const kelu_core::room::RoomKey& key) {
    auto sealed = kelu_core::room::encrypt_payload(plaintext, key);
    EXPECT_TRUE(sealed.has_value());
    WireMessage m;
    m.sender = signer.public_key();
    m.nonce = sealed->nonce;
    m.ciphertext = sealed->ciphertext;
    Bytes signed_part(m.nonce.begin(), m.nonce.end());
    put(signed_part, m.ciphertext);
    const auto sig = signer.sign(signed_part);
    m.signature.assign(sig.begin(), sig.end());
    return m;
}

// A room with its owner, and three members: `me` (the node under test), `bob` and `carol`.
struct RoomFixture {
    crypto::SigningKey owner = crypto::SigningKey(crypto::Seed(std::array<std::uint8_t, 32>{9, 9, 9}));
    kelu_core::room::RoomIds ids = kelu_core::room::derive_room_ids(owner.public_key());
    std::shared_ptr<const crypto::SigningKey> me = node_key(1);
    std::shared_ptr<const crypto::SigningKey> bob = node_key(2);
    std::shared_ptr<const crypto::SigningKey> carol = node_key(3);

    const NodeId& me_id() const { return me->public_key(); }
    const NodeId& bob_id() const { return bob->public_key(); }
    const NodeId& carol_id() const { return carol->public_key(); }

    Bytes seal(RoomPayload payload, const crypto::SigningKey& by) const {
        auto bytes = kelu_net::gossip::seal_message_inner(std::move(payload), by, ids.room_key);
        EXPECT_TRUE(bytes.has_value());
        return bytes.value_or(Bytes{});
    }
    Bytes seal_plaintext(base::ByteView plaintext, const crypto::SigningKey& by) const {
        return kelu_net::gossip::encode_wire_message(seal_raw(plaintext, by, ids.room_key));
    }
    // A member list of this room signed by `signer` (the owner unless a test forges it).
    kelu_core::room::MemberList signed_list(std::initializer_list<NodeId> members, std::uint64_t version,
                                            const crypto::SigningKey* signer = nullptr) const {
        auto list = kelu_core::room::new_member_list(ids.topic_id);
        for (const auto& id : members) list.members.push_back({id, "m", 1});
        list.version = version;
        kelu_core::room::sign_member_list(list, signer ? *signer : owner);
        return list;
    }
};

inline std::string field(const logging::Record& r, std::string_view name) {
    for (const auto& f : r.fields)
        if (f.name == name) return f.value;
    return "<missing>";
}

inline std::vector<std::string> field_names(const logging::Record& r) {
    std::vector<std::string> names;
    for (const auto& f : r.fields) names.push_back(f.name);
    return names;
}

// One record: its level, target, message and fields (names and values, in order).
inline void expect_record(const logging::Record& r, logging::Level level, std::string_view target,
                          std::string_view message, std::vector<std::pair<std::string, std::string>> fields = {}) {
    EXPECT_EQ(r.level, level) << r.message;
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.message, message);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : r.fields) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, fields) << r.message;
}

// The largest single heap allocation `fn` makes on this thread.
template <class Fn>
std::size_t largest_allocation(Fn&& fn) {
    std::size_t largest = 0;
    {
        test_support::AllocTracker t;
        fn();
        largest = t.largest();
    }
    return largest;
}

// The records of one target, in order.
inline std::vector<logging::Record> records_of(const logging::Capture& cap, std::string_view target) {
    std::vector<logging::Record> out;
    for (auto& r : cap.records())
        if (r.target == target) out.push_back(std::move(r));
    return out;
}

}  // namespace room_test
