// Settings of the GUI run and of its main window, and the run's failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/gui/geometry.h"
#include "platform/gui/image.h"
#include "platform/gui/quit.h"

namespace gui {

struct Settings {
    std::optional<std::string> id;                          // application id; none by default
    std::vector<std::span<const unsigned char>> fonts;      // extra fonts loaded at start
    float default_text_size = 16;                           // logical pixels
    bool antialiasing = false;                              // multisampling of the renderer
    // Called on the GUI thread with the device id of every audio device the window system reports
    // gone, so the audio layer can fail the stream that was open on it. None: such reports are ignored.
    std::function<void(std::uint32_t device_id)> audio_device_removed;
    // Ends the run when requested from any thread (see quit.h). None: only a window close ends it.
    std::shared_ptr<QuitRequest> quit;
};

enum class WindowLevel : std::uint8_t { Normal, AlwaysOnTop, AlwaysOnBottom };

struct WindowSettings {
    Size size{1024, 768};                 // inner size, logical pixels
    std::optional<Point> position;        // none: left to the window system
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    WindowLevel level = WindowLevel::Normal;
    ImageHandle icon;                     // none: no icon
    bool file_drop = true;
    bool exit_on_close_request = true;
};

// The three ways a GUI run can fail.
enum class RunErrorKind : std::uint8_t { Runtime, Window, Graphics };

struct RunError {
    RunErrorKind kind;
    std::string detail;  // the underlying error's text
};

// "the asynchronous runtime could not be created: …" and so on; callers print "Error: {}".
std::string to_string(const RunError& e);

// The settings of this program's GUI: no application id, the embedded icon font loaded at
// start, text size 16, no antialiasing.
Settings app_settings();
// The main window: undecorated, 1100 × 700, at least 600 × 400, resizable, file drops on, with
// the embedded icon (none when it cannot be decoded).
WindowSettings main_window_settings();
// The same with the icon decoded from `icon_png` instead of the embedded one.
WindowSettings main_window_settings(std::span<const std::uint8_t> icon_png);

}  // namespace gui

KELU_ERROR_FORMATTER(gui::RunError);
