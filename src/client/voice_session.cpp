#include "src/client/voice_session.h"

#include <memory>
#include <utility>

#include "src/client/app.h"

namespace kelu_client {

VoiceSession::VoiceSession(kelu_audio::AudioEngine e, kelu_net::voice::VoiceFanout f)
    : fanout(std::move(f)), engine(std::move(e)) {}

tl::expected<std::shared_ptr<VoiceSession>, std::string> VoiceSession::start(
    const asio::any_io_executor& executor, const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device, bool muted, bool deafened) {
    auto engine = kelu_audio::AudioEngine::start(executor, input_device, output_device, muted, deafened);
    if (!engine) return tl::unexpected(to_string(engine.error()));
    auto packets = engine->take_packet_receiver();
    auto mixer = engine->take_fanout_mixer();
    kelu_net::voice::VoiceFanout fanout(executor, std::move(*packets), std::move(*mixer));
    return std::make_shared<VoiceSession>(std::move(*engine), std::move(fanout));
}

namespace voice {

void stop_all_sessions(App& app) {
    if (app.voice_sessions.empty()) return;
    std::optional<base::NodeId> own;
    if (app.identity) own = app.identity->public_key;
    for (auto& room : app.rooms)
        if (own && app.voice_sessions.count(room.topic)) room.voice_participants.erase(*own);
    app.voice_sessions.clear();
    app.muted = app.deafened = app.speaking = false;
}

}  // namespace voice
}  // namespace kelu_client
