/*
 * Pins the exact colours, borders and shadows the style functions return, and the colour and
 * letter an avatar takes from a name. The style functions are called directly with a theme and,
 * where they need one, a status, so nothing is laid out or drawn. Only the palette test goes
 * through an App.
 */
#include <gtest/gtest.h>

#include "src/client/app.h"
#include "src/client/views/theme.h"

namespace kelu_client::views {
namespace {

// The style tests pass this built-in theme and not the app's own. The looks they expect are fixed
// values, none of them read from this theme.
const gui::Theme kAnyTheme = gui::Theme::dark();

// The channels are eighths-of-a-byte style fractions rounded to three decimals, so 99/255 is
// written 0.388 and 241/255 is written 0.945.
TEST(Theme, AppThemeIsKeluDarkFromTheFivePaletteColours) {
    App app;
    gui::Theme t = app.theme();
    EXPECT_EQ(t.name(), "Kelu Dark");
    EXPECT_EQ(t.palette().background, gui::Color::rgb(0.039f, 0.039f, 0.039f));
    EXPECT_EQ(t.palette().text, gui::Color::white());
    EXPECT_EQ(t.palette().primary, gui::Color::rgb(0.388f, 0.4f, 0.945f));
    EXPECT_EQ(t.palette().success, gui::Color::rgb(0.063f, 0.725f, 0.506f));
    EXPECT_EQ(t.palette().danger, gui::Color::rgb(0.725f, 0.11f, 0.11f));
}

TEST(Theme, GhostButtonIsFlatGreyThenWhiteOnHoverAndPress) {
    struct Case {
        gui::Status status;
        // An empty optional means no background at all, which is not the same as a transparent
        // colour.
        std::optional<gui::Color> background;
        gui::Color text;
    };
    const Case cases[] = {
        {gui::Status::Active, std::nullopt, grey(0.533f)},
        {gui::Status::Disabled, std::nullopt, grey(0.533f)},
        {gui::Status::Hovered, grey(0.102f), gui::Color::white()},
        {gui::Status::Pressed, gui::Color::rgb(0.118f, 0.118f, 0.141f), gui::Color::white()},
    };
    for (const auto& c : cases) {
        auto s = ghost_button_style(kAnyTheme, c.status);
        EXPECT_EQ(s.background, c.background) << int(c.status);
        EXPECT_EQ(s.text_color, c.text) << int(c.status);
        EXPECT_EQ(s.border.width, 0.0f);
        EXPECT_EQ(s.border.radius, 2.0f);
        // Zero alpha is what makes the shadow invisible, whatever its offset and blur.
        EXPECT_EQ(s.shadow.color.a, 0.0f);
    }
}

TEST(Theme, ComposerInputShowsNoBorderInAnyState) {
    for (auto st : {gui::InputStatus::Active, gui::InputStatus::Hovered, gui::InputStatus::Focused,
                    gui::InputStatus::Disabled}) {
        auto s = chat::composer_input_style(kAnyTheme, st);
        EXPECT_EQ(s.border.width, 0.0f);
        EXPECT_EQ(s.background.a, 0.0f);
        EXPECT_EQ(s.value, gui::Color::white());
        EXPECT_EQ(s.placeholder, grey(0.333f));
        EXPECT_EQ(s.selection, gui::Color::rgba(0.388f, 0.4f, 0.945f, 0.3f));
    }
    // The border colour still follows the focus, but with a width of 0 in every state it never
    // shows.
    EXPECT_EQ(chat::composer_input_style(kAnyTheme, gui::InputStatus::Focused).border.color, grey(0.333f));
    EXPECT_EQ(chat::composer_input_style(kAnyTheme, gui::InputStatus::Active).border.color.a, 0.0f);
}

TEST(Theme, ContainerStylesHaveTheirFixedLooks) {
    auto card = chat::raised_card_style(kAnyTheme);
    EXPECT_EQ(card.background, grey(0.067f));
    EXPECT_EQ(card.border.color, grey(0.149f));
    EXPECT_EQ(card.border.width, 1.0f);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(card.shadow.offset, (gui::Point{0, 4}));
    EXPECT_EQ(card.shadow.blur_radius, 12.0f);
    EXPECT_EQ(card.shadow.color, gui::Color::rgba(0, 0, 0, 0.2f));
    auto frame = chat::image_frame_style(kAnyTheme);
    EXPECT_FALSE(frame.background);
    EXPECT_EQ(frame.border.radius, 4.0f);
    // The _for functions take their parameter first and return the style function, which is then
    // called with the theme.
    auto ring = chat::member_ring_style_for(kSuccess)(kAnyTheme);
    EXPECT_FALSE(ring.background);
    EXPECT_EQ(ring.border.width, 2.0f);
    EXPECT_EQ(ring.border.radius, 16.0f);
    EXPECT_EQ(ring.border.color, kSuccess);
    EXPECT_EQ(chat::tab_indicator_style_for(true)(kAnyTheme).background, kPrimary);
    EXPECT_FALSE(chat::tab_indicator_style_for(false)(kAnyTheme).background);
    EXPECT_EQ(bordered_panel_style(kAnyTheme).border.radius, 0.0f);
    EXPECT_EQ(chat::pane_background_style(kAnyTheme).background, kBackground);
}

// The colour index is the sum of the name's bytes modulo 8, with the bytes taken as unsigned: ß
// and x give 195 + 159 + 120 = 474, and 474 mod 8 = 2. It needs no valid UTF-8, while the initial
// falls back to "?" for an empty or undecodable name.
TEST(Theme, AvatarColourAndInitialFollowTheNameBytesAndUpperCase) {
    struct Case {
        std::string name;
        std::size_t colour;
        std::string first, whole;
    };
    // The literal "\xFF" "bad" has to stay split: a hex escape takes in every hex digit after it,
    // and b, a and d are hex digits. Where upper-casing gives several characters, the two rules
    // differ: the first keeps one, the second keeps them all.
    const Case cases[] = {
        {"abc", 6, "A", "A"},  // 97 + 98 + 99 = 294, 294 mod 8 = 6
        {"\xC3\x9F" "x", (0xC3 + 0x9F + 'x') % 8, "S", "SS"},       // ß upper-cases to SS
        {"", 0, "?", "?"},
        {"\xC3\xA9mile", (0xC3 + 0xA9 + 'm' + 'i' + 'l' + 'e') % 8, "\xC3\x89",
         "\xC3\x89"},                                                // é gives É
        {"\xF0\x9F\x99\x82 smile", (0xF0 + 0x9F + 0x99 + 0x82 + ' ' + 's' + 'm' + 'i' + 'l' + 'e') % 8,
         "\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},                    // no case: kept as is
        {"\xEF\xAC\x80", (0xEF + 0xAC + 0x80) % 8, "F", "FF"},      // the ligature ﬀ gives FF
        {"\xFF" "bad", (0xFF + 'b' + 'a' + 'd') % 8, "?", "?"},     // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(avatar_color_index(c.name), c.colour) << c.name;
        EXPECT_EQ(initial(c.name, InitialRule::FirstCharacter), c.first) << c.name;
        EXPECT_EQ(initial(c.name, InitialRule::WholeUpperCase), c.whole) << c.name;
    }
    EXPECT_EQ(avatar_color("abc"), gui::Color::rgb(0.2f, 0.2f, 0.2f));
}

}  // namespace
}  // namespace kelu_client::views
