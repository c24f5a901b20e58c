// Relay connections: a stream of frames as a relay or a node reads it, each body through the
// decoder of its type. Decoded bodies encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/p2p/relay_protocol.h"

namespace relay = p2p::relay;

// Walks the input as a run of frames: a fixed-size header, then a body of the announced length,
// handed to the decoder its type selects. A broken rule traps, which the fuzzer records as a
// crash, while input that merely fails to decode passes quietly. The view `in` loses at least a
// header per round, so the loop ends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    relay::ByteView in(data, size);
    while (in.size() >= relay::kFrameHeader) {
        auto h = relay::decode_frame_header(in.first<relay::kFrameHeader>());
        if (!h) break;
        if (h->length > relay::kMaxFrameBody) __builtin_trap();
        in = in.subspan(relay::kFrameHeader);
        // The last body may be cut short by the end of the input; first() below needs all
        // h->length bytes to be there.
        if (in.size() < h->length) break;
        auto body = in.first(h->length);
        in = in.subspan(h->length);
        switch (static_cast<relay::FrameType>(h->type)) {
        case relay::FrameType::Challenge:
            if (auto c = relay::decode_challenge(body)) {
                auto again = relay::encode_challenge(*c);
                if (again.size() != body.size() || std::memcmp(again.data(), body.data(), body.size()) != 0) __builtin_trap();
            }
            break;
        case relay::FrameType::Auth:
            if (auto a = relay::decode_auth(body)) {
                // The result is discarded: verification only has to return for whatever
                // decode_auth accepted.
                relay::Challenge ch{};
                (void)relay::verify_auth(*a, "https://relay.example", ch);
                if (relay::encode_auth(*a) != relay::Bytes(body.begin(), body.end())) __builtin_trap();
            }
            break;
        case relay::FrameType::Send:
        case relay::FrameType::Recv:
            if (auto p = relay::decode_packet_body(body)) {
                if (p->packet.empty() || p->packet.size() > relay::kMaxPacket) __builtin_trap();
                // The packet must be a view that ends exactly where the body ends, not a copy.
                if (p->packet.data() + p->packet.size() != body.data() + body.size()) __builtin_trap();
            }
            break;
        case relay::FrameType::Publish:
            if (auto r = relay::decode_record(body)) {
                if (relay::encode_record(*r) != relay::Bytes(body.begin(), body.end())) __builtin_trap();
            }
            break;
        default: break;
        }
    }
    return 0;
}
