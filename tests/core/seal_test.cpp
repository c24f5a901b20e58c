/*
 * Checks sealing and opening of payloads under a room key. encrypt_payload picks a nonce and
 * returns it with a ciphertext 16 bytes longer than the plaintext; decrypt_payload needs both,
 * plus the same key. Failed opens go through one helper that demands the same error kind and text
 * whatever the cause.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/room.h"

namespace {

using namespace kelu_core::room;
using base::Bytes;
using base::ByteView;

RoomKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> a;
    a.fill(fill);
    return RoomKey(a);
}

// One text for wrong keys, changed bits and bad lengths, so an error does not reveal which of them
// occurred.
const std::string kGeneric = "decryption failed: " + std::string(kAeadFailure);

void expect_open_fails(const EncryptedPayload& p, const RoomKey& key) {
    const auto r = decrypt_payload(p, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoError::Kind::Decryption);
    EXPECT_EQ(to_string(r.error()), kGeneric);
}

TEST(Sealing, RoundTripAddsExactlyTheTag) {
    const RoomKey key = derive_room_ids(create_room("r").room.public_key).room_key;
    // 15, 16 and 17 lie around a 16-byte boundary, and 65,537 is one more than 2^16.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 200u, 4096u, 65'537u}) {
        SCOPED_TRACE(n);
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const auto sealed = encrypt_payload(plain, key);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->ciphertext.size(), n + 16);
        const auto opened = decrypt_payload(*sealed, key);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
        // The second overload takes ciphertext and nonce separately, so a caller can open bytes it
        // only has a view of.
        const auto borrowed = decrypt_payload(ByteView(sealed->ciphertext), sealed->nonce, key);
        ASSERT_TRUE(borrowed);
        EXPECT_EQ(*borrowed, plain);
    }
}

TEST(Sealing, EverySealUsesAFreshNonce) {
    const RoomKey key = key_of(1);
    const Bytes plain(40, 0x11);
    const auto a = encrypt_payload(plain, key);
    const auto b = encrypt_payload(plain, key);
    ASSERT_TRUE(a && b);
    // Same key and same plaintext, so only a new nonce can make the two ciphertexts differ.
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_EQ(*decrypt_payload(*a, key), plain);
    EXPECT_EQ(*decrypt_payload(*b, key), plain);
}

TEST(Sealing, EveryTamperedBitAndWrongKeyFailsAlike) {
    const RoomKey key = key_of(2);
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    const auto sealed = encrypt_payload(plain, key);
    ASSERT_TRUE(sealed);
    // Five plaintext bytes and a 16-byte tag make 21 bytes, so 168 single-bit changes are tried.
    // Bit 10, for example, is mask 0x04 in byte 1.
    for (std::size_t bit = 0; bit < sealed->ciphertext.size() * 8; ++bit) {  // ciphertext and tag
        SCOPED_TRACE(bit);
        EncryptedPayload p = *sealed;
        p.ciphertext[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_open_fails(p, key);
    }
    for (std::size_t bit = 0; bit < sealed->nonce.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        EncryptedPayload p = *sealed;
        p.nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_open_fails(p, key);
    }
    expect_open_fails(*sealed, key_of(3));
    EncryptedPayload extended = *sealed;
    extended.ciphertext.push_back(0);
    expect_open_fails(extended, key);
    EncryptedPayload shortened = *sealed;
    shortened.ciphertext.pop_back();
    expect_open_fails(shortened, key);
}

TEST(Sealing, ShortCiphertextsFailAndABareTagOpensToNothing) {
    const RoomKey key = key_of(4);
    // Anything under 16 bytes cannot hold a tag and must fail like any other bad input. Exactly 16
    // bytes is the sealed form of an empty payload, tested below.
    for (std::size_t n : {0u, 1u, 15u}) {
        EncryptedPayload p{Bytes(n, 0), {}};
        expect_open_fails(p, key);
    }
    const auto empty = encrypt_payload({}, key);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->ciphertext.size(), 16u);
    const auto opened = decrypt_payload(*empty, key);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Sealing, MatchesTheAeadWithEmptyAssociatedData) {
    const RoomKey key = key_of(5);
    const Bytes plain(77, 0x42);
    const auto sealed = encrypt_payload(plain, key);
    ASSERT_TRUE(sealed);
    // Opens the payload with the plain AEAD call and passes no associated data. If sealing ever
    // bound extra data, this would fail.
    const auto direct = crypto::aead_open(key, sealed->nonce, sealed->ciphertext);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, plain);
}

TEST(CryptoError, DisplayTexts) {
    EXPECT_EQ(to_string(CryptoError{CryptoError::Kind::Encryption, "x"}), "encryption failed: x");
    EXPECT_EQ(to_string(CryptoError{CryptoError::Kind::Decryption, "y"}), "decryption failed: y");
    // This kind carries no detail, so its text has no colon or suffix.
    EXPECT_EQ(to_string(CryptoError{CryptoError::Kind::InvalidKeyLength, {}}), "invalid key length");
    EXPECT_EQ(fmt::format("{}", CryptoError{CryptoError::Kind::InvalidKeyLength, {}}), "invalid key length");
}

}  // namespace
