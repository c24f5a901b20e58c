/*
 * Turns a device's input buffers into fixed-size mono frames. open_capture picks a device, builds
 * the callback state and hands it to the stream it starts; samples then flow through on_data,
 * on_input_data, push_mono and push_48k into the channel whose receiver the caller gets. Partial
 * resampler steps and partial frames carry over between callbacks, so device buffers may have any
 * length. The state has no lock, which is why it must be complete before the stream starts.
 */
#include "src/audio/capture.h"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "src/audio/device.h"
#include "src/audio/resampler.h"
#include "src/audio/sdl_host.h"

namespace kelu_audio::capture {
namespace {

// Owned by the data callback alone; nothing here is shared but the channel and the record counters.
struct InputCallbackState {
    std::vector<float> pending;                  // stream-rate mono samples waiting for a resampler step
    std::vector<std::vector<float>> resampled;   // one output buffer per resampler channel
    std::vector<float> frame_acc;                // 48 kHz mono samples not yet cut into a frame
    // Holds a value exactly when needs_resample is true; push_mono dereferences it without a
    // check.
    std::optional<Resampler> resampler;
    rt::mpsc::Sender<Frame> frames_tx;
    std::uint64_t callbacks_seen = 0;
    std::uint32_t actual_rate = 0;
    std::uint16_t channels = 0;
    bool needs_resample = false;
    std::shared_ptr<DeviceLog> log;

    // One 48 kHz sample into the frame being filled; a full frame goes to the channel.
    void push_48k(float s) {
        frame_acc.push_back(s);
        // Leftovers wait for the next callback: starting empty, 1,000 samples at 48 kHz send one
        // frame and leave 40.
        if (frame_acc.size() < kFrameSamples) return;
        // Copied rather than moved out, so frame_acc keeps its reserved storage for the next
        // frame.
        Frame frame(frame_acc.begin(), frame_acc.end());
        frame_acc.clear();
        if (frames_tx.try_send(std::move(frame)) != rt::mpsc::TrySendResult::Ok) log->dropped_frame();
    }

    // One folded sample at the stream rate.
    void push_mono(float s) {
        if (!needs_resample) {
            push_48k(s);
            return;
        }
        pending.push_back(s);
        if (pending.size() < Resampler::kStep) return;
        const float* in[] = {pending.data()};
        float* out[] = {resampled[0].data()};
        // A failed step loses its chunk; capture goes on.
        if (auto written = resampler->process(in, out))
            for (std::size_t i = 0; i < *written; ++i) push_48k(resampled[0][i]);
        // Runs after a failed step too; otherwise pending would keep growing past one step and the
        // same samples would be offered again.
        pending.clear();
    }

    template <class T>
    void on_data(void* data, std::size_t samples) {
        // The count is in values of T, not bytes.
        on_input_data(std::span<const T>(static_cast<const T*>(data), samples));
    }

    template <class T>
    void on_input_data(std::span<const T> data) {
        if (callbacks_seen++ == 0) log->first_callback(data.size());
        if (channels == 2) {
            // Averages each pair, so 0.8 and 0.4 give 0.6. The i + 1 bound skips an unpaired last
            // value instead of reading past the span.
            for (std::size_t i = 0; i + 1 < data.size(); i += 2)
                push_mono((to_f32(data[i]) + to_f32(data[i + 1])) * 0.5f);
        } else {
            for (const T& x : data) push_mono(to_f32(x));
        }
    }
};

}  // namespace

void on_stream_error(const std::string& err) {
    logging::warn(kTarget, {{"err", err}}, "the device layer's input stream reported an error");
}

AudioResult<OpenedCapture> open_capture(host::Host& host, const std::optional<std::string>& device_name) {
    auto fail = [](std::string text) { return tl::unexpected(AudioError::capture(std::move(text))); };

    auto choice = device::choose(host, Direction::Input, device_name);
    if (!choice) return fail(choice.error());
    const auto& chosen = choice->chosen;
    const std::uint32_t rate = chosen.config.rate;

    auto [tx, rx] = rt::mpsc::channel<Frame>(kFrameChannelCapacity);

    if (!is_consumable(chosen.format))
        return fail(fmt::format("unsupported sample format: {}", format_name(chosen.format)));

    auto st = std::make_shared<InputCallbackState>();
    st->frame_acc.reserve(kFrameSamples);
    st->actual_rate = rate;
    st->channels = chosen.config.channels;
    st->needs_resample = rate != device::kTargetRate;
    if (st->needs_resample) {
        auto r = Resampler::create(rate, device::kTargetRate, 1);
        if (!r) return fail(fmt::format("cannot resample from {} Hz: {}", rate, r.error()));
        // Sized by max_output() because push_mono passes the resampler a bare pointer into this
        // buffer. It is read here, before r is moved from below.
        st->resampled.emplace_back(r->max_output(), 0.0f);
        st->pending.reserve(Resampler::kStep);
        st->resampler.emplace(std::move(*r));
    } else {
        st->resampled.emplace_back();
    }
    st->frames_tx = std::move(tx);
    // Built after the fields above are set, since it takes their values for its record.
    st->log = std::make_shared<DeviceLog>(kTarget, "first capture callback",
                                          std::vector<logging::Field>{{"channels", st->channels},
                                                                      {"needs_resample", st->needs_resample},
                                                                      {"actual_rate", st->actual_rate}});
    // Gives up st: the device thread may call into the state from here on, so nothing below may
    // touch it.
    auto stream = device::start_stream(Direction::Input, *choice, std::move(st), &on_stream_error);
    if (!stream) return fail(stream.error());
    return OpenedCapture{std::move(*stream), std::move(rx)};
}

AudioResult<OpenedCapture> open_capture(const std::optional<std::string>& device_name) {
    return open_capture(host::sdl_host(), device_name);
}

std::vector<std::string> list_input_devices(host::Host& host) { return device::list_devices(host, Direction::Input); }
std::vector<std::string> list_input_devices() { return list_input_devices(host::sdl_host()); }

}  // namespace kelu_audio::capture
