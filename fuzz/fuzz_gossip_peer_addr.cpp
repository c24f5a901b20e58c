// The addressing record a peer gives for a node in the gossip overlay's membership messages.
#include <cstddef>
#include <cstdint>

#include "platform/gossip/gossip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto a = gossip::decode_peer_addr({data, size});
    if (a) {
        if (a->direct.size() > gossip::kMaxPeerAddrs) __builtin_trap();
        if (a->relay_url && a->relay_url->size() > gossip::kMaxRelayUrl) __builtin_trap();
        // What decodes encodes back to the same bytes.
        p2p::EndpointAddr e;
        e.relay_url = a->relay_url;
        e.direct = a->direct;
        auto again = gossip::encode_peer_addr(e);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
    }
    return 0;
}
