// The audio engine: the audio side of one voice session. Microphone in, Opus packets out; decoded
// voices in through the peer mixer, speakers out.
//
//   auto engine = kelu_audio::AudioEngine::start(runtime.executor(), input_name, output_name,
//                                                /*muted=*/false, /*deafened=*/false);
//   if (!engine) log ERROR "failed to start voice session: {}" with engine.error()
//   auto packets = *engine->take_packet_receiver();     // for the voice fan-out
//   auto mixer = *engine->take_fanout_mixer();          // for the voice fan-out and links
//   store(engine->flags().muted, true);                 // the user's mute toggle
//   engine.reset();                                     // teardown (blocks up to about one tick)
//
// Contract:
// - `start` runs on the caller's (GUI) thread and is synchronous: it opens the input, then the
//   output, then starts the pipeline: the Opus encoder, the echo canceller (optional: a failure
//   only warns), the packet channel (50), the `PeerMixer`, the send loop as a task on `executor`,
//   and the "audio-playout" thread. A failed start leaves nothing open: devices opened so far are
//   released before the error returns (a send loop already spawned ends once its frame channel
//   closes).
// - Destroying the engine tears it down in order: abort the send loop, set `stop`, join the
//   playout thread, then release the capture stream, the playback stream, the task handle, the
//   flags and the mixer. The fan-out's packet receiver and mixer handle live on where they were
//   taken to.
// - Engines are move-constructible only; a moved-from engine tears nothing down.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>

#include "platform/rt/mpsc.h"
#include "platform/rt/task.h"
#include "src/audio/capture.h"
#include "src/audio/error.h"
#include "src/audio/host.h"
#include "src/audio/mixer.h"
#include "src/audio/processing.h"
#include "src/audio/ring.h"
#include "src/audio/send_loop.h"

namespace kelu_audio {

// Makes the echo canceller; replaceable so the "no canceller" path can be exercised.
using CancellerFactory = std::function<AudioResult<EchoCanceller>()>;

class AudioEngine {
public:
    // Opens the named (or default) devices on the SDL host and starts the pipeline.
    static AudioResult<AudioEngine> start(const asio::any_io_executor& executor,
                                          const std::optional<std::string>& input_device,
                                          const std::optional<std::string>& output_device, bool muted,
                                          bool deafened);
    // The same on a given host.
    static AudioResult<AudioEngine> start(host::Host& host, const asio::any_io_executor& executor,
                                          const std::optional<std::string>& input_device,
                                          const std::optional<std::string>& output_device, bool muted,
                                          bool deafened, const CancellerFactory& make_canceller);

    // Starts the pipeline on a frame receiver and the ring's producer; the engine has no streams.
    static AudioResult<AudioEngine> start_pipeline(const asio::any_io_executor& executor,
                                                   rt::mpsc::Receiver<capture::Frame> frames,
                                                   PlaybackProducer producer, EngineFlags flags,
                                                   const CancellerFactory& make_canceller);

    AudioEngine(AudioEngine&&) noexcept = default;
    AudioEngine& operator=(AudioEngine&&) = delete;
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;
    ~AudioEngine();

    const EngineFlags& flags() const { return flags_; }
    // Another handle to the engine's mixer.
    PeerMixer mixer() const { return *mixer_; }
    // Taken once by the voice handler for the fan-out; nullopt afterwards.
    std::optional<rt::mpsc::Receiver<session::Packet>> take_packet_receiver();
    std::optional<PeerMixer> take_fanout_mixer();

    // Whether the send-loop task has ended (the capture side closed, or the packet receiver went).
    bool send_loop_finished() const { return send_loop_.is_finished(); }

private:
    AudioEngine() = default;

    // In declaration (release) order.
    std::optional<RunningStream> capture_stream_;
    std::optional<RunningStream> playback_stream_;
    rt::JoinHandle<void> send_loop_;
    std::optional<std::thread> playout_;
    EngineFlags flags_;
    std::optional<PeerMixer> mixer_;
    std::optional<rt::mpsc::Receiver<session::Packet>> packets_;
    std::optional<PeerMixer> fanout_mixer_;
};

}  // namespace kelu_audio
