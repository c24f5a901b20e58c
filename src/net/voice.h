// The voice protocol's side of the node: the acceptor that the node's protocol router runs for
// every incoming connection under kVoiceAlpn, and the bounded channel that carries those
// connections to the application.
//
//   auto [tx, rx] = voice::voice_conn_channel();                // capacity 32
//   builder.accept(std::string(voice::kVoiceAlpn), std::make_shared<voice::RoqAcceptor>(tx));
//   while (auto conn = co_await rx.recv()) { ... }              // nothing once the node is gone
//
// The acceptor logs under `kelu_net::voice`. A full channel makes it wait (the connection waits
// with it); a channel whose receiver is gone makes it drop the connection with a warning.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/mpsc.h"

namespace kelu_net::voice {

inline constexpr std::string_view kLogTarget = "kelu_net::voice";
// The ALPN of voice connections (RTP over QUIC datagrams).
inline constexpr std::string_view kVoiceAlpn = "/iroh/roq/1";
inline constexpr std::size_t kVoiceConnCapacity = 32;

using VoiceConnSender = rt::mpsc::Sender<p2p::Connection>;
using VoiceConnReceiver = rt::mpsc::Receiver<p2p::Connection>;

// A new channel of accepted voice connections with room for kVoiceConnCapacity.
std::pair<VoiceConnSender, VoiceConnReceiver> voice_conn_channel();

class RoqAcceptor final : public p2p::ProtocolHandler {
public:
    explicit RoqAcceptor(VoiceConnSender tx) : tx(std::move(tx)) {}

    // Passes the connection into the channel, waiting while it is full.
    rt::Task<void> accept(p2p::Connection conn) override;

    VoiceConnSender tx;
};

}  // namespace kelu_net::voice
