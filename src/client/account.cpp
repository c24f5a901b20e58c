// The settings dialog, the display name, log out and identity regeneration, and node restarts.
// GUI thread only; the restart tasks run on the runtime and touch no application state.
#include <utility>

#include "platform/log/log.h"
#include "src/client/handlers.h"
#include "src/client/voice.h"
#include "src/client/voice_session.h"
#include "src/client/views/text.h"

namespace kelu_client::account {

namespace {

// The log texts of the three deletes, per arm (": " and the error follow).
struct DeleteTexts {
    std::string_view identity, rooms, og_cache;
};
constexpr DeleteTexts kLogOutTexts{"Failed to delete identity file on logout", "Failed to delete rooms file on logout",
                                   "Failed to delete OG cache on logout"};
constexpr DeleteTexts kRegenerateTexts{"Failed to delete identity", "Failed to delete rooms", "Failed to delete OG cache"};

template <class Result>
void warn_if_failed(const Result& r, std::string_view text) {
    if (!r) logging::warn(kVoiceTarget, "{}: {}", text, to_string(r.error()));
}

// Both arms: the three deletes (each failure logged, the rest goes on), the reset, the restart.
template <class Restart>
Task reset_and_restart(App& app, const DeleteTexts& texts, Restart restart) {
    warn_if_failed(persistence::delete_identity_file(app.data_dir), texts.identity);
    warn_if_failed(persistence::delete_rooms_file(app.data_dir), texts.rooms);
    warn_if_failed(persistence::delete_og_cache(app.data_dir), texts.og_cache);
    // Every voice session ends first, its engine stopped off the GUI thread, so the new App's
    // first join finds the devices free.
    voice::stop_all_sessions(app);
    std::optional<Transport> old = app::reset_state(app);
    return Task::future(restart(std::move(old), app.node_config_hook, app.number));
}

rt::Task<Message> restart_transport(std::optional<Transport> old, NodeConfigHook hook, std::uint64_t app_number) {
    if (old) {
        auto t = app::shut_down_within(std::move(*old), app::kShutdownLimit);
        const bool done = co_await std::move(t);
        if (!done) logging::warn(kVoiceTarget, "old node did not shut down within 5 s; starting the new one");
        old.reset();
    }
    TransportConfig cfg;  // default relays, no data directory, no key
    if (hook) hook(cfg);
    auto start = app::start_node(std::move(cfg), app_number);
    Message started = co_await std::move(start);
    co_return started;
}

void save_display_name(App& app) {
    const std::string name(views::trim_white_space(app.display_name_input));
    if (name.empty()) return;
    app.display_name = name;
    if (auto r = persistence::update_display_name(app.data_dir, name); !r)
        logging::warn(kVoiceTarget, "Failed to persist display name: {}", to_string(r.error()));
}

}  // namespace

rt::Task<Message> logout_restart_transport(std::optional<Transport> old, NodeConfigHook hook,
                                           std::uint64_t app_number) {
    return restart_transport(std::move(old), std::move(hook), app_number);
}

rt::Task<Message> regenerate_restart_transport(std::optional<Transport> old, NodeConfigHook hook,
                                               std::uint64_t app_number) {
    return restart_transport(std::move(old), std::move(hook), app_number);
}

Task update(App& app, Message message) {
    auto& v = message.value;
    if (std::holds_alternative<msg::OpenSettings>(v)) {
        app.display_name_input = app.display_name;
        app.modal = modal::Settings{SettingsTab::Account};
    } else if (std::holds_alternative<msg::CloseSettings>(v)) {
        if (std::holds_alternative<modal::Settings>(app.modal)) app.modal = modal::None{};
        // Without an identity the onboarding screen stays: the main screen needs one.
        if (app.identity) app.screen = Screen::Main;
    } else if (auto* m = std::get_if<msg::SelectSettingsTab>(&v)) {
        if (auto* s = std::get_if<modal::Settings>(&app.modal)) s->tab = m->tab;
        if (m->tab == SettingsTab::Audio) voice::refresh_audio_devices(app);
    } else if (auto* m = std::get_if<msg::DisplayNameInputChanged>(&v)) {
        app.display_name_input = std::move(m->text);
    } else if (std::holds_alternative<msg::SaveDisplayName>(v)) {
        save_display_name(app);
    } else if (std::holds_alternative<msg::LogOut>(v)) {
        return reset_and_restart(app, kLogOutTexts, logout_restart_transport);
    } else if (std::holds_alternative<msg::RegenerateIdentity>(v)) {
        return reset_and_restart(app, kRegenerateTexts, regenerate_restart_transport);
    }
    return Task::none();
}

}  // namespace kelu_client::account
