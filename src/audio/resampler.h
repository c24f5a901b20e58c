// A synchronous float resampler with a fixed input step (soxr underneath).
//
//   auto r = Resampler::create(44100, 48000, 1);          // fails for a rate of 0
//   std::vector<float> out(r->max_output());
//   const float* in[] = {chunk.data()};  float* outs[] = {out.data()};
//   auto written = r->process(in, outs);                  // exactly step() input frames per channel
//
// Each step takes exactly `step()` frames per channel (channels split, not interleaved) and writes up
// to `max_output()` frames per channel; what the resampler holds back comes out in later steps.
// Not thread-safe; it lives inside one stream's callback state. `process` does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace kelu_audio {

class Resampler {
public:
    static constexpr std::size_t kStep = 1024;

    static tl::expected<Resampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                       unsigned channels);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    ~Resampler();

    std::size_t step() const { return kStep; }
    std::size_t max_output() const { return max_output_; }
    unsigned channels() const { return channels_; }

    // One step: `in` holds one pointer per channel to kStep frames, `out` one pointer per channel to
    // room for max_output() frames. Returns the frames written per channel.
    tl::expected<std::size_t, std::string> process(std::span<const float* const> in, std::span<float* const> out);

private:
    struct Impl;
    Resampler(std::unique_ptr<Impl> impl, std::size_t max_output, unsigned channels);
    std::unique_ptr<Impl> impl_;
    std::size_t max_output_ = 0;
    unsigned channels_ = 0;
};

}  // namespace kelu_audio
