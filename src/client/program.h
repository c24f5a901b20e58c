// The GUI program object: takes the launch options, builds the App in init, owns it for the run,
// forwards update, view, title and subscription to it, and lets go of it (and with it of the node
// and every room) when the window has closed, before the GUI run's runtime goes.
//
//   KeluProgram program(options);
//   auto r = gui::run(gui::app_settings(), gui::main_window_settings(), program);
#pragma once

#include <optional>

#include <tl/expected.hpp>

#include "platform/gui/program.h"
#include "platform/gui/settings.h"
#include "src/client/app.h"
#include "src/client/cli.h"

namespace kelu_client {

class KeluProgram final : public gui::Program<Message> {
public:
    explicit KeluProgram(LaunchOptions options, NodeConfigHook hook = {})
        : options_(std::move(options)), hook_(std::move(hook)) {}

    Task init() override;
    Task update(Message message) override;
    gui::Element view() const override;
    std::string title() const override;
    gui::Theme theme() const override;
    Subscription subscription() const override;
    void on_exit() override;

    // The App of the run (present between init and on_exit).
    App* app() { return app_ ? &*app_ : nullptr; }

private:
    LaunchOptions options_;
    NodeConfigHook hook_;
    std::optional<App> app_;
};

// Runs the program in its window until the window closes.
tl::expected<void, GuiRunError> run_gui(LaunchOptions options);

}  // namespace kelu_client
