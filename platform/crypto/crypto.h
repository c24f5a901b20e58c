// Cryptographic primitives behind one small API: BLAKE3, SHA-256, HKDF-SHA256, PBKDF2-HMAC-SHA512,
// Ed25519, XChaCha20-Poly1305, base64url, hex, the OS random source and zeroising of secrets.
// Callers never see a library type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace crypto {

// ---- zeroising -------------------------------------------------------------------------------

// Overwrites memory with zeros in a way the compiler cannot elide.
void wipe(void* p, std::size_t n) noexcept;

// A fixed-size secret that is wiped when destroyed or overwritten.
template <std::size_t N>
class Secret {
public:
    Secret() = default;
    explicit Secret(const std::array<std::uint8_t, N>& v) : v_(v) {}
    explicit Secret(base::ByteView v) {
        if (v.size() == N) std::copy(v.begin(), v.end(), v_.begin());
    }
    Secret(const Secret& o) : v_(o.v_) {}
    Secret& operator=(const Secret& o) {
        if (this != &o) v_ = o.v_;
        return *this;
    }
    ~Secret() { wipe(v_.data(), N); }

    std::uint8_t* data() { return v_.data(); }
    const std::uint8_t* data() const { return v_.data(); }
    static constexpr std::size_t size() { return N; }
    base::ByteView view() const { return {v_.data(), N}; }
    std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(v_); }
    const std::array<std::uint8_t, N>& array() const { return v_; }
    bool operator==(const Secret& o) const;

private:
    std::array<std::uint8_t, N> v_{};
};

// Constant-time comparison of equal-length buffers (false when the lengths differ).
bool equal_ct(base::ByteView a, base::ByteView b) noexcept;

template <std::size_t N>
bool Secret<N>::operator==(const Secret& o) const {
    return equal_ct(view(), o.view());
}

// A growable secret buffer (texts such as recovery phrases) wiped when destroyed.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string s) : s_(std::move(s)) {}
    SecretString(const SecretString& o) : s_(o.s_) {}
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.clear(); }
    SecretString& operator=(SecretString o) {
        clear();
        s_.swap(o.s_);
        return *this;
    }
    ~SecretString() { clear(); }
    const std::string& str() const { return s_; }
    std::string_view view() const { return s_; }
    bool empty() const { return s_.empty(); }
    void clear() {
        wipe(s_.data(), s_.size());
        s_.clear();
    }

private:
    std::string s_;
};

// ---- random -----------------------------------------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) noexcept;
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a{};
    random_bytes(a);
    return a;
}
// Uniform in [0, upper) without modulo bias; upper must be > 0.
std::uint32_t random_uniform(std::uint32_t upper) noexcept;

// ---- hashing ----------------------------------------------------------------------------------

base::Hash32 blake3(base::ByteView data) noexcept;
// Extendable output of any length.
void blake3_xof(base::ByteView data, std::span<std::uint8_t> out) noexcept;
void blake3_keyed(const std::array<std::uint8_t, 32>& key, base::ByteView data, std::span<std::uint8_t> out) noexcept;
// Derive-key mode with a context string.
void blake3_derive_key(std::string_view context, base::ByteView material, std::span<std::uint8_t> out) noexcept;

// Incremental BLAKE3 for streams.
class Blake3Hasher {
public:
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;
    void update(base::ByteView data) noexcept;
    base::Hash32 finalize() const noexcept;

private:
    struct State;
    State* s_;
};

base::Hash32 sha256(base::ByteView data) noexcept;
std::array<std::uint8_t, 64> sha512(base::ByteView data) noexcept;

// HKDF-SHA256 (RFC 5869). An empty salt means a zero-filled HMAC key.
base::Hash32 hkdf_extract(base::ByteView salt, base::ByteView ikm) noexcept;
// Expands a pseudo-random key into out.size() bytes (at most 255 * 32).
bool hkdf_expand(base::ByteView prk, base::ByteView info, std::span<std::uint8_t> out) noexcept;

// PBKDF2-HMAC-SHA512.
bool pbkdf2_sha512(base::ByteView password, base::ByteView salt, std::uint32_t iterations,
                   std::span<std::uint8_t> out) noexcept;

// ---- Ed25519 ----------------------------------------------------------------------------------

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Seed = Secret<32>;

// True when the 32 bytes decode as a compressed Edwards25519 point usable as a public key.
// The one check used wherever a key arrives from outside. Refuses non-canonical encodings (y >= p)
// and the eight small-order points, exactly the keys verify() would refuse; accepts every other
// point, including ones with a small-order component.
bool is_valid_public_key(base::ByteView key) noexcept;

// An Ed25519 key pair from a 32-byte seed (RFC 8032 secret key form). Secret parts are wiped on destruction.
class SigningKey {
public:
    explicit SigningKey(const Seed& seed);
    static SigningKey generate();

    const PublicKey& public_key() const { return pk_; }
    const Seed& seed() const { return seed_; }
    Signature sign(base::ByteView message) const noexcept;

private:
    Seed seed_;
    Secret<64> expanded_;  // libsodium's secret key form (seed || public key)
    PublicKey pk_{};
};

// Verifies a detached signature; false for invalid keys or signatures.
bool verify(const PublicKey& key, base::ByteView message, const Signature& sig) noexcept;
// The public key of a seed.
PublicKey public_key_from_seed(const Seed& seed) noexcept;

// ---- XChaCha20-Poly1305 (IETF) -------------------------------------------------------------------

using AeadKey = Secret<32>;
using XNonce = std::array<std::uint8_t, 24>;
inline constexpr std::size_t kAeadTagSize = 16;

enum class AeadError { KeyLength, Encrypt, Decrypt };
// "invalid key length", "encryption failed", "decryption failed".
std::string_view to_string(AeadError e);

// Ciphertext with its 16-byte tag appended.
tl::expected<base::Bytes, AeadError> aead_seal(const AeadKey& key, const XNonce& nonce, base::ByteView plaintext,
                                               base::ByteView associated = {});
tl::expected<base::Bytes, AeadError> aead_open(const AeadKey& key, const XNonce& nonce, base::ByteView ciphertext,
                                               base::ByteView associated = {});
// In-place variants that write into caller storage (out.size() must be plaintext + 16, or ciphertext - 16).
bool aead_seal_into(const AeadKey& key, const XNonce& nonce, base::ByteView plaintext, std::span<std::uint8_t> out,
                    base::ByteView associated = {}) noexcept;
bool aead_open_into(const AeadKey& key, const XNonce& nonce, base::ByteView ciphertext, std::span<std::uint8_t> out,
                    base::ByteView associated = {}) noexcept;

// ---- text encodings ---------------------------------------------------------------------------

enum class DecodeError { InvalidCharacter, InvalidLength, InvalidPadding };
// "invalid character", "invalid length", "invalid padding".
std::string_view to_string(DecodeError e);

// URL-safe base64 with '=' padding (RFC 4648 section 5).
std::string base64url_encode(base::ByteView data);
// Strict: requires canonical padding and zero trailing bits; no whitespace. Non-zero trailing bits
// are reported as InvalidPadding.
tl::expected<base::Bytes, DecodeError> base64url_decode(std::string_view text);

// Lower-case hex.
std::string hex_encode(base::ByteView data);
// Accepts upper and lower case; fails on odd length or a non-hex character.
tl::expected<base::Bytes, DecodeError> hex_decode(std::string_view text);
// Decodes exactly N bytes (2N digits).
template <std::size_t N>
tl::expected<std::array<std::uint8_t, N>, DecodeError> hex_decode_array(std::string_view text) {
    if (text.size() != 2 * N) return tl::unexpected(DecodeError::InvalidLength);
    auto v = hex_decode(text);
    if (!v) return tl::unexpected(v.error());
    std::array<std::uint8_t, N> a{};
    std::copy(v->begin(), v->end(), a.begin());
    return a;
}

}  // namespace crypto

KELU_ERROR_FORMATTER(crypto::AeadError);
KELU_ERROR_FORMATTER(crypto::DecodeError);
