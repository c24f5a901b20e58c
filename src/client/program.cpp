#include "src/client/program.h"

#include "platform/gui/run.h"
#include "src/audio/sdl_host.h"
#include "src/client/views/theme.h"

namespace kelu_client {

Task KeluProgram::init() {
    auto [app, start] = App::create(options_, hook_);
    app_.emplace(std::move(app));
    return std::move(start);
}

Task KeluProgram::update(Message message) {
    if (!app_) return Task::none();
    return app_->update(std::move(message));
}

gui::Element KeluProgram::view() const { return app_ ? app_->view() : gui::text(""); }
gui::Theme KeluProgram::theme() const { return app_ ? app_->theme() : views::kelu_dark(); }

std::string KeluProgram::title() const { return app_ ? app_->title() : std::string("Kelu"); }

Subscription KeluProgram::subscription() const { return app_ ? app_->subscription() : Subscription::none(); }

void KeluProgram::on_exit() { app_.reset(); }

tl::expected<void, GuiRunError> run_gui(LaunchOptions options) {
    KeluProgram program(std::move(options));
    auto settings = gui::app_settings();
    // An audio device unplugged during a voice session fails the stream open on it.
    settings.audio_device_removed = [](std::uint32_t device_id) { kelu_audio::host::sdl_device_removed(device_id); };
    return gui::run(settings, gui::main_window_settings(), program);
}

}  // namespace kelu_client
