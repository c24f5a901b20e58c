/*
 * Tests Ed25519 key derivation, signing, verification and public key checks. A published RFC 8032
 * example fixes the exact bytes, while generated keys serve for tampering and seed round trips.
 * Further tests build signatures and keys that satisfy the curve arithmetic but must still be
 * refused: a scalar raised by the group order, points of small order, and non-canonical encodings.
 * rfc_key supplies the fixed key wherever a repeatable signature is wanted.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "test_util.h"

namespace {

using base::as_bytes;
using crypto::hex_encode;
using crypto_test::unhex_array;

// RFC 8032, section 7.1, test 1.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// Rebuilds the key from its 32-byte seed on each call; Ed25519 signing uses no randomness, so its
// signatures can be compared with constants.
crypto::SigningKey rfc_key() { return crypto::SigningKey(crypto::Seed(unhex_array<32>(kRfcSeed))); }

TEST(Ed25519, Rfc8032Test1) {
    const auto key = rfc_key();
    EXPECT_EQ(hex_encode(key.public_key()), kRfcPublic);
    // Derives the public key a second way, straight from the seed, which must agree with the one
    // held by the signing key.
    EXPECT_EQ(hex_encode(crypto::public_key_from_seed(key.seed())), kRfcPublic);
    // The message of this RFC example is empty, so signing and verifying must both accept a
    // zero-length view.
    const auto sig = key.sign({});
    EXPECT_EQ(hex_encode(sig), kRfcSignature);
    EXPECT_TRUE(crypto::verify(key.public_key(), {}, sig));
}

TEST(Ed25519, VerifyRejectsEveryTamperedPart) {
    const auto key = crypto::SigningKey::generate();
    const auto msg = as_bytes("nonce bytes followed by ciphertext");
    const auto sig = key.sign(msg);
    ASSERT_TRUE(crypto::verify(key.public_key(), msg, sig));

    // msg is a read-only view, so the bytes are copied before one is changed.
    std::string other_msg(reinterpret_cast<const char*>(msg.data()), msg.size());
    other_msg[5] ^= 0x01;
    EXPECT_FALSE(crypto::verify(key.public_key(), as_bytes(other_msg), sig));
    // Dropping the last byte leaves a true prefix of the signed message, which must not verify
    // either.
    EXPECT_FALSE(crypto::verify(key.public_key(), msg.first(msg.size() - 1), sig));

    // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63, so these indexes hit both
    // ends of each half.
    for (std::size_t i : {0u, 31u, 32u, 63u}) {
        auto bad = sig;
        bad[i] ^= 0x01;
        EXPECT_FALSE(crypto::verify(key.public_key(), msg, bad)) << "signature byte " << i;
    }
    // Message and signature are intact here; the mismatch lies in the key alone.
    const auto other = crypto::SigningKey::generate();
    EXPECT_FALSE(crypto::verify(other.public_key(), msg, sig));
}

// S + L satisfies the group equation too, but only the canonical S is accepted.
TEST(Ed25519, VerifyRejectsNonCanonicalScalar) {
    const auto key = rfc_key();
    const auto msg = as_bytes("x");
    auto sig = key.sign(msg);
    // Confirms the signature is good before S is altered, so the final rejection can be put down
    // to the addition.
    ASSERT_TRUE(crypto::verify(key.public_key(), msg, sig));
    // The group order L, little-endian.
    const auto order = unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Adds L to S in place, from the lowest byte up, as both are little-endian. If a byte of S is
    // 0x20 and that of L is 0xed, the sum 0x10d stores 0x0d and carries 1.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    // S is below L, and L is below 2^253, so the sum fits in 32 bytes. A carry left over would
    // mean the stored value is no longer S + L.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(crypto::verify(key.public_key(), msg, sig));
}

TEST(Ed25519, GeneratedKeysDifferAndRoundTripTheirSeed) {
    const auto a = crypto::SigningKey::generate();
    const auto b = crypto::SigningKey::generate();
    EXPECT_NE(a.public_key(), b.public_key());
    EXPECT_TRUE(crypto::is_valid_public_key(a.public_key()));
    // The seed alone must restore the whole key: the same public key and, as signing is
    // deterministic, the same signature.
    const crypto::SigningKey again(a.seed());
    EXPECT_EQ(again.public_key(), a.public_key());
    EXPECT_EQ(again.sign(as_bytes("m")), a.sign(as_bytes("m")));
}

// One row of the validity table. hex is the 32-byte encoding: y in little-endian, with the sign of
// x in the top bit of the last byte. That is why the order8 rows ending in 05 and 85 describe
// points that differ in the sign of x.
struct KeyCase {
    const char* name;
    const char* hex;
    bool valid;
};

// Small-order points are refused (any signature is easy to forge under them, and libsodium's verify
// refuses them); non-canonical encodings (y >= p) are refused even when y mod p is a point; points
// with a small-order component that are not themselves of small order are accepted.
const KeyCase kKeyCases[] = {
    {"rfc_public_key", kRfcPublic, true},
    {"y_3_decodes", "0300000000000000000000000000000000000000000000000000000000000000", true},
    {"mixed_order_rfc_key_plus_order8", "3b5b475c4b82dd1572799fc546f4c6c03e478c6654aa4c7f945b347ea32af60d", true},
    {"all_zero_order4", "0000000000000000000000000000000000000000000000000000000000000000", false},
    {"identity", "0100000000000000000000000000000000000000000000000000000000000000", false},
    {"identity_negative_x", "0100000000000000000000000000000000000000000000000000000000000080", false},
    {"order2_y_p_minus_1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"order8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},
    {"order8_negative_x", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
    {"order8_other_y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
    {"order8_other_y_negative_x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
    {"non_canonical_y_p_plus_3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"non_canonical_y_p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"non_canonical_y_p_plus_1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"not_a_point_y_2", "0200000000000000000000000000000000000000000000000000000000000000", false},
    {"all_ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
};

TEST(Ed25519, PublicKeyValidityTable) {
    for (const auto& c : kKeyCases) {
        // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
        EXPECT_EQ(crypto::is_valid_public_key(unhex_array<32>(c.hex)), c.valid) << c.name;
    }
    const auto good = unhex_array<32>(kRfcPublic);
    // The check takes a view of any size, so it has to refuse wrong lengths itself. Here a valid
    // key is cut to 31 bytes.
    EXPECT_FALSE(crypto::is_valid_public_key(base::ByteView(good).first(31)));
    // Parentheses give 33 bytes of value 1; braces would give a list of two bytes.
    const base::Bytes longer(33, 1);
    EXPECT_FALSE(crypto::is_valid_public_key(longer));
}

// Under the identity key, R = identity with S = 0 satisfies [S]B - [k]A = R for every message:
// a signature anyone can forge. It must not verify.
TEST(Ed25519, VerifyRefusesForgeryUnderIdentityKey) {
    const auto identity = unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
    crypto::Signature sig{};
    // With the other bytes zero, R encodes y = 1, the identity point, and S stays 0.
    sig[0] = 1;
    EXPECT_FALSE(crypto::verify(identity, as_bytes("forged"), sig));
    // A multiple of the identity is the identity whatever the message hashes to, so the same
    // signature is tried on a second, empty message.
    EXPECT_FALSE(crypto::verify(identity, {}, sig));
}

}  // namespace
