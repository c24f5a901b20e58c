/*
 * Keeps one App alive between the GUI's init and on_exit calls and passes the calls in between on
 * to it. init builds the App first and the Ctrl+C watcher second, because the watcher's node slot
 * is stored in the App; on_exit lets go of them in the reverse order. Outside that span the
 * forwarding calls answer with an empty task, an empty text or a default title and theme.
 */
#include "src/client/program.h"

#include "platform/gui/run.h"
#include "platform/log/log.h"
#include "src/audio/sdl_host.h"
#include "src/client/network_tasks.h"
#include "src/client/views/theme.h"

namespace kelu_client {

Task KeluProgram::init() {
    auto [app, start] = App::create(options_, hook_);
    app_.emplace(std::move(app));
    if (auto ex = gui::current_executor()) {
        try {
            // The callback holds its own share of the quit request, so the request lives as long
            // as the callback does. If the constructor throws a system_error, it is logged and the
            // run goes on without a watcher.
            watcher_ = std::make_unique<network::CtrlCWatcher>(
                network::CtrlCWatcher::Options{*ex, [q = quit_] { q->request(); }, ctrl_c_shutdown_, app::kShutdownLimit});
            app_->ctrl_c_node = watcher_->node();
        } catch (const std::system_error& e) {
            logging::error(network::kNetworkTarget, "shutdown runtime: {}", e.what());
        }
    }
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

void KeluProgram::on_exit() {
    if (watcher_) watcher_->stop();
    watcher_.reset();
    app_.reset();
}

gui::Settings program_settings(const KeluProgram& program) {
    auto settings = gui::app_settings();
    // An audio device unplugged during a voice session fails the stream open on it.
    settings.audio_device_removed = [](std::uint32_t device_id) { kelu_audio::host::sdl_device_removed(device_id); };
    settings.quit = program.quit_request();
    return settings;
}

tl::expected<void, GuiRunError> run_gui(LaunchOptions options) {
    KeluProgram program(std::move(options));
    return gui::run(program_settings(program), gui::main_window_settings(), program);
}

}  // namespace kelu_client
