// Sealing of secrets (the recovery phrase, room signing keys) for the current operating-system user
// before they are written into the data directory.
//
// The seam is UserSecretSealer so each platform can bring its own per-user protection. On Linux,
// KeyFileSealer keeps a random 32-byte key in a file of its own outside the data directory
// ($XDG_CONFIG_HOME/kelu/user.key, by default ~/.config/kelu/user.key, mode 0600) and seals with
// XChaCha20-Poly1305. The text form of a sealed value is "sealed:v1:" followed by the URL-safe base64
// of nonce || ciphertext, so it never reads as a plain recovery phrase or as hexadecimal.
//
// Errors tell the key from the value: ErrorKind::UserKey when the key is missing, unreadable, not a
// regular file or not 32 bytes (the sealed value may be fine); ErrorKind::Format when the value itself
// is malformed, tampered with or sealed under another key.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/crypto/crypto.h"
#include "src/client/persistence_error.h"

namespace kelu_client::persistence {

// Every sealed form starts with this; the version follows it.
inline constexpr std::string_view kSealedPrefix = "sealed:";
inline constexpr std::string_view kSealedV1Prefix = "sealed:v1:";

// True when a stored value claims to be sealed (and so must be opened, never taken as plain).
bool looks_sealed(std::string_view stored);

class UserSecretSealer {
public:
    virtual ~UserSecretSealer() = default;
    // Seals a secret text for the current user and returns its stored text form.
    virtual tl::expected<std::string, Error> seal(std::string_view plain) const = 0;
    // Opens a stored text form made by seal(); fails for another user's or a tampered value.
    virtual tl::expected<crypto::SecretString, Error> open(std::string_view stored) const = 0;
};

// The per-user key file's default location: $XDG_CONFIG_HOME/kelu/user.key when XDG_CONFIG_HOME is
// an absolute path, else $HOME/.config/kelu/user.key; none without a home directory.
std::optional<std::filesystem::path> default_user_key_path();

class KeyFileSealer final : public UserSecretSealer {
public:
    // Without a path the default location is looked up at each use.
    explicit KeyFileSealer(std::optional<std::filesystem::path> key_path = std::nullopt);

    // The key file is created (race-safely, mode 0600) on the first seal when it is missing; a key
    // file that exists but cannot be used is never replaced. Opening never creates it.
    tl::expected<std::string, Error> seal(std::string_view plain) const override;
    tl::expected<crypto::SecretString, Error> open(std::string_view stored) const override;

private:
    tl::expected<crypto::AeadKey, Error> load_key(bool create) const;

    std::optional<std::filesystem::path> key_path_;
};

// The sealer used for the data-directory files. Starts as a KeyFileSealer at the default location.
std::shared_ptr<const UserSecretSealer> user_secret_sealer();
// Replaces it (tests, other platforms); nullptr restores the default.
void set_user_secret_sealer(std::shared_ptr<const UserSecretSealer> sealer);

}  // namespace kelu_client::persistence
