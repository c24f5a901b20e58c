// The layout pass: places an element tree inside a viewport, flexbox-like. Sizes and
// positions are logical pixels; results are written into each node's `bounds`.
#pragma once

#include "platform/gui/element.h"
#include "platform/gui/fonts.h"

namespace gui {

struct Limits {
    float min_width = 0, min_height = 0;
    float max_width = kInfinity, max_height = kInfinity;
};

// Lays out `root` at the origin within `viewport`; returns the root's size.
Size layout(Node& root, Size viewport, FontSet& fonts);

// Lays out a subtree on its own (used for tooltips and menus) and places it at `origin`.
Size layout_at(Node& node, Limits limits, Point origin, FontSet& fonts);

// The concatenated text of a text-like node (text, text editor, or a button's label).
std::string node_text(const Node& n);

}  // namespace gui
