// The voice arms: joining and leaving a room's voice channel, mute and deafen, peer volumes, voice
// links and incoming voice connections, audio devices. The settings and identity messages of the
// same range go to account::update.
#include <utility>
#include <variant>

#include "src/client/handlers.h"

namespace kelu_client::voice {

namespace {
template <class... Ts>
bool holds_any(const Message& m) {
    return (std::holds_alternative<Ts>(m.value) || ...);
}
}  // namespace

Task update(App& app, Message message) {
    if (holds_any<msg::OpenSettings, msg::CloseSettings, msg::SelectSettingsTab, msg::DisplayNameInputChanged,
                  msg::SaveDisplayName, msg::RegenerateIdentity, msg::LogOut>(message))
        return account::update(app, std::move(message));
    return Task::none();
}

}  // namespace kelu_client::voice
