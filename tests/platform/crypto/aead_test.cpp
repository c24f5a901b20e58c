/*
 * Checks that XChaCha20-Poly1305 sealing reproduces a published result, and that opening refuses
 * input whose key, nonce, associated data or sealed bytes have changed. The AeadTamper fixture
 * seals one message under a fresh random key and nonce before each of its tests, which then alter
 * copies of those members and expect the open to fail. The plain tests build their own keys and
 * cover the published vector, empty plaintext, the variants that write into a caller's buffer, and
 * sealing in place.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "test_util.h"

namespace {

using crypto::AeadKey;
using base::as_bytes;
using base::Bytes;
using crypto::hex_encode;
using crypto::kAeadTagSize;
using crypto::XNonce;
using crypto_test::unhex;
using crypto_test::unhex_array;

// The XChaCha20-Poly1305 AEAD example of the CFRG XChaCha draft (section A.3.1).
TEST(Aead, XChaChaDraftVector) {
    const AeadKey key(unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
    const XNonce nonce = unhex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string_view pt =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    // The last piece, 32 hex digits, is the 16-byte tag, which sealing appends to the ciphertext:
    // 114 plaintext bytes give 130 sealed bytes, or 260 digits.
    const std::string want =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c67"
        "08c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da"
        "9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    auto sealed = crypto::aead_seal(key, nonce, as_bytes(pt), ad);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex_encode(*sealed), want);
    auto opened = crypto::aead_open(key, nonce, *sealed, ad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), pt);
}

// Holds one valid sealed message that the tests damage through copies, so each failure can be
// traced to a single change.
class AeadTamper : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = AeadKey(crypto::random_array<32>());
        nonce_ = crypto::random_array<24>();
        auto s = crypto::aead_seal(key_, nonce_, as_bytes(plaintext_));
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on
        // sealed_ being filled.
        ASSERT_TRUE(s);
        sealed_ = *s;
        // The 29-byte message must seal to 45 bytes; the byte-flipping test uses this layout to
        // tell ciphertext from tag.
        ASSERT_EQ(sealed_.size(), plaintext_.size() + kAeadTagSize);
    }
    // Reduces the result to a bool for tests that don't look at the error. The default ad is
    // empty, matching how SetUp sealed the message.
    bool opens(const AeadKey& k, const XNonce& n, const Bytes& c, base::ByteView ad = {}) const {
        return crypto::aead_open(k, n, c, ad).has_value();
    }

    std::string plaintext_ = "a room message of some length";
    AeadKey key_;
    XNonce nonce_{};
    Bytes sealed_;
};

// The control case: the unmodified members open, so the failures in the tests below come from
// their changes and not from a bad fixture.
TEST_F(AeadTamper, UntouchedOpens) {
    auto opened = crypto::aead_open(key_, nonce_, sealed_);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext_);
}

TEST_F(AeadTamper, EveryFlippedCiphertextOrTagByteFails) {
    for (std::size_t i = 0; i < sealed_.size(); ++i) {
        // A fresh copy on each pass keeps the damage to one byte. Indexes 0 to 28 hit the
        // ciphertext and 29 to 44 the tag.
        Bytes c = sealed_;
        c[i] ^= 0x80;
        auto r = crypto::aead_open(key_, nonce_, c);
        ASSERT_FALSE(r) << "byte " << i << (i >= plaintext_.size() ? " (tag)" : " (ciphertext)");
        EXPECT_EQ(r.error(), crypto::AeadError::Decrypt);
    }
}

TEST_F(AeadTamper, OtherNonceKeyOrAssociatedDataFails) {
    // XChaCha20 derives a subkey from the first 16 nonce bytes and feeds the last 8 to the cipher,
    // so bytes 0 and 12 test the first part and byte 23 the second.
    for (std::size_t i : {0u, 12u, 23u}) {
        XNonce n = nonce_;
        n[i] ^= 0x01;
        EXPECT_FALSE(opens(key_, n, sealed_)) << "nonce byte " << i;
    }
    for (std::size_t i : {0u, 31u}) {
        AeadKey k = key_;
        k.data()[i] ^= 0x01;
        EXPECT_FALSE(opens(k, nonce_, sealed_)) << "key byte " << i;
    }
    // SetUp sealed without associated data, so supplying some must break authentication although
    // key, nonce and ciphertext are right.
    EXPECT_FALSE(opens(key_, nonce_, sealed_, as_bytes("ad")));
}

TEST_F(AeadTamper, TruncatedOrShortCiphertextFails) {
    // Lengths 0, 1 and 15 cannot hold a tag. Length 16 can, but those bytes are the start of the
    // ciphertext and not the real tag.
    for (std::size_t len : {0u, 1u, 15u, 16u}) {
        Bytes c(sealed_.begin(), sealed_.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_FALSE(opens(key_, nonce_, c)) << "length " << len;
    }
    // With 44 of 45 bytes left, the final 16 no longer line up with the tag that was written.
    Bytes c(sealed_.begin(), sealed_.end() - 1);
    EXPECT_FALSE(opens(key_, nonce_, c));
}

TEST(Aead, EmptyPlaintextCarriesOnlyTheTag) {
    const AeadKey key(crypto::random_array<32>());
    const XNonce nonce = crypto::random_array<24>();
    auto sealed = crypto::aead_seal(key, nonce, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), kAeadTagSize);
    auto opened = crypto::aead_open(key, nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    (*sealed)[0] ^= 1;
    // The flipped byte belongs to the tag, as there is no ciphertext, so an empty message is still
    // authenticated.
    EXPECT_FALSE(crypto::aead_open(key, nonce, *sealed));
}

TEST(Aead, IntoVariantsMatchAndCheckOutputSize) {
    const AeadKey key(crypto::random_array<32>());
    const XNonce nonce = crypto::random_array<24>();
    const auto pt = as_bytes("payload bytes");
    Bytes out(pt.size() + kAeadTagSize);
    ASSERT_TRUE(crypto::aead_seal_into(key, nonce, pt, out));
    // Sealing is deterministic for a given key, nonce and plaintext, which makes the two outputs
    // comparable byte for byte.
    EXPECT_EQ(out, *crypto::aead_seal(key, nonce, pt));

    // The output size must match exactly: for 13 payload bytes that is 29, so both 30 and 13 are
    // refused.
    Bytes wrong(pt.size() + kAeadTagSize + 1);
    EXPECT_FALSE(crypto::aead_seal_into(key, nonce, pt, wrong));
    EXPECT_FALSE(crypto::aead_seal_into(key, nonce, pt, std::span(wrong).first(pt.size())));

    Bytes back(pt.size());
    ASSERT_TRUE(crypto::aead_open_into(key, nonce, out, back));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), pt.begin(), pt.end()));
    Bytes big(pt.size() + 1);
    EXPECT_FALSE(crypto::aead_open_into(key, nonce, out, big));

    // A failed open leaves no plaintext in the caller's buffer.
    out[0] ^= 1;
    EXPECT_FALSE(crypto::aead_open_into(key, nonce, out, back));
    // The buffer still held the plaintext from the successful open, so zeros here prove that the
    // failed call wiped it and did not merely leave it alone.
    EXPECT_EQ(back, Bytes(pt.size(), 0));
}

TEST(Aead, SealInPlace) {
    const AeadKey key(crypto::random_array<32>());
    const XNonce nonce = crypto::random_array<24>();
    const std::string msg = "seal me where I stand";
    Bytes buf(msg.size() + kAeadTagSize);
    std::copy(msg.begin(), msg.end(), buf.begin());
    // Input and output start at the same address, and the output runs 16 bytes further to take the
    // tag.
    ASSERT_TRUE(crypto::aead_seal_into(key, nonce, std::span(buf).first(msg.size()), buf));
    // The expected value is sealed from msg, because the plaintext in buf has been overwritten.
    EXPECT_EQ(buf, *crypto::aead_seal(key, nonce, as_bytes(msg)));
}

}  // namespace
