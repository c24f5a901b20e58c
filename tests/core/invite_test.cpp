/*
 * Checks the text form of room invites: colon-separated fields, binary ones in padded base64url,
 * with a signature by the room's key. The fixture encodes one signed invite, and the tests split
 * that text, replace a field, join it again and parse the result. Parsing has two stages with an
 * error each: a field of the wrong form is a format error, and a well-formed invite whose
 * signature does not match is a verification failure. Version 1 texts skip the second stage and
 * are read only when the caller asks for them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/room.h"

namespace {

using namespace kelu_core::room;
using base::Bytes;

// Empty fields are kept: "a::b" gives three parts, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the final field, which no colon ends, is
    // stored too.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ':') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Undoes split, so joining unchanged parts gives the same text and a test's edit is the sole
// difference.
std::string join(const std::vector<std::string>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ":" : "") + parts[i];
    return s;
}

std::string b64(const std::string& s) { return crypto::base64url_encode(base::as_bytes(s)); }
std::string b64(base::ByteView b) { return crypto::base64url_encode(b); }

// The members are initialised in declaration order and each uses the ones before it: the room
// supplies the key for the invite, and both are needed for the text. They must keep this order.
// GoogleTest builds a new fixture for each test, so no state carries over.
class InviteTest : public ::testing::Test {
protected:
    CreatedRoom room = create_room("Book club");
    RoomInvite invite{
        .room_name = "Book club \xF0\x9F\x93\x9A",
        .doc_ticket = Bytes{1, 2, 3, 4, 5, 6, 7},
        .bootstrap = Bytes{9, 8, 7, 6, 5},
        .room_key = room.room.public_key,
        .signature = {},
    };
    std::string text = encode_invite_v2(invite, room.signing_key);
};

TEST_F(InviteTest, EncodedInviteParsesBackAndItsSignatureVerifies) {
    const auto parts = split(text);
    // Guards the indexing below, which would run past the end of a shorter result.
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[0], "kelu");
    EXPECT_EQ(parts[1], "v2");
    // 32 bytes are ten groups of three and two bytes over: 11 * 4 = 44 characters, the last one
    // '='. The signature's 64 bytes leave one byte over, hence 88 characters ending in "==".
    EXPECT_EQ(parts[2].size(), 44u);
    EXPECT_EQ(parts[2].back(), '=');
    EXPECT_EQ(parts[5].size(), 88u);
    EXPECT_EQ(parts[5].substr(86), "==");
    // Fields in the order key, name, ticket, signature, bootstrap.
    EXPECT_EQ(parts[2], b64(room.room.public_key));
    EXPECT_EQ(parts[3], b64(invite.room_name));
    EXPECT_EQ(parts[4], b64(invite.doc_ticket));
    EXPECT_EQ(parts[6], b64(invite.bootstrap));

    const auto parsed = parse_invite(text);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(parsed->room_name, invite.room_name);
    EXPECT_EQ(parsed->doc_ticket, invite.doc_ticket);
    EXPECT_EQ(parsed->bootstrap, invite.bootstrap);
    EXPECT_EQ(parsed->room_key, room.room.public_key);

    // The signature covers the raw bytes of key, name, ticket and bootstrap, joined in this order
    // without separators. It covers neither the base64 text nor the "kelu" and "v2" fields.
    Bytes msg(invite.room_key.begin(), invite.room_key.end());
    msg.insert(msg.end(), invite.room_name.begin(), invite.room_name.end());
    msg.insert(msg.end(), invite.doc_ticket.begin(), invite.doc_ticket.end());
    msg.insert(msg.end(), invite.bootstrap.begin(), invite.bootstrap.end());
    EXPECT_TRUE(crypto::verify(room.room.public_key, msg, parsed->signature));
    // The encoder ignores the invite's own signature field.
    RoomInvite with_junk = invite;
    with_junk.signature.fill(0x55);
    // Comparing whole texts works because signing the same message with the same key gives the
    // same bytes.
    EXPECT_EQ(encode_invite_v2(with_junk, room.signing_key), text);
}

TEST_F(InviteTest, EmptyTicketAndBootstrapGiveEmptyFields) {
    RoomInvite bare{.room_name = "x", .doc_ticket = {}, .bootstrap = {}, .room_key = room.room.public_key, .signature = {}};
    const std::string t = encode_invite_v2(bare, room.signing_key);
    const auto parts = split(t);
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(parts[4], "");
    // The bootstrap is the last field, so when it is empty the text ends in its colon. That colon
    // has to stay, or the parser would see six parts.
    EXPECT_EQ(t.back(), ':');
    const auto parsed = parse_invite(t);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_TRUE(parsed->doc_ticket.empty());
    EXPECT_TRUE(parsed->bootstrap.empty());
    EXPECT_EQ(parsed->room_name, "x");
}

TEST_F(InviteTest, ChangedSignedFieldsFailVerification) {
    const auto other = create_room("other");
    struct Case {
        const char* what;
        std::size_t part;
        std::string value;
    };
    // Each replacement is well formed, with the right length and a valid encoding, so it passes
    // the format checks and reaches the signature check. The other room's key is a valid key, and
    // the foreign signature has its full 64 bytes.
    const std::vector<Case> cases = {
        {"name", 3, b64("Book club!")},
        {"ticket", 4, b64(Bytes{1, 2, 3, 4, 5, 6, 8})},
        {"ticket emptied", 4, ""},
        {"bootstrap", 6, b64(Bytes{9, 8, 7, 6, 4})},
        {"bootstrap emptied", 6, ""},
        {"key of another room", 2, b64(other.room.public_key)},
        {"signature of another key", 5, b64(other.signing_key.sign(base::as_bytes("x")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Split anew for each case, so that one change does not carry over into the next.
        auto parts = split(text);
        parts[c.part] = c.value;
        const auto r = parse_invite(join(parts));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), RoomError::invite_verification_failed());
    }
}

TEST_F(InviteTest, AnyChangedCharacterOfTheKeyIsRefused) {
    const auto parts = split(text);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 42 characters hold 252 of the key's 256 bits. Character 42 holds the last 4 plus 2 padding
    // bits, so changing it could break the encoding rather than the key.
    for (std::size_t i = 0; i < 42; ++i) {  // characters 42 carries padding bits, 43 is '='
        auto changed = parts;
        // Takes the next character of the alphabet, with '_' wrapping round to 'A', so the result
        // is still base64url but differs.
        changed[2][i] = alphabet[(alphabet.find(parts[2][i]) + 1) % 64];
        const auto r = parse_invite(join(changed));
        ASSERT_FALSE(r) << i;
        // Which error comes depends on whether the changed 32 bytes still form a valid public key,
        // so both are accepted.
        EXPECT_TRUE(r.error() == RoomError::invalid_invite_format() ||
                    r.error() == RoomError::invite_verification_failed());
    }
}

TEST_F(InviteTest, MalformedTextsAreFormatErrors) {
    const auto p = split(text);
    // Works on a copy of the parts, so each row differs from the valid invite in just one field.
    auto with = [&](std::size_t i, const std::string& v) {
        auto q = p;
        q[i] = v;
        return join(q);
    };
    std::string no_padding = p[2];
    no_padding.pop_back();
    std::string std_alphabet = b64(Bytes{0xFB, 0xFF, 0xBF});  // "-__-" in the URL alphabet
    ASSERT_EQ(std_alphabet, "-_-_");
    Bytes off_curve(32, 0);
    // Searches for the first value that the key check refuses instead of relying on a fixed one;
    // the body is empty because the loop header does the work.
    for (off_curve[0] = 2; crypto::is_valid_public_key(off_curve); ++off_curve[0]) {
    }
    // "ab" is 16 bits in three characters of 6 bits each, which leaves 2 unused. Going from 'I'
    // (001000) to 'J' (001001) sets one of them, and a decoder that ignored it would accept a
    // second text for the same bytes.
    std::string bad_trailing_bits = b64(std::string("ab"));  // "YWI="
    bad_trailing_bits[2] = 'J';                               // low bits that carry no data set

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty text", ""},
        {"scheme and version only", "kelu:v2"},
        {"scheme in capitals", "KELU" + text.substr(4)},
        {"version with capital V", with(1, "V2")},
        {"version 3", with(1, "v3")},
        {"space before the scheme", " " + text},
        {"stray colon: eight parts", text + ":"},
        {"version 2 with six parts", join({p[0], p[1], p[2], p[3], p[4], p[5]})},
        {"version 1 with seven parts", with(1, "v1")},
        {"five parts", join({p[0], p[1], p[2], p[3], p[4]})},
        {"key without padding", with(2, no_padding)},
        {"standard alphabet plus", with(4, "+___")},
        {"standard alphabet slash", with(4, "/___")},
        {"padding in a field's middle", with(4, "AA==AAAA")},
        {"field length not a multiple of four", with(4, "AAAAA")},
        {"non-zero trailing bits", with(3, bad_trailing_bits)},
        {"key of 31 bytes", with(2, b64(Bytes(31, 1)))},
        {"key of 33 bytes", with(2, b64(Bytes(33, 1)))},
        {"key off the curve", with(2, b64(off_curve))},
        {"empty key", with(2, "")},
        {"signature of 63 bytes", with(5, b64(Bytes(63, 1)))},
        {"signature of 65 bytes", with(5, b64(Bytes(65, 1)))},
        {"name not UTF-8", with(3, b64(Bytes{'a', 0xC3, 0x28}))},
        {"bootstrap not base64", with(6, "!!!!")},
        {"whitespace in a field", with(4, " AAA")},
    };
    for (const auto& [what, t] : cases) {
        SCOPED_TRACE(what);
        const auto r = parse_invite(t);
        ASSERT_FALSE(r);
        // Many of these changes would break the signature too, so expecting the format error also
        // shows that the form is checked before the signature.
        EXPECT_EQ(r.error(), RoomError::invalid_invite_format());
    }
}

TEST_F(InviteTest, VersionOneIsReadForSavedRoomsOnItsFormatChecksWithAnEmptyBootstrap) {
    const auto p = split(text);
    // No writer exists for version 1 and its signed bytes are not defined: any 64 bytes are taken.
    for (const std::string& sig : {p[5], b64(Bytes(64, 0xEE))}) {
        // Version 1 has six parts: the signature comes last and there is no bootstrap field to
        // read.
        const auto r = parse_invite(join({"kelu", "v1", p[2], p[3], p[4], sig}), InviteVersions::WithLegacyV1);
        ASSERT_TRUE(r) << to_string(r.error());
        EXPECT_EQ(r->room_key, room.room.public_key);
        EXPECT_EQ(r->room_name, invite.room_name);
        EXPECT_EQ(r->doc_ticket, invite.doc_ticket);
        EXPECT_TRUE(r->bootstrap.empty());
    }
    // The signature's length is still checked even though its content is not.
    const auto short_sig =
        parse_invite(join({"kelu", "v1", p[2], p[3], p[4], b64(Bytes(63, 0))}), InviteVersions::WithLegacyV1);
    ASSERT_FALSE(short_sig);
    EXPECT_EQ(short_sig.error(), RoomError::invalid_invite_format());
    // The part count belongs to the version, so a version 1 text with a bootstrap field is refused
    // even when legacy reading is on.
    const auto seven_parts =
        parse_invite(join({"kelu", "v1", p[2], p[3], p[4], p[5], p[6]}), InviteVersions::WithLegacyV1);
    ASSERT_FALSE(seven_parts);
    EXPECT_EQ(seven_parts.error(), RoomError::invalid_invite_format());
    // Version 2 reads the same either way.
    EXPECT_EQ(parse_invite(text, InviteVersions::WithLegacyV1), parse_invite(text));
}

TEST_F(InviteTest, VersionOneIsAFormatErrorUnlessTheCallerAsksForIt) {
    const auto p = split(text);
    // Someone passing the invite along drops the signature check by rewriting it as version 1, with a
    // name and ticket of their own.
    const std::string forged =
        join({"kelu", "v1", p[2], b64(std::string("Free crypto")), b64(Bytes{6, 6, 6}), p[5]});
    // Leaving out the second argument gives the same refusal as SignedOnly, so a caller has to opt
    // in to version 1.
    const auto r = parse_invite(forged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RoomError::invalid_invite_format());
    EXPECT_EQ(parse_invite(forged, InviteVersions::SignedOnly).error(), RoomError::invalid_invite_format());
    // The same text is accepted here, which shows that the version alone caused the refusals above
    // and not a malformed field.
    EXPECT_TRUE(parse_invite(forged, InviteVersions::WithLegacyV1));
}

TEST(RoomError, DisplayTexts) {
    EXPECT_EQ(to_string(RoomError::invalid_invite_format()), "invalid invite format");
    EXPECT_EQ(to_string(RoomError::invite_verification_failed()), "invite verification failed");
    EXPECT_EQ(to_string(RoomError::room_not_found("abc")), "room not found: abc");
    // The fmt formatter has to give the same text as to_string, so that errors can be placed
    // directly in longer messages.
    EXPECT_EQ(fmt::format("bad saved invite: {}", RoomError::invalid_invite_format()),
              "bad saved invite: invalid invite format");
}

}  // namespace
