// Nodes of client tests: loopback only, no relay.
#pragma once

#include "src/net/endpoint_addr.h"
#include "src/net/iroh_transport.h"

namespace kelu_test {

// Binds the node to 127.0.0.1 on a port the system picks, without IPv6 and without relays.
inline void bind_loopback(kelu_net::iroh_transport::TransportConfig& c) {
    c.relay_mode = p2p::RelayMode::disabled();
    c.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    c.bind_v6.reset();
}

// Tells `node` where `other` listens.
inline void learn_address(const kelu_net::iroh_transport::Transport& node,
                          const kelu_net::iroh_transport::Transport& other) {
    p2p::EndpointAddr addr;
    addr.id = other.node_id();
    addr.direct = other.endpoint().bound_addrs();
    node.register_peer_addr(kelu_net::from_endpoint_addr(addr).value());
}

}  // namespace kelu_test
