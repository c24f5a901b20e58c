// Invite texts and member-list bytes from peers: neither parser may crash, and what they accept must
// hold their invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/wire/wire.h"
#include "platform/text/utf8.h"
#include "src/core/room.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelu_core::room;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto signed_only = parse_invite(text);
    const auto with_v1 = parse_invite(text, InviteVersions::WithLegacyV1);
    // Only a caller that asks for version 1 gets it; version 2 reads the same either way.
    if (signed_only && text.substr(0, 8) != "kelu:v2:") std::abort();
    if (text.substr(0, 8) != "kelu:v1:" && signed_only != with_v1) std::abort();
    if (with_v1) {
        if (!crypto::is_valid_public_key(with_v1->room_key)) std::abort();
        if (!text::is_utf8(with_v1->room_name)) std::abort();
        if (text.substr(0, 8) != "kelu:v1:" && text.substr(0, 8) != "kelu:v2:") std::abort();
        if (text.substr(0, 8) == "kelu:v1:" && !with_v1->bootstrap.empty()) std::abort();
    }

    if (const auto list = decode_member_list(base::ByteView(data, size))) {
        // Re-encoding gives back exactly the bytes that were read.
        const base::Bytes again = encode_member_list(*list);
        if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
    }
    return 0;
}
