#include "src/net/voice.h"

#include "platform/log/log.h"

namespace kelu_net::voice {

std::pair<VoiceConnSender, VoiceConnReceiver> voice_conn_channel() {
    return rt::mpsc::channel<p2p::Connection>(kVoiceConnCapacity);
}

rt::Task<void> RoqAcceptor::accept(p2p::Connection conn) {
    logging::info(kLogTarget, {{"peer", p2p::short_id(conn.remote_node_id())}},
                  "accepted incoming roq voice connection");
    auto sent = tx.send(std::move(conn));
    if (!co_await std::move(sent)) {
        logging::warn(kLogTarget, "voice acceptor channel closed, dropping incoming connection");
    }
}

}  // namespace kelu_net::voice
