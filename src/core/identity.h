// A user's identity: an Ed25519 key pair derived from a BIP39 recovery phrase. The public key is the
// node id; the signing key starts the node and signs the user's room messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/crypto/crypto.h"

namespace kelu_core::identity {

struct IdentityError {
    // In declaration order.
    enum class Kind { InvalidMnemonic, Keyring, InvalidKeyLength };

    Kind kind = Kind::InvalidMnemonic;
    std::string text;  // the carried reason; empty for InvalidKeyLength

    static IdentityError invalid_mnemonic(std::string reason) { return {Kind::InvalidMnemonic, std::move(reason)}; }
    static IdentityError keyring(std::string reason) { return {Kind::Keyring, std::move(reason)}; }
    static IdentityError invalid_key_length() { return {Kind::InvalidKeyLength, {}}; }

    bool operator==(const IdentityError&) const = default;
};

// The debug form, the only text this error has: `InvalidMnemonic("reason")`, `InvalidKeyLength`.
std::string to_string(const IdentityError& e);

struct Identity {
    crypto::PublicKey public_key;    // the node id: the compressed Ed25519 public key
    crypto::SigningKey signing_key;  // its seed is the node's secret key; wiped on destruction
};

// Checks a recovery phrase (word count, English word list, checksum) and derives its identity. The key
// material is the phrase exactly as given, so two spellings of the same words give different identities.
tl::expected<Identity, IdentityError> from_mnemonic(std::string_view phrase);

// Development identity `n`: the same on every machine and every run.
Identity dev_identity(std::uint8_t n);

// A new 24-word English recovery phrase from 32 bytes of the OS random source.
crypto::SecretString generate_mnemonic();

// The English phrase of `entropy` (16, 20, 24, 28 or 32 bytes) with its checksum word bits.
// Returns an empty phrase for any other length.
crypto::SecretString mnemonic_from_entropy(base::ByteView entropy);

// HKDF-SHA256 steps of the identity derivations. Extract uses no salt (an all-zero HMAC key); expand
// produces one 32-byte block for `info`.
crypto::Secret<32> hkdf_extract(base::ByteView input);
crypto::Secret<32> hkdf_expand(const crypto::Secret<32>& prk, base::ByteView info);

}  // namespace kelu_core::identity

KELU_ERROR_FORMATTER(kelu_core::identity::IdentityError);
