// Finding widgets in a laid-out element tree and driving them without a window: tests and
// tools read a widget's box and get the message a press, an edit or a choice produces.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/element.h"
#include "platform/gui/pointer.h"

namespace gui {

class Query {
public:
    Query() = default;
    explicit Query(std::vector<Node*> path) : path_(std::move(path)), press_(press_target(path_)) {}
    // What the pointer is on at a point (widget_at).
    explicit Query(PointerPath at) : path_(std::move(at.nodes)), press_(at.press) {}
    explicit operator bool() const { return !path_.empty(); }
    Node& node() const { return *path_.back(); }
    Rect bounds() const { return node().bounds; }
    const std::vector<Node*>& path() const { return path_; }

    // The message of a press on the widget, as on the screen: the nearest widget at or above it
    // that takes presses (see pointer.h) gives its message when it is a button or mouse area.
    std::optional<std::any> press() const;
    std::optional<std::any> input(std::string text) const;  // text input edited to `text`
    std::optional<std::any> submit() const;                 // Enter in a text input
    std::optional<std::any> select(const std::string& option) const;  // pick list choice
    std::optional<std::any> slide(float value) const;
    std::optional<std::any> link(const std::string& url) const;  // a pressed link in the text
    std::optional<std::any> action(EditorAction a) const;        // read-only text editor
    std::optional<std::any> scroll(Viewport v) const;            // nearest scrollable

private:
    Node* nearest(Kind k) const;
    std::vector<Node*> path_;
    std::size_t press_ = PointerPath::npos;
};

// The first widget in drawing order whose text (a text, text editor or text input value)
// equals `text`.
Query find_text(Node& root, std::string_view text);
// Every widget whose text contains `needle`.
std::vector<Query> find_all_containing(Node& root, std::string_view needle);
Query find_id(Node& root, std::string_view id);
// The first node of a kind, in drawing order.
Query find_kind(Node& root, Kind kind);
// The topmost widget that reacts to the pointer at `p`, as the renderer finds it (see pointer.h),
// with every scrollable unscrolled.
Query widget_at(Node& root, Point p);

template <class M>
std::optional<M> message_as(const std::optional<std::any>& a) {
    if (!a) return std::nullopt;
    if (auto* m = std::any_cast<M>(&*a)) return *m;
    return std::nullopt;
}

}  // namespace gui
