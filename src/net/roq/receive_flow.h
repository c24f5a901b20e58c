// The receiving side of one RTP flow on a RoQ session: the packets that arrived for its flow id,
// from datagrams or from the peer's unidirectional streams, in arrival order. Made by
// RoqSession::new_receive_flow (which may hand out a flow that the peer started first).
//
//   auto flow = co_await session.new_receive_flow(0);
//   for (;;) {
//       auto p = co_await flow->read_rtp_packet();   // "session is closed" once the session ended
//       ...
//   }
//
// Move-only; one reader at a time. read_rtp_packet may be cancelled at its await without losing a
// packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/rt/mpsc.h"
#include "platform/rt/task.h"
#include "src/net/roq/roq.h"
#include "src/net/rtp.h"
#include "src/net/shared_bytes.h"

namespace kelu_net::roq {

inline constexpr std::string_view kReceiveFlowTarget = "kelu_net::roq::receive_flow";
// Packets a flow's queue holds.
inline constexpr std::size_t kFlowQueueCapacity = 64;

// One packet in a flow's queue, without its framing. A packet read from a stream holds its share of
// the session's stream budget until it is dropped.
struct FlowPacket {
    SharedBytes bytes;
    std::shared_ptr<void> budget;
};

using FlowSender = rt::mpsc::Sender<FlowPacket>;
using FlowReceiver = rt::mpsc::Receiver<FlowPacket>;

class ReceiveFlow {
public:
    ReceiveFlow(FlowReceiver receiver, std::uint64_t flow_id) : receiver(std::move(receiver)), flow_id(flow_id) {}

    // The next packet of the flow, parsed as RTP. Fails with "session is closed" once every sender
    // of the queue is gone (the session ended), or with the RTP parser's error for bytes that are
    // not a packet (the flow goes on).
    rt::Task<tl::expected<rtp::Packet, Error>> read_rtp_packet();

    FlowReceiver receiver;
    std::uint64_t flow_id = 0;
};

}  // namespace kelu_net::roq
