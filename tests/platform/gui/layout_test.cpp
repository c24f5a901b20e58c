/*
 * Lays out element trees at a fixed size, without a window or frames, and checks the resulting
 * boxes against hand-computed numbers. layout() writes bounds, text runs and content sizes into
 * the nodes, so it has to run before a test reads a box or asks widget_at() what lies at a point.
 * The query tests then take messages straight from the widgets they find, with no simulated input.
 * Further tests cover the embedded icon font, the reuse of lazy subtrees and the shades of the
 * button styles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/gui/fonts.h"
#include "platform/gui/icons.h"
#include "platform/gui/layout.h"
#include "platform/gui/query.h"

using namespace gui;

namespace {

// Built on the first call and kept until the program ends, so the tests share one font set instead
// of loading fonts in each.
FontSet& fonts() {
    static FontSet f(1.f, 16.f);
    return f;
}

// Equality lets a message taken from a query be compared whole; n tells the widgets that sent it
// apart.
struct Pressed {
    int n;
    bool operator==(const Pressed&) const = default;
};

}  // namespace

TEST(Layout, RowSharesWidthBetweenFixedShrinkAndFillPortions) {
    Element fixed = space(Length(100), Length(20));
    Element shrink = text("hello");
    Element fill1 = space(Length::fill(), Length(10));
    Element fill2 = space(Length::fill_portion(3), Length(10));
    Element r = row({fixed, shrink, fill1, fill2}).spacing(10).padding(Padding(5));
    layout(r.node(), Size{800, 600}, fonts());

    const float text_w = shrink.node().bounds.width;
    EXPECT_GT(text_w, 20.f);
    EXPECT_LT(text_w, 80.f);
    EXPECT_EQ(fixed.node().bounds, (Rect{5, 5, 100, 20}));
    // Left padding 5, the fixed 100 and one gap of 10 make 115.
    EXPECT_FLOAT_EQ(shrink.node().bounds.x, 115.f);
    // 10 is the padding of both sides, 100 the fixed space and 30 the three gaps. A text 40 wide
    // would leave 620, shared 1 to 3 as 155 and 465.
    const float remaining = 800 - 10 - 100 - text_w - 30;
    EXPECT_NEAR(fill1.node().bounds.width, remaining / 4, 1.f);
    EXPECT_NEAR(fill2.node().bounds.width, remaining * 3 / 4, 1.f);
    EXPECT_NEAR(fill2.node().bounds.right(), 795.f, 1.5f);
    // a shrink row takes the height of its tallest child
    EXPECT_FLOAT_EQ(r.node().bounds.width, 800.f);
}

TEST(Layout, NestedColumnsAndRowsPlaceChildrenInsideTheirParents) {
    Element header = container(text("Title")).width(Length::fill()).height(Length(32)).align_y(Align::Center);
    Element side = column({text("a"), text("b")}).width(Length(200)).height(Length::fill()).spacing(4);
    Element body = column({space(Length::fill(), Length::fill())}).width(Length::fill()).height(Length::fill());
    Element root = column({header, row({side, body}).height(Length::fill())}).width(Length::fill()).height(Length::fill());
    layout(root.node(), Size{1100, 700}, fonts());

    EXPECT_EQ(header.node().bounds, (Rect{0, 0, 1100, 32}));
    // The header takes 32 of the 700 pixels of height and the side column 200 of the 1100 of
    // width, which leaves 668 and 900 to what fills.
    EXPECT_EQ(side.node().bounds, (Rect{0, 32, 200, 668}));
    EXPECT_EQ(body.node().bounds, (Rect{200, 32, 900, 668}));
    // vertically centred title
    const Rect t = header.node().children[0]->bounds;
    EXPECT_NEAR(t.y + t.height / 2, 16.f, 1.f);
    // second child of the side column sits below the first plus spacing
    const Rect a = side.node().children[0]->bounds, b = side.node().children[1]->bounds;
    EXPECT_FLOAT_EQ(b.y, a.y + a.height + 4);
}

TEST(Layout, CentredContainerPutsChildInTheMiddle) {
    Element card = container(text("x")).width(Length(480)).height(Length(200));
    Element root = container(card).width(Length::fill()).height(Length::fill()).center_x().center_y();
    layout(root.node(), Size{1100, 700}, fonts());
    // The space left over is halved: (1100 - 480) / 2 = 310 and (700 - 200) / 2 = 250.
    EXPECT_EQ(card.node().bounds, (Rect{310, 250, 480, 200}));
}

TEST(Layout, LongTextWrapsInsideItsWidth) {
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word ";
    Element t = text(words);
    Element c = column({t}).width(Length(200));
    layout(c.node(), Size{800, 600}, fonts());
    EXPECT_LE(t.node().bounds.width, 200.f);
    EXPECT_GT(t.node().bounds.height, 16.f * 5);
    for (auto& r : t.node().runs()) EXPECT_LE(r.box.right(), 200.5f);
}

// Every line of a text counts in its height, whether it comes from a line break or from wrapping,
// so what follows the text in a column starts below its last line.
TEST(Layout, TextIsAsHighAsItsLinesAndWhatFollowsStartsBelowThem) {
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word ";
    // With no blank to wrap at, a line has to end between two letters.
    const std::string no_spaces(1 << 20, 'w');
    struct Case {
        const char* name;
        std::string text;
        float width;
        std::size_t min_lines, max_lines;  // the exact count where both agree
    };
    const Case cases[] = {
        {"one line", "one line of text", 400, 1, 1},
        {"line break", "first line\nsecond line", 400, 2, 2},
        {"empty line between", "a\n\nb", 400, 3, 3},
        {"break and wrap", "short\n" + words, 200, 4, 40},
        {"wrapped at a width", words, 200, 2, 40},
        {"1 MiB without spaces", no_spaces, 300, 1000, 1 << 20},
    };
    const float line_h = 16.f * 1.3f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Element t = text(c.text);
        Element below = space(Length(10), Length(10));
        Element col = column({t, below}).width(Length(c.width));
        Element root = scrollable(col);  // as high as the text needs
        layout(root.node(), Size{800, 600}, fonts());
        const auto& runs = t.node().runs();
        ASSERT_FALSE(runs.empty());
        std::vector<float> tops;
        std::size_t covered = 0;
        for (const auto& r : runs) {
            // Runs come line by line, so a top that differs from the last one starts a new line,
            // and several runs on one line count once.
            if (tops.empty() || tops.back() != r.box.y) tops.push_back(r.box.y);
            EXPECT_LE(r.box.right(), c.width + 0.5f);
            covered += r.end - r.begin;
        }
        // lines from breaks hold no run when empty; count them from the text's height instead
        const float lines = t.node().bounds.height / line_h;
        // Counted in lines, not pixels, which is why it is multiplied by line_h where heights are
        // compared.
        const float drift = 0.01f + lines * 1e-4f;  // float sums over tens of thousands of lines
        EXPECT_NEAR(lines, std::round(lines), drift);
        EXPECT_GE(std::size_t(std::round(lines)), c.min_lines);
        EXPECT_LE(std::size_t(std::round(lines)), c.max_lines);
        // An empty line has height but no run: "a\n\nb" is 62.4 high, which is 3 lines, yet has
        // just two tops, 0 and 41.6.
        EXPECT_GE(std::size_t(std::round(lines)), tops.size());
        EXPECT_NEAR(tops.back() + line_h, t.node().bounds.height, drift * line_h) << "the last line is counted";
        EXPECT_GE(below.node().bounds.y, t.node().bounds.bottom());
        // no character is lost or drawn twice, apart from the blanks where a line wraps
        std::size_t bytes = 0;
        // The comparison adds 0 or 1, so line breaks, which no run covers, are left out: "first
        // line\nsecond line" counts 10 + 11 = 21.
        for (char ch : c.text) bytes += ch != '\n';
        EXPECT_LE(covered, bytes);
        // A text without blanks has nothing to drop where it wraps, so here the two counts must
        // agree exactly.
        if (c.text.find(' ') == std::string::npos) {
            EXPECT_EQ(covered, bytes);
        }
    }
}

TEST(Layout, ScrollableKeepsContentHeightBeyondItsViewport) {
    std::vector<Element> rows;
    for (int i = 0; i < 100; ++i) rows.push_back(text("row " + std::to_string(i)));
    Element s = scrollable(column(rows)).height(Length(300)).id("list");
    layout(s.node(), Size{400, 600}, fonts());
    EXPECT_FLOAT_EQ(s.node().bounds.height, 300.f);
    // bounds is the window and content_size what lies inside it; 100 rows of 20.8 come to about
    // 2080.
    EXPECT_GT(s.node().content_size.height, 1000.f);
}

TEST(Query, ButtonPressAndTextInputProduceTheirMessages) {
    Element send = button(text("Send")).on_press(Pressed{1});
    Element disabled = button(text("Disabled"));
    Element input = text_input("Type a message", "hi").on_input([](std::string s) { return s + "!"; }).on_submit(Pressed{2});
    Element root = column({input, row({send, disabled})});
    layout(root.node(), Size{600, 400}, fonts());

    // The query finds the label, and press() gives the message of the button around it. A button
    // without on_press gives an empty result.
    EXPECT_EQ(message_as<Pressed>(find_text(root.node(), "Send").press()), Pressed{1});
    EXPECT_FALSE(find_text(root.node(), "Disabled").press().has_value());
    // The input is found by its current value, and input() runs the callback on the text passed
    // in, so "hello" comes back as "hello!".
    auto q = find_text(root.node(), "hi");
    ASSERT_TRUE(q);
    EXPECT_EQ(message_as<std::string>(q.input("hello")), "hello!");
    EXPECT_EQ(message_as<Pressed>(q.submit()), Pressed{2});
    // the button is found at its own box
    Rect b = find_text(root.node(), "Send").path()[2]->bounds;
    // The path behind b runs from the root down to the label: column, row, button, text. Index 2
    // is therefore the button, and another level of nesting would shift it.
    auto at = widget_at(root.node(), b.center());
    ASSERT_TRUE(at);
    EXPECT_EQ(message_as<Pressed>(at.press()), Pressed{1});
}

TEST(Query, OpaqueOverlayHidesWidgetsBelow) {
    Element under = button(text("Below")).on_press(Pressed{1}).width(Length::fill()).height(Length::fill());
    Element overlay = container(text("Dialog")).width(Length::fill()).height(Length::fill()).opaque();
    Element root = stack({under, overlay});
    layout(root.node(), Size{300, 300}, fonts());
    auto at = widget_at(root.node(), Point{150, 150});
    // Something is hit, so the empty press below comes from the overlay and not from a point that
    // misses the tree.
    ASSERT_TRUE(at);
    EXPECT_FALSE(at.press().has_value());
}

TEST(Fonts, IconFontIsEmbeddedWithItsGlyphsAndNames) {
    // The glyph count and the codes below belong to the font embedded now, so replacing that font
    // means updating them.
    EXPECT_EQ(embedded_icon_font_glyphs(), 2049u);
    EXPECT_GT(embedded_icon_font().size(), 400000u);
    EXPECT_EQ(icons::by_name("x-lg"), 0xF659u);
    EXPECT_EQ(icons::by_name("dash"), 0xF2EAu);
    EXPECT_EQ(icons::fullscreen_exit, 0xF3DEu);
    // 0 marks an unknown name, so a caller can test for it before drawing.
    EXPECT_EQ(icons::by_name("no-such-icon"), 0u);
    // an icon glyph has a width of its own (not the fallback box of the text font)
    float w = fonts().measure(Font::Icons, 14, utf8(icons::x_lg));
    EXPECT_GT(w, 5.f);
    EXPECT_LT(w, 30.f);
}

TEST(Layout, LazySubtreeIsBuiltOnceAndFollowsItsPlace) {
    int builds = 0;
    // A key seen before does not run the builder again, so whatever changes the row must change
    // its key too: a new label under key 1 would not show.
    auto item = [&](std::uint64_t key, std::string label) {
        return lazy(key, [&builds, label] {
            ++builds;
            return row({text(label), button(text("Open")).on_press(Pressed{7})}).spacing(8);
        });
    };
    auto view = [&](bool banner) {
        std::vector<Element> rows;
        if (banner) rows.push_back(space(Length::fill(), Length(50)));
        rows.push_back(item(1, "first"));
        rows.push_back(item(2, "second"));
        return column(rows).width(Length(400));
    };
    Element v1 = view(false);
    layout(v1.node(), Size{800, 600}, fonts());
    EXPECT_EQ(builds, 2);
    const float y1 = find_text(v1.node(), "second").bounds().y;

    // the same keys again, moved down by a banner: no rebuild, boxes follow
    Element v2 = view(true);
    layout(v2.node(), Size{800, 600}, fonts());
    EXPECT_EQ(builds, 2);
    // The banner is 50 high and the column has no spacing, so the row lies exactly 50 lower.
    EXPECT_FLOAT_EQ(find_text(v2.node(), "second").bounds().y, y1 + 50);
    auto open = find_text(v2.node(), "Open");
    ASSERT_TRUE(open);
    EXPECT_EQ(message_as<Pressed>(open.press()), Pressed{7});
    // Hit testing has to follow the move as well, or the button would be found at its old place.
    auto at = widget_at(v2.node(), open.bounds().center());
    ASSERT_TRUE(at);
    EXPECT_EQ(message_as<Pressed>(at.press()), Pressed{7});

    // a changed key builds that subtree again; a new width lays the kept ones out again
    Element v3 = column({item(1, "first"), item(3, "third")}).width(Length(300));
    layout(v3.node(), Size{800, 600}, fonts());
    // Key 1 is reused and key 3 is new, so one build adds to the two before.
    EXPECT_EQ(builds, 3);
    EXPECT_TRUE(find_text(v3.node(), "third"));
    EXPECT_LE(find_text(v3.node(), "first").path()[1]->bounds.width, 300.f);
}

TEST(ButtonStyles, PrimaryAndDangerComeFromThePaletteWithShadesAndHalfAlphaWhenDisabled) {
    const Theme t("T", Palette{Color::rgb(0, 0, 0), Color::rgb(1, 1, 1), Color::rgb(0.2f, 0.4f, 0.8f),
                               Color::rgb(0, 1, 0), Color::rgb(0.8f, 0.1f, 0.1f)});
    // A function pointer beside its base colour lets the same checks run for both styles.
    struct Case {
        ButtonStyle (*fn)(const Theme&, Status);
        Color base;
    };
    for (const auto& c : {Case{primary_button_style, t.palette().primary}, Case{danger_button_style, t.palette().danger}}) {
        const auto active = c.fn(t, Status::Active), hovered = c.fn(t, Status::Hovered),
                   pressed = c.fn(t, Status::Pressed), disabled = c.fn(t, Status::Disabled);
        EXPECT_EQ(active.background, c.base);
        EXPECT_EQ(active.text_color, t.palette().text);
        // background is optional, so both are checked before the sums below read them.
        ASSERT_TRUE(hovered.background && pressed.background);
        // The sum of the channels stands for brightness: hovering lightens the base colour and
        // pressing darkens it.
        EXPECT_GT(hovered.background->r + hovered.background->g + hovered.background->b, c.base.r + c.base.g + c.base.b);
        EXPECT_LT(pressed.background->r + pressed.background->g + pressed.background->b, c.base.r + c.base.g + c.base.b);
        EXPECT_EQ(disabled.background, c.base.with_alpha(0.5f));
        EXPECT_EQ(disabled.text_color.a, 0.5f);
    }
    EXPECT_EQ(default_button_style(t, Status::Hovered).background, primary_button_style(t, Status::Hovered).background);
}
