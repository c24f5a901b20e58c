// The layout pass: places an element tree inside a viewport, flexbox-like. Sizes and
// positions are logical pixels; results are written into each node's `bounds`.
#pragma once

#include <functional>
#include <optional>

#include "platform/gui/element.h"
#include "platform/gui/fonts.h"

namespace gui {

struct Limits {
    float min_width = 0, min_height = 0;
    float max_width = kInfinity, max_height = kInfinity;
};

// Where a scrollable will be scrolled to when drawn, for lists to build the rows in view;
// nullopt when unknown (the lists inside then build every row). Called after the scrollable is
// laid out, so its bounds and content size are known.
using LayoutScrollFn = std::function<std::optional<Point>(const Node& scrollable)>;

// Lays out `root` at the origin within `viewport`; returns the root's size. Without `scroll`
// every scrollable is taken as unscrolled.
Size layout(Node& root, Size viewport, FontSet& fonts, const LayoutScrollFn& scroll = {});

// Lays out a subtree on its own (used for tooltips and menus) and places it at `origin`.
Size layout_at(Node& node, Limits limits, Point origin, FontSet& fonts, const LayoutScrollFn& scroll = {});

// The concatenated text of a text-like node (text, text editor, or a button's label).
std::string node_text(const Node& n);

}  // namespace gui
