// Which device and which stream configuration capture and playback open, by the same rules for both
// directions, and the device name lists of the Audio settings page.
//
//   auto dev = device::choose_device(host, Direction::Input, saved_name);     // or a failure text
//   auto chosen = device::choose_stream_config(Direction::Input, **dev);    // config + format
//   device::check_rate(Direction::Input, chosen->config.rate);              // WARN when > 0.1 % off
//
// Everything runs synchronously on the caller's thread and asks the host afresh; nothing is cached.
// Records go to `kelu_audio::capture` (input) or `kelu_audio::playback` (output).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "src/audio/device_log.h"
#include "src/audio/host.h"

namespace kelu_audio::device {

// The engine's rate everywhere inside the pipeline.
inline constexpr std::uint32_t kTargetRate = 48000;

std::string_view log_target(Direction d);  // kelu_audio::capture / kelu_audio::playback

// The device for `name` (exact match, else the default device, silently), or the default device
// when no name is given. Writes DEBUG "using input device" / "using output device".
tl::expected<host::DevicePtr, std::string> choose_device(host::Host& host, Direction d,
                                                         const std::optional<std::string>& name);

struct ChosenConfig {
    host::StreamConfig config;
    SampleFormat format = SampleFormat::F32;
};

// Pass 1 (ranges holding 48 kHz), pass 2 (any rate, still asking 48 kHz), then the device's default
// configuration; otherwise WARN diagnostics and "no suitable … config found for device '{}'".
tl::expected<ChosenConfig, std::string> choose_stream_config(Direction d, const host::Device& device);

struct Choice {
    host::DevicePtr device;
    ChosenConfig chosen;
};

// What opening a stream starts with: choose_device, choose_stream_config, then the rate check.
tl::expected<Choice, std::string> choose(host::Host& host, Direction d, const std::optional<std::string>& name);

// Builds and starts the stream of `choice` with the data callback of `state` (its
// `on_data<T>(void* data, std::size_t samples)` for the chosen format's sample type T) and
// `on_error`. The state, and its `log`, belong to the stream from here on.
template <class State>
tl::expected<RunningStream, std::string> start_stream(Direction d, const Choice& choice, std::shared_ptr<State> state,
                                                      host::ErrorCallback on_error) {
    auto log = state->log;
    host::DataCallback callback;
    visit_sample_type(choice.chosen.format, [&](auto sample) {
        using T = decltype(sample);
        callback = [st = std::move(state)](void* data, std::size_t n) { st->template on_data<T>(data, n); };
    });
    auto stream =
        choice.device->build_stream(d, choice.chosen.config, choice.chosen.format, std::move(callback), std::move(on_error));
    if (!stream) return tl::unexpected(stream.error());
    if (auto played = (*stream)->play(); !played) return tl::unexpected(played.error());
    return RunningStream(std::move(*stream), std::move(log));
}

// 48000 / rate; WARN "capture will resample from device native rate" (or the playback text) when it is
// more than 0.1 % off 1.
double check_rate(Direction d, std::uint32_t stream_rate);

// The names of the devices of `d`, in the host's order, duplicates kept; unreadable names skipped;
// empty when the listing fails. Writes no record.
std::vector<std::string> list_devices(host::Host& host, Direction d);

}  // namespace kelu_audio::device
