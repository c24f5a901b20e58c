/*
 * Turns a widget's status, or a flag fixed at build time, into plain style values. Most functions
 * fill in a few colours through flat() for buttons or filled() for containers. The unused theme
 * parameter is there because gui calls style functions with it. Those that depend on a flag return
 * a function holding a copy of that flag.
 */
#include "src/client/views/styles.h"

namespace kelu_client::views {

namespace {

bool lit(gui::Status s) { return s == gui::Status::Hovered || s == gui::Status::Pressed; }

// The border has width 0 and is transparent, so it draws no line; it is there to carry the corner
// radius. A background of nullopt means that none is set.
gui::ButtonStyle flat(std::optional<gui::Color> background, gui::Color text, float radius) {
    gui::ButtonStyle b;
    b.background = background;
    b.text_color = text;
    b.border = gui::Border{gui::Color::transparent(), 0, radius};
    return b;
}

gui::ContainerStyle filled(gui::Color background, gui::Border border = {}) {
    gui::ContainerStyle c;
    c.background = background;
    c.border = border;
    return c;
}

}  // namespace

gui::ButtonStyle primary_button_style(const gui::Theme&, gui::Status s) {
    switch (s) {
        case gui::Status::Active: return flat(kPrimary, gui::Color::white(), 4);
        case gui::Status::Disabled: return flat(kPrimary.with_alpha(0.4f), gui::Color::white(), 4);
        // Covers hovered and pressed alike, so a press does not change the look further.
        default: return flat(gui::Color::rgb(0.263f, 0.22f, 0.792f), gui::Color::white(), 4);
    }
}

gui::ButtonStyleFn nav_item_style(bool selected) {
    return [selected](const gui::Theme&, gui::Status s) {
        // Tested before the status, so the selected entry keeps its look under the pointer. An
        // unselected entry lights up on hover only and turns transparent again while pressed.
        if (selected) return flat(kPressed, gui::Color::white(), 2);
        if (s == gui::Status::Hovered) return flat(kHover, kSecondaryText, 2);
        return flat(gui::Color::transparent(), kSecondaryText, 2);
    };
}

gui::ButtonStyle window_button_style(const gui::Theme&, gui::Status s) {
    if (lit(s)) return flat(kHover, gui::Color::white(), 0);
    return flat(std::nullopt, kSecondaryText, 0);
}

// Only the lit look differs; at rest it borrows window_button_style, so the window buttons match.
gui::ButtonStyle close_button_style(const gui::Theme& t, gui::Status s) {
    if (lit(s)) return flat(kDanger, gui::Color::white(), 0);
    return window_button_style(t, s);
}

gui::ContainerStyle bar_style(const gui::Theme&) { return filled(grey(0.051f), {kBorder, 1, 0}); }

gui::ContainerStyle card_style(const gui::Theme&) {
    auto c = filled(grey(0.071f), {kBorder, 1, 8});
    c.shadow = gui::Shadow{gui::Color::rgba(0, 0, 0, 0.5f), {0, 24}, 48};
    return c;
}

gui::ContainerStyle modal_backdrop_style(const gui::Theme&) { return filled(gui::Color::rgba(0, 0, 0, 0.75f)); }
gui::ContainerStyle popover_backdrop_style(const gui::Theme&) { return filled(gui::Color::rgba(0, 0, 0, 0.35f)); }
gui::ContainerStyle separator_style(const gui::Theme&) { return filled(kBorder); }
gui::ContainerStyle accent_bar_style(const gui::Theme&) { return filled(kPrimary, {gui::Color::transparent(), 0, 2}); }

gui::ContainerStyleFn resize_handle_style(bool dragging) {
    return [dragging](const gui::Theme&) {
        gui::ContainerStyle c;
        // At rest the background stays unset, so the handle has no fill until it is dragged.
        if (dragging) c.background = kPrimary;
        return c;
    };
}

gui::ContainerStyle screen_backdrop_style(const gui::Theme&) { return filled(grey(0.039f)); }
gui::ContainerStyle phrase_word_style(const gui::Theme&) { return filled(kPanel, {gui::Color::transparent(), 0, 4}); }

gui::TextInputStyle input_style(const gui::Theme&, gui::InputStatus s) {
    gui::TextInputStyle i;
    i.background = kPanel;
    // Focus changes only the colour. The width is 1 either way, so the field's outline does not
    // grow.
    i.border = gui::Border{s == gui::InputStatus::Focused ? kPrimary : grey(0.2f), 1, 2};
    i.icon = kSecondaryText;
    i.placeholder = kMutedText;
    i.value = gui::Color::white();
    i.selection = kPrimary.with_alpha(0.3f);
    return i;
}

}  // namespace kelu_client::views
