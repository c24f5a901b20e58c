// The styles of the window frame, the onboarding screen, the dialogs, the sidebar, the member
// panel and the settings screen. Every function ignores the theme: the colours are fixed.
//
//   gui::button(gui::text("Create")).style(views::primary_button_style);
//   gui::container(body).style(views::card_style);
//   gui::container(row).style(views::nav_item_style(selected));   // the ones given a flag
//
// Pure functions; any thread.
#pragma once

#include "platform/gui/style.h"
#include "src/client/views/theme.h"

namespace kelu_client::views {

// Colours the screens share.
inline constexpr gui::Color kSecondaryText = kSecondary;
inline constexpr gui::Color kMutedText = kMuted;
inline constexpr gui::Color kEmphasisedText = kMessageText;

// Buttons (the flat ghost button and the two panels are theme.h's).
gui::ButtonStyle primary_button_style(const gui::Theme&, gui::Status);
gui::ButtonStyleFn nav_item_style(bool selected);
gui::ButtonStyle window_button_style(const gui::Theme&, gui::Status);
gui::ButtonStyle close_button_style(const gui::Theme&, gui::Status);

// Containers.
gui::ContainerStyle bar_style(const gui::Theme&);
gui::ContainerStyle card_style(const gui::Theme&);
gui::ContainerStyle modal_backdrop_style(const gui::Theme&);
gui::ContainerStyle popover_backdrop_style(const gui::Theme&);
gui::ContainerStyle separator_style(const gui::Theme&);
gui::ContainerStyle accent_bar_style(const gui::Theme&);
gui::ContainerStyleFn resize_handle_style(bool dragging);
gui::ContainerStyle screen_backdrop_style(const gui::Theme&);
gui::ContainerStyle phrase_word_style(const gui::Theme&);

// Text inputs.
gui::TextInputStyle input_style(const gui::Theme&, gui::InputStatus);

}  // namespace kelu_client::views
