// The "Kelu Dark" theme and the styles that several views share: the palette, the fixed greys,
// the flat (ghost) button, panels, cards, the composer input, avatars, member rings and the room
// tab bar, plus the avatar colour and initial of a name.
//
//   gui::Theme t = views::kelu_dark();                      // what App::theme returns
//   gui::button(gui::text("Download")).style(views::ghost_button_style);
//   gui::container(x).style(views::chat::raised_card_style);
//   gui::container(x).style(views::chat::avatar_style_for(views::avatar_color("Ada")));
//   views::initial("ßx", views::InitialRule::FirstCharacter);     // "S"
//   views::initial("ßx", views::InitialRule::WholeUpperCase);     // "SS"
//
// Every style function ignores the theme it is given: the colours are fixed. Pure functions, any
// thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gui/style.h"

namespace kelu_client::views {

// ---- palette and fixed colours

inline constexpr gui::Color kBackground = gui::Color::rgb(0.039f, 0.039f, 0.039f);
inline constexpr gui::Color kText = gui::Color::rgb(1.0f, 1.0f, 1.0f);
inline constexpr gui::Color kPrimary = gui::Color::rgb(0.388f, 0.4f, 0.945f);
inline constexpr gui::Color kSuccess = gui::Color::rgb(0.063f, 0.725f, 0.506f);
inline constexpr gui::Color kDanger = gui::Color::rgb(0.725f, 0.11f, 0.11f);
// Links: a lighter blue than the primary.
inline constexpr gui::Color kLink = gui::Color::rgb(0.388f, 0.6f, 0.945f);
// Text selection.
inline constexpr gui::Color kSelection = kPrimary.with_alpha(0.3f);

constexpr gui::Color grey(float g) { return gui::Color::rgb(g, g, g); }
inline constexpr gui::Color kPanel = grey(0.067f);          // panels and cards
inline constexpr gui::Color kFileCard = grey(0.08f);        // file card background
inline constexpr gui::Color kHover = grey(0.102f);          // hovered flat button, rounded boxes
inline constexpr gui::Color kPressed = gui::Color::rgb(0.118f, 0.118f, 0.141f);
inline constexpr gui::Color kBorder = grey(0.149f);         // every 1-pixel border
inline constexpr gui::Color kMuted = grey(0.333f);          // times, system lines, placeholders
inline constexpr gui::Color kSecondary = grey(0.533f);      // secondary text and icons, "Owner"
inline constexpr gui::Color kMessageText = grey(0.82f);

// A container look: background (none when absent), border and shadow; text colour unset.
inline gui::ContainerStyle container_look(std::optional<gui::Color> background, gui::Border border = {},
                                          gui::Shadow shadow = {}) {
    gui::ContainerStyle s;
    s.background = background;
    s.border = border;
    s.shadow = shadow;
    return s;
}
inline constexpr gui::Border rounded(float radius) { return gui::Border{gui::Color::transparent(), 0.0f, radius}; }

// The theme "Kelu Dark" from the palette above; a new value on every call.
gui::Theme kelu_dark();

// ---- shared styles

gui::ButtonStyle ghost_button_style(const gui::Theme&, gui::Status status);
gui::ContainerStyle panel_style(const gui::Theme&);
gui::ContainerStyle bordered_panel_style(const gui::Theme&);

// ---- avatar colour and initial

// The eight avatar backgrounds.
inline constexpr std::array<gui::Color, 8> kAvatarColors = {
    gui::Color::rgb(0.192f, 0.18f, 0.506f), gui::Color::rgb(0.118f, 0.227f, 0.541f),
    gui::Color::rgb(0.18f, 0.118f, 0.384f), gui::Color::rgb(0.118f, 0.337f, 0.282f),
    gui::Color::rgb(0.337f, 0.18f, 0.118f), gui::Color::rgb(0.133f, 0.133f, 0.133f),
    gui::Color::rgb(0.2f, 0.2f, 0.2f),      gui::Color::rgb(0.224f, 0.169f, 0.118f),
};
// (sum of the name's UTF-8 bytes) mod 8.
std::size_t avatar_color_index(std::string_view name);
inline gui::Color avatar_color(std::string_view name) { return kAvatarColors[avatar_color_index(name)]; }

enum class InitialRule : std::uint8_t {
    FirstCharacter,  // the first character of the upper-case form ("ß" gives "S"): avatars, cards
    WholeUpperCase,  // every character of the upper-case form ("ß" gives "SS"): the voice strip
};
// The upper-case form (full Unicode mapping) of the name's first character, cut by `rule`;
// "?" for an empty name, a name that does not start with valid UTF-8, or an empty upper case.
std::string initial(std::string_view name, InitialRule rule);

namespace chat {

gui::ContainerStyle pane_background_style(const gui::Theme&);
gui::ContainerStyle image_frame_style(const gui::Theme&);
gui::ContainerStyle raised_card_style(const gui::Theme&);
gui::ContainerStyle rounded_box_style(const gui::Theme&);
gui::TextInputStyle composer_input_style(const gui::Theme&, gui::InputStatus status);
gui::ContainerStyle avatar_style(const gui::Theme&, gui::Color background);
gui::ContainerStyle member_ring_style(const gui::Theme&, gui::Color ring);
gui::ContainerStyle tab_indicator_style(const gui::Theme&, bool selected);

// The same styles bound to their argument, ready for Element::style.
gui::ContainerStyleFn avatar_style_for(gui::Color background);
gui::ContainerStyleFn member_ring_style_for(gui::Color ring);
gui::ContainerStyleFn tab_indicator_style_for(bool selected);

}  // namespace chat
}  // namespace kelu_client::views
