// The microphone as 20 ms frames: 960 mono f32 samples at 48 kHz.
//
//   auto opened = capture::open_capture(saved_input_name);        // the SDL host
//   if (!opened) return tl::unexpected(opened.error());           // "capture error: {}"
//   // keep opened->stream alive while in voice; hand opened->frames to the send loop:
//   while (auto frame = co_await frames.recv()) { ... }           // nullopt once the stream is gone
//
// The stream's data callback (the device layer's thread) converts each buffer to float, folds stereo
// to mono, resamples to 48 kHz when the device runs at another rate (1024-sample steps), and cuts
// frames into the frame channel (50 frames) without waiting. A frame that does not fit, because the
// channel is full or its receiver is gone, is dropped and counted; the stream's own small thread
// writes WARN "capture channel full, dropping frame" for the first drop and then at most once a
// second with the count in `dropped`. Frame values are not clamped.
//
// open_capture runs on the caller's (GUI) thread and may block it briefly. Destroying the stream
// stops the device, releases the channel's sending end (the receiver then ends), and joins the
// record thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/rt/mpsc.h"
#include "src/audio/device_log.h"
#include "src/audio/error.h"
#include "src/audio/host.h"

namespace kelu_audio::capture {

inline constexpr const char* kTarget = "kelu_audio::capture";
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kFrameChannelCapacity = 50;

using Frame = std::vector<float>;

struct OpenedCapture {
    RunningStream stream;
    rt::mpsc::Receiver<Frame> frames;
};

// Opens and starts the input device named `device_name` (or the default input device) on `host`.
AudioResult<OpenedCapture> open_capture(host::Host& host, const std::optional<std::string>& device_name);
// The same on the SDL host.
AudioResult<OpenedCapture> open_capture(const std::optional<std::string>& device_name);

// The input device names for the settings page; empty when the listing fails.
std::vector<std::string> list_input_devices(host::Host& host);
std::vector<std::string> list_input_devices();

// The error callback of an input stream: one WARN with `err`; the stream carries on.
void on_stream_error(const std::string& err);

}  // namespace kelu_audio::capture
