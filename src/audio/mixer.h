// The per-peer jitter buffers of a voice session and the mix of one 20 ms tick.
//
//   PeerMixer mixer(flags.deafened);
//   mixer.push_frame(peer, std::move(frame));   // receive task: one decoded 1,920-sample frame
//   if (auto g = mixer.lock())                   // playout thread, every 20 ms
//       if (auto out = PeerMixer::mix_peer_frames(g->peers)) play(*out);
//   mixer.update_jitter_targets(rtt_ms);          // application tick, every 500 ms
//   mixer.remove_buffer(peer);                     // link teardown
//
// Contract:
// - `PeerMixer` is a cheap shared handle; copies reach the same map. Every operation runs under the
//   one mixer lock, which any thread may take. The lock turns poisoned when an exception escapes a
//   holder; every operation on a poisoned mixer then does nothing (a push discards its frame, the mix
//   gives no frame, the retune and the removal change nothing). No operation reports an error.
// - While the shared `deafened` flag is set, pushed frames are discarded; queued frames still play.
// - A peer's buffer is created by its first pushed frame and primes once it holds its target depth
//   (3 frames at first); it then gives one frame per tick while it has one, and never re-primes.
// - Frames are mixed sample by sample without being interpreted (normally 48 kHz interleaved stereo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/base/bytes.h"
#include "src/audio/error.h"
#include "src/audio/poison_lock.h"

namespace kelu_audio {

using AudioFrame = std::vector<float>;

struct PeerJitterBuffer {
    std::deque<AudioFrame> queue;     // oldest first
    std::size_t target_depth = 3;     // frames to collect before the first pop; 2× bounds the queue
    std::size_t min_depth = 1;        // floor of the target and of the priming threshold
    float smoothed_delay_ms = 20.0f;  // smoothed round-trip time
    bool primed = false;              // reached its target once; never cleared
};

// Keyed with a per-process random value, so peers can't pick ids that collide on purpose.
struct NodeIdHash {
    std::size_t operator()(const base::NodeId& id) const noexcept;
};

using PeerBuffers = std::unordered_map<base::NodeId, PeerJitterBuffer, NodeIdHash>;

struct MixerState {
    PeerBuffers peers;
    SharedFlag deafened;
};

class PeerMixer {
public:
    using Guard = PoisonLock<MixerState>::Guard;

    // An empty mixer that discards pushes while `deafened` is set.
    explicit PeerMixer(SharedFlag deafened);

    // Appends `frame` to the peer's buffer (created on first use), dropping the oldest frames
    // beyond 2 × its target depth.
    void push_frame(const base::NodeId& peer, AudioFrame frame);
    // Feeds the largest round-trip time (ms) into every buffer's smoothed delay and target depth.
    void update_jitter_targets(std::uint32_t rtt_ms);
    // Drops the peer's buffer and its queued frames; a missing entry is no error.
    void remove_buffer(const base::NodeId& peer);

    // The mixer locked, or nullopt when the lock is poisoned.
    std::optional<Guard> lock() { return shared_->lock(); }
    bool is_poisoned() const { return shared_->is_poisoned(); }

    // One tick's mix over the locked map: one frame from every ready buffer, summed, soft-clipped
    // when two or more joined. nullopt when nothing joined.
    static std::optional<AudioFrame> mix_peer_frames(PeerBuffers& peers);

private:
    std::shared_ptr<PoisonLock<MixerState>> shared_;
};

// The soft clip of a sum of two or more voices: x(27 + x²)/(27 + 9x²) within ±3, ±1 beyond.
float soft_clip(float x);

}  // namespace kelu_audio
