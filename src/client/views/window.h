// The window frame: the title bar with its drag area, status line and window buttons, the body
// (onboarding or main screen) and the one overlay over both. App::view lays these out.
//
//   gui::Element bar = views::title_bar(app);
//
// GUI thread (view pass); reads the App only.
#pragma once

#include <string_view>

#include "platform/gui/element.h"
#include "src/client/app.h"

namespace kelu_client::views {

// Icon code points of the title bar.
inline constexpr char32_t kIconDash = 0xF2EA;
inline constexpr char32_t kIconFullscreen = 0xF3DF;
inline constexpr char32_t kIconFullscreenExit = 0xF3DE;
inline constexpr char32_t kIconClose = 0xF659;

inline constexpr std::string_view kDragAreaId = "title-drag-area";
inline constexpr std::string_view kStatusLineId = "title-status";
inline constexpr std::string_view kResizeHandleId = "sidebar-resize-handle";

gui::Element title_bar(const App& app);

// The colour of a status text: the danger colour for errors, grey otherwise.
gui::Color status_color(std::string_view status);

// A layer over the whole window, dimmed, with `card` centred in it; it takes every pointer event,
// so nothing below reacts.
gui::Element backdrop_layer(gui::Element card);

// A dialog column in a card (up to 480 wide) centred over the whole window on a dark backdrop;
// takes every pointer event so nothing below reacts.
gui::Element modal(gui::Element dialog);

}  // namespace kelu_client::views
