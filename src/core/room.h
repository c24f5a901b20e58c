// Rooms: the room key pair and the values computed from its public key, member lists and their
// compact encoding, invite links, and the seal/open primitives for room payloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/crypto/crypto.h"
#include "platform/wire/wire.h"

namespace kelu_core::room {

// The gossip topic of a room: the BLAKE3 digest of the room's public key.
using TopicId = base::Hash32;
using RoomKey = crypto::AeadKey;  // 32 bytes, wiped on destruction

// ---- room ids ---------------------------------------------------------------------------------

struct RoomIds {
    TopicId topic_id;  // public: the gossip topic and the member-list room id
    RoomKey room_key;  // secret: encrypts the room's messages
};

// The one place where a room's topic id and room key are computed from its public key.
RoomIds derive_room_ids(const crypto::PublicKey& room_public_key) noexcept;

// ---- rooms ------------------------------------------------------------------------------------

struct Room {
    std::optional<crypto::SigningKey> signing_key;  // present for the room's creator
    std::string name;
    crypto::PublicKey public_key;
    TopicId topic_id;
    RoomKey room_key;
    std::uint64_t created_at = 0;  // Unix seconds
};

struct CreatedRoom {
    Room room;
    crypto::SigningKey signing_key;  // a second copy, for the invite and the saved room
};

// A new room with a fresh key pair.
CreatedRoom create_room(std::string name);

// ---- member lists -------------------------------------------------------------------------------

struct MemberEntry {
    base::NodeId node_id{};
    std::string name;
    std::uint64_t joined_at = 0;  // Unix seconds
    bool operator==(const MemberEntry&) const = default;
};

struct MemberList {
    TopicId room_id{};
    std::vector<MemberEntry> members;
    std::uint64_t version = 0;
    crypto::Signature signature{};  // all zero until first signed
    bool operator==(const MemberList&) const = default;
};

inline constexpr std::size_t kMemberListDecodeReserveCap = 16'384;

// A new list: the room id, no members, version 0 and an all-zero signature.
inline MemberList new_member_list(const TopicId& room_id) { return MemberList{room_id, {}, 0, {}}; }

// Appends an entry stamped with the current time and raises the version by one. Never looks for an
// existing entry of the same node id.
void add_member(MemberList& list, const base::NodeId& node_id, std::string name);

// Signs room id, member count, entries and version as encoded, and stores the signature.
void sign_member_list(MemberList& list, const crypto::SigningKey& room_signing_key);

// True when the list's signature verifies under the room's public key.
bool verify_member_list(const MemberList& list, const crypto::PublicKey& room_public_key) noexcept;

// Writes the signed part of a list: room id, count, entries, version.
template <class Sink>
void write_member_list_signed_part(Sink& s, const MemberList& list) {
    s.fixed(list.room_id);
    s.seq_len(list.members.size());
    for (const auto& m : list.members) {
        s.fixed(m.node_id);
        s.str(m.name);
        s.u64(m.joined_at);
    }
    s.u64(list.version);
}

template <class Sink>
void write_member_list(Sink& s, const MemberList& list) {
    write_member_list_signed_part(s, list);
    s.bytes(list.signature);
}

// The bytes the signature covers.
base::Bytes member_list_signed_bytes(const MemberList& list);
// The whole list in its compact encoding (120 bytes plus 48 and the name's length per entry).
base::Bytes encode_member_list(const MemberList& list);
// Reads one list from `r`; checks no signature.
wire::Result<MemberList> read_member_list(wire::Reader& r);
// Reads a list from the start of `bytes` (bytes after it are ignored).
wire::Result<MemberList> decode_member_list(base::ByteView bytes);

// ---- invites ----------------------------------------------------------------------------------

struct RoomInvite {
    std::string room_name;
    base::Bytes doc_ticket;        // may be empty
    base::Bytes bootstrap;         // the inviter's node address record; empty for version 1
    crypto::PublicKey room_key{};  // the room's public key (not its encryption key)
    crypto::Signature signature{};
    bool operator==(const RoomInvite&) const = default;
};

struct RoomError {
    enum class Kind { InvalidInviteFormat, InviteVerificationFailed, RoomNotFound };
    Kind kind = Kind::InvalidInviteFormat;
    std::string detail;  // RoomNotFound only

    static RoomError invalid_invite_format() { return {Kind::InvalidInviteFormat, {}}; }
    static RoomError invite_verification_failed() { return {Kind::InviteVerificationFailed, {}}; }
    static RoomError room_not_found(std::string what) { return {Kind::RoomNotFound, std::move(what)}; }

    bool operator==(const RoomError&) const = default;
};

// "invalid invite format", "invite verification failed", "room not found: {detail}".
std::string to_string(const RoomError& e);

// "kelu:v2:K:N:T:S:B", each field padded base64url; S signs K ‖ N ‖ T ‖ B. The invite's own
// signature field is ignored.
std::string encode_invite_v2(const RoomInvite& invite, const crypto::SigningKey& room_signing_key);

// Which invite versions a caller takes. A version 1 text carries no signature that can be checked, so
// if it were taken everywhere, anyone passing an invite along could drop a version 2 signature and
// change the name or the ticket. Only the restoring of a room the user saved earlier reads version 1.
enum class InviteVersions : std::uint8_t {
    SignedOnly,    // version 2 only; a version 1 text is an InvalidInviteFormat
    WithLegacyV1,  // version 2, and version 1 on its format checks (saved rooms only)
};

// Reads an invite: version 2 only, unless the caller asks for version 1 too.
tl::expected<RoomInvite, RoomError> parse_invite(std::string_view text,
                                                 InviteVersions versions = InviteVersions::SignedOnly);
// Version readers over the text split at ':' (`count` parts, part 0 and 1 already checked).
tl::expected<RoomInvite, RoomError> parse_invite_v1(std::span<const std::string_view> parts, std::size_t count);
tl::expected<RoomInvite, RoomError> parse_invite_v2(std::span<const std::string_view> parts, std::size_t count);

// ---- payload sealing --------------------------------------------------------------------------

struct EncryptedPayload {
    base::Bytes ciphertext;  // XChaCha20 ciphertext followed by the 16-byte Poly1305 tag
    crypto::XNonce nonce{};
};

struct CryptoError {
    enum class Kind { Encryption, Decryption, InvalidKeyLength };
    Kind kind = Kind::Decryption;
    std::string detail;

    bool operator==(const CryptoError&) const = default;
};

// "encryption failed: {detail}", "decryption failed: {detail}", "invalid key length".
std::string to_string(const CryptoError& e);

// The same text for every failed seal or open, whatever check failed.
inline constexpr std::string_view kAeadFailure = "aead authentication or length check failed";
// Largest plaintext the cipher accepts.
inline constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

// Encrypts under the room key with a fresh random nonce and no associated data.
tl::expected<EncryptedPayload, CryptoError> encrypt_payload(base::ByteView plaintext, const RoomKey& room_key);
tl::expected<base::Bytes, CryptoError> decrypt_payload(const EncryptedPayload& payload, const RoomKey& room_key);
// The same, over a ciphertext borrowed from an envelope.
tl::expected<base::Bytes, CryptoError> decrypt_payload(base::ByteView ciphertext, const crypto::XNonce& nonce,
                                                       const RoomKey& room_key);

}  // namespace kelu_core::room

KELU_ERROR_FORMATTER(kelu_core::room::RoomError);
KELU_ERROR_FORMATTER(kelu_core::room::CryptoError);
