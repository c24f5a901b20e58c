// The sending side of one RTP flow on a RoQ session: every packet goes out as one QUIC datagram
// behind the flow id. Made by RoqSession::new_send_flow.
//
//   auto flow = co_await session.new_send_flow(0);
//   if (auto r = flow->send_rtp_packet(packet); !r) drop(r.error());   // never waits
//
// A copy may be used from any thread; sending never waits (a full outgoing datagram queue loses
// its oldest datagrams, in the QUIC layer).
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "platform/p2p/endpoint.h"
#include "src/net/roq/roq.h"
#include "src/net/rtp.h"

namespace kelu_net::roq {

inline constexpr std::string_view kSendFlowTarget = "kelu_net::roq::send_flow";

class SendFlow {
public:
    SendFlow(p2p::Connection connection, std::uint64_t flow_id)
        : connection(std::move(connection)), flow_id(flow_id) {}

    // Marshals `packet` behind the flow id into one buffer and queues it as a datagram. Fails with
    // the QUIC layer's error (connection closed, datagrams unsupported, datagram too large), with
    // the marshaller's error, or with "inconsistent packet marshal".
    tl::expected<void, Error> send_rtp_packet(const rtp::Packet& packet);

    p2p::Connection connection;
    std::uint64_t flow_id = 0;
};

}  // namespace kelu_net::roq
