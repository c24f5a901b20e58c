// Themes and widget styles. A style function receives the theme and the widget's status.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/gui/geometry.h"

namespace gui {

// The five colours a theme is built from.
struct Palette {
    Color background;
    Color text;
    Color primary;
    Color success;
    Color danger;
};

// Weaker and stronger shades of the palette, used by widgets that carry no style of their own.
struct ExtendedPalette {
    Color background_weak, background_strong;
    Color primary_weak, primary_strong;
    Color text_muted;
};

class Theme {
public:
    Theme(std::string name, Palette palette);
    static Theme dark();
    const std::string& name() const { return name_; }
    const Palette& palette() const { return palette_; }
    const ExtendedPalette& extended() const { return extended_; }

private:
    std::string name_;
    Palette palette_;
    ExtendedPalette extended_;
};

enum class Status : std::uint8_t { Active, Hovered, Pressed, Disabled };
enum class InputStatus : std::uint8_t { Active, Hovered, Focused, Disabled };

struct Border {
    Color color = Color::transparent();
    float width = 0;
    float radius = 0;
};

struct Shadow {
    Color color = Color::transparent();
    Point offset;
    float blur_radius = 0;
};

struct ContainerStyle {
    std::optional<Color> text_color;
    std::optional<Color> background;
    Border border;
    Shadow shadow;
};

struct ButtonStyle {
    std::optional<Color> background;
    Color text_color = Color::white();
    Border border;
    Shadow shadow;
};

struct TextInputStyle {
    Color background;
    Border border;
    Color icon;
    Color placeholder;
    Color value;
    Color selection;
};

struct ScrollbarStyle {
    Color rail = Color::transparent();
    Color scroller;
    float width = 6;
};

struct SliderStyle {
    Color rail;
    Color filled;
    Color handle;
    float handle_radius = 7;
};

struct PickListStyle {
    Color background;
    Color text;
    Color placeholder;
    Color handle;
    Border border;
    Color menu_background;
    Color menu_hover;
};

using ContainerStyleFn = std::function<ContainerStyle(const Theme&)>;
using ButtonStyleFn = std::function<ButtonStyle(const Theme&, Status)>;
using TextInputStyleFn = std::function<TextInputStyle(const Theme&, InputStatus)>;

// Defaults drawn from the theme for widgets without a style of their own.
ButtonStyle default_button_style(const Theme&, Status);
// The built-in button looks from the palette: primary (the default) and danger, each with weaker
// and stronger shades for press and hover and half alpha when disabled.
ButtonStyle primary_button_style(const Theme&, Status);
ButtonStyle danger_button_style(const Theme&, Status);
TextInputStyle default_text_input_style(const Theme&, InputStatus);
ScrollbarStyle default_scrollbar_style(const Theme&, bool hovered);
SliderStyle default_slider_style(const Theme&, Status);
PickListStyle default_pick_list_style(const Theme&, Status);

}  // namespace gui
