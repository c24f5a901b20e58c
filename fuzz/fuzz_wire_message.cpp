// Reads arbitrary bytes as a sealed room envelope, as the receive loop and the document side do. A
// decoded envelope must encode to bytes that decode to the same envelope; opening must never crash,
// and whatever opens must be a chat, image or file event of a sender with a valid key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "fuzz/round_trip.h"
#include "platform/crypto/crypto.h"
#include "src/core/room.h"
#include "src/net/gossip.h"

using namespace kelu_net::gossip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView input(data, size);
    check_round_trip(input, decode_wire_message, encode_wire_message);

    static const kelu_core::room::RoomKey room_key = [] {
        kelu_core::room::RoomKey k;
        k.data()[0] = 0x42;
        return k;
    }();
    auto opened = open_envelope(input, room_key);
    if (opened && !crypto::is_valid_public_key(opened->sender)) std::abort();
    if (auto ev = open_message(input, room_key, base::NodeId{}, true)) {
        if (!std::holds_alternative<RoomEvent::ChatMessage>(ev->value) &&
            !std::holds_alternative<RoomEvent::ImageMessage>(ev->value) &&
            !std::holds_alternative<RoomEvent::FileMessage>(ev->value)) {
            std::abort();
        }
    }
    return 0;
}
