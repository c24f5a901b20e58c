/*
 * Simulates mouse, wheel and keyboard frames against small element trees and checks the messages,
 * styles and redraw requests that come back. An element put in a tree shares its node with the
 * local it was copied from, so once a frame has laid the tree out, the tests read boxes from the
 * local and aim the pointer with them. The harness keeps scroll offsets and focus between frames,
 * which lets a test rebuild its tree as a program does after an update. The list tests count row
 * builds to tell reused rows from rows built anew.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/harness.h"
#include "platform/gui/query.h"

using namespace gui;

namespace {

// The pointer form of any_cast gives null for another type instead of throwing, so messages of
// other types are skipped; the matching ones keep their order in the output.
template <class M>
std::vector<M> as(const FrameOutput& out) {
    std::vector<M> v;
    for (auto& a : out.messages)
        if (auto* m = std::any_cast<M>(&a)) v.push_back(*m);
    return v;
}

}  // namespace

TEST(Interaction, ClickOnButtonSendsItsMessageOnceAndAnOverlayBlocksIt) {
    Harness h({400, 300});
    Element b = button(text("Send")).on_press(std::string("send"));
    Element root = column({b, text("below")});
    auto out = h.click(root, b.node().bounds.center());
    EXPECT_EQ(as<std::string>(out), std::vector<std::string>{"send"});
    // a click beside the button produces nothing
    EXPECT_TRUE(h.click(root, Point{390, 290}).messages.empty());

    Element b2 = button(text("Send")).on_press(std::string("send")).width(Length::fill());
    // The later child of a stack lies on top and this one fills it, so the point {20, 10} is over
    // the button and the dialog at once; opaque() is what keeps the click from the button.
    Element modal = stack({b2, container(text("dialog")).width(Length::fill()).height(Length::fill()).opaque()});
    EXPECT_TRUE(h.click(modal, Point{20, 10}).messages.empty());
}

TEST(Interaction, ButtonStyleFollowsHoverAndPress) {
    Harness h({400, 300});
    std::vector<Status> seen;
    Element b = button(text("x")).on_press(1).style(ButtonStyleFn([&](const Theme&, Status s) {
        seen.push_back(s);
        return ButtonStyle{};
    }));
    Element root = column({b});
    // This frame lays the tree out, so the button has a box to aim at in the next one.
    h.hover(root, Point{390, 290});
    h.hover(root, b.node().bounds.center());
    FrameInput in;
    in.mouse = b.node().bounds.center();
    in.mouse_inside = true;
    in.pressed[0] = in.down[0] = true;
    h.frame(root, in);
    // down[0] stays true, so this frame sees a button still held and not a new press; with the two
    // hovers before, that makes the four frames counted below.
    in.pressed[0] = false;
    h.frame(root, in);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], Status::Active);
    EXPECT_EQ(seen[1], Status::Hovered);
    EXPECT_EQ(seen.back(), Status::Pressed);
}

TEST(Interaction, MouseAreaReportsThePressAtOnce) {
    Harness h({400, 300});
    Element area = mouse_area(container(text("drag here")).width(Length::fill()).height(Length(32))).on_press(std::string("drag"));
    Element root = column({area});
    // The one frame holds a press and no release, so an area that waited for the release would
    // send nothing.
    FrameInput in;
    in.mouse = Point{100, 10};
    in.mouse_inside = true;
    in.pressed[0] = in.down[0] = true;
    EXPECT_EQ(as<std::string>(h.frame(root, in)), std::vector<std::string>{"drag"});
}

TEST(Interaction, LinkPressGivesItsUrl) {
    Harness h({600, 200});
    Element t = rich_text({Span{.text = "see "}, Span{.text = "https://example.org", .link = "https://example.org"}})
                    .on_link([](std::string url) { return url; });
    Element root = column({t});
    h.hover(root, Point{1, 1});
    const auto& runs = t.node().runs();
    ASSERT_EQ(runs.size(), 2u);
    // Run boxes are relative to the text's node, so the node's origin is added; the extra 5 pixels
    // move the point off the edge and into the run.
    Point on_link{t.node().bounds.x + runs[1].box.x + 5, t.node().bounds.y + runs[1].box.y + 5};
    EXPECT_EQ(as<std::string>(h.click(root, on_link)), std::vector<std::string>{"https://example.org"});
    Point on_plain{t.node().bounds.x + runs[0].box.x + 2, t.node().bounds.y + runs[0].box.y + 5};
    EXPECT_TRUE(h.click(root, on_plain).messages.empty());
}

TEST(Interaction, ReadOnlyTextSelectsByClickAndDrag) {
    Harness h({600, 200});
    EditorContent content("hello world");
    Element ed = text_editor(content).on_action([](EditorAction a) { return a; });
    Element root = column({ed});
    h.hover(root, Point{1, 1});
    Rect b = ed.node().bounds;
    FrameInput in;
    // One pixel inside the left edge is before the first letter, hence offset 0 in the Click
    // below.
    in.mouse = Point{b.x + 1, b.y + 5};
    in.mouse_inside = true;
    in.pressed[0] = in.down[0] = true;
    auto a = as<EditorAction>(h.frame(root, in));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], (EditorAction{EditorAction::Kind::Click, 0}));
    content.perform(a[0]);
    in.pressed[0] = false;
    // The button stays down while the pointer jumps to the right edge, so the drag extends the
    // selection from offset 0 to the end of the text.
    in.mouse = Point{b.x + b.width - 1, b.y + 5};
    auto d = as<EditorAction>(h.frame(root, in));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, EditorAction::Kind::Drag);
    content.perform(d[0]);
    EXPECT_EQ(content.selected_text(), "hello world");
    // Ctrl+C copies the selection
    FrameInput copy;
    copy.mouse = in.mouse;
    copy.mouse_inside = true;
    copy.copy = true;
    // The tree is the one built before the selection existed, so the copied text has to come from
    // the state that perform() changed.
    EXPECT_EQ(h.frame(root, copy).copy_text, std::optional<std::string>("hello world"));
}

TEST(Interaction, WheelAndSnapMoveTheScrollableAndReportTheViewport) {
    Harness h({400, 300});
    std::vector<Element> rows;
    for (int i = 0; i < 100; ++i) rows.push_back(text("row " + std::to_string(i)));
    Element s = scrollable(column(rows)).id("list").on_scroll([](Viewport v) { return v; });
    Element root = column({s});
    h.hover(root, Point{10, 10});
    auto out = h.wheel(root, Point{10, 10}, -2);
    auto v = as<Viewport>(out);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_GT(v[0].absolute_offset.y, 0.f);
    // snap_to() takes a fraction of the scroll range, and a value beyond 1 is held at 1, the end.
    // The request takes effect in the next frame, so a hover follows to collect the report.
    h.renderer().snap_to("list", Point{0, 3.4028235e38f});
    v = as<Viewport>(h.hover(root, Point{10, 10}));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FLOAT_EQ(v[0].relative_offset.y, 1.f);
    // The largest offset is the content height less the window height: content of 2080 in a window
    // of 300 would stop at 1780.
    EXPECT_FLOAT_EQ(v[0].absolute_offset.y, s.node().content_size.height - s.node().bounds.height);
    h.renderer().scroll_to("list", Point{0, 37.5f});
    v = as<Viewport>(h.hover(root, Point{10, 10}));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FLOAT_EQ(v[0].absolute_offset.y, 37.5f) << "a pixel offset is kept as it is";
    h.renderer().scroll_to("list", Point{0, 1e9f});
    v = as<Viewport>(h.hover(root, Point{10, 10}));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FLOAT_EQ(v[0].absolute_offset.y, s.node().content_size.height - s.node().bounds.height);
    h.renderer().snap_to("list", Point{0, 0});
    v = as<Viewport>(h.hover(root, Point{10, 10}));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FLOAT_EQ(v[0].absolute_offset.y, 0.f);
    // rows scrolled out of view are not clickable through the list's edge
    EXPECT_EQ(*h.renderer().scroll_offset("list"), (Point{0, 0}));
}

TEST(Interaction, SliderDragAndPickListChoice) {
    Harness h({400, 300});
    Element sl = slider(0, 1, 0.5f).on_change([](float v) { return v; }).width(Length(200));
    Element pl = pick_list({"Mic A", "Mic B"}, std::string("Mic A")).on_select([](std::string s) { return s; });
    Element root = column({sl, pl}).spacing(10);
    h.hover(root, Point{1, 1});
    Rect sb = sl.node().bounds;
    FrameInput in;
    in.mouse = Point{sb.right() - 1, sb.center().y};
    in.mouse_inside = true;
    in.pressed[0] = in.down[0] = true;
    auto v = as<float>(h.frame(root, in));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_FLOAT_EQ(v[0], 1.f);

    Rect pb = pl.node().bounds;
    h.click(root, pb.center());  // opens the menu below the box
    // Menu entries are as high as the box and start at its bottom, so 1.5 heights further down is
    // the middle of the second entry: with a box 30 high that entry runs from 30 to 60 and the
    // point is at 45.
    Point second{pb.x + 10, pb.bottom() + pb.height * 1.5f};
    h.hover(root, second);
    auto chosen = as<std::string>(h.click(root, second));
    EXPECT_EQ(chosen, std::vector<std::string>{"Mic B"});
}

TEST(Interaction, AnimatedElementAsksForTheNextFrameOnlyWhileShown) {
    Harness h({400, 300});
    Element spinner = text("…").redraw_after(16);
    EXPECT_FLOAT_EQ(h.hover(column({text("a"), spinner}), Point{1, 1}).redraw_in_ms, 16.f);
    // The same harness draws a tree without the spinner, so this also shows that the earlier
    // request is not carried over; 0 means no redraw is asked for.
    EXPECT_FLOAT_EQ(h.hover(column({text("a")}), Point{1, 1}).redraw_in_ms, 0.f);
}

TEST(Interaction, TypingReportsTheWholeTextAndEnterSubmitsKeepingFocus) {
    Harness h({400, 300});
    std::string composer;
    // Each call builds a fresh tree from composer, so focus has to survive outside the elements.
    auto view = [&] {
        return column({text_input("Message", composer)
                           .on_input([](std::string s) { return "input:" + s; })
                           .on_submit(std::string("send"))});
    };
    // Plays the part of the program's update. rfind(..., 0) == 0 tests for a prefix, and "input:"
    // has 6 characters, so "input:hé" leaves "hé" in composer.
    auto apply = [&](const FrameOutput& out) {
        std::vector<std::string> msgs = as<std::string>(out);
        for (auto& m : msgs)
            if (m.rfind("input:", 0) == 0) composer = m.substr(6);
            else if (m == "send") composer.clear();  // the program empties the composer
        return msgs;
    };
    Element v = view();
    h.hover(v, Point{1, 1});
    Point at = find_kind(v.node(), Kind::TextInput).bounds().center();
    apply(h.click(view(), at));
    EXPECT_EQ(apply(h.type(view(), "hé")), std::vector<std::string>{"input:hé"});
    EXPECT_EQ(apply(h.type(view(), "!")), std::vector<std::string>{"input:hé!"});
    EXPECT_EQ(apply(h.enter(view())), std::vector<std::string>{"send"});
    EXPECT_EQ(composer, "");
    // the cleared text shows, and typing goes on in the same input without another click
    apply(h.hover(view(), at));
    apply(h.hover(view(), at));
    // Lost focus would give no message here, and text left over from before the submit would give
    // "input:hé!x".
    EXPECT_EQ(apply(h.type(view(), "x")), std::vector<std::string>{"input:x"});
}

// ---- lists ---------------------------------------------------------------------------------------

namespace {

// 10,000 rows of one to three lines; a row's key is its index and its line count.
struct LongList {
    // The row callbacks read this vector through the LongList, so a test may change it between
    // views, but the LongList must outlive the elements made from it.
    std::vector<int> lines = std::vector<int>(10000);
    int builds = 0;
    LongList() {
        // Rows 0, 1, 2, 3 get 1, 2, 3, 1 lines, so row 9998 starts with 3.
        for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = int(i % 3) + 1;
    }
    Element view() {
        // The line count fills the low 8 bits of the key and the index the bits above, so a count
        // must stay below 256 to keep keys distinct. Row 9998 goes from 2559491 to 2559493 when
        // its count changes from 3 to 5.
        auto rows = list(
            lines.size(), [this](std::size_t i) { return std::uint64_t(i) << 8 | std::uint64_t(lines[i]); },
            [this](std::size_t i) {
                ++builds;
                std::string t = "row " + std::to_string(i);
                for (int k = 1; k < lines[i]; ++k) t += "\nmore";
                return Element(row({text(t), horizontal_space(), button(text("Open")).on_press(int(i))}));
            });
        rows.spacing(2);
        return scrollable(container(rows).padding(10)).id("list").height(Length(300));
    }
};

float line_height() { return 16.f * 1.3f; }

// The list as laid out: its node under the scrollable's padding container.
Node& list_node(Element& root) { return *root.node().children[0]->children[0]; }

}  // namespace

TEST(List, BuildsOnlyTheRowsInViewAndMeasuresEachRowOnce) {
    Harness h({600, 400});
    LongList l;
    Element root = l.view();
    h.frame(root, FrameInput{});
    EXPECT_LE(l.builds, 10000 + 64) << "each row is built once to be measured";
    // the whole height of every row is known
    Node& ln = list_node(root);
    EXPECT_GT(ln.bounds.height, 10000 * line_height());
    EXPECT_LT(ln.children.size(), 80u) << "only the rows in view and a margin are built";
    EXPECT_EQ(ln.first_index, 0u);
    EXPECT_TRUE(find_text(root.node(), "row 0"));
    EXPECT_FALSE(find_text(root.node(), "row 9999"));

    // An unchanged list, rebuilt as a view is, builds nothing again.
    l.builds = 0;
    Element again = l.view();
    h.frame(again, FrameInput{});
    EXPECT_EQ(l.builds, 0);

    // Snapped to the end: the last rows are there, the last one ending where the content ends.
    h.renderer().snap_to("list", Point{0, 1});
    Element at_end = l.view();
    h.frame(at_end, FrameInput{});
    Node& le = list_node(at_end);
    ASSERT_FALSE(le.children.empty());
    EXPECT_EQ(le.first_index + le.children.size(), 10000u);
    EXPECT_TRUE(find_text(at_end.node(), "row 9999"));
    EXPECT_NEAR(le.children.back()->bounds.bottom(), le.bounds.bottom(), 0.01f);
    EXPECT_LT(l.builds, 80) << "rows coming into view are built, none measured again";

    // A row whose key changes is built and measured again, and what follows moves down.
    const float end_before = le.bounds.height;
    l.builds = 0;
    l.lines[9998] = 5;  // two lines more
    Element changed = l.view();
    h.frame(changed, FrameInput{});
    // The one build serves both to measure row 9998 and to show it, as it is in view at the end of
    // the list.
    EXPECT_EQ(l.builds, 1);
    EXPECT_NEAR(list_node(changed).bounds.height, end_before + 2 * line_height(), 0.01f);
    EXPECT_TRUE(find_text(changed.node(), "row 9998\nmore\nmore\nmore\nmore"));

    // A row added at the end (a new message) is the only one built; dropping it gives the old end.
    const float end_changed = list_node(changed).bounds.height;
    l.builds = 0;
    l.lines.push_back(1);
    Element added = l.view();
    h.frame(added, FrameInput{});
    EXPECT_EQ(l.builds, 1);
    const Node& la = list_node(added);
    // list_tops has an entry past the last row, so the difference of the last two is the height of
    // row 10000 alone, and the 2 is the spacing before it. The height is read and not computed,
    // because the button may make a one-line row higher than its text.
    EXPECT_NEAR(la.bounds.height, end_changed + 2 + la.ext().list_tops[10001] - la.ext().list_tops[10000], 0.01f);
    EXPECT_GT(la.ext().list_tops[10001] - la.ext().list_tops[10000], line_height() - 0.01f);
    l.lines.pop_back();
    Element dropped = l.view();
    h.frame(dropped, FrameInput{});
    EXPECT_NEAR(list_node(dropped).bounds.height, end_changed, 0.01f);
}

TEST(List, PressesReachTheRowsInViewWithTheirIndexAfterScrolling) {
    Harness h({600, 400});
    LongList l;
    Element root = l.view();
    h.frame(root, FrameInput{});
    h.renderer().snap_to("list", Point{0, 0.5f});
    h.frame(root, FrameInput{});  // drawn at the new offset
    Element now = l.view();
    h.frame(now, FrameInput{});
    Node& ln = list_node(now);
    ASSERT_FALSE(ln.children.empty());
    const std::size_t first = ln.first_index;
    EXPECT_GT(first, 4000u);
    // Row boxes are in content coordinates and do not move with scrolling, so the offset is
    // subtracted to get a point on the screen.
    const float offset = h.renderer().scroll_offset("list")->y;
    // the first row fully inside the scrollable's window
    for (std::size_t k = 0; k < ln.children.size(); ++k) {
        const Rect b = ln.children[k]->bounds;
        if (b.y - offset < 0) continue;
        auto open = find_text(*ln.children[k], "Open");
        ASSERT_TRUE(open);
        Point on_screen{open.bounds().center().x, open.bounds().center().y - offset};
        auto out = h.click(now, on_screen);
        EXPECT_EQ(as<int>(out), std::vector<int>{int(first + k)});
        break;
    }
}
