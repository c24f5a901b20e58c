/*
 * Supplies the fixed look of the client and derives an avatar's letter and colour from a name. The
 * container styles pass constants from the header through container_look, while the button and
 * input styles fill their structs field by field. The functions ending in _for wrap a style and
 * its argument in a closure that takes just a theme. Nothing here keeps state between calls.
 */
#include "src/client/views/theme.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "src/client/app.h"

namespace kelu_client {

gui::Theme App::theme() const { return views::kelu_dark(); }

namespace views {

gui::Theme kelu_dark() {
    return gui::Theme("Kelu Dark", gui::Palette{kBackground, kText, kPrimary, kSuccess, kDanger});
}

// Active and Disabled share one look: no background and secondary text. The border has zero width
// and a transparent colour, so what it contributes is the corner radius of 2.
gui::ButtonStyle ghost_button_style(const gui::Theme&, gui::Status status) {
    gui::ButtonStyle s;
    s.border = gui::Border{gui::Color::transparent(), 0.0f, 2.0f};
    switch (status) {
        case gui::Status::Active:
        case gui::Status::Disabled:
            s.background = std::nullopt;
            s.text_color = kSecondary;
            break;
        case gui::Status::Hovered:
            s.background = kHover;
            s.text_color = kText;
            break;
        case gui::Status::Pressed:
            s.background = kPressed;
            s.text_color = kText;
            break;
    }
    return s;
}

gui::ContainerStyle panel_style(const gui::Theme&) {
    return container_look(kPanel);
}

gui::ContainerStyle bordered_panel_style(const gui::Theme&) {
    return container_look(kPanel, gui::Border{kBorder, 1.0f, 0.0f});
}

// The wrap at 256 is harmless because 8 divides 256; a colour count that does not would change the
// result. "Ada" sums to 65 + 100 + 97 = 262, which wraps to 6 and gives index 6, as 262 mod 8
// does. An empty name gives 0.
std::size_t avatar_color_index(std::string_view name) {
    std::uint8_t sum = 0;  // wrapping: the same result modulo 8 as the full sum
    for (char c : name) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return sum % kAvatarColors.size();
}

std::string initial(std::string_view name, InitialRule rule) {
    if (name.empty()) return "?";
    int32_t i = 0;
    UChar32 first = 0;
    // Reads one whole code point, not one byte, and sets a negative value when the bytes are
    // ill-formed.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(name.data()), i, static_cast<int32_t>(name.size()), first);
    if (first < 0) return "?";
    // Two units are enough for any code point, as those above U+FFFF take a surrogate pair.
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, first);
    // The longest full upper-case mapping is three code points.
    UChar upper[16];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_strToUpper(upper, 16, src, src_len, "", &err);
    if (U_FAILURE(err) || n <= 0) return "?";
    // A surrogate pair must stay together, since half of one cannot be converted to UTF-8. For "ß"
    // the mapping is "SS", whose first unit is no lead surrogate, so one unit stays.
    if (rule == InitialRule::FirstCharacter) n = U16_IS_LEAD(upper[0]) && n >= 2 ? 2 : 1;
    // A UTF-16 unit needs at most three UTF-8 bytes, and a pair needs four for its two units, so
    // the buffer cannot be too small. The resize below cuts it to the length written.
    std::string out(static_cast<std::size_t>(n) * 3, '\0');
    int32_t out_len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, upper, n, &err);
    if (U_FAILURE(err) || out_len <= 0) return "?";
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

namespace chat {

gui::ContainerStyle pane_background_style(const gui::Theme&) {
    return container_look(kBackground);
}

gui::ContainerStyle image_frame_style(const gui::Theme&) {
    return container_look(std::nullopt, gui::Border{kBorder, 1.0f, 4.0f});
}

gui::ContainerStyle raised_card_style(const gui::Theme&) {
    return container_look(kPanel, gui::Border{kBorder, 1.0f, 4.0f},
                          gui::Shadow{gui::Color::rgba(0, 0, 0, 0.2f), gui::Point{0.0f, 4.0f}, 12.0f});
}

gui::ContainerStyle rounded_box_style(const gui::Theme&) {
    return container_look(kHover, rounded(12.0f));
}

gui::TextInputStyle composer_input_style(const gui::Theme&, gui::InputStatus status) {
    gui::TextInputStyle s;
    s.background = gui::Color::transparent();
    s.border = gui::Border{status == gui::InputStatus::Focused ? kMuted : gui::Color::transparent(), 0.0f, 0.0f};
    s.icon = kSecondary;
    s.placeholder = kMuted;
    s.value = kText;
    s.selection = kSelection;
    return s;
}

gui::ContainerStyle avatar_style(const gui::Theme&, gui::Color background) {
    return container_look(background, rounded(4.0f));
}

gui::ContainerStyle member_ring_style(const gui::Theme&, gui::Color ring) {
    return container_look(std::nullopt, gui::Border{ring, 2.0f, 16.0f});
}

gui::ContainerStyle tab_indicator_style(const gui::Theme&, bool selected) {
    return container_look(selected ? std::optional<gui::Color>(kPrimary) : std::nullopt);
}

gui::ContainerStyleFn avatar_style_for(gui::Color background) {
    // The colour is captured by value, so the closure stays valid after this call returns.
    return [background](const gui::Theme& t) { return avatar_style(t, background); };
}
gui::ContainerStyleFn member_ring_style_for(gui::Color ring) {
    return [ring](const gui::Theme& t) { return member_ring_style(t, ring); };
}
gui::ContainerStyleFn tab_indicator_style_for(bool selected) {
    return [selected](const gui::Theme& t) { return tab_indicator_style(t, selected); };
}

}  // namespace chat
}  // namespace views
}  // namespace kelu_client
