// Which widget the pointer is on: the one definition the renderer (what the screen does with a press)
// and the queries (what a test presses) both use, so they always pick the same widget.
//
//   PointerPath at = pointer_path(root, p);     // after layout; scroll offsets from the caller
//   if (Node* n = at.press_node()) ...            // the widget a press at p goes to
//
// Reacting to the pointer, topmost (drawn last) first:
//   takes presses: buttons, mouse areas, text inputs and editors, sliders, pick lists, opaque
//                  containers, a text's links (only where a link is), a scrollable's scrollbar
//   hover only:    tooltips (they show) and the content of scrollables (it takes the wheel); a press
//                  goes through them to what holds them
// Of a tooltip only its content is under the pointer (its tip is drawn apart, above everything).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/gui/element.h"

namespace gui {

// The strip along a scrollable's right edge that grabs its scrollbar.
inline constexpr float kScrollbarZone = 10.f;

// True when a scrollable's content is taller than the scrollable.
inline bool content_overflows(const Node& n) { return n.content_size.height > n.bounds.height + 0.5f; }

enum class PointerRole : std::uint8_t {
    None,   // layout only: the pointer passes through
    Hover,  // reacts to hovering or the wheel; presses pass through
    Press,  // takes presses
};

// The role of a node as such; a text with links takes presses only where a link is, which only
// pointer_path() can tell.
PointerRole pointer_role(const Node& n);

struct PointerPath {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::vector<Node*> nodes;          // from the root to the topmost reacting node; empty when none
    std::vector<std::size_t> indices;  // each node's index among its parent's children (0 for the root)
    bool on_scrollbar = false;         // the last node is a scrollable whose scrollbar is under the point
    std::size_t press = npos;          // index in `nodes` of the widget a press goes to

    Node* press_node() const { return press == npos ? nullptr : nodes[press]; }
};

// A scrollable's scroll offset, given the path from the root down to it (its last node).
using ScrollOffsetFn = std::function<Point(const PointerPath& to_scrollable)>;

// The nodes under `p` down to the topmost one that reacts to the pointer. Without `scroll_offset`
// every scrollable's content is taken as unscrolled.
PointerPath pointer_path(Node& root, Point p, const ScrollOffsetFn& scroll_offset = {});

// The index of the widget a press at the end of `path` goes to: walking up from the end, the first
// node that takes presses (a scrollable only when `on_scrollbar` and last). npos when none.
std::size_t press_target(std::span<Node* const> path, bool on_scrollbar = false);

}  // namespace gui
