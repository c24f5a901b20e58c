// The element tree that a program's view returns: layout containers, text and widgets, with
// the messages their interactions produce. Messages are stored type-erased (std::any); the
// program runtime casts them back to its message type.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/geometry.h"
#include "platform/gui/image.h"
#include "platform/gui/small_vector.h"
#include "platform/gui/style.h"

namespace gui {

enum class Font : std::uint8_t { Default, Icons, Monospace };

// One run of text with its own look; a span with a link reacts to presses.
struct Span {
    std::string text;
    std::optional<Color> color;
    std::optional<float> size;
    std::optional<Font> font;
    std::optional<std::string> link;
    bool underline = false;
};

// The visible part of a scrollable, reported on every scroll.
struct Viewport {
    Point absolute_offset;  // pixels scrolled from the start
    Point relative_offset;  // 0..1 along each axis
    Rect bounds;            // the visible window of the scrollable
    Rect content_bounds;    // the whole content
};

// Something the user did inside a read-only selectable text.
struct EditorAction {
    enum class Kind : std::uint8_t { Click, Drag, SelectWord, SelectAll, Deselect };
    Kind kind = Kind::Click;
    std::size_t offset = 0;  // byte offset under the pointer
    bool operator==(const EditorAction&) const = default;
};

// Multi-line text with a selection; applications keep one per selectable text and apply the
// actions the view reports. Copies share the same content.
class EditorContent {
public:
    EditorContent() : state_(std::make_shared<State>()) {}
    explicit EditorContent(std::string text);
    const std::string& text() const { return state_->text; }
    // The selection as a byte range [first, second), empty when nothing is selected.
    std::pair<std::size_t, std::size_t> selection() const;
    std::string selected_text() const;
    void perform(const EditorAction& action);

private:
    struct State {
        std::string text;
        std::size_t anchor = 0, cursor = 0;
    };
    std::shared_ptr<State> state_;
};

enum class Cursor : std::uint8_t { Default, Pointer, Text, ResizeHorizontal, ResizeVertical, Grab };

enum class Kind : std::uint8_t {
    Column, Row, Container, Stack, Space, Text, Button, TextInput, TextEditor, Scrollable, Image, Slider,
    PickList, MouseArea, Tooltip, Rule, Lazy, List
};

enum class TooltipPosition : std::uint8_t { Top, Bottom, Left, Right, FollowCursor };

// One placed piece of text, the result of laying out a text element.
struct TextRun {
    std::uint32_t span = 0;       // index into Node::spans
    std::uint32_t begin = 0, end = 0;  // byte range inside that span's text
    Rect box;                     // relative to the node's bounds
    float size = 16;              // logical font size
    Font font = Font::Default;
};

struct Node;
using NodePtr = std::shared_ptr<Node>;
class Element;

struct Node {
    Kind kind = Kind::Space;
    Length width, height;
    float max_width = kInfinity, max_height = kInfinity;
    Padding padding;
    float spacing = 0;
    Align align_x = Align::Start, align_y = Align::Start;
    std::string id;
    SmallVector<NodePtr, 2> children;

    // text, and the label of text-like widgets
    SmallVector<Span, 1> spans;
    float text_size = 0;  // 0: the default text size
    std::optional<Color> text_color;
    Font font = Font::Default;
    bool wrap = true;

    // container
    ContainerStyleFn container_style;
    bool clip = false;
    bool opaque = false;  // swallows pointer input, so nothing below reacts
    float redraw_after_ms = 0;  // > 0: drawn again this soon although nothing changed (animations)

    // button and mouse area
    std::function<std::any()> on_press;
    ButtonStyleFn button_style;
    Cursor cursor = Cursor::Default;

    // read-only selectable text (only text editors carry one: its state is an allocation)
    std::optional<EditorContent> content;
    std::function<std::any(EditorAction)> on_action;

    // links inside text
    std::function<std::any(std::string)> on_link;

    // lazy: a subtree built (and laid out) again only when its key changes
    std::uint64_t lazy_key = 0;
    std::function<Element()> lazy_build;
    bool lazy_reused = false;  // set by layout: the child kept its absolute place from before

    // list: the row index of children[0] (the rows in view are the children)
    std::uint32_t first_index = 0;

    // what only some widgets carry, allocated on first use
    struct Extra {
        std::function<std::any()> on_release, on_right_press;

        // text input
        std::string value, placeholder;
        std::function<std::any(std::string)> on_input;
        std::function<std::any()> on_submit;
        bool secure = false;
        TextInputStyleFn input_style;

        // drawn on screen (not only laid out), with the display's pixels per logical pixel
        std::function<void(float)> on_shown;

        // scrollable
        std::function<std::any(Viewport)> on_scroll;

        // image
        ImageHandle image;

        // slider
        float range_min = 0, range_max = 1, slider_value = 0, step = 0;
        std::function<std::any(float)> on_change;
        std::function<std::any()> on_slide_release;

        // pick list
        std::vector<std::string> options;
        std::optional<std::string> selected;
        std::function<std::any(std::string)> on_select;

        // tooltip: children[0] is the content, children[1] the tip
        TooltipPosition tooltip_position = TooltipPosition::Top;
        float gap = 0;

        // rule
        bool horizontal = true;
        std::optional<Color> rule_color;

        // list: its rows by index, and where layout put them
        std::size_t list_count = 0;
        std::function<std::uint64_t(std::size_t)> list_key;
        std::function<Element(std::size_t)> list_build;
        std::vector<std::uint64_t> list_keys;  // each row's key, from the last layout
        std::vector<float> list_tops;          // each row's top inside the padding, and the end
    };
    std::unique_ptr<Extra> extra;
    Extra& ext() {
        if (!extra) extra = std::make_unique<Extra>();
        return *extra;
    }
    const Extra& ext() const {
        static const Extra none;
        return extra ? *extra : none;
    }

    // A shrinking row, column, stack or wrapper whose child fills grows to fill as well, so
    // that a filling child keeps its meaning inside it. Worked out when children are added.
    bool child_fills_width = false, child_fills_height = false;
    Length fluid_width() const {
        return width.kind == Length::Kind::Shrink && child_fills_width ? Length::fill() : width;
    }
    Length fluid_height() const {
        return height.kind == Length::Kind::Shrink && child_fills_height ? Length::fill() : height;
    }

    // results of layout, in logical pixels; children of a scrollable are placed in content
    // coordinates (not shifted by the scroll offset)
    Rect bounds;
    std::shared_ptr<const std::vector<TextRun>> text_layout;  // shared with the layout cache
    Point text_offset;  // where the runs start inside the bounds
    const std::vector<TextRun>& runs() const {
        static const std::vector<TextRun> none;
        return text_layout ? *text_layout : none;
    }
    Size content_size;
};

class Element;
using Elements = std::vector<Element>;

namespace detail {
// Views are rebuilt after every change, so thousands of nodes are made and dropped per frame.
// Their blocks come from a free list of the calling thread instead of the general heap (which
// does not keep that many blocks of this size at hand); blocks are never given back to the
// system, only reused.
void* node_block_alloc(std::size_t size);
void node_block_free(void* p, std::size_t size) noexcept;

template <class T>
struct NodeAllocator {
    using value_type = T;
    NodeAllocator() = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}  // NOLINT
    T* allocate(std::size_t n) {
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(node_block_alloc(sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n != 1) ::operator delete(p);
        else node_block_free(p, sizeof(T));
    }
    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept { return true; }
};
}  // namespace detail

// A handle to a node with chainable setters. Copies share the node.
class Element {
public:
    Element() : node_(std::allocate_shared<Node>(detail::NodeAllocator<Node>{})) {}
    explicit Element(NodePtr n) : node_(std::move(n)) {}
    Element(const char* text);         // NOLINT: a text element
    Element(std::string text);         // NOLINT: a text element

    Node& node() const { return *node_; }
    const NodePtr& ptr() const { return node_; }

    Element& width(Length l) { node_->width = l; return *this; }
    Element& height(Length l) { node_->height = l; return *this; }
    Element& max_width(float w) { node_->max_width = w; return *this; }
    Element& max_height(float h) { node_->max_height = h; return *this; }
    Element& padding(Padding p) { node_->padding = p; return *this; }
    Element& spacing(float s) { node_->spacing = s; return *this; }
    Element& align_x(Align a) { node_->align_x = a; return *this; }
    Element& align_y(Align a) { node_->align_y = a; return *this; }
    Element& center_x() { return align_x(Align::Center); }
    Element& center_y() { return align_y(Align::Center); }
    Element& id(std::string i) { node_->id = std::move(i); return *this; }
    Element& size(float s) { node_->text_size = s; return *this; }
    Element& color(Color c) { node_->text_color = c; return *this; }
    Element& font(Font f) { node_->font = f; return *this; }
    Element& wrap(bool w) { node_->wrap = w; return *this; }
    Element& style(ContainerStyleFn f) { node_->container_style = std::move(f); return *this; }
    Element& style(ButtonStyleFn f) { node_->button_style = std::move(f); return *this; }
    Element& style(TextInputStyleFn f) { node_->ext().input_style = std::move(f); return *this; }
    Element& clip(bool c = true) { node_->clip = c; return *this; }
    Element& opaque(bool o = true) { node_->opaque = o; return *this; }
    // Asks for another frame after `ms` milliseconds while this element is shown.
    Element& redraw_after(float ms) { node_->redraw_after_ms = ms; return *this; }
    Element& cursor(Cursor c) { node_->cursor = c; return *this; }
    Element& placeholder(std::string p) { node_->ext().placeholder = std::move(p); return *this; }
    Element& secure(bool s = true) { node_->ext().secure = s; return *this; }
    Element& step(float s) { node_->ext().step = s; return *this; }
    Element& gap(float g) { node_->ext().gap = g; return *this; }

    // `f(scale)` runs each time the element is drawn on screen, where `scale` is the display's
    // pixels per logical pixel: for work worth doing only for what is seen (an element laid out
    // outside the visible part of a scrollable is not drawn). GUI thread, during the frame.
    template <class F>
    Element& on_shown(F f) {
        node_->ext().on_shown = std::move(f);
        return *this;
    }

    // A button, mouse area or link press produces a copy of `message`.
    template <class M>
    Element& on_press(M message) {
        node_->on_press = [m = std::move(message)]() -> std::any { return m; };
        return *this;
    }
    template <class M>
    Element& on_release(M message) {
        node_->ext().on_release = [m = std::move(message)]() -> std::any { return m; };
        return *this;
    }
    template <class M>
    Element& on_right_press(M message) {
        node_->ext().on_right_press = [m = std::move(message)]() -> std::any { return m; };
        return *this;
    }
    template <class M>
    Element& on_submit(M message) {
        node_->ext().on_submit = [m = std::move(message)]() -> std::any { return m; };
        return *this;
    }
    template <class M>
    Element& on_slide_release(M message) {
        node_->ext().on_slide_release = [m = std::move(message)]() -> std::any { return m; };
        return *this;
    }
    // Functions from a new value to a message.
    template <class F>
    Element& on_input(F f) {
        node_->ext().on_input = [f = std::move(f)](std::string s) -> std::any { return f(std::move(s)); };
        return *this;
    }
    template <class F>
    Element& on_action(F f) {
        node_->on_action = [f = std::move(f)](EditorAction a) -> std::any { return f(a); };
        return *this;
    }
    template <class F>
    Element& on_link(F f) {
        node_->on_link = [f = std::move(f)](std::string s) -> std::any { return f(std::move(s)); };
        return *this;
    }
    template <class F>
    Element& on_scroll(F f) {
        node_->ext().on_scroll = [f = std::move(f)](Viewport v) -> std::any { return f(v); };
        return *this;
    }
    template <class F>
    Element& on_change(F f) {
        node_->ext().on_change = [f = std::move(f)](float v) -> std::any { return f(v); };
        return *this;
    }
    template <class F>
    Element& on_select(F f) {
        node_->ext().on_select = [f = std::move(f)](std::string s) -> std::any { return f(std::move(s)); };
        return *this;
    }

private:
    NodePtr node_;
};

// ---- builders --------------------------------------------------------------------------------

Element column(Elements children);
Element row(Elements children);
Element stack(Elements layers);
Element container(Element child);
Element space(Length width = Length::shrink(), Length height = Length::shrink());
inline Element horizontal_space() { return space(Length::fill(), Length::shrink()); }
inline Element vertical_space() { return space(Length::shrink(), Length::fill()); }
Element text(std::string content);
Element rich_text(std::vector<Span> spans);
// One glyph of the icon font family, by code point.
Element icon(char32_t code_point, float size);
Element button(Element content);
Element text_input(std::string placeholder, std::string value);
Element text_editor(EditorContent content);
Element scrollable(Element content);
Element image(ImageHandle handle);
Element slider(float min, float max, float value);
Element pick_list(std::vector<std::string> options, std::optional<std::string> selected);
Element mouse_area(Element content);
Element tooltip(Element content, Element tip, TooltipPosition position);
Element horizontal_rule(float thickness);
// A subtree that is built by `build` and laid out only when `key` (a hash of everything the
// subtree shows) or the room it is given changes; otherwise the previous one is reused.
// Keys must be unique within a view and cover shared state the subtree holds (such as which
// EditorContent it shows). Takes the full width by default.
Element lazy(std::uint64_t key, std::function<Element()> build);
Element vertical_rule(float thickness);
// A column of `count` rows of which only those in view are built and laid out: the rows the
// enclosing scrollable shows, with a viewport's height more above and below (all rows when
// the scrollable has no id, or outside a scrollable). `key(i)` is a hash of everything row i
// shows, as for `lazy`, unique within the view; `build(i)` builds the row. A row's height is
// measured once per key and width and kept, so the list knows its whole height while building
// only what is seen; a row in view keeps its laid-out subtree while its key stays the same.
// Rows take the list's width. Both functions are called during layout, on the GUI thread, as
// long as the element is shown. Takes the full width by default.
//
//   gui::list(items.size(), [&](std::size_t i) { return hash(items[i]); },
//             [&](std::size_t i) { return row_view(items[i]); }).spacing(4)
Element list(std::size_t count, std::function<std::uint64_t(std::size_t)> key,
             std::function<Element(std::size_t)> build);

// UTF-8 encoding of one code point.
std::string utf8(char32_t code_point);

}  // namespace gui
