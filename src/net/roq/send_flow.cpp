/*
 * Puts the varint flow id and the marshalled RTP packet into one buffer and moves it to the QUIC
 * connection, turning a failure at either step into this layer's error.
 */
#include "src/net/roq/send_flow.h"

#include "platform/log/log.h"

namespace kelu_net::roq {

tl::expected<void, Error> SendFlow::send_rtp_packet(const rtp::Packet& packet) {
    logging::debug(kSendFlowTarget, {{"flow_id", flow_id}}, "send datagram RTP packet");
    const std::size_t size = packet.marshal_size();
    base::Bytes buf;
    buf.reserve(varint_size(flow_id) + size);
    encode_varint(flow_id, buf);
    const std::size_t start = buf.size();
    // marshal_to fills existing bytes and never grows its target, so the space behind the id must
    // exist first.
    buf.resize(start + size);
    auto written = packet.marshal_to(std::span(buf).subspan(start));
    if (!written) return tl::unexpected(Error{ErrorKind::Rtp, 0, {}, written.error()});
    if (*written != size) return tl::unexpected(Error{ErrorKind::InconsistentMarshal, 0, {}, {}});
    if (auto sent = connection.send_datagram(std::move(buf)); !sent)
        return tl::unexpected(Error{ErrorKind::Connection, 0, sent.error(), {}});
    return {};
}

}  // namespace kelu_net::roq
