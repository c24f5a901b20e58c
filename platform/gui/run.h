// Running a program in its main window until the window closes.
#pragma once

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/gui/program.h"
#include "platform/gui/renderer.h"
#include "platform/gui/runtime.h"
#include "platform/gui/settings.h"
#include "platform/gui/shell.h"
#include "platform/rt/runtime.h"

namespace gui {

// The executor of the asynchronous runtime of the GUI run on this thread (set while `run` is
// active), so that a program's init can spawn work and timers on it.
std::optional<asio::any_io_executor> current_executor();
namespace detail {
void set_current_executor(std::optional<asio::any_io_executor> ex);
// Called once a frame with the shell when a test or tool watches the run; may be empty.
using FrameHook = std::function<void(Shell&, std::uint64_t frame)>;
void set_frame_hook(FrameHook hook);
const FrameHook& frame_hook();
}  // namespace detail

// Runs `program`: creates the asynchronous runtime, calls the program's init inside it, opens
// the main window, starts the init task once the window exists, and then handles messages,
// events and redraws until the window closes. Idle, it sleeps in the window system's wait.
// A quit request in the settings ends the run the same way as a window close.
// When the window has closed it stops the program's tasks and subscriptions, calls its
// `on_exit`, closes the window and shuts the runtime down.
template <class M>
tl::expected<void, RunError> run(const Settings& settings, const WindowSettings& window, Program<M>& program) {
    std::unique_ptr<rt::Runtime> runtime;
    try {
        runtime = std::make_unique<rt::Runtime>();
    } catch (const std::exception& e) {
        return tl::unexpected(RunError{RunErrorKind::Runtime, e.what()});
    }
    struct Restore {
        ~Restore() { detail::set_current_executor(std::nullopt); }
    } restore;
    detail::set_current_executor(runtime->executor());
    Task<M> start = program.init();

    auto opened = Shell::open(settings, window, program.title());
    if (!opened) {
        runtime->shutdown();
        return tl::unexpected(opened.error());
    }
    Shell& shell = **opened;
    std::string title = program.title();
    {
        struct Attach {
            QuitRequest* quit;
            Attach(QuitRequest* q, Backend* b) : quit(q) {
                if (quit) quit->attach(b);
            }
            ~Attach() {
                if (quit) quit->detach();
            }
        } attach(settings.quit.get(), &shell);
        auto ended = [&] { return shell.closed() || (settings.quit && settings.quit->requested()); };
        Runtime<M> core(program, shell, runtime->executor());
        core.start(std::move(start));  // the window exists now
        core.update_subscriptions();
        bool redraw = true;
        bool caret = false;
        int animate_ms = -1;
        std::uint64_t frame_no = 0;
        while (!ended()) {
            // sleep until input, a queued message or a caret blink
            int timeout = redraw || core.has_pending() ? 0 : caret ? 500 : -1;
            if (animate_ms >= 0 && (timeout < 0 || animate_ms < timeout)) timeout = animate_ms;
            shell.wait(timeout);
            for (auto& e : shell.take_events()) core.dispatch(e, EventStatus::Ignored, shell.id());
            if (core.process() > 0) {
                redraw = true;
                std::string t = program.title();
                if (t != title) {
                    title = std::move(t);
                    shell.set_title(title);
                }
            }
            if (ended()) break;
            if (!(redraw || shell.dirty() || caret || animate_ms >= 0)) continue;
            FrameOutput out = shell.frame(program.view(), program.theme());
            if (const auto& hook = detail::frame_hook()) hook(shell, frame_no);
            ++frame_no;
            caret = out.text_input_active;
            animate_ms = out.redraw_in_ms > 0 ? std::max(1, int(out.redraw_in_ms)) : -1;
            redraw = out.needs_redraw || !out.messages.empty();
            core.queue_any(out.messages);
        }
        core.shutdown();
    }
    program.on_exit();
    opened->reset();
    runtime->shutdown();
    return {};
}

}  // namespace gui
