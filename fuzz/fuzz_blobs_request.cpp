// Requests a blob server reads from peers: one frame's payload naming a hash.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/blobs/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = blobs::protocol::decode_request({data, size});
    if (r) {
        // Only the exact layout decodes, so it encodes back to the same bytes.
        auto again = blobs::protocol::encode_request(*r);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
    }
    return 0;
}
