/*
 * Keeps a queue of decoded frames per peer and sums one frame from each ready queue into a single
 * output frame. Pushes, retunes and removals take the shared lock themselves, while the mix works
 * on a map whose lock its caller must already hold. The retune sets the depth that the push's
 * trimming and the mix's priming read.
 */
#include "src/audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace kelu_audio {

namespace {

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t process_hash_key() {
    // Drawn once per process; a key that changed between calls would make lookups miss entries
    // already stored.
    static const std::uint64_t key = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return key;
}

}  // namespace

std::size_t NodeIdHash::operator()(const base::NodeId& id) const noexcept {
    std::uint64_t h = process_hash_key();
    // Each step reads a full 8 bytes, so the id's size has to be a multiple of 8.
    for (std::size_t i = 0; i < id.size(); i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, id.data() + i, 8);
        h = mix64(h ^ chunk);
    }
    return static_cast<std::size_t>(h);
}

float soft_clip(float x) {
    // The curve reaches exactly 1 at x = 3, (9 + 27) × 3 / (81 + 27), so switching to ±1 there
    // leaves no jump.
    if (std::fabs(x) > 3.0f) return std::copysign(1.0f, x);
    return ((x * x + 27.0f) * x) / (x * x * 9.0f + 27.0f);
}

PeerMixer::PeerMixer(SharedFlag deafened)
    : shared_(std::make_shared<PoisonLock<MixerState>>(MixerState{{}, std::move(deafened)})) {}

void PeerMixer::push_frame(const base::NodeId& peer, AudioFrame frame) {
    auto g = shared_->lock();
    if (!g) return;
    auto& st = **g;
    // Tested before the map access below, so a discarded push creates no buffer. A null flag
    // counts as not deafened.
    if (st.deafened && load(st.deafened)) return;
    auto& buf = st.peers[peer];
    buf.queue.push_back(std::move(frame));
    while (buf.queue.size() > 2 * buf.target_depth) buf.queue.pop_front();
}

void PeerMixer::update_jitter_targets(std::uint32_t rtt_ms) {
    auto g = shared_->lock();
    if (!g) return;
    for (auto& [id, buf] : (*g)->peers) {
        // From the initial 20 ms, a reading of 120 gives 18 + 12 = 30 ms, hence a 90 ms budget and
        // 4 whole frames. The budget's limits keep the result between 2 and 15 frames.
        buf.smoothed_delay_ms = buf.smoothed_delay_ms * 0.9f + static_cast<float>(rtt_ms) * 0.1f;
        const float budget = std::min(std::max(3.0f * buf.smoothed_delay_ms, 40.0f), 300.0f);
        const auto frames = static_cast<std::size_t>(budget / 20.0f);
        buf.target_depth = std::max(frames, buf.min_depth);
    }
}

void PeerMixer::remove_buffer(const base::NodeId& peer) {
    auto g = shared_->lock();
    if (!g) return;
    (*g)->peers.erase(peer);
}

std::optional<AudioFrame> PeerMixer::mix_peer_frames(PeerBuffers& peers) {
    if (peers.empty()) return std::nullopt;
    std::optional<AudioFrame> out;
    std::size_t joined = 0;
    for (auto& [id, buf] : peers) {
        if (!buf.primed) {
            if (buf.queue.size() < std::max(buf.target_depth, buf.min_depth)) continue;
            buf.primed = true;
        }
        if (buf.queue.empty()) continue;  // an underrun
        AudioFrame frame = std::move(buf.queue.front());
        buf.queue.pop_front();
        ++joined;
        if (!out) {
            out = std::move(frame);
            continue;
        }
        // The first joined frame fixes the output length: a longer later frame loses its tail, a
        // shorter one leaves the end of the sum unchanged.
        const std::size_t n = std::min(out->size(), frame.size());
        for (std::size_t i = 0; i < n; ++i) (*out)[i] += frame[i];
    }
    if (joined >= 2)
        for (auto& x : *out) x = soft_clip(x);
    return out;
}

}  // namespace kelu_audio
