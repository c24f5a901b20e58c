// Response headers a fetching node reads from peers: found with a size, or not found.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/blobs/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = blobs::protocol::decode_response({data, size});
    if (r) {
        auto again = blobs::protocol::encode_response(*r);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
        if (r->kind == blobs::protocol::ResponseKind::NotFound && r->size != 0) __builtin_trap();
    }
    return 0;
}
