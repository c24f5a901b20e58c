// Frames of the gossip overlay, as a peer sends them on a stream.
#include <cstddef>
#include <cstdint>

#include "platform/gossip/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = gossip::decode_frame({data, size});
    if (f) {
        // The encoding is canonical: what decodes encodes back to the same bytes.
        auto again = gossip::encode_frame(f->topic, f->message);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
    }
    return 0;
}
