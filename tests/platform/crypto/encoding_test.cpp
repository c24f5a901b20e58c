/*
 * Tests the text encodings: padded URL-safe base64 and hexadecimal. Tables pair bytes with their
 * text, and bad text with the exact error expected, so they also fix which error is reported when
 * a text is wrong in more than one way. The base64 decoder is held to one accepted text per byte
 * string, while the hex decoder accepts either letter case and the encoder writes lower case.
 * Fixed-size hex decoding and the wording of the errors are checked last.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace {

using base::Bytes;
using crypto::DecodeError;

// Copies the characters as raw bytes, without a terminating zero.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct B64Case {
    Bytes data;
    std::string_view text;
};

// RFC 4648 section 10 vectors (identical in the URL-safe alphabet), and the two URL-safe digits.
const B64Case kB64Cases[] = {
    {bytes_of(""), ""},
    {bytes_of("f"), "Zg=="},
    {bytes_of("fo"), "Zm8="},
    {bytes_of("foo"), "Zm9v"},
    {bytes_of("foob"), "Zm9vYg=="},
    {bytes_of("fooba"), "Zm9vYmE="},
    {bytes_of("foobar"), "Zm9vYmFy"},
    {Bytes{0xfb, 0xff, 0xfe, 0x01}, "-__-AQ=="},
    {Bytes{0xfb, 0xef, 0xbe}, "----"},
    {Bytes{0xff, 0xff, 0xff}, "____"},
    {Bytes{0x00, 0x00, 0x00, 0x00}, "AAAAAA=="},
};

// Each row is checked in both directions, so data and text must be exact counterparts.
TEST(Base64Url, EncodesAndDecodesTable) {
    for (const auto& c : kB64Cases) {
        EXPECT_EQ(crypto::base64url_encode(c.data), c.text);
        auto d = crypto::base64url_decode(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(*d, c.data) << c.text;
    }
}

TEST(Base64Url, KeyAndSignatureLengths) {
    // 32 bytes make ten groups of three and two bytes over: 11 groups of four digits, 44 in total,
    // the last ending in one '='.
    EXPECT_EQ(crypto::base64url_encode(Bytes(32, 7)).size(), 44u);
    EXPECT_EQ(crypto::base64url_encode(Bytes(32, 7)).back(), '=');
    const auto sig = crypto::base64url_encode(Bytes(64, 7));
    // 64 bytes leave one byte over after 21 groups, so the text has 22 groups, or 88 characters,
    // and ends in "==".
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_EQ(sig.substr(86), "==");
}

// A text and the error it must produce. The hex rejection test uses this type too.
struct B64Reject {
    std::string_view text;
    DecodeError error;
};

// The rows also fix the order of checks: a length that is not a multiple of four is reported
// first, so "Zm9v\n" with its five characters gives InvalidLength despite the newline. For
// trailing bits, the 'h' in "Zh==" has the value 33, binary 100001, and its low four bits belong
// to no byte, so they must be zero; 'g', value 32, passes. The row with an embedded zero gives its
// length explicitly, as the view would otherwise stop there.
const B64Reject kB64Rejects[] = {
    {"Zg", DecodeError::InvalidLength},          // missing padding
    {"Zm8", DecodeError::InvalidLength},         // missing padding
    {"Zg=", DecodeError::InvalidLength},         // short padding
    {"Zm9vYg", DecodeError::InvalidLength},      // missing padding
    {"Zm9vY", DecodeError::InvalidLength},       // impossible length
    {"Zg===", DecodeError::InvalidLength},       // over-padding
    {"Zm9v====", DecodeError::InvalidPadding},   // a whole group of padding
    {"Zm8==", DecodeError::InvalidLength},       // over-padding
    {"Zm9v=", DecodeError::InvalidLength},       // padding where none is needed
    {"Z===", DecodeError::InvalidPadding},       // one digit cannot hold a byte
    {"====", DecodeError::InvalidPadding},
    {"Zg=a", DecodeError::InvalidPadding},       // data after padding
    {"Zg==Zm8=", DecodeError::InvalidPadding},   // padding in the middle
    {"QR==", DecodeError::InvalidPadding},       // non-zero trailing bits
    {"Zh==", DecodeError::InvalidPadding},       // non-zero trailing bits
    {"Zm9=", DecodeError::InvalidPadding},       // non-zero trailing bits
    {"+/+/", DecodeError::InvalidCharacter},     // standard alphabet
    {"Zm9/", DecodeError::InvalidCharacter},
    {"Zm9+", DecodeError::InvalidCharacter},
    {"Zm 9", DecodeError::InvalidCharacter},     // whitespace
    {"Zm9v\n", DecodeError::InvalidLength},
    {"Zm9v\nZm9v", DecodeError::InvalidLength},
    {"Zm9\n", DecodeError::InvalidCharacter},
    {"Zm9.", DecodeError::InvalidCharacter},
    {"Zm9\xc3", DecodeError::InvalidCharacter},
    {std::string_view("Zm9\0", 4), DecodeError::InvalidCharacter},
};

TEST(Base64Url, RejectsNonCanonicalAndForeignText) {
    for (const auto& c : kB64Rejects) {
        auto d = crypto::base64url_decode(c.text);
        // Stops the test if the text was accepted, since error() on the next line needs a failed
        // result.
        ASSERT_FALSE(d) << "accepted '" << c.text << "'";
        EXPECT_EQ(d.error(), c.error) << "'" << c.text << "' gave " << crypto::to_string(d.error());
    }
}

// Every byte string has one accepted text: flipping the unused low bits of the last digit is refused.
TEST(Base64Url, OnlyTheCanonicalTextDecodes) {
    // Lengths 1 to 5 give 2, 1, 0, 2 and 1 padding characters, so each possible size of the last
    // group occurs.
    for (std::size_t len = 1; len <= 5; ++len) {
        Bytes data(len);
        for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(0x5a + 31 * i);
        std::string text = crypto::base64url_encode(data);
        ASSERT_EQ(*crypto::base64url_decode(text), data);
        const std::size_t pad = static_cast<std::size_t>(std::count(text.begin(), text.end(), '='));
        // Without padding, each bit of the last digit carries data, so there are no unused bits to
        // flip.
        if (pad == 0) continue;
        std::string bad = text;
        // Picks the last digit before the padding. For the single byte 0x5a the text is "Wg==", so
        // this is index 4 - 2 - 1 = 1, the 'g'.
        char& last = bad[bad.size() - pad - 1];
        // The unused bits of a canonical last digit are zero, so its value is a multiple of four
        // and the next character in the alphabet is also the next in the character set. "Wg=="
        // becomes "Wh==", which differs in an unused bit alone.
        last = last == 'A' ? 'B' : static_cast<char>(last + 1);  // changes the lowest bit
        EXPECT_FALSE(crypto::base64url_decode(bad)) << bad;
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const Bytes data{0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(crypto::hex_encode(data), "0001abcdefff");
    // Empty input maps to empty text and back; it is not an error in either direction.
    EXPECT_EQ(crypto::hex_encode({}), "");
    EXPECT_EQ(*crypto::hex_decode("0001abcdefff"), data);
    EXPECT_EQ(*crypto::hex_decode("0001ABCDEFFF"), data);
    EXPECT_EQ(*crypto::hex_decode("0001AbCdEfFf"), data);
    EXPECT_TRUE(crypto::hex_decode("")->empty());
}

TEST(Hex, RejectsOddLengthAndForeignCharacters) {
    // As with base64, length is judged before content: "00 " has three characters and gives
    // InvalidLength, while " 0" has an even count and fails on the space. A "0x" prefix gets no
    // special treatment.
    const B64Reject cases[] = {
        {"0", DecodeError::InvalidLength},       {"abc", DecodeError::InvalidLength},
        {"0g", DecodeError::InvalidCharacter},   {"g0", DecodeError::InvalidCharacter},
        {"0x00", DecodeError::InvalidCharacter}, {" 0", DecodeError::InvalidCharacter},
        {"00 ", DecodeError::InvalidLength},     {"-1", DecodeError::InvalidCharacter},
    };
    for (const auto& c : cases) {
        auto d = crypto::hex_decode(c.text);
        ASSERT_FALSE(d) << c.text;
        EXPECT_EQ(d.error(), c.error) << c.text;
    }
}

// The array form takes its size from the template argument, so four bytes need exactly eight
// digits. Six and ten digits are both refused, although they are valid hex for other sizes.
TEST(Hex, FixedSizeArray) {
    auto a = crypto::hex_decode_array<4>("deadBEEF");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(crypto::hex_decode_array<4>("deadbe").error(), DecodeError::InvalidLength);
    EXPECT_EQ(crypto::hex_decode_array<4>("deadbeef00").error(), DecodeError::InvalidLength);
    EXPECT_EQ(crypto::hex_decode_array<4>("deadbeeg").error(), DecodeError::InvalidCharacter);
}

// Fixes the exact wording, which the base64 rejection test also prints in its failure messages.
TEST(DecodeErrorText, Displays) {
    EXPECT_EQ(crypto::to_string(DecodeError::InvalidCharacter), "invalid character");
    EXPECT_EQ(crypto::to_string(DecodeError::InvalidLength), "invalid length");
    EXPECT_EQ(crypto::to_string(DecodeError::InvalidPadding), "invalid padding");
}

}  // namespace
