/*
 * Takes one queued packet per call and parses it as RTP.
 */
#include "src/net/roq/receive_flow.h"

#include "platform/log/log.h"

namespace kelu_net::roq {

rt::Task<tl::expected<rtp::Packet, Error>> ReceiveFlow::read_rtp_packet() {
    auto next = receiver.recv();
    auto item = co_await std::move(next);
    if (!item) co_return tl::unexpected(Error{ErrorKind::SessionClosed, 0, {}, {}});
    auto packet = rtp::parse(std::move(item->bytes));
    // The bad bytes have already left the queue, so the next call continues with the following
    // packet.
    if (!packet) co_return tl::unexpected(Error{ErrorKind::Rtp, 0, {}, packet.error()});
    logging::debug(kReceiveFlowTarget, {{"flow_id", flow_id}}, "received packet");
    co_return std::move(*packet);
}

}  // namespace kelu_net::roq
