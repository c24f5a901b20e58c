// Zeroising, randomness, Ed25519 and XChaCha20-Poly1305 on libsodium.
#include <cstdlib>

#include <sodium.h>

#include "platform/crypto/crypto.h"

namespace crypto {

namespace {

// libsodium picks its implementations and opens the random source once. The function-local static
// makes the first call race-free; later calls cost one load.
void ensure_sodium() noexcept {
    static const bool ready = [] { return sodium_init() >= 0; }();
    if (!ready) std::abort();
}

// Pointer for a possibly empty span: libsodium accepts null only with length zero, which a span's
// data() may not be (and vice versa a non-null pointer of length zero is always fine).
const unsigned char* ptr(base::ByteView v) { return v.empty() ? nullptr : v.data(); }

}  // namespace

// ---- zeroising -------------------------------------------------------------------------------

void wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool equal_ct(base::ByteView a, base::ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- random -----------------------------------------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) noexcept {
    ensure_sodium();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::uint32_t random_uniform(std::uint32_t upper) noexcept {
    ensure_sodium();
    return randombytes_uniform(upper);
}

// ---- Ed25519 ----------------------------------------------------------------------------------

namespace {

// p = 2^255 - 19, little-endian.
constexpr std::uint8_t kFieldP[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// The y coordinates (little-endian, sign bit clear) of the eight points of order dividing 8:
// y = 0 (order 4), y = 1 (the identity), y = p - 1 (order 2) and the two order-8 values y8, p - y8.
// Each y covers both signs of x.
constexpr std::uint8_t kSmallOrderY[5][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// The y coordinate (sign bit cleared) is below p.
bool canonical_y(const std::uint8_t* k) {
    for (int i = 31; i >= 0; --i) {
        std::uint8_t b = i == 31 ? (k[i] & 0x7f) : k[i];
        if (b != kFieldP[i]) return b < kFieldP[i];
    }
    return false;  // y == p
}

bool small_order(const std::uint8_t* k) {
    for (const auto& y : kSmallOrderY) {
        bool same = true;
        for (int i = 0; i < 32 && same; ++i) same = (i == 31 ? (k[i] & 0x7f) : k[i]) == y[i];
        if (same) return true;
    }
    return false;
}

constexpr std::uint8_t kIdentity[32] = {1};

}  // namespace

// Accepts exactly the keys that crypto_sign_verify_detached will work with: a canonical encoding
// (y < p), a point that decodes, and not one of the eight small-order points. Small-order keys are
// refused because any signature "verifies" under them with little effort, and libsodium's verify
// rejects them anyway. Points with a small-order component (mixed order) are accepted: the verify
// accepts them too, and rejecting them would cost a full scalar multiplication per key.
bool is_valid_public_key(base::ByteView key) noexcept {
    if (key.size() != 32) return false;
    const std::uint8_t* k = key.data();
    if (!canonical_y(k) || small_order(k)) return false;
    ensure_sodium();
    // Adding the identity decodes the point and nothing more.
    unsigned char sum[32];
    return crypto_core_ed25519_add(sum, k, kIdentity) == 0;
}

SigningKey::SigningKey(const Seed& seed) : seed_(seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(pk_.data(), expanded_.data(), seed_.data());
}

SigningKey SigningKey::generate() {
    Seed seed;
    random_bytes(seed.span());
    return SigningKey(seed);
}

Signature SigningKey::sign(base::ByteView message) const noexcept {
    Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(), expanded_.data());
    return sig;
}

bool verify(const PublicKey& key, base::ByteView message, const Signature& sig) noexcept {
    ensure_sodium();
    return crypto_sign_verify_detached(sig.data(), ptr(message), message.size(), key.data()) == 0;
}

PublicKey public_key_from_seed(const Seed& seed) noexcept {
    ensure_sodium();
    PublicKey pk{};
    Secret<64> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return pk;
}

// ---- XChaCha20-Poly1305 -----------------------------------------------------------------------

static_assert(kAeadTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(sizeof(XNonce) == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(AeadKey::size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

bool aead_seal_into(const AeadKey& key, const XNonce& nonce, base::ByteView plaintext, std::span<std::uint8_t> out,
                    base::ByteView associated) noexcept {
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
    if (out.size() != plaintext.size() + kAeadTagSize) return false;
    ensure_sodium();
    // Detached form: the ciphertext goes to out[0..n) and the tag right after it, with no length
    // output to check. libsodium allows the ciphertext to overwrite the plaintext in place.
    return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
               out.data(), out.data() + plaintext.size(), nullptr, ptr(plaintext), plaintext.size(),
               ptr(associated), associated.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool aead_open_into(const AeadKey& key, const XNonce& nonce, base::ByteView ciphertext, std::span<std::uint8_t> out,
                    base::ByteView associated) noexcept {
    if (ciphertext.size() < kAeadTagSize) return false;
    const std::size_t n = ciphertext.size() - kAeadTagSize;
    if (out.size() != n) return false;
    ensure_sodium();
    // On a tag mismatch libsodium zero-fills out; no unauthenticated plaintext is left behind.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.empty() ? nullptr : out.data(), nullptr,
                                                               ptr(ciphertext), n, ciphertext.data() + n,
                                                               ptr(associated), associated.size(), nonce.data(),
                                                               key.data()) == 0;
}

std::string_view to_string(AeadError e) {
    switch (e) {
        case AeadError::KeyLength: return "invalid key length";
        case AeadError::Encrypt: return "encryption failed";
        case AeadError::Decrypt: return "decryption failed";
    }
    return "aead failure";
}

tl::expected<base::Bytes, AeadError> aead_seal(const AeadKey& key, const XNonce& nonce, base::ByteView plaintext,
                                               base::ByteView associated) {
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
        return tl::unexpected(AeadError::Encrypt);
    }
    base::Bytes out(plaintext.size() + kAeadTagSize);
    if (!aead_seal_into(key, nonce, plaintext, out, associated)) return tl::unexpected(AeadError::Encrypt);
    return out;
}

tl::expected<base::Bytes, AeadError> aead_open(const AeadKey& key, const XNonce& nonce, base::ByteView ciphertext,
                                               base::ByteView associated) {
    if (ciphertext.size() < kAeadTagSize) return tl::unexpected(AeadError::Decrypt);
    base::Bytes out(ciphertext.size() - kAeadTagSize);
    if (!aead_open_into(key, nonce, ciphertext, out, associated)) {
        wipe(out.data(), out.size());
        return tl::unexpected(AeadError::Decrypt);
    }
    return out;
}

}  // namespace crypto
