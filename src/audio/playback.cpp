/*
 * Opens an output stream and feeds it from a ring whose producer end goes back to the caller.
 * Opening picks the device, creates the ring, prepares the callback state with its buffers and
 * only then starts the stream, so the callback finds everything in place. From then on the
 * callback pops left/right pairs, sends them through the resampler and a staging buffer if the
 * rates differ, and writes whole frames in the device's sample type.
 */
#include "src/audio/playback.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "src/audio/device.h"
#include "src/audio/resampler.h"
#include "src/audio/sdl_host.h"

namespace kelu_audio::playback {
namespace {

// Resampler steps in a row that may fail (or give nothing) within one callback before the rest of
// the buffer is left silent. A step at these block sizes does not fail; the bound only keeps a
// broken resampler from spinning on the device thread.
constexpr int kMaxIdleSteps = 8;

// Owned by the data callback alone.
struct OutputCallbackState {
    PlaybackConsumer consumer;
    std::optional<Resampler> resampler;
    bool needs_resample = false;
    std::vector<float> in_left, in_right;
    std::array<std::vector<float>, 2> out_blocks;
    // Resampled frames not yet written. They carry over between callbacks, because a resampler
    // step's yield need not match the number of frames the device asks for.
    std::vector<float> staged_left, staged_right;
    std::uint64_t callbacks_seen = 0;
    std::uint32_t actual_rate = 0;
    std::uint16_t channels = 0;
    std::shared_ptr<DeviceLog> log;

    // An empty ring reads as silence, so callers can take a full pair or a full resampler step
    // without checking what is queued.
    float pop() {
        auto s = consumer.pop();
        return s ? *s : 0.0f;
    }

    template <class T>
    void write_frame(std::span<T> out, std::size_t f, float l, float r) const {
        T* frame = out.data() + f * channels;
        if (channels == 1) {
            frame[0] = from_f32<T>((l + r) * 0.5f);
            return;
        }
        frame[0] = from_f32<T>(l);
        frame[1] = from_f32<T>(r);
        for (std::size_t c = 2; c < channels; ++c) frame[c] = extra_channel_value<T>();
    }

    template <class T>
    void on_data(void* data, std::size_t samples) {
        // The count covers single values over all channels, not frames; the typed method divides
        // it by the channel count.
        on_output_data(std::span<T>(static_cast<T*>(data), samples));
    }

    template <class T>
    void on_output_data(std::span<T> out) {
        if (callbacks_seen++ == 0) log->first_callback(out.size());
        if (channels == 0) return;  // a default configuration without channels: no frame to write
        const std::size_t frames = out.size() / channels;
        if (!needs_resample) {
            for (std::size_t f = 0; f < frames; ++f) {
                // The ring is interleaved, left first. Two named locals fix the order of the pops,
                // which function arguments would leave unspecified.
                const float l = pop();
                const float r = pop();
                write_frame(out, f, l, r);
            }
            return;
        }
        int idle = 0;
        // Frames left from earlier callbacks count first. If a step yields 940 frames and the
        // device asks for 512, the first callback runs one step and keeps 428; the next runs
        // another, since 428 is too few, and keeps 856.
        while (staged_left.size() < frames && idle < kMaxIdleSteps) {
            for (std::size_t i = 0; i < Resampler::kStep; ++i) {
                in_left[i] = pop();
                in_right[i] = pop();
            }
            const float* in[] = {in_left.data(), in_right.data()};
            float* outs[] = {out_blocks[0].data(), out_blocks[1].data()};
            auto written = resampler->process(in, outs);
            // The input of a failed or empty step is already popped and is not retried; the next
            // attempt takes fresh samples.
            if (!written || *written == 0) {
                ++idle;
                continue;
            }
            // Only failures in a row count towards the limit, so a step that yields frames starts
            // the count again.
            idle = 0;
            staged_left.insert(staged_left.end(), out_blocks[0].begin(), out_blocks[0].begin() + *written);
            staged_right.insert(staged_right.end(), out_blocks[1].begin(), out_blocks[1].begin() + *written);
        }
        for (std::size_t f = 0; f < frames; ++f) {
            const float l = f < staged_left.size() ? staged_left[f] : 0.0f;
            const float r = f < staged_right.size() ? staged_right[f] : 0.0f;
            write_frame(out, f, l, r);
        }
        // Fewer than `frames` may be staged when the loop above gave up, hence the minimum.
        // Erasing keeps the vectors' capacity, so later inserts can reuse it.
        staged_left.erase(staged_left.begin(), staged_left.begin() + std::min(frames, staged_left.size()));
        staged_right.erase(staged_right.begin(), staged_right.begin() + std::min(frames, staged_right.size()));
    }
};

}  // namespace

void on_stream_error(const std::string& err) {
    logging::warn(kTarget, {{"err", err}}, "the device layer's output stream reported an error");
}

AudioResult<OpenedPlayback> open_playback(host::Host& host, const std::optional<std::string>& device_name) {
    auto fail = [](std::string text) { return tl::unexpected(AudioError::playback(std::move(text))); };

    auto choice = device::choose(host, Direction::Output, device_name);
    if (!choice) return fail(choice.error());
    const auto& chosen = choice->chosen;
    const std::uint32_t rate = chosen.config.rate;

    auto [producer, consumer] = PlaybackRing::create(kPlaybackRingCapacity);

    // Rejected before the stream starts, so no callback has to deal with a format it can't write.
    if (!is_consumable(chosen.format))
        return fail(fmt::format("unsupported sample format: {}", format_name(chosen.format)));

    auto st = std::make_shared<OutputCallbackState>();
    st->consumer = std::move(consumer);
    st->actual_rate = rate;
    st->channels = chosen.config.channels;
    st->needs_resample = rate != device::kTargetRate;
    if (st->needs_resample) {
        auto r = Resampler::create(device::kTargetRate, rate, 2);
        if (!r) return fail(fmt::format("cannot resample to {} Hz: {}", rate, r.error()));
        st->in_left.assign(Resampler::kStep, 0.0f);
        st->in_right.assign(Resampler::kStep, 0.0f);
        for (auto& b : st->out_blocks) b.assign(r->max_output(), 0.0f);
        // Room for four full steps lets staging grow on the device thread without allocating, as
        // long as no more than that is held at once.
        st->staged_left.reserve(4 * r->max_output());
        st->staged_right.reserve(4 * r->max_output());
        // Moved last, because the buffer sizes above are read from it.
        st->resampler.emplace(std::move(*r));
    }
    // Set before the stream starts, since the first callback uses the log without a null check.
    // The fields are read here because the state is moved away in the next step.
    st->log = std::make_shared<DeviceLog>(kTarget, "first playback callback",
                                          std::vector<logging::Field>{{"out_channels", st->channels},
                                                                      {"needs_resample", st->needs_resample},
                                                                      {"actual_rate", st->actual_rate}});
    auto stream = device::start_stream(Direction::Output, *choice, std::move(st), &on_stream_error);
    if (!stream) return fail(stream.error());
    return OpenedPlayback{std::move(*stream), std::move(producer)};
}

AudioResult<OpenedPlayback> open_playback(const std::optional<std::string>& device_name) {
    return open_playback(host::sdl_host(), device_name);
}

std::vector<std::string> list_output_devices(host::Host& host) { return device::list_devices(host, Direction::Output); }
std::vector<std::string> list_output_devices() { return list_output_devices(host::sdl_host()); }

}  // namespace kelu_audio::playback
