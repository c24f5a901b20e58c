// Setting up voice links in tests as the voice handler does: a new packet queue, VoiceLink::start
// on the connection, then the queue's sender and the link registered under the fan-out's lock.
#pragma once

#include <memory>
#include <utility>

#include "platform/rt/task.h"
#include "src/net/voice.h"

namespace voice_test {

namespace voice = kelu_net::voice;

// The link's receive counts, or nothing when the link could not start.
inline rt::Task<std::shared_ptr<voice::ReceiveCounts>> link_up(voice::VoiceFanoutHandle h, p2p::Connection conn,
                                                               base::NodeId peer) {
    auto [tx, rx] = voice::peer_packet_channel();
    auto start = voice::VoiceLink::start(std::move(conn), std::move(rx), h.mixer, peer, voice::kPayloadMono);
    auto link = co_await std::move(start);
    if (!link) co_return nullptr;
    auto counts = link->counts;
    auto lock = h.shared->mu.lock();
    auto g = co_await std::move(lock);
    (void)h.shared->peers.insert(peer, std::move(tx));
    (void)h.shared->links.insert(peer, std::move(*link));
    co_return counts;
}

}  // namespace voice_test
