/*
 * Checks how a room is created and how its member list is built, encoded, signed and decoded. A
 * room starts from a key pair: the topic id and the room key are both derived from the public key,
 * and the same pair signs the member list. A list is made for a room id, grows through add_member,
 * and is signed over a leading part of its encoding that leaves out the signature. The size,
 * byte-exact and malformed-input tests share one layout, so a change to the encoding has to be
 * carried through all of them.
 */
#include "src/core/room.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kelu_core::room;
using base::Bytes;
using base::ByteView;
using base::NodeId;

// Whole seconds since the epoch, rounded down. Comparisons with stored times therefore allow
// equality, because two calls often fall in the same second.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

NodeId node(std::uint8_t fill) {
    NodeId id;
    id.fill(fill);
    return id;
}

// Goes from the highest byte down, so the byte at the lowest offset ends up in the low eight bits:
// 40 00 00 00 00 00 00 00 in hex reads as 64.
std::uint64_t read_u64_le(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}

TEST(RoomIds, TopicIsTheHashOfThePublicKeyAndTheRoomKeyIsSeparate) {
    const auto a = create_room("alpha");
    const auto b = create_room("beta");
    for (const auto* c : {&a, &b}) {
        const Room& r = c->room;
        ASSERT_TRUE(r.signing_key);
        EXPECT_EQ(r.signing_key->public_key(), r.public_key);
        EXPECT_EQ(c->signing_key.public_key(), r.public_key);
        // The room and the creation result each carry the signing key. Equal seeds show that both
        // hold the same private key, not just matching public halves.
        EXPECT_EQ(c->signing_key.seed(), r.signing_key->seed());
        EXPECT_EQ(r.topic_id, crypto::blake3(r.public_key));
        RoomKey expected_key;
        // The context string is part of the derivation. Changing a single character of it gives
        // other room keys for the same public keys.
        crypto::blake3_derive_key("kelu 2026 room key v1", r.public_key, expected_key.span());
        EXPECT_EQ(r.room_key, expected_key);
        EXPECT_FALSE(crypto::equal_ct(r.room_key.view(), r.topic_id)) << "room key must not be the public topic id";
        const RoomIds ids = derive_room_ids(r.public_key);
        EXPECT_EQ(ids.topic_id, r.topic_id);
        EXPECT_EQ(ids.room_key, r.room_key);
        EXPECT_LE(r.created_at, now_seconds());
        // Leaves five seconds between creation and this check, so a slow run still passes while a
        // wrong unit or an unset time does not.
        EXPECT_GE(r.created_at + 5, now_seconds());
    }
    EXPECT_EQ(a.room.name, "alpha");
    EXPECT_NE(a.room.public_key, b.room.public_key);
    EXPECT_NE(a.room.topic_id, b.room.topic_id);
    EXPECT_FALSE(a.room.room_key == b.room.room_key);
}

// Fixed vectors catch what the test above cannot: if the hash itself changed, the values computed
// there would change along with the code under test.
TEST(RoomIds, KnownPublicKeysGiveKnownTopicsAndRoomKeys) {
    // Computed with a separate BLAKE3 tool: plain hash for the topic, derive-key mode for the room key.
    struct Known {
        const char* public_key;
        const char* topic_id;
        const char* room_key;
    };
    const std::vector<Known> cases = {
        {"5af9d18318996b9c16289716ef84fd92efcc6d2df020181d2cf5ea43f05d30be",
         "8ea64a861201f520eac3d310bb5d4add84bd0f25eda1a741c6142d2db781d3d2",
         "8d5e6c29ef2b0a425b90b576bf0342d90d3d25c5374484bd69fee0a44466bf2b"},
        {"529f0eb030b1d4a94656984db344aff17cf375027bdcf45caa78eb5e6e5fa9b1",
         "13f991d3d5d1f17e0dbca26aa01f44d2b2d12b6a44a1a84dec10eb9e9b84c244",
         "a2cd952779275413e9fe985638cb9887e40a58c7311bc17993527b98b738b7de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_key);
        const auto key = crypto::hex_decode_array<32>(c.public_key);
        // Stops on a mistyped vector before the decoded key is dereferenced below.
        ASSERT_TRUE(key);
        const RoomIds ids = derive_room_ids(*key);
        EXPECT_EQ(crypto::hex_encode(ids.topic_id), c.topic_id);
        EXPECT_EQ(crypto::hex_encode(ids.room_key.view()), c.room_key);
    }
}

// Both adds use the same node id and both entries stay, in call order. Two adds bring a new list
// to version 2, so a caller that wants unique members has to check before adding.
TEST(MemberList, AddingAppendsWithoutLookingForDuplicates) {
    MemberList list = new_member_list(node(9));
    const auto before = now_seconds();
    add_member(list, node(1), "ann");
    add_member(list, node(1), "ann again");
    ASSERT_EQ(list.members.size(), 2u);
    EXPECT_EQ(list.version, 2u);
    EXPECT_EQ(list.members[0].node_id, node(1));
    EXPECT_EQ(list.members[1].name, "ann again");
    EXPECT_GE(list.members[0].joined_at, before);
    EXPECT_LE(list.members[1].joined_at, now_seconds());
    EXPECT_EQ(list.signature, crypto::Signature{}) << "adding never signs";
}

// One row of the size table: the member names to add, then the expected length of the whole
// encoding and of the part the signature covers.
struct SizeCase {
    std::string what;
    std::vector<std::string> names;
    std::size_t encoded;
    std::size_t signed_part;
};

TEST(MemberList, EncodedSizesFollowTheLayout) {
    // An empty list signs 32 bytes of room id, 8 of count and 8 of version, 48 in all; the
    // signature length and the signature add 8 + 64 = 72, giving 120. Each member adds 32 of node
    // id, 8 of name length, the name bytes and 8 of join time. So "al" adds 50, and a four-byte
    // UTF-8 name adds 52.
    const std::vector<SizeCase> cases = {
        {"empty", {}, 120, 48},
        {"one two-letter name", {"al"}, 170, 98},
        {"non-ASCII name counted in UTF-8 bytes", {"Zo\xC3\xAB"}, 172, 100},
        {"three members", {"a", "", "carol"}, 120 + 3 * 48 + 6, 48 + 3 * 48 + 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemberList list = new_member_list(node(7));
        for (const auto& n : c.names) add_member(list, node(1), n);
        const Bytes enc = encode_member_list(list);
        const Bytes signed_part = member_list_signed_bytes(list);
        ASSERT_EQ(enc.size(), c.encoded);
        ASSERT_EQ(signed_part.size(), c.signed_part);
        // The signed bytes must be an exact prefix of the encoding, not merely have the right
        // length.
        EXPECT_TRUE(std::equal(signed_part.begin(), signed_part.end(), enc.begin()));
        // room id raw, then the count, ..., then the version, the length 64 and the signature.
        EXPECT_TRUE(std::equal(list.room_id.begin(), list.room_id.end(), enc.begin()));
        EXPECT_EQ(read_u64_le(enc, 32), c.names.size());
        // The version is the last signed field, so it starts 8 bytes before the signed part ends;
        // the signature length follows directly.
        EXPECT_EQ(read_u64_le(enc, c.signed_part - 8), list.version);
        EXPECT_EQ(read_u64_le(enc, c.signed_part), 64u);
        if (!c.names.empty()) {
            // Skips the room id, the count and the first node id: 32 + 8 + 32 = 72 is where the
            // first name's length starts.
            EXPECT_EQ(read_u64_le(enc, 32 + 8 + 32), c.names[0].size());
        }
    }
}

TEST(MemberList, EncodingIsByteExact) {
    MemberList list = new_member_list(node(0xAA));
    // Pushes the entry directly instead of calling add_member, which would stamp the current time
    // and change the version. The join time has eight different bytes, so a wrong byte order shows
    // up.
    list.members.push_back(MemberEntry{node(0xBB), "al", 0x0102030405060708ull});
    list.version = 3;
    list.signature.fill(0xCC);
    const std::string expected = std::string(64, 'a')                  // room id
                                 + "0100000000000000"                  // member count
                                 + std::string(64, 'b')                // node id
                                 + "0200000000000000" + "616c"         // name
                                 + "0807060504030201"                  // joined_at
                                 + "0300000000000000"                  // version
                                 + "4000000000000000"                  // signature length
                                 + std::string(128, 'c');              // signature
    EXPECT_EQ(crypto::hex_encode(encode_member_list(list)), expected);
    // Two hex digits for each of the 98 signed bytes: 48 fixed bytes plus 50 for the member "al".
    EXPECT_EQ(crypto::hex_encode(member_list_signed_bytes(list)), expected.substr(0, 2 * 98));
}

TEST(MemberList, SignatureIsDeterministicAndCoversEverySignedField) {
    const auto room = create_room("r");
    MemberList list = new_member_list(room.room.topic_id);
    add_member(list, node(1), "ann");
    sign_member_list(list, room.signing_key);
    const auto first = list.signature;
    // Signing again while the list already holds a signature must give the same result, which
    // works because the signature is not among the signed bytes.
    sign_member_list(list, room.signing_key);
    EXPECT_EQ(list.signature, first);
    EXPECT_TRUE(verify_member_list(list, room.room.public_key));

    struct Change {
        const char* what;
        void (*apply)(MemberList&);
    };
    // Each change alone must break verification. Clearing the members leaves the version as it
    // was, so there it is the member data that gives the change away.
    const std::vector<Change> changes = {
        {"member added", [](MemberList& l) { add_member(l, node(2), "bob"); }},
        {"version raised", [](MemberList& l) { l.version += 1; }},
        {"name changed", [](MemberList& l) { l.members[0].name = "anne"; }},
        {"join time changed", [](MemberList& l) { l.members[0].joined_at += 1; }},
        {"node id changed", [](MemberList& l) { l.members[0].node_id[31] ^= 1; }},
        {"room id changed", [](MemberList& l) { l.room_id[0] ^= 1; }},
        {"member removed", [](MemberList& l) { l.members.clear(); }},
        {"signature bit flipped", [](MemberList& l) { l.signature[10] ^= 0x20; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        MemberList changed = list;
        c.apply(changed);
        EXPECT_FALSE(verify_member_list(changed, room.room.public_key));
        // The flipped signature is left out because its signed fields are unchanged: signing again
        // would restore the first signature, and the inequality below would fail.
        if (std::string(c.what) != "signature bit flipped") {
            sign_member_list(changed, room.signing_key);
            EXPECT_NE(changed.signature, first);
            EXPECT_TRUE(verify_member_list(changed, room.room.public_key));
        }
    }
    // A valid signature still fails under the public key of a different room.
    EXPECT_FALSE(verify_member_list(list, create_room("other").room.public_key));
}

TEST(MemberList, DecodeReadsBackWhatEncodeWrote) {
    const auto room = create_room("r");
    MemberList list = new_member_list(room.room.topic_id);
    add_member(list, node(1), "ann");
    // Two characters of three UTF-8 bytes each. Together with the empty name below, this shows
    // that lengths are counted in bytes and may be zero.
    add_member(list, node(2), "\xE5\xBC\xA0\xE4\xBC\x9F");
    add_member(list, node(3), "");
    sign_member_list(list, room.signing_key);
    const Bytes enc = encode_member_list(list);
    const auto back = decode_member_list(enc);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, list);
    EXPECT_TRUE(verify_member_list(*back, room.room.public_key));
}

TEST(MemberList, DecodeRefusesMalformedInput) {
    MemberList list = new_member_list(node(4));
    add_member(list, node(1), "ann");
    const Bytes good = encode_member_list(list);
    // The last 72 bytes are the signature length (8) and the signature (64). With the one member
    // "ann" the encoding has 171 bytes, so the length starts at offset 99.
    const std::size_t sig_len_at = good.size() - 72;

    // Every truncation fails.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(decode_member_list(ByteView(good.data(), n))) << n;
    }

    struct Bad {
        const char* what;
        Bytes bytes;
        std::string text;  // empty: any error
    };
    // Overwrites only the length field, low byte first, and leaves the 64 signature bytes in
    // place, so the claimed length and the data disagree.
    auto with_sig_len = [&](std::uint64_t len) {
        Bytes b = good;
        for (int i = 0; i < 8; ++i) b[sig_len_at + i] = static_cast<std::uint8_t>(len >> (8 * i));
        return b;
    };
    auto with_count = [&](std::uint64_t count) {
        Bytes b = good;
        for (int i = 0; i < 8; ++i) b[32 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        return b;
    };
    Bytes bad_utf8 = good;
    bad_utf8[32 + 8 + 32 + 8] = 0xFF;  // first byte of the name
    auto plus_one = [](Bytes b) {
        b.push_back(0x5A);
        return b;
    };
    // A claimed 65 gives two different errors. With one byte appended the 65 bytes can be read and
    // then fail the size check; without it only 64 remain and the read itself runs out.
    const std::vector<Bad> cases = {
        {"signature of 63 bytes", with_sig_len(63), "expected 64 bytes"},
        {"signature of 65 bytes", plus_one(with_sig_len(65)), "expected 64 bytes"},
        {"signature of 0 bytes", with_sig_len(0), "expected 64 bytes"},
        // The signature is read as a byte vector first: a length the input cannot hold ends the input.
        {"signature longer than the input", with_sig_len(65), "unexpected end of input"},
        {"signature length of u64 max", with_sig_len(~0ull), "unexpected end of input"},
        {"count larger than the input", with_count(1'000'000'000'000ull), ""},
        {"count of u64 max", with_count(~0ull), ""},
        {"name not UTF-8", bad_utf8, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = decode_member_list(c.bytes);
        ASSERT_FALSE(r);
        if (!c.text.empty()) {
            EXPECT_EQ(to_string(r.error()), c.text);
        }
    }
}

// Decoding stops after the signature, so several byte strings can decode to one list. The list
// here is unsigned and still decodes: decoding does not check the signature, and callers must run
// verify_member_list themselves.
TEST(MemberList, DecodeIgnoresBytesAfterTheList) {
    MemberList list = new_member_list(node(4));
    add_member(list, node(1), "ann");
    Bytes enc = encode_member_list(list);
    enc.push_back(0xAB);
    const auto back = decode_member_list(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
}

}  // namespace
