// The network handlers' steps on voice sessions: short reads and removals on a session's fan-out
// state, run on the GUI run's runtime while the GUI thread waits (GUI thread only, never from a
// task), and the detached removal of a peer.
//
//   auto stats = network::voice_link_stats(session);          // largest RTT, speaking peers
//   for (auto& peer : network::dead_voice_links(session)) network::drop_voice_link(session.fanout.shared, peer);
//   spawn_detached(network::remove_voice_peer_task(session.handle(), peer));
//
// Each bridge holds the fan-out state's lock only for one pass over the links; links it removes
// are dropped on the runtime, not on the GUI thread. Without a GUI run's runtime (or once it has
// stopped) a bridge does nothing and gives the empty result.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/gui/run.h"
#include "platform/rt/runtime.h"
#include "src/client/voice_session.h"

namespace kelu_client::network {

// Runs `step` to completion on the GUI run's runtime, blocking the calling (GUI) thread; nothing
// when there is no such runtime or it stops first.
template <class T>
std::optional<T> block_on_gui(rt::Task<T> step) {
    auto ex = gui::current_executor();
    if (!ex) return std::nullopt;
    try {
        return rt::block_on(*ex, std::move(step));
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::logic_error&) {  // the runtime is shut down
        return std::nullopt;
    }
}

struct VoiceLinkStats {
    // The largest round-trip time over the session's links; nothing before any estimate.
    std::optional<std::chrono::nanoseconds> rtt;
    // The peers whose link hears them speaking.
    std::set<base::NodeId> speaking;
};
VoiceLinkStats voice_link_stats(const VoiceSession& session);
// The peers whose link has a finished send or receive task, in map order. Changes nothing.
std::vector<base::NodeId> dead_voice_links(const VoiceSession& session);
// Removes the peer's packet sender and link (its tasks are aborted); the mixer is not touched.
void drop_voice_link(const std::shared_ptr<kelu_net::voice::FanoutShared>& shared, const base::NodeId& peer);
// Whether the session has a link to the peer with both tasks running.
bool has_live_voice_link(const VoiceSession& session, const base::NodeId& peer);

// Removes the peer from the session's fan-out, links and mixer (detached; logs INFO).
rt::Task<void> remove_voice_peer_task(kelu_net::voice::VoiceFanoutHandle handle, base::NodeId peer);

}  // namespace kelu_client::network
