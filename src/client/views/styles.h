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

namespace kelu_client::views {

// Colours the screens share.
inline constexpr gui::Color kSecondaryText = gui::Color::rgb(0.533f, 0.533f, 0.533f);
inline constexpr gui::Color kMutedText = gui::Color::rgb(0.333f, 0.333f, 0.333f);
inline constexpr gui::Color kEmphasisedText = gui::Color::rgb(0.82f, 0.82f, 0.82f);
inline constexpr gui::Color kDanger = gui::Color::rgb(0.725f, 0.11f, 0.11f);
inline constexpr gui::Color kPrimary = gui::Color::rgb(0.388f, 0.4f, 0.945f);

// Buttons.
gui::ButtonStyle ghost_button_style(const gui::Theme&, gui::Status);
gui::ButtonStyle primary_button_style(const gui::Theme&, gui::Status);
gui::ButtonStyleFn nav_item_style(bool selected);
gui::ButtonStyle window_button_style(const gui::Theme&, gui::Status);
gui::ButtonStyle close_button_style(const gui::Theme&, gui::Status);

// Containers.
gui::ContainerStyle bar_style(const gui::Theme&);
gui::ContainerStyle panel_style(const gui::Theme&);           // grey 0.067, no border
gui::ContainerStyle bordered_panel_style(const gui::Theme&);  // grey 0.067, 1-pixel border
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
