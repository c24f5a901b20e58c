// The speakers: the output stream that drains the playback ring.
//
//   auto opened = playback::open_playback(saved_output_name);     // the SDL host
//   if (!opened) return tl::unexpected(opened.error());           // "playback error: {}"
//   // keep opened->stream alive while in voice; the playout thread writes 48 kHz stereo:
//   opened->producer.write(mixed_frame);                          // 1,920 interleaved samples
//
// The output callback (the device layer's thread) pops left/right pairs from the ring (silence when
// it is empty), resamples 48 kHz to the device rate in 1024-frame steps when the device runs at
// another rate, and writes whole frames in the stream's format: mono gets (L + R) / 2, channels past
// the second get the format's silence. It never waits, locks or logs; its first call is recorded off
// the device thread (DEBUG "first playback callback"). Resampler steps that keep failing within one
// callback are bounded, and the frames they leave unfilled are silence.
//
// open_playback runs on the caller's (GUI) thread. Destroying the stream stops the device and
// releases the ring's consumer end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/audio/device_log.h"
#include "src/audio/error.h"
#include "src/audio/host.h"
#include "src/audio/ring.h"

namespace kelu_audio::playback {

inline constexpr const char* kTarget = "kelu_audio::playback";

struct OpenedPlayback {
    RunningStream stream;
    PlaybackProducer producer;
};

// Opens and starts the output device named `device_name` (or the default output device) on `host`.
AudioResult<OpenedPlayback> open_playback(host::Host& host, const std::optional<std::string>& device_name);
// The same on the SDL host.
AudioResult<OpenedPlayback> open_playback(const std::optional<std::string>& device_name);

// The output device names for the settings page; empty when the listing fails.
std::vector<std::string> list_output_devices(host::Host& host);
std::vector<std::string> list_output_devices();

// The error callback of an output stream: one WARN with `err`; the stream carries on.
void on_stream_error(const std::string& err);

}  // namespace kelu_audio::playback
