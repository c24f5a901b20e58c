// RTP-over-QUIC datagrams as a peer sends them: a flow-id varint, then the packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/net/roq/roq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace roq = kelu_net::roq;
    auto d = roq::RoqDatagram::decode(kelu_net::SharedBytes(std::vector<std::uint8_t>(data, data + size)));
    if (!d) return 0;
    if (d->flow_id > roq::kMaxVarint) __builtin_trap();
    // The packet is the datagram's tail, behind a varint at least as long as the shortest form.
    const auto packet = d->packet.view();
    if (size - packet.size() < roq::varint_size(d->flow_id)) __builtin_trap();
    if (!std::equal(packet.begin(), packet.end(), data + (size - packet.size()))) __builtin_trap();
    auto again = roq::RoqDatagram::decode(kelu_net::SharedBytes(d->encode()));
    if (!again || again->flow_id != d->flow_id || again->packet.size() != packet.size()) __builtin_trap();
    return 0;
}
