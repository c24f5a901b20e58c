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
    if (const auto invite = parse_invite(text)) {
        if (!crypto::is_valid_public_key(invite->room_key)) std::abort();
        if (!text::is_utf8(invite->room_name)) std::abort();
        if (text.substr(0, 8) != "kelu:v1:" && text.substr(0, 8) != "kelu:v2:") std::abort();
        if (text.substr(0, 8) == "kelu:v1:" && !invite->bootstrap.empty()) std::abort();
    }

    if (const auto list = decode_member_list(base::ByteView(data, size))) {
        // Re-encoding gives back exactly the bytes that were read.
        const base::Bytes again = encode_member_list(*list);
        if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
    }
    return 0;
}
