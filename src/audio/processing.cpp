/*
 * Wraps two separately configured instances of WebRTC's audio processing module, both working on
 * 48 kHz mono blocks: one cancels echo, the other suppresses noise and gives a speech probability.
 * Both set-ups pass their status codes through a collector that keeps the first failure, which the
 * canceller returns as an error and the suppressor throws. A canceller needs its render and
 * capture blocks on the same instance, because the render side supplies the echo reference.
 * Processed blocks land in local buffers first, so a failed call leaves the caller's output
 * untouched.
 */
#include "src/audio/processing.h"

#include <array>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace kelu_audio {

namespace detail {
void ApmDelete::operator()(webrtc::AudioProcessing* a) const { delete a; }
}  // namespace detail

namespace {

const webrtc::StreamConfig kMono48k(kProcessingRate, 1);

// Texts for the library's status codes (audio_processing.h's Error enum).
std::string apm_error_text(int code) {
    switch (code) {
        case webrtc::AudioProcessing::kUnspecifiedError: return "unspecified error";
        case webrtc::AudioProcessing::kCreationFailedError: return "creation failed";
        case webrtc::AudioProcessing::kUnsupportedComponentError: return "unsupported component";
        case webrtc::AudioProcessing::kUnsupportedFunctionError: return "unsupported function";
        case webrtc::AudioProcessing::kNullPointerError: return "null pointer";
        case webrtc::AudioProcessing::kBadParameterError: return "bad parameter";
        case webrtc::AudioProcessing::kBadSampleRateError: return "bad sample rate";
        case webrtc::AudioProcessing::kBadDataLengthError: return "bad data length";
        case webrtc::AudioProcessing::kBadNumberChannelsError: return "bad number of channels";
        case webrtc::AudioProcessing::kFileError: return "file error";
        case webrtc::AudioProcessing::kStreamParameterNotSetError: return "stream parameter not set";
        case webrtc::AudioProcessing::kNotEnabledError: return "not enabled";
        // An unlisted code keeps its number in the text.
        default: return fmt::format("error {}", code);
    }
}

// The first failing status of a set-up sequence, as an error text.
struct SetupCheck {
    int status = webrtc::AudioProcessing::kNoError;
    const char* step = "";
    void operator()(int rc, const char* what) {
        // Later steps still run after a failure, but their status no longer replaces the first
        // one, so the text names the step where the trouble began.
        if (status == webrtc::AudioProcessing::kNoError && rc != webrtc::AudioProcessing::kNoError) {
            status = rc;
            step = what;
        }
    }
    bool ok() const { return status == webrtc::AudioProcessing::kNoError; }
    std::string text() const { return fmt::format("{}: {}", step, apm_error_text(status)); }
};

detail::ApmPtr make_apm(bool echo_filters) {
    webrtc::Config cfg;
    if (echo_filters) {
        // The configuration takes ownership of the option objects, so they are not deleted here.
        cfg.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        cfg.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    }
    // May hold null when creation fails; both callers test for that before using the module.
    return detail::ApmPtr(webrtc::AudioProcessing::Create(cfg));
}

SetupCheck initialize_mono_48k(webrtc::AudioProcessing& apm) {
    SetupCheck check;
    // The four entries are the capture input and output, then the reverse input and output, all in
    // the same format, which matches the configurations passed with each block later.
    check(apm.Initialize(webrtc::ProcessingConfig{{kMono48k, kMono48k, kMono48k, kMono48k}}), "initialize");
    return check;
}

}  // namespace

AudioResult<EchoCanceller> EchoCanceller::create() {
    auto fail = [](const std::string& text) {
        return tl::unexpected(AudioError::codec(fmt::format("AEC init: {}", text)));
    };
    auto apm = make_apm(true);
    if (!apm) return fail("the audio processing module could not be created");
    // Initialization comes first, then the components are switched. If enabling the canceller
    // returned the bad-parameter code, the resulting text would be "AEC init: echo cancellation:
    // bad parameter".
    SetupCheck check = initialize_mono_48k(*apm);
    check(apm->high_pass_filter()->Enable(true), "high-pass filter");
    check(apm->echo_cancellation()->Enable(true), "echo cancellation");
    check(apm->noise_suppression()->Enable(false), "noise suppression off");
    check(apm->gain_control()->Enable(false), "gain control off");
    check(apm->voice_detection()->Enable(false), "voice detection off");
    if (!check.ok()) return fail(check.text());
    return EchoCanceller(std::move(apm));
}

int EchoCanceller::process_render(ConstBlock far) {
    const float* src[1] = {far.data()};
    // The library wants somewhere to write the reverse stream, but only its analysis inside the
    // module matters here, so this output is dropped.
    std::array<float, kBlockSamples> scratch;
    float* dst[1] = {scratch.data()};
    return apm_->ProcessReverseStream(src, kMono48k, kMono48k, dst);
}

int EchoCanceller::process_capture(ConstBlock near, Block out) {
    // The delay is estimated inside (delay-agnostic mode), but the library still wants a value
    // for every capture block: no hint.
    apm_->set_stream_delay_ms(0);
    // Copied to `out` only on success. The separate buffer also lets `near` and `out` be the same
    // memory; the caller learns of a failure from the returned status.
    std::array<float, kBlockSamples> result;
    const float* src[1] = {near.data()};
    float* dst[1] = {result.data()};
    const int rc = apm_->ProcessStream(src, kMono48k, kMono48k, dst);
    if (rc == webrtc::AudioProcessing::kNoError) std::copy(result.begin(), result.end(), out.begin());
    return rc;
}

// A constructor has no result to return, so failures are thrown. The module is already held by its
// owning member and is freed when that happens.
NoiseSuppressor::NoiseSuppressor() : apm_(make_apm(false)) {
    if (!apm_) throw std::runtime_error("noise suppressor: the audio processing module could not be created");
    SetupCheck check = initialize_mono_48k(*apm_);
    // The unused components are switched off explicitly, so the outcome doesn't rest on the
    // library's defaults.
    check(apm_->noise_suppression()->Enable(true), "noise suppression");
    check(apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh), "noise suppression level");
    check(apm_->high_pass_filter()->Enable(false), "high-pass filter off");
    check(apm_->echo_cancellation()->Enable(false), "echo cancellation off");
    check(apm_->gain_control()->Enable(false), "gain control off");
    check(apm_->voice_detection()->Enable(false), "voice detection off");
    if (!check.ok()) throw std::runtime_error("noise suppressor: " + check.text());
}

float NoiseSuppressor::process(ConstBlock in, Block out) {
    // The library works on ±1; the block arrives and leaves at 16-bit scale.
    constexpr float kDown = 1.0f / 32768.0f;
    std::array<float, kBlockSamples> scaled, result;
    // A sample of 16384 becomes 0.5 for the library, and a result of 0.5 becomes 16384 again.
    // Values stay floats and are neither rounded nor clamped.
    for (std::size_t i = 0; i < kBlockSamples; ++i) scaled[i] = in[i] * kDown;
    const float* src[1] = {scaled.data()};
    float* dst[1] = {result.data()};
    const int rc = apm_->ProcessStream(src, kMono48k, kMono48k, dst);
    // On failure the block is not written and the probability of 0 reads as no speech, so a caller
    // can't tell it from real silence by the return value.
    if (rc != webrtc::AudioProcessing::kNoError) return 0.0f;
    for (std::size_t i = 0; i < kBlockSamples; ++i) out[i] = result[i] * 32768.0f;
    // Read after the block has been processed, so the value includes this block.
    return apm_->noise_suppression()->speech_probability();
}

}  // namespace kelu_audio
