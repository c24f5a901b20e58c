// What a voice session's fan-out state holds for one peer, read under its lock (from a test thread:
// rt::block_on(runtime, read_link(shared, peer))).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/rt/task.h"
#include "src/net/voice.h"

namespace kelu_test {

struct LinkView {
    std::optional<p2p::Connection> connection;  // of the peer's link, when there is one
    bool live = false, outbound = false;
    float volume = -1;
    std::shared_ptr<kelu_net::voice::ReceiveCounts> counts;
    std::size_t links = 0, senders = 0;  // of every peer
};

inline rt::Task<LinkView> read_link(std::shared_ptr<kelu_net::voice::FanoutShared> shared, base::NodeId peer) {
    auto lock = shared->mu.lock();
    auto g = co_await std::move(lock);
    LinkView v;
    v.links = shared->links.size();
    v.senders = shared->peers.size();
    if (const kelu_net::voice::VoiceLink* link = shared->links.find(peer)) {
        v.connection = link->connection;
        v.live = link->is_live();
        v.outbound = link->outbound;
        v.volume = link->volume->load();
        v.counts = link->counts;
    }
    co_return v;
}

}  // namespace kelu_test
