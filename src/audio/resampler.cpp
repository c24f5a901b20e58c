/*
 * Converts split-channel float audio from one sample rate to another in fixed input steps, with
 * soxr doing the filtering. The factory checks its arguments, opens the soxr handle and hands it
 * to an Impl that closes it on destruction. Each later step passes the caller's channel pointers
 * to that handle, whose filter state carries over from step to step, so steps must arrive in
 * stream order.
 */
#include "src/audio/resampler.h"

#include <cmath>

#include <soxr.h>

namespace kelu_audio {

struct Resampler::Impl {
    soxr_t soxr = nullptr;
    ~Impl() {
        if (soxr) soxr_delete(soxr);
    }
};

Resampler::Resampler(std::unique_ptr<Impl> impl, std::size_t max_output, unsigned channels)
    : impl_(std::move(impl)), max_output_(max_output), channels_(channels) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

tl::expected<Resampler, std::string> Resampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                       unsigned channels) {
    if (in_rate == 0 || out_rate == 0) return tl::unexpected(std::string("sample rate must be greater than 0"));
    if (channels == 0) return tl::unexpected(std::string("channel count must be greater than 0"));
    soxr_error_t err = nullptr;
    // The _S formats are soxr's split layout, which is why the data goes in and out as arrays of
    // channel pointers.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_t s = soxr_create(static_cast<double>(in_rate), static_cast<double>(out_rate), channels, &err, &io,
                           nullptr, nullptr);
    if (!s || err) {
        if (s) soxr_delete(s);
        return tl::unexpected(std::string(err ? err : "resampler creation failed"));
    }
    auto impl = std::make_unique<Impl>();
    impl->soxr = s;
    // The step's share of output plus room for what an earlier step held back.
    const auto nominal = static_cast<std::size_t>(
        std::ceil(static_cast<double>(kStep) * static_cast<double>(out_rate) / static_cast<double>(in_rate)));
    // For 44100 to 48000, 1024 × 48000 / 44100 is about 1114.6, rounded up to 1115, so max_output
    // is 1179.
    return Resampler(std::move(impl), nominal + 64, channels);
}

tl::expected<std::size_t, std::string> Resampler::process(std::span<const float* const> in,
                                                          std::span<float* const> out) {
    // soxr reads one pointer per channel, so a shorter span would be read past its end.
    if (in.size() != channels_ || out.size() != channels_)
        return tl::unexpected(std::string("channel count mismatch"));
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    soxr_error_t err = soxr_process(impl_->soxr, in.data(), kStep, &in_done, const_cast<float**>(out.data()), max_output_, &out_done);
    if (err) return tl::unexpected(std::string(err));
    return out_done;
}

}  // namespace kelu_audio
