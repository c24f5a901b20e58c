// Signed address records as relays serve them: decoded records are signed by their node and
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "platform/p2p/relay_protocol.h"

namespace relay = p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    relay::ByteView in(data, size);
    auto r = relay::decode_record(in);
    if (!r) return 0;
    if (r->direct.size() > relay::kMaxRecordAddrs) __builtin_trap();
    if (r->relay_url && r->relay_url->size() > relay::kMaxRelayUrl) __builtin_trap();
    if (relay::encode_record(*r) != relay::Bytes(in.begin(), in.end())) __builtin_trap();
    return 0;
}
