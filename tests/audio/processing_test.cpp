#include "src/audio/processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kelu_audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Noise band-limited to roughly 200 Hz – 4 kHz (two one-pole sections) and amplitude-modulated at a
// syllable-like 3 Hz, so the canceller sees speech-like energy that comes and goes.
std::vector<float> modulated_band_noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> out(n);
    const float a_low = std::exp(static_cast<float>(-2.0 * kPi * 4000.0 / kProcessingRate));
    const float a_high = std::exp(static_cast<float>(-2.0 * kPi * 200.0 / kProcessingRate));
    float lp = 0, hp_state = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lp = (1 - a_low) * white(rng) + a_low * lp;
        hp_state = (1 - a_high) * lp + a_high * hp_state;
        const float band = lp - hp_state;
        const float env = 0.55f + 0.45f * static_cast<float>(std::sin(2.0 * kPi * 3.0 * i / kProcessingRate));
        out[i] = 0.9f * band * env;
    }
    return out;
}

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double e = 0;
    for (std::size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * v[i];
    return e;
}

class EchoCancellerDelays : public testing::TestWithParam<int> {};

double cut_db(const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to) {
    return 10.0 * std::log10(energy(in, from, to) / std::max(energy(out, from, to), 1e-12));
}

// Twelve seconds of far-end noise with its delayed copy at the microphone, then two seconds of a
// near-end talker alone: the echo goes, the talker stays.
TEST_P(EchoCancellerDelays, CutsADelayedCopyOfTheFarEndByMoreThanTenDecibelsAfterConvergence) {
    const int delay_ms = GetParam();
    auto aec = EchoCanceller::create();
    ASSERT_TRUE(aec) << to_string(aec.error());
    const std::size_t echo_end = 12 * kProcessingRate;
    const std::size_t total = echo_end + 2 * kProcessingRate;
    const std::size_t delay = static_cast<std::size_t>(delay_ms) * kProcessingRate / 1000;
    auto far = modulated_band_noise(total, 7);
    std::fill(far.begin() + static_cast<std::ptrdiff_t>(echo_end), far.end(), 0.0f);
    const auto talker = modulated_band_noise(total, 11);
    std::vector<float> mic(total, 0.0f), out(total, 0.0f);
    for (std::size_t i = delay; i < echo_end; ++i) mic[i] = 0.6f * far[i - delay];
    for (std::size_t i = echo_end + delay; i < total; ++i) mic[i] = 0.3f * talker[i];
    for (std::size_t b = 0; b + kBlockSamples <= total; b += kBlockSamples) {
        aec->process_render(ConstBlock(far.data() + b, kBlockSamples));
        aec->process_capture(ConstBlock(mic.data() + b, kBlockSamples), Block(out.data() + b, kBlockSamples));
    }
    // The last four seconds of echo, after convergence.
    const double echo_cut = cut_db(mic, out, echo_end - 4 * kProcessingRate, echo_end);
    RecordProperty("echo_cut_db", std::to_string(echo_cut));
    EXPECT_GE(echo_cut, 10.0) << "delay " << delay_ms << " ms";
    // The talker's last second.
    const double talker_cut = cut_db(mic, out, total - kProcessingRate, total);
    RecordProperty("talker_cut_db", std::to_string(talker_cut));
    EXPECT_LT(talker_cut, 6.0) << "delay " << delay_ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(Aec, EchoCancellerDelays, testing::Values(30, 55, 80));

TEST(NoiseSuppressor, TakesSteadyNoiseDownAtSixteenBitScale) {
    NoiseSuppressor ns;
    std::mt19937 rng(3);
    std::normal_distribution<float> white(0.0f, 0.05f * 32768.0f);
    std::array<float, kBlockSamples> in, out;
    double e_in = 0, e_out = 0;
    for (int b = 0; b < 300; ++b) {
        for (auto& s : in) s = white(rng);
        ns.process(in, out);
        if (b >= 200) {
            for (std::size_t i = 0; i < kBlockSamples; ++i) {
                e_in += static_cast<double>(in[i]) * in[i];
                e_out += static_cast<double>(out[i]) * out[i];
            }
        }
    }
    // Still at 16-bit scale (a suppressor that forgot to scale back would give about −90 dB).
    const double cut_db = 10.0 * std::log10(e_in / e_out);
    EXPECT_GT(cut_db, 6.0);
    EXPECT_LT(cut_db, 40.0);
}

}  // namespace
}  // namespace kelu_audio
