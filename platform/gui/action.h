// What a task asks of the window system, and what comes back.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/gui/events.h"
#include "platform/gui/geometry.h"

namespace gui {

namespace action {
struct WindowDrag { WindowId window; };
struct WindowMinimize { WindowId window; bool minimized; };
struct WindowMaximize { WindowId window; bool maximized; };
struct WindowClose { WindowId window; };
struct MainWindowId {};
struct ClipboardRead {};
struct ClipboardWrite {
    std::string text;
    bool primary = false;  // the primary selection (where the platform has one) instead of the clipboard
};
struct ScrollSnap { std::string scrollable; Point relative; };
struct ScrollTo { std::string scrollable; Point offset; };  // pixels from the start
}  // namespace action

using Action = std::variant<action::WindowDrag, action::WindowMinimize, action::WindowMaximize, action::WindowClose,
                            action::MainWindowId, action::ClipboardRead, action::ClipboardWrite, action::ScrollSnap,
                            action::ScrollTo>;

struct ActionResult {
    std::optional<std::string> text;   // clipboard read
    std::optional<WindowId> window;    // window id query
};

// The window-system side of the runtime: performs actions on the GUI thread and wakes the
// event loop from any thread.
class Backend {
public:
    virtual ~Backend() = default;
    virtual ActionResult perform(const Action& a) = 0;
    virtual void wake() = 0;
};

}  // namespace gui
