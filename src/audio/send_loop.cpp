/*
 * Turns captured microphone frames into encoded voice packets. The coroutine receives a frame,
 * runs it through a sender object and forwards the resulting packet, one at a time. The sender
 * keeps the state that spans frames: gain, noise suppressor, voice detection and frame counters.
 * Frames must therefore pass through one sender in capture order. Muted frames and failed encodes
 * produce no packet, and the loop carries on.
 */
#include "src/audio/send_loop.h"

#include <cmath>

#include "platform/log/log.h"

namespace kelu_audio::session {

namespace {
constexpr const char* kTarget = "kelu_audio::session";
constexpr std::uint64_t kSilenceWatchFrames = 50;
constexpr float kSilenceMeanSquare = 1e-10f;
// Each frame moves the gain 3% of the way to its target, which avoids audible jumps.
constexpr float kGainSmoothing = 0.97f;
}  // namespace

float mean_square(std::span<const float> samples) {
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    return sum / static_cast<float>(std::max<std::size_t>(samples.size(), 1));
}

// Steers the frame's RMS towards 0.1. An RMS of 0.05 gives target 2, so a gain of 1 becomes 0.97 +
// 0.06 = 1.03; an RMS of 0.01 would ask for 10 and is capped at 8. At or below 0.003 the gain is
// held, so near-silence is not pumped up, but it is still applied.
void apply_gain(std::span<float> frame, float& gain) {
    if (frame.empty()) return;
    const float rms = std::sqrt(mean_square(frame));
    if (rms > 0.003f) {
        const float target = std::min(std::max(0.1f / rms, 0.25f), 8.0f);
        gain = gain * kGainSmoothing + target * (1.0f - kGainSmoothing);
    }
    for (float& s : frame) s = std::min(std::max(s * gain, -0.95f), 0.95f);
}

// Speech lingers after the last loud frame: with hold_frames at 3, two quiet frames still return
// true and the third returns false.
bool VoiceActivity::update(std::span<const float> frame) {
    if (!frame.empty() && mean_square(frame) > threshold) {
        quiet_frames = 0;
        return true;
    }
    ++quiet_frames;
    return quiet_frames < hold_frames;
}

void to_pcm16(std::span<const float> frame, std::span<std::int16_t, kCaptureFrameSamples> pcm) {
    const std::size_t n = std::min(frame.size(), pcm.size());
    for (std::size_t i = 0; i < n; ++i) {
        const float s = frame[i];
        // NaN is tested first because converting it to an integer is undefined. Scaling by 32767
        // keeps +1.0 in range, and 0.5 becomes 16383.
        pcm[i] = std::isnan(s) ? std::int16_t{0}
                               : static_cast<std::int16_t>(std::min(std::max(s, -1.0f), 1.0f) * 32767.0f);
    }
}

VoiceSender::VoiceSender(codec::Encoder encoder, SharedFlag muted, SharedFlag speaking, SharedCanceller canceller)
    : encoder_(std::move(encoder)),
      muted_(std::move(muted)),
      speaking_(std::move(speaking)),
      canceller_(std::move(canceller)) {}

std::optional<Packet> VoiceSender::process(std::vector<float> frame) {
    if (frames_seen_ == 0) logging::debug(kTarget, {{"len", frame.size()}}, "send_loop: first capture frame received");
    ++frames_seen_;

    // Counted before the mute check and on raw samples, so muted frames count too and gain cannot
    // hide a dead input.
    if (frames_seen_ <= kSilenceWatchFrames) {
        if (mean_square(frame) < kSilenceMeanSquare) ++silent_frames_;
        if (frames_seen_ == kSilenceWatchFrames && silent_frames_ >= kSilenceWatchFrames)
            logging::warn(kTarget, "first 50 capture frames are silent — microphone may be blocked by OS permissions");
    }

    if (load(muted_)) {
        store(speaking_, false);
        return std::nullopt;
    }

    if (canceller_) cancel_echo(*canceller_, frame);
    suppress_noise(denoiser_, denoise_primed_, frame);
    apply_gain(frame, gain_);
    // Detection sees the frame after gain, so its threshold applies to levelled samples; moving
    // this step would change its sensitivity.
    store(speaking_, vad_.update(frame));
    to_pcm16(frame, pcm_);

    // A frame of the wrong length takes the same error path as a failed encode, so a partly
    // refilled pcm_ is never encoded.
    CodecResult<Packet> packet = frame.size() == kCaptureFrameSamples
                                     ? encoder_.encode(pcm_)
                                     : tl::unexpected(CodecError::invalid_frame_size(kCaptureFrameSamples, frame.size()));
    if (!packet) {
        logging::warn(kTarget, "opus encode error: {}", packet.error());
        return std::nullopt;
    }
    return std::move(*packet);
}

rt::Task<void> send_loop(codec::Encoder encoder, rt::mpsc::Receiver<AudioFrame> frames,
                         rt::mpsc::Sender<Packet> packets, SharedFlag muted, SharedFlag speaking,
                         SharedCanceller canceller) {
    VoiceSender sender(std::move(encoder), std::move(muted), std::move(speaking), std::move(canceller));
    for (;;) {
        std::optional<AudioFrame> frame = co_await frames.recv();
        if (!frame) co_return;
        std::optional<Packet> packet = sender.process(std::move(*frame));
        if (!packet) continue;
        // The next frame is not received until this send completes, so a full packet channel holds
        // back the loop.
        const bool sent = co_await packets.send(std::move(*packet));
        if (!sent) co_return;
    }
}

}  // namespace kelu_audio::session
