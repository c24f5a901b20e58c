/*
 * Checks the gossip codec from both ends: payloads and envelopes are compared with hand-written
 * bytes, then damaged on purpose to see which error comes back. A payload is a 32-bit variant
 * index followed by its fields; sealing encrypts it, signs the result and wraps both with the
 * sender and the nonce. Opening runs the other way, and the table of refused envelopes pins the
 * order of its checks: size, envelope layout, sender key, signature length, signature, decryption,
 * payload. Most tests build their own RoomFixture for the keys and room ids, so they share no
 * mutable state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/room_fixture.h"
#include "src/net/gossip.h"
#include "src/net/net_error.h"

namespace {

using namespace kelu_net::gossip;
using namespace room_test;
using kelu_net::NetError;

// ---- error texts ----

TEST(NetErrorText, EachKindDisplaysItsFixedTextAroundTheCarriedOne) {
    // The prefix depends on the kind and the carried text follows it unchanged. The not-connected
    // error carries no text, so its sentence stands alone, and formatting through fmt has to give
    // the same string as to_string.
    EXPECT_EQ(to_string(NetError::node("gossip closed")), "iroh error: gossip closed");
    EXPECT_EQ(to_string(NetError::connection("timed out")), "connection failed: timed out");
    EXPECT_EQ(to_string(NetError::serialization("encryption failed: x")), "serialization error: encryption failed: x");
    EXPECT_EQ(to_string(NetError::access_denied("no")), "access denied: no");
    EXPECT_EQ(to_string(NetError::not_connected()), "not connected to any topic");
    EXPECT_EQ(fmt::format("{}", NetError::node("x")), "iroh error: x");
}

// ---- payload layout: every kind, byte for byte ----

struct PayloadLayout {
    // Becomes part of the generated test name, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char* name;
    RoomPayload payload;
    // Spaces separate the fields for the reader. Integers are little-endian: the ChatMessage time
    // 0x0102030405060708 appears as 0807060504030201.
    const char* hex;
    std::size_t size;  // from the size rule of the kind
};

class PayloadLayoutTest : public ::testing::TestWithParam<PayloadLayout> {};

TEST_P(PayloadLayoutTest, EncodesByteExactAndDecodesBack) {
    const auto& c = GetParam();
    const Bytes expected = unhex(c.hex);
    // Tests the row itself before the codec: a typing error in the hex shows up here as a wrong
    // size. ChatMessage "hi" from "Al" has 4 + 8 + 2 + 8 + 8 + 2 = 32 bytes, which is 28 + 4.
    ASSERT_EQ(expected.size(), c.size);
    const Bytes encoded = encode_payload(c.payload);
    EXPECT_EQ(crypto::hex_encode(encoded), crypto::hex_encode(expected));
    // Capacity equal to size shows that the encoder knew the final length beforehand. Growing the
    // buffer step by step would usually leave spare capacity.
    EXPECT_EQ(encoded.capacity(), encoded.size()) << "one exactly sized buffer";
    auto back = decode_payload(expected);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, c.payload);
}

TEST_P(PayloadLayoutTest, EveryShorterPrefixFailsAtEndOfInput) {
    const Bytes bytes = unhex(GetParam().hex);
    // Runs from the empty input up to one byte short of the whole, so each field boundary and each
    // position inside a field is cut once. None of these cuts may be reported as another kind of
    // error or decode to a shorter payload.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto r = decode_payload(base::ByteView(bytes).first(n));
        ASSERT_FALSE(r) << "prefix of " << n << " bytes decoded";
        EXPECT_EQ(r.error().kind, wire::Error::Kind::EndOfInput) << n;
    }
}

TEST_P(PayloadLayoutTest, BytesAfterTheLastFieldAreIgnored) {
    Bytes bytes = unhex(GetParam().hex);
    // Two surplus bytes must neither fail the decoding nor leak into the last field. This is how a
    // payload with fields appended at its end can still be read.
    bytes.insert(bytes.end(), {0xde, 0xad});
    auto r = decode_payload(bytes);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, GetParam().payload);
}

TEST_P(PayloadLayoutTest, SealedSizeIsTheLengthOfTheSealedEnvelope) {
    RoomFixture f;
    const RoomPayload& p = GetParam().payload;
    // Both sizes are computed without sealing, so they are compared with a real result. A new
    // field in a payload kind has to be added to the size calculation as well as to the encoder,
    // or this test fails.
    EXPECT_EQ(encoded_payload_size(p), GetParam().size);
    EXPECT_EQ(sealed_size(p), f.seal(p, *f.me).size());
}

// Sizes: no fields 4; one text or byte string 12 + length; ChatMessage 28 + lengths; Image 44 + lengths;
// File 45 + lengths without a MIME type, 53 + lengths with one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PayloadLayoutTest,
    ::testing::Values(
        PayloadLayout{"ChatMessage", {RoomPayload::ChatMessage{"hi", 0x0102030405060708, "Al"}},
                      "00000000 0200000000000000 6869 0807060504030201 0200000000000000 416c", 28 + 4},
        PayloadLayout{"Join_empty_name", {RoomPayload::Join{""}}, "01000000 0000000000000000", 12},
        PayloadLayout{"Join", {RoomPayload::Join{"Ada"}}, "01000000 0300000000000000 416461", 12 + 3},
        PayloadLayout{"Leave", {RoomPayload::Leave{}}, "02000000", 4},
        PayloadLayout{"Typing", {RoomPayload::Typing{"a"}}, "03000000 0100000000000000 61", 12 + 1},
        PayloadLayout{"AddrExchange", {RoomPayload::AddrExchange{{0xaa}}}, "04000000 0100000000000000 aa", 12 + 1},
        PayloadLayout{"MemberListUpdate", {RoomPayload::MemberListUpdate{{0xbb, 0xcc}}},
                      "05000000 0200000000000000 bbcc", 12 + 2},
        PayloadLayout{"RoomRenamed", {RoomPayload::RoomRenamed{"r"}}, "06000000 0100000000000000 72", 12 + 1},
        PayloadLayout{"VoiceJoined", {RoomPayload::VoiceJoined{"v"}}, "07000000 0100000000000000 76", 12 + 1},
        PayloadLayout{"VoiceLeft", {RoomPayload::VoiceLeft{}}, "08000000", 4},
        PayloadLayout{"Image", {RoomPayload::Image{{0x01}, "f", "m", 1, "a"}},
                      "09000000 0100000000000000 01 0100000000000000 66 0100000000000000 6d 0100000000000000 "
                      "0100000000000000 61",
                      44 + 4},
        PayloadLayout{"File_without_mime", {RoomPayload::File{{}, "f", 7, std::nullopt, 2, "a"}},
                      "0a000000 0000000000000000 0100000000000000 66 0700000000000000 00 0200000000000000 "
                      "0100000000000000 61",
                      45 + 2},
        PayloadLayout{"File_with_empty_mime", {RoomPayload::File{{}, "f", 7, std::string(), 2, "a"}},
                      "0a000000 0000000000000000 0100000000000000 66 0700000000000000 01 0000000000000000 "
                      "0200000000000000 0100000000000000 61",
                      53 + 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- payload readers on hostile input ----

TEST(PayloadDecode, VariantIndexElevenIsAnInvalidValueNamingTheRange) {
    // 0b000000 is 11 in little-endian, the first index past the eleven kinds 0 to 10. Adding a
    // kind moves this limit and changes the expected text, also in the receive tests.
    auto r = decode_payload(unhex("0b000000"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wire::Error::Kind::InvalidValue);
    EXPECT_EQ(r.error().text, "invalid value: integer `11`, expected variant index 0 <= i < 11");
}

TEST(PayloadDecode, FileMimeTagTwoIsRefusedWithTheTagValue) {
    // The index and three zero integers take 4 + 3 * 8 = 28 bytes, and the MIME tag is the last
    // byte. Were the tag accepted, the missing fields after it would give EndOfInput instead, so
    // the kind of error shows that the tag was refused.
    auto r = decode_payload(unhex("0a000000 0000000000000000 0000000000000000 0000000000000000 02"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wire::Error::Kind::InvalidValue);
    EXPECT_NE(r.error().text.find("`2`"), std::string::npos) << r.error().text;
}

TEST(PayloadDecode, TextThatIsNotUtf8IsRefused) {
    // The declared length 2 is met, so only the text check can fail: c3 opens a two-byte sequence
    // and 28 is not a continuation byte.
    auto r = decode_payload(unhex("03000000 0200000000000000 c328"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wire::Error::Kind::InvalidUtf8);
}

TEST(PayloadDecode, EmptyInputFailsOnItsFirstField) {
    EXPECT_EQ(decode_payload({}).error().kind, wire::Error::Kind::EndOfInput);
    EXPECT_EQ(decode_wire_message({}).error().kind, wire::Error::Kind::EndOfInput);
    EXPECT_EQ(decode_member_list({}).error().kind, wire::Error::Kind::EndOfInput);
}

TEST(PayloadDecode, HugeDeclaredLengthFailsWithoutAllocatingForIt) {
    Bytes b;
    put_u32(b, 4);  // AddrExchange
    // Claims 2^40 bytes where only 10 follow. The length must be compared with the remaining input
    // before memory is reserved for it.
    put_u64(b, std::uint64_t{1} << 40);
    b.resize(b.size() + 10, 0x11);
    // Starts as a success, so the later failure can only come from the assignment inside the
    // measured call.
    wire::Result<RoomPayload> r = RoomPayload{RoomPayload::Leave{}};
    EXPECT_LE(largest_allocation([&] { r = decode_payload(b); }), std::size_t{1'048'576});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wire::Error::Kind::EndOfInput);
}

// ---- envelope layout ----

TEST(Envelope, FourBytePayloadSealsTo156BytesInFieldOrder) {
    RoomFixture f;
    auto env = seal_envelope(RoomPayload{RoomPayload::Leave{}}, *f.me, f.ids.room_key);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->sender, f.me_id());
    // Four payload bytes plus the 16-byte authentication tag.
    EXPECT_EQ(env->ciphertext.size(), 20u);
    EXPECT_EQ(env->signature.size(), 64u);

    const Bytes bytes = encode_wire_message(*env);
    ASSERT_EQ(bytes.size(), 156u);
    // Rebuilds the envelope by hand: 32 bytes of sender, 24 of nonce, an 8-byte length and 20 of
    // ciphertext, an 8-byte length and 64 of signature, 156 together. Sender and nonce have fixed
    // sizes and so carry no length.
    Bytes expected(env->sender.begin(), env->sender.end());
    put(expected, env->nonce);
    put_u64(expected, 20);
    put(expected, env->ciphertext);
    put_u64(expected, 64);
    put(expected, env->signature);
    EXPECT_EQ(crypto::hex_encode(bytes), crypto::hex_encode(expected));

    // The signature covers nonce ‖ ciphertext under the sender's key.
    Bytes signed_part(env->nonce.begin(), env->nonce.end());
    put(signed_part, env->ciphertext);
    crypto::Signature sig{};
    // The envelope keeps the signature as a byte string of variable length, while verify takes the
    // fixed-size type, hence the copy.
    std::copy(env->signature.begin(), env->signature.end(), sig.begin());
    EXPECT_TRUE(crypto::verify(f.me_id(), signed_part, sig));
}

TEST(Envelope, EncodedSizeIs152PlusThePayload) {
    RoomFixture f;
    // The payloads take 12, 36 and 361 bytes, so the envelopes must take 164, 188 and 513. The
    // constant 152 is 32 + 24 + 8 + 16 + 8 + 64.
    for (const RoomPayload& p : {RoomPayload{RoomPayload::Join{""}}, RoomPayload{RoomPayload::ChatMessage{"hello", 5, "Ada"}},
                                 RoomPayload{RoomPayload::Image{Bytes(300, 7), "a.png", "image/png", 1, "Ada"}}}) {
        EXPECT_EQ(f.seal(p, *f.me).size(), 152 + encode_payload(p).size());
    }
}

TEST(Envelope, SealedSizeOfALargeFileMatchesWithAndWithoutMimeType) {
    RoomFixture f;
    // The MIME type costs 8 bytes of length and 10 of text, so the two envelopes differ by 18
    // bytes: 1,048,783 without it and 1,048,801 with it.
    for (auto mime : {std::optional<std::string>(), std::optional<std::string>("text/plain")}) {
        const RoomPayload p{RoomPayload::File{Bytes(1 << 20, 3), "big.bin", 1 << 20, mime, 9, "Ada"}};
        EXPECT_EQ(sealed_size(p), f.seal(p, *f.me).size());
    }
}

TEST(Envelope, SealingTwiceGivesFreshNonceCiphertextAndSignatureButTheSameSender) {
    RoomFixture f;
    const RoomPayload p{RoomPayload::Typing{"Ada"}};
    auto a = seal_envelope(p, *f.me, f.ids.room_key);
    auto b = seal_envelope(p, *f.me, f.ids.room_key);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sender, b->sender);
    // The nonce is the source of the other differences: it changes the ciphertext, and the
    // signature covers both. Reusing a nonce under the same room key would break the encryption,
    // so sealing must never become repeatable.
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_NE(a->signature, b->signature);
}

TEST(Envelope, InnerSealOpensLikeTheEnvelopeItEncodes) {
    RoomFixture f;
    const RoomPayload p{RoomPayload::ChatMessage{"hi", 42, "Ada"}};
    auto env = seal_envelope(p, *f.me, f.ids.room_key);
    ASSERT_TRUE(env);
    // A second seal of the same payload has another nonce, so the two byte strings cannot be
    // compared directly. The test compares what they open to.
    const Bytes inner = f.seal(p, *f.me);
    auto a = open_envelope(encode_wire_message(*env), f.ids.room_key);
    auto b = open_envelope(inner, f.ids.room_key);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->sender, b->sender);
    EXPECT_EQ(a->payload, p);
    EXPECT_EQ(b->payload, p);
}

TEST(EnvelopeDecode, AcceptsSignatureOfAnyLengthAndIgnoresTrailingBytes) {
    // Decoding only splits the fields, so made-up bytes are enough: neither the key nor the
    // signature is tested at this stage. The demand for exactly 64 signature bytes belongs to
    // open_envelope.
    Bytes b(32, 1);
    put(b, Bytes(24, 2));
    put_u64(b, 2);
    put(b, Bytes{3, 4});
    put_u64(b, 3);
    put(b, Bytes{5, 6, 7});
    b.push_back(0xff);
    auto m = decode_wire_message(b);
    ASSERT_TRUE(m) << m.error().text;
    NodeId ones;
    ones.fill(1);
    EXPECT_EQ(m->sender, ones);
    EXPECT_EQ(m->ciphertext, (Bytes{3, 4}));
    EXPECT_EQ(m->signature, (Bytes{5, 6, 7}));
}

TEST(EnvelopeDecode, CiphertextLongerThanTheInputFailsWithoutAllocatingForIt) {
    Bytes b(56, 1);
    // The 56 bytes before are sender and nonce, which puts this value where the ciphertext length
    // is read. It is the largest 64-bit number, so a bounds check that adds it to a position would
    // wrap round and pass; comparing it with the bytes left does not.
    put_u64(b, ~std::uint64_t{0});
    b.resize(b.size() + 10);
    wire::Result<WireMessage> r = WireMessage{};
    EXPECT_LE(largest_allocation([&] { r = decode_wire_message(b); }), b.size());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wire::Error::Kind::EndOfInput);
}

// ---- member lists ----

TEST(MemberListDecode, SignatureMustHoldSixtyFourBytes) {
    RoomFixture f;
    const auto list = f.signed_list({f.bob_id()}, 3);
    // The signed bytes are the encoded list up to the signature, so the test can append a
    // signature field of its own choice.
    Bytes body = kelu_core::room::member_list_signed_bytes(list);
    for (std::size_t n : {0u, 63u, 65u}) {
        Bytes b = body;
        put_u64(b, n);
        // All the declared bytes are present, so the input does not end early and the refusal can
        // only be about the length, one below, one above and none at all.
        b.resize(b.size() + n, 0x33);
        auto r = decode_member_list(b);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().text, "expected 64 bytes");
    }
}

TEST(MemberListDecode, ReadsBackWithTrailingBytesIgnored) {
    RoomFixture f;
    const auto list = f.signed_list({f.bob_id(), f.carol_id()}, 9);
    Bytes b = kelu_core::room::encode_member_list(list);
    b.push_back(0);
    auto r = decode_member_list(b);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, list);
}

TEST(MemberListDecode, HugeMemberCountReservesAtMostTheCap) {
    Bytes b(32, 0);
    put_u64(b, std::uint64_t{1} << 40);
    // Room for 16,384 entries of empty names and a little more: beyond the cap, a list grows only
    // with entries actually read.
    b.resize(b.size() + 48 * 16'384 + 47, 0);
    wire::Result<MemberList> r = MemberList{};
    // An entry with an empty name takes 48 bytes, and the final 47 bytes stop the 16,385th entry
    // one byte short. One byte more would complete it and make the list grow past the cap, which
    // would exceed this bound.
    EXPECT_LE(largest_allocation([&] { r = decode_member_list(b); }), 16'384 * sizeof(kelu_core::room::MemberEntry));
    EXPECT_FALSE(r);
}

// ---- opening ----

// S + L: the same group element, but not the canonical scalar.
crypto::Signature with_s_plus_order(crypto::Signature sig) {
    static constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                            0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                            0,    0,    0,    0,    0,    0,    0,    0,
                                                            0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Byte-wise addition from the lowest byte up. For example 0xff + 0xed gives 0x1ec: 0xec is
        // stored and 1 carried. A valid S is smaller than the order, so the sum stays within 32
        // bytes and nothing is carried out at the end.
        const unsigned sum = sig[32 + i] + kOrder[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return sig;
}

// Takes the message by value, so the caller's copy keeps its signature. The new one may have any
// length and is not checked here.
Bytes with_signature(WireMessage m, base::ByteView sig) {
    m.signature.assign(sig.begin(), sig.end());
    return encode_wire_message(m);
}

struct OpenCase {
    const char* name;
    // Runs inside the test, because the table is built before any fixture exists and the bytes
    // depend on the fixture's keys.
    std::function<Bytes(const RoomFixture&)> make;
    OpenFailure::Check check;
};

class OpenFailureTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailureTest, EnvelopeIsRefusedAtItsFirstFailedCheck) {
    RoomFixture f;
    const Bytes bytes = GetParam().make(f);
    auto opened = open_envelope(bytes, f.ids.room_key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().check, GetParam().check);
    // Admitting own messages rules out the own-sender rule as the reason for the refusal.
    EXPECT_FALSE(open_message(bytes, f.ids.room_key, f.me_id(), true));
}

// The cases below seal these 33 bytes as a valid payload, so the fault under test lies in the
// envelope around them.
const Bytes kChatPlain = encode_payload(RoomPayload{RoomPayload::ChatMessage{"hi", 7, "Bob"}});

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    ::testing::Values(
        OpenCase{"one_byte_over_the_limit", [](const RoomFixture&) { return Bytes(kMaxEnvelopeSize + 1, 0); },
                 OpenFailure::Check::Oversized},
        OpenCase{"truncated_envelope",
                 [](const RoomFixture& f) {
                     Bytes b = f.seal_plaintext(kChatPlain, *f.bob);
                     // Cuts the signature, which still declares 64 bytes but has 63 left. The
                     // layout check fails, not the check of the signature length.
                     b.pop_back();
                     return b;
                 },
                 OpenFailure::Check::Envelope},
        OpenCase{"sender_not_a_point_with_short_signature",
                 [](const RoomFixture& f) {
                     auto m = seal_raw(kChatPlain, *f.bob, f.ids.room_key);
                     // Two faults at once: the result must name the key, which proves that it is
                     // looked at before the signature length.
                     m.sender = not_a_point();
                     m.signature.resize(10);
                     return encode_wire_message(m);
                 },
                 OpenFailure::Check::SenderKey},
        OpenCase{"sender_small_order_point",
                 [](const RoomFixture& f) {
                     auto m = seal_raw(kChatPlain, *f.bob, f.ids.room_key);
                     // This decodes as a valid point but is no usable key: with a small-order key,
                     // signatures can be made without any secret. It has to be refused as a key,
                     // before verification is tried.
                     m.sender = NodeId{1};  // the neutral element
                     return encode_wire_message(m);
                 },
                 OpenFailure::Check::SenderKey},
        OpenCase{"signature_63_bytes",
                 [](const RoomFixture& f) {
                     auto m = seal_raw(kChatPlain, *f.bob, f.ids.room_key);
                     m.signature.pop_back();
                     return encode_wire_message(m);
                 },
                 OpenFailure::Check::SignatureLength},
        OpenCase{"signature_65_bytes",
                 [](const RoomFixture& f) {
                     auto m = seal_raw(kChatPlain, *f.bob, f.ids.room_key);
                     // The first 64 bytes are still Bob's valid signature, so a check for "at
                     // least 64" followed by a cut would let this through.
                     m.signature.push_back(0);
                     return encode_wire_message(m);
                 },
                 OpenFailure::Check::SignatureLength},
        OpenCase{"signature_of_another_key",
                 [](const RoomFixture& f) {
                     auto m = seal_raw(kChatPlain, *f.bob, f.ids.room_key);
                     // Carol's key is a proper one and the length is right, so only verification
                     // can tell that Bob signed.
                     m.sender = f.carol_id();
                     return encode_wire_message(m);
                 },
                 OpenFailure::Check::Signature},
        OpenCase{"signature_with_s_plus_group_order",
                 [](const RoomFixture& f) {
                     auto m = seal_raw(kChatPlain, *f.bob, f.ids.room_key);
                     crypto::Signature sig{};
                     std::copy(m.signature.begin(), m.signature.end(), sig.begin());
                     return with_signature(m, with_s_plus_order(sig));
                 },
                 OpenFailure::Check::Signature},
        OpenCase{"sealed_under_another_room_key",
                 [](const RoomFixture& f) {
                     kelu_core::room::RoomKey other;
                     other.data()[0] = 1;
                     return encode_wire_message(seal_raw(kChatPlain, *f.bob, other));
                 },
                 OpenFailure::Check::Decryption},
        OpenCase{"ciphertext_shorter_than_the_tag",
                 [](const RoomFixture& f) {
                     auto m = seal_raw(kChatPlain, *f.bob, f.ids.room_key);
                     m.ciphertext.resize(15);
                     // The signature covers the ciphertext, so the shortened one must be signed
                     // again. Otherwise the signature check would fail first and decryption would
                     // never see the 15 bytes.
                     Bytes signed_part(m.nonce.begin(), m.nonce.end());
                     put(signed_part, m.ciphertext);
                     const auto sig = f.bob->sign(signed_part);
                     return with_signature(m, sig);
                 },
                 OpenFailure::Check::Decryption},
        OpenCase{"payload_variant_eleven",
                 [](const RoomFixture& f) { return f.seal_plaintext(unhex("0b000000"), *f.bob); },
                 OpenFailure::Check::Payload}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenMessage, ChatImageAndFileBecomeTheirEventsWithTheVerifiedSender) {
    RoomFixture f;
    // The event's sender comes from the envelope's key, the display name from the payload. The
    // field order also changes: the payload has text, time, name and the event has sender, name,
    // text, time, so a mix-up of the two strings would still compile.
    auto chat = open_message(f.seal({RoomPayload::ChatMessage{"hi", 7, "Bob"}}, *f.bob), f.ids.room_key, f.me_id(), false);
    ASSERT_TRUE(chat);
    EXPECT_EQ(*chat, (RoomEvent{RoomEvent::ChatMessage{f.bob_id(), "Bob", "hi", 7}}));

    auto image = open_message(f.seal({RoomPayload::Image{{1, 2}, "a.png", "image/png", 8, "Bob"}}, *f.bob),
                              f.ids.room_key, f.me_id(), false);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, (RoomEvent{RoomEvent::ImageMessage{f.bob_id(), {1, 2}, "a.png", "image/png", 8, "Bob"}}));

    auto file = open_message(f.seal({RoomPayload::File{{3}, "a.txt", 99, std::nullopt, 9, "Bob"}}, *f.bob),
                             f.ids.room_key, f.me_id(), false);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, (RoomEvent{RoomEvent::FileMessage{f.bob_id(), {3}, "a.txt", 99, std::nullopt, 9, "Bob"}}));
}

TEST(OpenMessage, OwnMessageOpensOnlyWhenAdmitted) {
    RoomFixture f;
    const Bytes mine = f.seal({RoomPayload::ChatMessage{"hi", 7, "Me"}}, *f.me);
    EXPECT_TRUE(open_message(mine, f.ids.room_key, f.me_id(), true));
    EXPECT_FALSE(open_message(mine, f.ids.room_key, f.me_id(), false));
}

TEST(OpenMessage, KindsThatTravelOnlyByGossipGiveNoEvent) {
    RoomFixture f;
    for (const RoomPayload& p :
         {RoomPayload{RoomPayload::Join{"Bob"}}, RoomPayload{RoomPayload::Leave{}}, RoomPayload{RoomPayload::Typing{"Bob"}},
          RoomPayload{RoomPayload::AddrExchange{{1}}}, RoomPayload{RoomPayload::MemberListUpdate{{1}}},
          RoomPayload{RoomPayload::RoomRenamed{"x"}}, RoomPayload{RoomPayload::VoiceJoined{"Bob"}},
          RoomPayload{RoomPayload::VoiceLeft{}}}) {
        const Bytes bytes = f.seal(p, *f.bob);
        // The envelope opens without error, so the missing event below is due to the payload kind
        // alone. Chat messages, images and files are the three kinds left out of this list.
        EXPECT_TRUE(open_envelope(bytes, f.ids.room_key)) << p.value.index();
        EXPECT_FALSE(open_message(bytes, f.ids.room_key, f.me_id(), true)) << p.value.index();
    }
}

TEST(OpenMessage, TrailingBytesAfterEnvelopeAndAfterPayloadAreIgnored) {
    RoomFixture f;
    Bytes after_envelope = f.seal({RoomPayload::ChatMessage{"hi", 7, "Bob"}}, *f.bob);
    after_envelope.insert(after_envelope.end(), {1, 2, 3});
    EXPECT_TRUE(open_message(after_envelope, f.ids.room_key, f.me_id(), false));

    // These bytes lie inside the encryption and the signature, unlike the three above, which
    // anyone passing the envelope on could append.
    Bytes plain = kChatPlain;
    plain.insert(plain.end(), {9, 9});
    auto ev = open_message(f.seal_plaintext(plain, *f.bob), f.ids.room_key, f.me_id(), false);
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<RoomEvent::ChatMessage>(ev->value).text, "hi");
}

TEST(OpenMessage, EnvelopeOfExactlyTheLimitOpensAndOneMoreByteIsRefused) {
    RoomFixture f;
    // File without MIME type and with empty texts: 45 + data; the envelope adds 152.
    const std::size_t data = kMaxEnvelopeSize - 152 - 45;
    // The limit is 20,971,520 bytes, so the data has 20,971,323. With the fixed 45 and 152 bytes
    // the envelope lands on the limit exactly, which must still be accepted.
    Bytes bytes = f.seal({RoomPayload::File{Bytes(data, 0x42), "", data, std::nullopt, 1, ""}}, *f.bob);
    ASSERT_EQ(bytes.size(), kMaxEnvelopeSize);
    EXPECT_TRUE(open_message(bytes, f.ids.room_key, f.me_id(), false));
    bytes.push_back(0);  // trailing bytes alone would be ignored; here the size refuses it
    auto opened = open_envelope(bytes, f.ids.room_key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().check, OpenFailure::Check::Oversized);
    EXPECT_EQ(opened.error().size, kMaxEnvelopeSize + 1);
}

TEST(HexPrefix4, FirstFourBytesInLowerCaseHex) {
    EXPECT_EQ(hex_prefix4(unhex("0abcdef0 11")), "0abcdef0");
    EXPECT_EQ(hex_prefix4(unhex("00000001")), "00000001");
    // Input shorter than four bytes gives the digits it has, without padding.
    EXPECT_EQ(hex_prefix4(unhex("ff")), "ff");
}

}  // namespace
