// Routing of incoming UDP payloads: the header decode that picks a connection by its id.
#include <cstddef>
#include <cstdint>

#include "platform/p2p/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = p2p::decode_route({data, size});
    if (r) {
        // Every span must lie inside the input.
        auto inside = [&](std::span<const std::uint8_t> s) {
            return s.empty() || (s.data() >= data && s.data() + s.size() <= data + size);
        };
        if (!inside(r->dcid) || !inside(r->scid) || r->dcid.size() > 20 || r->scid.size() > 20) __builtin_trap();
        if (!r->long_header && (r->version != 0 || !r->scid.empty())) __builtin_trap();
    }
    return 0;
}
