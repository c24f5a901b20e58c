// The voice send loop: captured 20 ms frames in, Opus packets out.
//
//   auto handle = rt::spawn(executor, session::send_loop(std::move(encoder), std::move(frames_rx),
//                                                        std::move(packets_tx), flags.muted,
//                                                        flags.speaking, canceller));
//
// Each frame runs through a fixed chain (`VoiceSender::process`): silence watch, mute, echo
// cancellation, noise suppression, automatic gain, voice activity, 16-bit conversion and encode.
// Voice activity only drives the `speaking` flag; it never holds a packet back.
//
// Contract:
// - The loop suspends only while waiting for a frame and while waiting for room in the packet
//   channel (it never drops a packet); everything else of an iteration runs without yielding.
// - It ends silently when the frame channel is closed and drained, or when the packet channel's
//   receiver is gone; aborting its task ends it at its current wait. Either way it releases the
//   encoder, the suppressor and both channel ends.
// - The echo canceller is shared with the playout thread; the loop holds its lock for one frame's
//   capture blocks and takes no other lock meanwhile. A poisoned canceller lock skips cancellation.
// - Records go to the target `kelu_audio::session`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/rt/mpsc.h"
#include "platform/rt/task.h"
#include "src/audio/codec.h"
#include "src/audio/error.h"
#include "src/audio/mixer.h"
#include "src/audio/processing.h"

namespace kelu_audio::session {

using Packet = std::vector<std::uint8_t>;

inline constexpr std::size_t kFrameChannelCapacity = 50;
inline constexpr std::size_t kPacketChannelCapacity = 50;
inline constexpr std::size_t kCaptureFrameSamples = 960;

// The mean square of `samples`: the sum of squares in index order over the count (at least 1), in f32.
float mean_square(std::span<const float> samples);

// Automatic gain (a frame whose rms is above 0.003 moves `gain` 3 % toward 0.1/rms, held within
// 0.25..8), then every sample times `gain`, clamped to ±0.95. Nothing happens to an empty frame.
void apply_gain(std::span<float> frame, float& gain);

// Voice activity with a hold: loud (mean square above 0.001) is speaking at once; after that,
// speaking lasts through 14 quiet frames and ends on the 15th.
struct VoiceActivity {
    std::uint64_t quiet_frames = 0;
    float threshold = 0.001f;
    std::uint64_t hold_frames = 15;

    // Updates the count with one frame (after gain) and gives the new `speaking` value.
    bool update(std::span<const float> frame);
};

// Clamps each of the first 960 samples to ±1, scales by 32767 and truncates toward zero; NaN gives 0.
void to_pcm16(std::span<const float> frame, std::span<std::int16_t, kCaptureFrameSamples> pcm);

// Echo cancellation of one frame under the canceller's lock: each full 480-sample piece becomes the
// canceller's output (or zeros when it refuses the block); a shorter final piece passes unchanged.
// A poisoned lock leaves the frame as it is.
template <class Canceller>
void cancel_echo(PoisonLock<Canceller>& lock, std::vector<float>& frame) {
    auto guard = lock.lock();
    if (!guard) return;
    std::array<float, kBlockSamples> out;
    for (std::size_t at = 0; at + kBlockSamples <= frame.size(); at += kBlockSamples) {
        out.fill(0.0f);
        (*guard)->process_capture(ConstBlock(frame.data() + at, kBlockSamples), Block(out));
        std::copy(out.begin(), out.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

// Noise suppression of one frame: each full 480-sample piece goes to the suppressor at 16-bit scale
// and comes back at ±1, except the first full block of the suppressor's life, which becomes 480
// zeros (the suppressor still sees it). A shorter final piece passes unchanged.
template <class Suppressor>
void suppress_noise(Suppressor& ns, bool& primed, std::vector<float>& frame) {
    std::array<float, kBlockSamples> in, out;
    for (std::size_t at = 0; at + kBlockSamples <= frame.size(); at += kBlockSamples) {
        auto piece = std::span<float>(frame).subspan(at, kBlockSamples);
        for (std::size_t i = 0; i < kBlockSamples; ++i) in[i] = piece[i] * 32768.0f;
        out.fill(0.0f);
        ns.process(ConstBlock(in), Block(out));
        if (!primed) {
            primed = true;
            std::fill(piece.begin(), piece.end(), 0.0f);
            continue;
        }
        for (std::size_t i = 0; i < kBlockSamples; ++i) piece[i] = out[i] * 3.0517578125e-05f;
    }
}

// The per-frame chain and its state across frames. One per loop; not thread-safe.
class VoiceSender {
public:
    VoiceSender(codec::Encoder encoder, SharedFlag muted, SharedFlag speaking, SharedCanceller canceller);

    // Runs one received frame through the chain; the packet to send, or nullopt (muted, or the
    // frame failed to encode: WARN "opus encode error: {}").
    std::optional<Packet> process(std::vector<float> frame);

    float gain() const { return gain_; }
    std::uint64_t frames_seen() const { return frames_seen_; }

private:
    codec::Encoder encoder_;
    SharedFlag muted_;
    SharedFlag speaking_;
    SharedCanceller canceller_;
    std::uint64_t frames_seen_ = 0;
    std::uint32_t silent_frames_ = 0;
    NoiseSuppressor denoiser_;
    bool denoise_primed_ = false;
    float gain_ = 1.0f;
    VoiceActivity vad_;
    std::array<std::int16_t, kCaptureFrameSamples> pcm_{};
};

// The loop as an asynchronous task (see the header comment).
rt::Task<void> send_loop(codec::Encoder encoder, rt::mpsc::Receiver<AudioFrame> frames,
                         rt::mpsc::Sender<Packet> packets, SharedFlag muted, SharedFlag speaking,
                         SharedCanceller canceller);

}  // namespace kelu_audio::session
