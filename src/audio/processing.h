// Voice processing on 10 ms blocks (480 mono samples at 48 kHz): the echo canceller and the noise
// suppressor, both on webrtc-audio-processing.
//
//   auto aec = EchoCanceller::create();                  // AudioError::Codec "AEC init: {}" on failure
//   aec->process_render(far_block);                       // playout thread: what the speakers play
//   aec->process_capture(mic_block, out_block);           // send loop: the microphone, echo removed
//
//   NoiseSuppressor ns;                                   // made inside the send loop
//   ns.process(in_block_pm32768, out_block_pm32768);      // samples at 16-bit scale (±32768)
//
// Contract:
// - Each object is single-threaded: the echo canceller is shared between the playout thread and the
//   send loop behind a `PoisonLock` (`SharedCanceller`); the suppressor belongs to one send loop.
// - The canceller runs the library's high-pass filter and echo cancellation with its extended filter
//   and delay-agnostic mode; the library's own noise suppression, gain control and voice detection
//   are off. The suppressor is a second instance with only noise suppression (level high).
// - A refused block leaves the output as the caller supplied it and reports the library's status.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "src/audio/error.h"
#include "src/audio/poison_lock.h"

namespace webrtc {
class AudioProcessing;
}

namespace kelu_audio {

inline constexpr std::size_t kBlockSamples = 480;
inline constexpr int kProcessingRate = 48'000;

using Block = std::span<float, kBlockSamples>;
using ConstBlock = std::span<const float, kBlockSamples>;

namespace detail {
struct ApmDelete {
    void operator()(webrtc::AudioProcessing* a) const;
};
using ApmPtr = std::unique_ptr<webrtc::AudioProcessing, ApmDelete>;
}  // namespace detail

class EchoCanceller {
public:
    // 48 kHz, one render and one capture channel, default tuning, no delay hint, high-pass on.
    static AudioResult<EchoCanceller> create();

    // Far-end block (what is about to play). Returns the library's status (0 = accepted).
    int process_render(ConstBlock far);
    // Near-end block (the microphone) into `out`. Returns the library's status (0 = accepted).
    int process_capture(ConstBlock near, Block out);

private:
    explicit EchoCanceller(detail::ApmPtr apm) : apm_(std::move(apm)) {}
    detail::ApmPtr apm_;
};

// The canceller as the send loop and the playout thread share it; null when there is none.
using SharedCanceller = std::shared_ptr<PoisonLock<EchoCanceller>>;

class NoiseSuppressor {
public:
    // A fresh suppressor. Throws std::runtime_error only if the library can't make one.
    NoiseSuppressor();

    // One block at 16-bit scale (±32768) into `out` at the same scale; returns the library's speech
    // probability (ignored by the send loop). A refused block leaves `out` untouched.
    float process(ConstBlock in, Block out);

private:
    detail::ApmPtr apm_;
};

}  // namespace kelu_audio
