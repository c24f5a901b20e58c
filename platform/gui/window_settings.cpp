/*
 * Supplies the application's start-up settings and the readable text for a failed run. The main
 * window's settings come in two forms: the one without arguments fetches the embedded icon and
 * hands its bytes to the other, so both give the same size and flags.
 */
#include <fmt/format.h>

#include "platform/gui/fonts.h"
#include "platform/gui/settings.h"

namespace gui {

std::string to_string(const RunError& e) {
    switch (e.kind) {
        case RunErrorKind::Runtime: return fmt::format("the asynchronous runtime could not be created: {}", e.detail);
        case RunErrorKind::Window: return fmt::format("the window could not be created: {}", e.detail);
        case RunErrorKind::Graphics: return fmt::format("the graphics could not be set up: {}", e.detail);
    }
    // Reached when kind matches no case above; detail then stands without a prefix.
    return e.detail;
}

Settings app_settings() {
    Settings s;
    s.fonts.push_back(embedded_icon_font());
    s.default_text_size = 16;
    s.antialiasing = false;
    return s;
}

WindowSettings main_window_settings(std::span<const std::uint8_t> icon_png) {
    WindowSettings w;
    w.size = {1100, 700};
    w.min_size = Size{600, 400};
    w.visible = true;
    w.resizable = true;
    w.decorations = false;
    w.transparent = false;
    w.level = WindowLevel::Normal;
    w.file_drop = true;
    w.exit_on_close_request = true;
    // a broken icon leaves the window without one, silently
    if (auto img = decode_image(icon_png)) w.icon = *img;
    return w;
}

WindowSettings main_window_settings() {
    auto png = embedded_window_icon();
    // The span only borrows the bytes, which must stay alive through the call.
    return main_window_settings(std::span<const std::uint8_t>(png.data(), png.size()));
}

}  // namespace gui
