/*
 * Lets the GUI thread ask about and change a voice session's links, which live behind an
 * asynchronous lock. Each query is a small coroutine that takes the lock, copies its answer out
 * and ends; a plain function runs it through block_on_gui() and falls back to an empty value. The
 * coroutines receive the shared state by value, so it stays alive until they finish. Removing a
 * peer completely is the exception: it is a task for the caller to spawn.
 */
#include "src/client/network_voice.h"

#include <memory>
#include <utility>

namespace kelu_client::network {

namespace voice = kelu_net::voice;

namespace {

rt::Task<VoiceLinkStats> link_stats(std::shared_ptr<voice::FanoutShared> shared) {
    VoiceLinkStats out;
    {
        auto lock = shared->mu.lock();
        auto guard = co_await std::move(lock);
        for (const auto& [id, link] : shared->links.map) {
            auto rtt = link.connection.rtt();
            // Keeps the maximum: estimates of 20, 80 and 50 ms give 80, and links without one are
            // passed over.
            if (rtt && (!out.rtt || *rtt > *out.rtt)) out.rtt = rtt;
        }
    }
    // A second hold: the two answers may describe slightly different moments.
    auto lock = shared->mu.lock();
    auto guard = co_await std::move(lock);
    for (const auto& [id, link] : shared->links.map)
        if (link.speaking->load(std::memory_order_relaxed)) out.speaking.insert(id);
    co_return out;
}

rt::Task<std::vector<base::NodeId>> dead_links(std::shared_ptr<voice::FanoutShared> shared) {
    auto lock = shared->mu.lock();
    auto guard = co_await std::move(lock);
    // Ids are copied out, so the caller can drop these links later without holding the lock.
    std::vector<base::NodeId> out;
    for (const auto& [id, link] : shared->links.map)
        if (!link.is_live()) out.push_back(id);
    co_return out;
}

rt::Task<bool> drop_link(std::shared_ptr<voice::FanoutShared> shared, base::NodeId peer) {
    // Declared outside the locked block so the link is destroyed after the lock is released.
    std::optional<voice::VoiceLink> link;
    {
        auto lock = shared->mu.lock();
        auto guard = co_await std::move(lock);
        (void)shared->peers.remove(peer);
        // Sender and link go under one hold, so no other holder of the lock sees one without the
        // other.
        link = shared->links.remove(peer);
    }
    link.reset();  // aborts its tasks, here on the runtime
    co_return true;
}

rt::Task<bool> live_link(std::shared_ptr<voice::FanoutShared> shared, base::NodeId peer) {
    auto lock = shared->mu.lock();
    auto guard = co_await std::move(lock);
    const voice::VoiceLink* link = shared->links.find(peer);
    // The pointer is valid only under the lock, which is still held while this result is computed.
    co_return link && link->is_live();
}

}  // namespace

VoiceLinkStats voice_link_stats(const VoiceSession& session) {
    return block_on_gui(link_stats(session.fanout.shared)).value_or(VoiceLinkStats{});
}

std::vector<base::NodeId> dead_voice_links(const VoiceSession& session) {
    return block_on_gui(dead_links(session.fanout.shared)).value_or(std::vector<base::NodeId>{});
}

void drop_voice_link(const std::shared_ptr<voice::FanoutShared>& shared, const base::NodeId& peer) {
    (void)block_on_gui(drop_link(shared, peer));
}

bool has_live_voice_link(const VoiceSession& session, const base::NodeId& peer) {
    return block_on_gui(live_link(session.fanout.shared, peer)).value_or(false);
}

rt::Task<void> remove_voice_peer_task(voice::VoiceFanoutHandle handle, base::NodeId peer) {
    auto remove = voice::VoiceFanout::remove_peer(std::move(handle), peer);
    co_await std::move(remove);
}

}  // namespace kelu_client::network
