/*
 * Checks that the widget a click reaches on the screen is the one the query functions name for the
 * same point. Each tree is laid out by a first hover, after which a point is taken from the node
 * boxes and tried through Harness::click() and through widget_at() or pointer_path(). The cases
 * nest widgets that compete for a press, such as a link in a button or a scrollbar in a mouse
 * area.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/gui/harness.h"
#include "platform/gui/pointer.h"
#include "platform/gui/query.h"

using namespace gui;

namespace {

struct Pressed {
    std::string what;
    bool operator==(const Pressed&) const = default;
};
// GoogleTest finds this through the namespace of Pressed, so the two must stay in the same one;
// failed comparisons then print the name of the message.
void PrintTo(const Pressed& p, std::ostream* os) { *os << "Pressed{" << p.what << "}"; }

// Messages of other types, such as the url string of a link or the int of a right press, are left
// out.
std::vector<Pressed> pressed(const FrameOutput& out) {
    std::vector<Pressed> v;
    for (auto& a : out.messages)
        if (auto* m = std::any_cast<Pressed>(&a)) v.push_back(*m);
    return v;
}

Element link_text() {
    return rich_text({Span{.text = "https://example.org", .link = "https://example.org"}})
        .on_link([](std::string url) { return url; });
}

}  // namespace

// A click on the screen and widget_at(...).press() in a test pick the same widget, also where the
// renderer and the queries used to disagree: a tooltip on a button's label, a scrollable inside a mouse
// area, a mouse area without a press message inside a button, a link inside a button.
TEST(Pointer, ScreenClickAndQueryPressPickTheSameWidget) {
    // view is a function so that each case gets a fresh tree, and at runs after layout because it
    // reads boxes. An empty expected means that no Pressed may arrive.
    struct Case {
        const char* what;
        std::function<Element()> view;
        std::function<Point(Element&)> at;  // after layout
        std::optional<std::string> expected;
    };
    auto centre_of_first = [](Kind k) {
        return [k](Element& root) { return find_kind(root.node(), k).bounds().center(); };
    };
    // The two cases with nullopt have an inner widget that takes the press from the button around
    // it, even where it has no message of its own for a left press.
    const std::vector<Case> cases = {
        {"tooltip on a button's label",
         [] {
             return column({button(tooltip(text("Save"), text("Saves the file"), TooltipPosition::Bottom))
                                .on_press(Pressed{"save"})});
         },
         centre_of_first(Kind::Text), "save"},
        {"scrollable list inside a mouse area",
         [] {
             return column({mouse_area(scrollable(column({text("first"), text("second")})).height(Length(80)))
                                .on_press(Pressed{"area"})});
         },
         centre_of_first(Kind::Text), "area"},
        {"mouse area without a press message inside a button",
         [] { return column({button(mouse_area(text("menu")).on_right_press(1)).on_press(Pressed{"button"})}); },
         centre_of_first(Kind::Text), std::nullopt},
        {"link inside a button",
         [] { return column({button(link_text()).on_press(Pressed{"button"})}); },
         centre_of_first(Kind::Text), std::nullopt},
        {"plain button",
         [] { return column({button(text("Send")).on_press(Pressed{"send"})}); },
         centre_of_first(Kind::Text), "send"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h({400, 300});
        Element root = c.view();
        // The far corner is inside the window but away from the widgets, so this frame does the
        // layout without touching them.
        h.hover(root, Point{399, 299});  // lays the tree out
        Element probe = root;
        const Point p = c.at(probe);
        const std::vector<Pressed> on_screen = pressed(h.click(root, p));
        const Query q = widget_at(root.node(), p);
        ASSERT_TRUE(q);
        const std::optional<Pressed> by_query = message_as<Pressed>(q.press());
        std::vector<Pressed> expected;
        if (c.expected) expected.push_back(Pressed{*c.expected});
        EXPECT_EQ(on_screen, expected);
        // Turned into a vector of none or one, the query's answer is held to the same expectation
        // as the screen's, which also catches a message sent twice.
        EXPECT_EQ(by_query ? std::vector<Pressed>{*by_query} : std::vector<Pressed>{}, expected);
    }
}

TEST(Pointer, LinkTakesThePressOnlyWhereTheLinkIs) {
    Harness h({600, 200});
    Element t = rich_text({Span{.text = "see "}, Span{.text = "https://example.org", .link = "https://example.org"}})
                    .on_link([](std::string url) { return url; });
    Element root = column({button(t).on_press(Pressed{"button"})});
    h.hover(root, Point{599, 199});
    const auto& runs = t.node().runs();
    ASSERT_EQ(runs.size(), 2u);
    const Point on_plain{t.node().bounds.x + runs[0].box.x + 2, t.node().bounds.y + runs[0].box.y + 5};
    const Point on_link{t.node().bounds.x + runs[1].box.x + 5, t.node().bounds.y + runs[1].box.y + 5};

    // The same button holds both points: over plain text the press falls through to it, while over
    // the link the text node itself takes the press.
    PointerPath plain = pointer_path(root.node(), on_plain);
    ASSERT_NE(plain.press_node(), nullptr);
    EXPECT_EQ(plain.press_node()->kind, Kind::Button);
    PointerPath link = pointer_path(root.node(), on_link);
    ASSERT_NE(link.press_node(), nullptr);
    EXPECT_EQ(link.press_node(), &t.node());
    EXPECT_EQ(message_as<std::string>(widget_at(root.node(), on_link).link("https://example.org")),
              "https://example.org");
}

TEST(Pointer, ScrollbarTakesThePressOverTheMouseAreaAroundIt) {
    Elements rows;
    for (int i = 0; i < 40; ++i) rows.push_back(text("row " + std::to_string(i)));
    Element list = scrollable(column(rows)).height(Length(100)).width(Length(200));
    Element root = column({mouse_area(list).on_press(Pressed{"area"})});
    Harness h({400, 300});
    h.hover(root, Point{399, 299});
    const Rect b = list.node().bounds;
    // Forty rows are far higher than the 100 pixel window, so there is a scrollbar, and 2 pixels
    // from the right edge is on it.
    const Point on_bar{b.right() - 2, b.y + 10};
    PointerPath at = pointer_path(root.node(), on_bar);
    EXPECT_TRUE(at.on_scrollbar);
    EXPECT_EQ(at.press_node(), &list.node());
    EXPECT_TRUE(pressed(h.click(root, on_bar)).empty());
    // beside the bar the press goes through the list to the mouse area
    EXPECT_EQ(pressed(h.click(root, Point{b.x + 20, b.y + 10})), std::vector<Pressed>{Pressed{"area"}});
}
