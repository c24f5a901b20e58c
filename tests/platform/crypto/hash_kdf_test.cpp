/*
 * Checks the crypto wrapper against fixed outputs and a few properties: SHA-2, HKDF, PBKDF2 with
 * SHA-512, random numbers, and the helpers that compare, hold and wipe secrets. The tests share no
 * state. HKDF runs in two steps: extract turns salt and input key into a pseudorandom key, which
 * expand stretches to the size of the buffer it is given. Expand and PBKDF2 write into the
 * caller's buffer and report a refusal through their boolean result.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "test_util.h"

namespace {

using base::as_bytes;
using crypto::hex_encode;
using crypto_test::unhex;

TEST(Sha2, KnownDigests) {
    EXPECT_EQ(hex_encode(crypto::sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_encode(crypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_encode(crypto::sha512(as_bytes("abc"))),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

struct HkdfCase {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    const char* prk;
    const char* okm;
};

// RFC 5869 test cases 1 and 3, and the empty-input case.
const HkdfCase kHkdfCases[] = {
    {"rfc5869_case1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"rfc5869_case3_no_salt_no_info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    {"empty_ikm", "", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad",
     "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18"},
};

TEST(Hkdf, ExtractAndExpandMatchKnownOutputs) {
    for (const auto& c : kHkdfCases) {
        SCOPED_TRACE(c.name);
        const auto prk = crypto::hkdf_extract(unhex(c.salt), unhex(c.ikm));
        EXPECT_EQ(hex_encode(prk), c.prk);
        // Two hex digits make one byte, so the 84 digits of case 1 ask for 42 bytes: one full
        // 32-byte block and ten bytes of a second.
        base::Bytes okm(std::string_view(c.okm).size() / 2);
        ASSERT_TRUE(crypto::hkdf_expand(prk, unhex(c.info), okm));
        EXPECT_EQ(hex_encode(okm), c.okm);
    }
}

TEST(Hkdf, EmptySaltEqualsZeroFilledSalt) {
    const auto ikm = as_bytes("input keying material");
    // HMAC pads a key shorter than its block with zero bytes, so no salt and 32 zero bytes become
    // the same HMAC key.
    const base::Bytes zeros(32, 0);
    EXPECT_EQ(crypto::hkdf_extract({}, ikm), crypto::hkdf_extract(zeros, ikm));
}

TEST(Hkdf, ExpandRefusesMoreThan255Blocks) {
    const auto prk = crypto::hkdf_extract({}, as_bytes("k"));
    // HKDF numbers its blocks with a single byte, so SHA-256 output ends at 255 * 32 = 8160 bytes;
    // one more byte must be refused.
    base::Bytes max(255 * 32), over(255 * 32 + 1, 0xaa);
    EXPECT_TRUE(crypto::hkdf_expand(prk, as_bytes("i"), max));
    EXPECT_FALSE(crypto::hkdf_expand(prk, as_bytes("i"), over));
    // The first block does not depend on the requested length.
    std::array<std::uint8_t, 32> first{};
    ASSERT_TRUE(crypto::hkdf_expand(prk, as_bytes("i"), first));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), max.begin()));
}

TEST(Pbkdf2, Sha512KnownOutputs) {
    base::Bytes out(64);
    ASSERT_TRUE(crypto::pbkdf2_sha512(as_bytes("password"), as_bytes("salt"), 1, out));
    EXPECT_EQ(hex_encode(out),
              "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
              "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce");
    ASSERT_TRUE(crypto::pbkdf2_sha512(as_bytes("password"), as_bytes("salt"), 2, out));
    EXPECT_EQ(hex_encode(out),
              "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53c"
              "f76cab2868a39b9f7840edce4fef5a82be67335c77a6068e04112754f27ccf4e");
    // An iteration count of zero is refused, not treated as one.
    EXPECT_FALSE(crypto::pbkdf2_sha512(as_bytes("password"), as_bytes("salt"), 0, out));
}

TEST(Random, UniformStaysInRangeAndBytesVary) {
    // The exclusive bound of 1 leaves 0 as the only result; 0x80000001 admits results that need
    // all 32 bits.
    for (std::uint32_t upper : {1u, 2u, 3u, 7u, 1000u, 0x80000001u}) {
        for (int i = 0; i < 200; ++i) EXPECT_LT(crypto::random_uniform(upper), upper);
    }
    const auto a = crypto::random_array<32>();
    const auto b = crypto::random_array<32>();
    // Two 32-byte draws match by chance once in 2^256, so equality would mean the generator
    // repeats itself.
    EXPECT_NE(a, b);
}

TEST(Secrets, ConstantTimeEqualityAndWipe) {
    EXPECT_TRUE(crypto::equal_ct(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(crypto::equal_ct(as_bytes("abc"), as_bytes("abd")));
    EXPECT_FALSE(crypto::equal_ct(as_bytes("abc"), as_bytes("abcd")));
    EXPECT_TRUE(crypto::equal_ct({}, {}));

    crypto::Secret<4> s(std::array<std::uint8_t, 4>{1, 2, 3, 4});
    crypto::Secret<4> t = s;
    EXPECT_TRUE(s == t);
    // Had the copy shared storage with s, this write would change both and they would still
    // compare equal.
    t.data()[3] = 5;
    EXPECT_FALSE(s == t);

    std::array<std::uint8_t, 8> buf{1, 2, 3, 4, 5, 6, 7, 8};
    crypto::wipe(buf.data(), buf.size());
    EXPECT_EQ(buf, (std::array<std::uint8_t, 8>{}));

    crypto::SecretString phrase(std::string("abandon abandon about"));
    crypto::SecretString moved(std::move(phrase));
    // Reading phrase after the move is intended: the move must empty its source.
    EXPECT_TRUE(phrase.empty());
    EXPECT_EQ(moved.view(), "abandon abandon about");
}

}  // namespace
