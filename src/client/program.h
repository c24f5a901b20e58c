// The GUI program object: takes the launch options, builds the App in init, owns it for the run,
// forwards update, view, title and subscription to it, and lets go of it (and with it of the node
// and every room) when the window has closed, before the GUI run's runtime goes.
//
// It also owns the Ctrl+C watcher, one for the whole run (App resets keep it): started in init,
// fed every started node through App::ctrl_c_node, stopped in on_exit. On Ctrl+C the watcher shuts
// the node down and ends the run through the program's quit request, so the program exits 0.
//
//   KeluProgram program(options);
//   auto r = gui::run(program_settings(program), gui::main_window_settings(), program);
#pragma once

#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include "platform/gui/program.h"
#include "platform/gui/settings.h"
#include "src/client/app.h"
#include "src/client/cli.h"
#include "src/client/ctrl_c_watcher.h"

namespace kelu_client {

class KeluProgram final : public gui::Program<Message> {
public:
    // `ctrl_c_shutdown` replaces the node shutdown the Ctrl+C watcher runs (tests).
    explicit KeluProgram(LaunchOptions options, NodeConfigHook hook = {}, network::ShutdownFn ctrl_c_shutdown = {})
        : options_(std::move(options)), hook_(std::move(hook)), ctrl_c_shutdown_(std::move(ctrl_c_shutdown)) {}

    Task init() override;
    Task update(Message message) override;
    gui::Element view() const override;
    std::string title() const override;
    gui::Theme theme() const override;
    Subscription subscription() const override;
    void on_exit() override;

    // The App of the run (present between init and on_exit).
    App* app() { return app_ ? &*app_ : nullptr; }
    // What ends the run from another thread; the run's settings must carry it.
    const std::shared_ptr<gui::QuitRequest>& quit_request() const { return quit_; }

private:
    LaunchOptions options_;
    NodeConfigHook hook_;
    network::ShutdownFn ctrl_c_shutdown_;
    std::shared_ptr<gui::QuitRequest> quit_ = std::make_shared<gui::QuitRequest>();
    std::unique_ptr<network::CtrlCWatcher> watcher_;
    std::optional<App> app_;
};

// The GUI settings of the program's run: the app settings with the audio-device hook and the
// program's quit request.
gui::Settings program_settings(const KeluProgram& program);

// Runs the program in its window until the window closes.
tl::expected<void, GuiRunError> run_gui(LaunchOptions options);

}  // namespace kelu_client
