/*
 * Reads the version and connection ids of a datagram with ngtcp2, and tells whether it could open
 * a new connection.
 */
#include "platform/p2p/packet.h"

#include <ngtcp2/ngtcp2.h>

namespace p2p {

std::optional<PacketRoute> decode_route(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kConnectionIdLength);
    PacketRoute r;
    // Not a failure: the ids are still filled in, and the caller needs them to reply.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        r.unsupported_version = true;
    } else if (rv != 0) {
        return std::nullopt;
    }
    r.long_header = (packet[0] & 0x80) != 0;
    r.version = vc.version;
    if (vc.dcidlen > NGTCP2_MAX_CIDLEN || vc.scidlen > NGTCP2_MAX_CIDLEN) return std::nullopt;
    // Both ids are views into packet and must not outlive it.
    if (vc.dcid) r.dcid = {vc.dcid, vc.dcidlen};
    if (vc.scid) r.scid = {vc.scid, vc.scidlen};
    if (r.long_header && !r.unsupported_version) {
        ngtcp2_pkt_hd hd{};
        r.initial = ngtcp2_accept(&hd, packet.data(), packet.size()) == 0;
    }
    return r;
}

}  // namespace p2p
