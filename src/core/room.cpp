#include "src/core/room.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <chrono>

namespace kelu_core::room {
namespace {

// Context of the room-key derivation; changing it changes every room's key.
constexpr std::string_view kRoomKeyContext = "kelu 2026 room key v1";

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;  // a clock before 1970 reads as the epoch
}

}  // namespace

// ---- room ids ---------------------------------------------------------------------------------

// The topic id is public: it is sent to peers when subscribing and appears in logs, and the member
// list carries it as its room id. The encryption key must not be computable from anything that
// travels in the clear, so it comes from a separate BLAKE3 key derivation (its own context string)
// over the room's public key, which only holders of the invite know. Both values are fixed for the
// room's life and every member computes the same pair from the invite.
RoomIds derive_room_ids(const crypto::PublicKey& room_public_key) noexcept {
    RoomIds ids{crypto::blake3(room_public_key), RoomKey{}};
    crypto::blake3_derive_key(kRoomKeyContext, room_public_key, ids.room_key.span());
    return ids;
}

// ---- rooms ------------------------------------------------------------------------------------

CreatedRoom create_room(std::string name) {
    crypto::SigningKey key = crypto::SigningKey::generate();
    const crypto::PublicKey public_key = key.public_key();
    RoomIds ids = derive_room_ids(public_key);
    Room room{key, std::move(name), public_key, ids.topic_id, ids.room_key, unix_seconds_now()};
    return CreatedRoom{std::move(room), std::move(key)};
}

// ---- member lists -------------------------------------------------------------------------------

void add_member(MemberList& list, const base::NodeId& node_id, std::string name) {
    list.members.push_back(MemberEntry{node_id, std::move(name), unix_seconds_now()});
    list.version += 1;
}

base::Bytes member_list_signed_bytes(const MemberList& list) {
    return wire::encode_exact([&](auto& s) { write_member_list_signed_part(s, list); });
}

void sign_member_list(MemberList& list, const crypto::SigningKey& room_signing_key) {
    list.signature = room_signing_key.sign(member_list_signed_bytes(list));
}

bool verify_member_list(const MemberList& list, const crypto::PublicKey& room_public_key) noexcept {
    try {
        return crypto::verify(room_public_key, member_list_signed_bytes(list), list.signature);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

base::Bytes encode_member_list(const MemberList& list) {
    return wire::encode_exact([&](auto& s) { write_member_list(s, list); });
}

wire::Result<MemberList> read_member_list(wire::Reader& r) {
    MemberList list;
    auto room_id = r.array<32>();
    if (!room_id) return tl::unexpected(room_id.error());
    list.room_id = *room_id;

    auto count = r.seq_len();
    if (!count) return tl::unexpected(count.error());
    // The count is only a claim: reserve what the input could hold, capped, and grow as entries arrive.
    list.members.reserve(r.bounded_reserve(*count, 48, kMemberListDecodeReserveCap));
    for (std::uint64_t i = 0; i < *count; ++i) {
        MemberEntry e;
        auto node_id = r.array<32>();
        if (!node_id) return tl::unexpected(node_id.error());
        e.node_id = *node_id;
        auto name = r.str();
        if (!name) return tl::unexpected(name.error());
        e.name = std::move(*name);
        auto joined_at = r.u64();
        if (!joined_at) return tl::unexpected(joined_at.error());
        e.joined_at = *joined_at;
        list.members.push_back(std::move(e));
    }

    auto version = r.u64();
    if (!version) return tl::unexpected(version.error());
    list.version = *version;

    // The signature travels as a byte vector: read it whole, then insist on 64 bytes.
    auto sig = r.bytes_view();
    if (!sig) return tl::unexpected(sig.error());
    if (sig->size() != list.signature.size()) return tl::unexpected(wire::Error::custom("expected 64 bytes"));
    std::copy(sig->begin(), sig->end(), list.signature.begin());
    return list;
}

wire::Result<MemberList> decode_member_list(base::ByteView bytes) {
    wire::Reader r(bytes);
    return read_member_list(r);
}

// ---- invites ----------------------------------------------------------------------------------

std::string to_string(const RoomError& e) {
    switch (e.kind) {
        case RoomError::Kind::InvalidInviteFormat: return "invalid invite format";
        case RoomError::Kind::InviteVerificationFailed: return "invite verification failed";
        case RoomError::Kind::RoomNotFound: return fmt::format("room not found: {}", e.detail);
    }
    return {};
}

namespace {

constexpr std::string_view kScheme = "kelu";
constexpr std::size_t kMaxParts = 8;  // enough to tell every valid shape from a longer one

// K ‖ N ‖ T ‖ B, raw, with nothing between them.
base::Bytes invite_signed_message(const crypto::PublicKey& key, std::string_view name, base::ByteView ticket,
                                  base::ByteView bootstrap) {
    base::Bytes msg;
    msg.reserve(key.size() + name.size() + ticket.size() + bootstrap.size());
    msg.insert(msg.end(), key.begin(), key.end());
    msg.insert(msg.end(), name.begin(), name.end());
    msg.insert(msg.end(), ticket.begin(), ticket.end());
    msg.insert(msg.end(), bootstrap.begin(), bootstrap.end());
    return msg;
}

// Decodes the fields shared by both versions (parts 2 to 5) and checks key, name and signature size.
tl::expected<RoomInvite, RoomError> read_common_fields(std::span<const std::string_view> parts) {
    const auto bad = [] { return tl::unexpected(RoomError::invalid_invite_format()); };
    auto key = crypto::base64url_decode(parts[2]);
    auto name = crypto::base64url_decode(parts[3]);
    auto ticket = crypto::base64url_decode(parts[4]);
    auto sig = crypto::base64url_decode(parts[5]);
    if (!key || !name || !ticket || !sig) return bad();
    if (key->size() != 32 || !crypto::is_valid_public_key(*key)) return bad();
    const std::string_view name_text(reinterpret_cast<const char*>(name->data()), name->size());
    if (!text::is_utf8(name_text)) return bad();
    if (sig->size() != 64) return bad();

    RoomInvite invite;
    std::copy(key->begin(), key->end(), invite.room_key.begin());
    invite.room_name.assign(name_text);
    invite.doc_ticket = std::move(*ticket);
    std::copy(sig->begin(), sig->end(), invite.signature.begin());
    return invite;
}

}  // namespace

std::string encode_invite_v2(const RoomInvite& invite, const crypto::SigningKey& room_signing_key) {
    const crypto::Signature sig = room_signing_key.sign(
        invite_signed_message(invite.room_key, invite.room_name, invite.doc_ticket, invite.bootstrap));
    std::string text = "kelu:v2:";
    text += crypto::base64url_encode(invite.room_key);
    text += ':';
    text += crypto::base64url_encode(base::as_bytes(invite.room_name));
    text += ':';
    text += crypto::base64url_encode(invite.doc_ticket);
    text += ':';
    text += crypto::base64url_encode(sig);
    text += ':';
    text += crypto::base64url_encode(invite.bootstrap);
    return text;
}

// Version 1 invites are no longer written, but saved rooms may still hold them, so parse_invite reads
// them for the restoring of saved rooms alone, on their format checks: their signed bytes are not
// defined, and their signature is not checked.
tl::expected<RoomInvite, RoomError> parse_invite_v1(std::span<const std::string_view> parts, std::size_t count) {
    if (count != 6 || parts.size() < 6) return tl::unexpected(RoomError::invalid_invite_format());
    return read_common_fields(parts);
}

tl::expected<RoomInvite, RoomError> parse_invite_v2(std::span<const std::string_view> parts, std::size_t count) {
    if (count != 7 || parts.size() < 7) return tl::unexpected(RoomError::invalid_invite_format());
    auto bootstrap = crypto::base64url_decode(parts[6]);
    if (!bootstrap) return tl::unexpected(RoomError::invalid_invite_format());
    auto invite = read_common_fields(parts);
    if (!invite) return invite;
    invite->bootstrap = std::move(*bootstrap);
    const base::Bytes msg =
        invite_signed_message(invite->room_key, invite->room_name, invite->doc_ticket, invite->bootstrap);
    if (!crypto::verify(invite->room_key, msg, invite->signature)) {
        return tl::unexpected(RoomError::invite_verification_failed());
    }
    return invite;
}

tl::expected<RoomInvite, RoomError> parse_invite(std::string_view text, InviteVersions versions) {
    std::array<std::string_view, kMaxParts> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        const std::string_view part = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (count < kMaxParts) parts[count] = part;
        ++count;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count < 6 || parts[0] != kScheme) return tl::unexpected(RoomError::invalid_invite_format());
    const std::span<const std::string_view> seen(parts.data(), std::min(count, kMaxParts));
    if (parts[1] == "v1") {
        if (versions != InviteVersions::WithLegacyV1) return tl::unexpected(RoomError::invalid_invite_format());
        return parse_invite_v1(seen, count);
    }
    if (parts[1] == "v2") return parse_invite_v2(seen, count);
    return tl::unexpected(RoomError::invalid_invite_format());
}

// ---- payload sealing --------------------------------------------------------------------------

std::string to_string(const CryptoError& e) {
    switch (e.kind) {
        case CryptoError::Kind::Encryption: return fmt::format("encryption failed: {}", e.detail);
        case CryptoError::Kind::Decryption: return fmt::format("decryption failed: {}", e.detail);
        case CryptoError::Kind::InvalidKeyLength: return "invalid key length";
    }
    return {};
}

tl::expected<EncryptedPayload, CryptoError> encrypt_payload(base::ByteView plaintext, const RoomKey& room_key) {
    if (plaintext.size() > kMaxPlaintext) {
        return tl::unexpected(CryptoError{CryptoError::Kind::Encryption, std::string(kAeadFailure)});
    }
    EncryptedPayload out;
    crypto::random_bytes(out.nonce);
    out.ciphertext.resize(plaintext.size() + crypto::kAeadTagSize);
    if (!crypto::aead_seal_into(room_key, out.nonce, plaintext, out.ciphertext)) {
        return tl::unexpected(CryptoError{CryptoError::Kind::Encryption, std::string(kAeadFailure)});
    }
    return out;
}

tl::expected<base::Bytes, CryptoError> decrypt_payload(base::ByteView ciphertext, const crypto::XNonce& nonce,
                                                       const RoomKey& room_key) {
    const auto fail = [] { return tl::unexpected(CryptoError{CryptoError::Kind::Decryption, std::string(kAeadFailure)}); };
    if (ciphertext.size() < crypto::kAeadTagSize) return fail();
    base::Bytes plaintext(ciphertext.size() - crypto::kAeadTagSize);
    if (!crypto::aead_open_into(room_key, nonce, ciphertext, plaintext)) return fail();
    return plaintext;
}

tl::expected<base::Bytes, CryptoError> decrypt_payload(const EncryptedPayload& payload, const RoomKey& room_key) {
    return decrypt_payload(payload.ciphertext, payload.nonce, room_key);
}

}  // namespace kelu_core::room
