/*
 * Derives a theme's shades from its palette and turns theme plus widget status into concrete
 * widget styles. The `Theme` constructor computes the extended shades once through `mix`; the
 * style functions then only read the palette and those shades. Buttons are the exception, as
 * `filled_button` blends its hover and press colours on each call. The style functions keep no
 * state, so the same theme and status give the same style.
 */
#include "platform/gui/style.h"

#include <algorithm>

namespace gui {

namespace {

// Linear blend of all four channels, alpha included: `t` = 0 gives `a`, 1 gives `b`. `t` is not
// clamped. For example, 0.4 toward 0.9 at 0.15 gives 0.475.
Color mix(Color a, Color b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

}  // namespace

Theme::Theme(std::string name, Palette palette) : name_(std::move(name)), palette_(palette) {
    // Shades move the background toward the text colour and the primary toward black/white.
    extended_.background_weak = mix(palette_.background, palette_.text, 0.08f);
    extended_.background_strong = mix(palette_.background, palette_.text, 0.18f);
    extended_.primary_weak = mix(palette_.primary, palette_.background, 0.4f);
    extended_.primary_strong = mix(palette_.primary, palette_.text, 0.15f);
    // Keeps 55% of the text colour: a channel of 0.9 over a background of 0.125 becomes about
    // 0.55.
    extended_.text_muted = mix(palette_.text, palette_.background, 0.45f);
}

Theme Theme::dark() {
    // The colours are matched to the palette's fields by position, so their order matters.
    return Theme("Dark", Palette{Color::rgb(0.125f, 0.133f, 0.145f), Color::rgb(0.9f, 0.9f, 0.9f),
                                 Color::rgb(0.369f, 0.486f, 0.886f), Color::rgb(0.071f, 0.4f, 0.31f),
                                 Color::rgb(0.765f, 0.259f, 0.247f)});
}

namespace {

// A filled button of one palette colour: lighter toward the text colour when hovered, toward the
// background when pressed, half transparent when disabled.
ButtonStyle filled_button(const Palette& p, Color base, Status s) {
    ButtonStyle b;
    b.text_color = p.text;
    b.border.radius = 2;
    // Blending toward text and background rather than white and black makes hover and press follow
    // the theme, light or dark.
    switch (s) {
        case Status::Active: b.background = base; break;
        case Status::Hovered: b.background = mix(base, p.text, 0.15f); break;
        case Status::Pressed: b.background = mix(base, p.background, 0.4f); break;
        case Status::Disabled:
            b.background = base.with_alpha(0.5f);
            b.text_color = p.text.with_alpha(0.5f);
            break;
    }
    return b;
}

}  // namespace

ButtonStyle default_button_style(const Theme& t, Status s) { return primary_button_style(t, s); }

ButtonStyle primary_button_style(const Theme& t, Status s) { return filled_button(t.palette(), t.palette().primary, s); }

ButtonStyle danger_button_style(const Theme& t, Status s) { return filled_button(t.palette(), t.palette().danger, s); }

TextInputStyle default_text_input_style(const Theme& t, InputStatus s) {
    const auto& p = t.palette();
    const auto& e = t.extended();
    TextInputStyle st;
    st.background = p.background;
    // Focus changes only the border colour; its width stays the same, so the outline does not get
    // thicker.
    st.border = Border{s == InputStatus::Focused ? p.primary : e.background_strong, 1, 2};
    st.icon = e.text_muted;
    st.placeholder = e.text_muted;
    st.value = p.text;
    st.selection = p.primary.with_alpha(0.3f);
    // Overrides the value colour set above, so disabled text looks the same as the placeholder.
    if (s == InputStatus::Disabled) st.value = e.text_muted;
    return st;
}

ScrollbarStyle default_scrollbar_style(const Theme& t, bool hovered) {
    ScrollbarStyle s;
    // The hovered shade lies 55% of the way from background to text, against 18% otherwise, so the
    // scroller stands out more under the pointer.
    s.scroller = hovered ? t.extended().text_muted : t.extended().background_strong;
    return s;
}

SliderStyle default_slider_style(const Theme& t, Status s) {
    SliderStyle st;
    st.rail = t.extended().background_strong;
    st.filled = t.palette().primary;
    // Every status other than `Active`, disabled included, gets the stronger shade.
    st.handle = s == Status::Active ? t.palette().primary : t.extended().primary_strong;
    return st;
}

PickListStyle default_pick_list_style(const Theme& t, Status s) {
    const auto& p = t.palette();
    const auto& e = t.extended();
    PickListStyle st;
    st.background = p.background;
    st.text = p.text;
    st.placeholder = e.text_muted;
    st.handle = e.text_muted;
    // Only `Hovered` highlights the border; the remaining statuses share one look.
    st.border = Border{s == Status::Hovered ? p.primary : e.background_strong, 1, 2};
    st.menu_background = e.background_weak;
    st.menu_hover = p.primary;
    return st;
}

}  // namespace gui
