// Window and pointer events as the program's listeners see them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/gui/geometry.h"

namespace gui {

struct WindowId {
    std::uint32_t value = 0;
    bool operator==(const WindowId&) const = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Other };

struct Event {
    enum class Kind : std::uint8_t {
        FileDropped,      // path
        FileHovered,      // path (not reported by every window system)
        FilesHoveredLeft,
        CursorMoved,      // position, logical pixels
        ButtonPressed,    // button
        ButtonReleased,   // button
        WindowResized,    // size, logical pixels
        CloseRequested,
    };
    Kind kind = Kind::CursorMoved;
    std::filesystem::path path;
    Point position;
    MouseButton button = MouseButton::Left;
    Size size;
};

// Whether a widget already used the event.
enum class EventStatus : std::uint8_t { Ignored, Captured };

}  // namespace gui
