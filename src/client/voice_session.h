// A room's voice session: the running audio engine and the fan-out that owns its packets, its
// mixer handle and the room's voice links. One per room whose voice channel the user has joined,
// in App::voice_sessions under the room's topic.
//
//   auto s = VoiceSession::start(executor, app.selected_input_device, app.selected_output_device,
//                                app.muted, app.deafened);              // opens the devices (blocks)
//   if (!s) status "Voice error: {}" with s.error()
//   spawn(voice::outbound_link_task(conn, s->fanout.shared, s->fanout.peer_mixer(), ...));
//   kelu_audio::store(s->flags().muted, true);                          // the user's mute toggle
//   VoiceSession::stop_in_background(std::move(session));               // leaving: returns at once
//
// Teardown: the engine goes first (capture and playback stop, the playout thread is joined),
// then the fan-out, whose task is aborted. The links live in the fan-out's shared state, which
// the last holder (the fan-out task or a link set-up still running) drops on the runtime. Closing
// the devices waits for their driver threads (about 50 ms on SDL's dummy driver), so leaving
// stops a session on a blocking-pool thread; a start waits (up to 2 s) until every such stop has
// ended, so the devices are free again. Dropping the last handle stops it on the calling thread.
//
// Threads: made, used and dropped on the GUI thread. Tasks get copies of the fan-out's shared
// state and mixer handle, never the session itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "src/audio/session.h"
#include "src/net/voice.h"

namespace kelu_client {

class App;

struct VoiceSession {
    // Starts the engine on the given (or default) devices with the user's mute and deafen, then
    // the fan-out on `executor`. The error is the engine's text.
    static tl::expected<std::shared_ptr<VoiceSession>, std::string> start(
        const asio::any_io_executor& executor, const std::optional<std::string>& input_device,
        const std::optional<std::string>& output_device, bool muted, bool deafened);

    // Releases the session on a blocking-pool thread of the GUI run's runtime (here without one).
    static void stop_in_background(std::shared_ptr<VoiceSession> session);
    // Waits up to `limit` until every session stopped in the background has ended.
    static void wait_until_stopped(std::chrono::milliseconds limit);

    VoiceSession(kelu_audio::AudioEngine engine, kelu_net::voice::VoiceFanout fanout);

    const kelu_audio::EngineFlags& flags() const { return engine.flags(); }
    kelu_net::voice::VoiceFanoutHandle handle() const { return fanout.handle(); }

    // Members are destroyed bottom-up: the engine before the fan-out.
    kelu_net::voice::VoiceFanout fanout;
    kelu_audio::AudioEngine engine;
};

namespace voice {

// Ends every voice session of the App (log out, regeneration): each engine stops and each
// session's links go, without announcements; the user's own id leaves the rooms' participants
// and mute, deafen and speaking are cleared, as leaving the channel does.
void stop_all_sessions(App& app);

}  // namespace voice
}  // namespace kelu_client
