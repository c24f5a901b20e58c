// BLAKE3 (official C implementation), SHA-2 and the HMAC-based key derivations (OpenSSL libcrypto).
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <blake3.h>

#include "platform/crypto/crypto.h"

namespace crypto {

// ---- BLAKE3 -----------------------------------------------------------------------------------

base::Hash32 blake3(base::ByteView data) noexcept {
    base::Hash32 out;
    blake3_xof(data, out);
    return out;
}

// The output can have any length, and a shorter one is a prefix of a longer one, so blake3 is
// simply the first 32 bytes of this stream.
void blake3_xof(base::ByteView data, std::span<std::uint8_t> out) noexcept {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out.data(), out.size());
}

// Keyed mode starts from the key instead of the standard constants, so the same data under another
// key gives unrelated output. The array type fixes the key at 32 bytes, the size
// blake3_hasher_init_keyed reads without being given a length.
void blake3_keyed(const std::array<std::uint8_t, 32>& key, base::ByteView data, std::span<std::uint8_t> out) noexcept {
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, key.data());
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out.data(), out.size());
    // The hasher holds the key words.
    wipe(&h, sizeof h);
}

void blake3_derive_key(std::string_view context, base::ByteView material, std::span<std::uint8_t> out) noexcept {
    blake3_hasher h;
    // The raw variant takes a length, because a string_view need not end in a zero byte. The
    // context separates uses: the same material under two contexts gives unrelated outputs.
    blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
    blake3_hasher_update(&h, material.data(), material.size());
    blake3_hasher_finalize(&h, out.data(), out.size());
    wipe(&h, sizeof h);
}

// Held by pointer, so the layout of blake3_hasher is needed only here; the constructor allocates
// it and the destructor frees it.
struct Blake3Hasher::State {
    blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : s_(new State) { blake3_hasher_init(&s_->h); }

Blake3Hasher::~Blake3Hasher() { delete s_; }

void Blake3Hasher::update(base::ByteView data) noexcept { blake3_hasher_update(&s_->h, data.data(), data.size()); }

// Finalizing does not change the hasher, so update may continue afterwards and a later call covers
// all the data fed so far.
base::Hash32 Blake3Hasher::finalize() const noexcept {
    base::Hash32 out;
    blake3_hasher_finalize(&s_->h, out.data(), out.size());
    return out;
}

// ---- SHA-2 ------------------------------------------------------------------------------------

namespace {

// Fetched once: an implicit fetch on every call costs a provider lookup under a lock.
const EVP_MD* md_sha256() {
    // Initialized once even if threads race here. A failed fetch stays null for the rest of the
    // process, which is why digest tests the pointer on each call.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}
const EVP_MD* md_sha512() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return md;
}
EVP_KDF* kdf_hkdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// OpenSSL treats a null pointer with length zero as a missing parameter in some places.
const std::uint8_t* nonnull(base::ByteView v) {
    // The byte is never read, since the length passed with it is zero; being static keeps its
    // address valid after the return.
    static const std::uint8_t empty = 0;
    return v.empty() ? &empty : v.data();
}

// N must be the digest's own size, 32 for SHA-256 and 64 for SHA-512: EVP_Digest writes the whole
// digest into out before len can be compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, base::ByteView data) noexcept {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(nonnull(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        // Only an out-of-memory condition or a broken libcrypto gets here; a wrong digest must never
        // pass for a right one.
        std::abort();
    }
    return out;
}

// Runs one HKDF step with SHA-256. The key is the input material when extracting and the PRK when
// expanding. The parameters only point at mode, digest_name and the views, so all of them must
// live until EVP_KDF_derive returns.
bool hkdf(int mode, base::ByteView key, base::ByteView salt, base::ByteView info,
          std::span<std::uint8_t> out) noexcept {
    EVP_KDF* kdf = kdf_hkdf();
    if (kdf == nullptr) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (ctx == nullptr) return false;
    char digest_name[] = "SHA256";
    // Sized for digest, mode, key, salt, info and the end marker; a further parameter needs a
    // larger array.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(nonnull(key)),
                                                    key.size());
    // No salt parameter means HMAC with an empty key, which equals a zero-filled key.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                        salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                        info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    // Nothing half derived may stay in the caller's buffer after a failure.
    if (!ok) wipe(out.data(), out.size());
    return ok;
}

}  // namespace

base::Hash32 sha256(base::ByteView data) noexcept { return digest<32>(md_sha256(), data); }

std::array<std::uint8_t, 64> sha512(base::ByteView data) noexcept { return digest<64>(md_sha512(), data); }

// ---- HKDF / PBKDF2 ----------------------------------------------------------------------------

base::Hash32 hkdf_extract(base::ByteView salt, base::ByteView ikm) noexcept {
    base::Hash32 prk{};
    // The argument order changes here: hkdf takes the key first, then the salt. There is no error
    // result, so a failure ends the process rather than return the zero-filled prk.
    if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk)) std::abort();
    return prk;
}

bool hkdf_expand(base::ByteView prk, base::ByteView info, std::span<std::uint8_t> out) noexcept {
    // HKDF numbers its blocks with one byte, so SHA-256 yields at most 255 * 32 = 8160 bytes; a
    // request for 8161 is refused.
    if (out.size() > 255 * 32) return false;
    if (out.empty()) return true;
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

bool pbkdf2_sha512(base::ByteView password, base::ByteView salt, std::uint32_t iterations,
                   std::span<std::uint8_t> out) noexcept {
    // PKCS5_PBKDF2_HMAC takes the count and the lengths as int, so larger values would not survive
    // the casts below.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (out.size() > static_cast<std::size_t>(INT32_MAX) || password.size() > static_cast<std::size_t>(INT32_MAX) ||
        salt.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    // Tested after the limits, so an invalid iteration count fails even when no output is wanted.
    if (out.empty()) return true;
    int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonnull(password)), static_cast<int>(password.size()),
                               nonnull(salt), static_cast<int>(salt.size()), static_cast<int>(iterations),
                               md_sha512(), static_cast<int>(out.size()), out.data());
    if (ok != 1) {
        wipe(out.data(), out.size());
        return false;
    }
    return true;
}

}  // namespace crypto
