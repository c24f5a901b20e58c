/*
 * Walks the laid-out tree depth first under the point, keeping the current path in `cur` and
 * copying it to `best` whenever a node reacts. Later siblings are visited later, so the last copy
 * is the topmost hit. After the walk, a climb from the end of `best` finds the node that takes the
 * press.
 */
#include "platform/gui/pointer.h"

namespace gui {

namespace {

bool link_at(const Node& n, Rect shown, Point p) {
    shown.x += n.text_offset.x;
    shown.y += n.text_offset.y;
    for (const auto& run : n.runs()) {
        if (!n.spans[run.span].link) continue;
        if (Rect{shown.x + run.box.x, shown.y + run.box.y, run.box.width, run.box.height}.contains(p)) return true;
    }
    return false;
}

struct Walk {
    Point p;
    const ScrollOffsetFn& scroll_offset;
    PointerPath cur;
    PointerPath best;

    void visit(Node& n, std::size_t index, Point off) {
        const Rect shown{n.bounds.x - off.x, n.bounds.y - off.y, n.bounds.width, n.bounds.height};
        // A miss prunes the whole subtree, so a child reaching outside its parent's bounds is not
        // hit there.
        if (!shown.contains(p)) return;
        cur.nodes.push_back(&n);
        cur.indices.push_back(index);
        bool reacts = pointer_role(n) != PointerRole::None;
        if (n.kind == Kind::Text) reacts = n.on_link && link_at(n, shown, p);
        if (reacts) take(false);
        if (n.kind == Kind::Scrollable) {
            // With the right edge at 200, x from 190 on hits the scrollbar, and the content
            // beneath is not visited.
            if (content_overflows(n) && p.x >= shown.right() - kScrollbarZone) {
                take(true);
            } else {
                // `cur` already ends with this scrollable, as the callback expects. Offsets add up
                // through nesting: scrolled by 30, content laid out at y 100 is tested at y 70.
                const Point scrolled = scroll_offset ? scroll_offset(cur) : Point{};
                visit(*n.children[0], 0, Point{off.x + scrolled.x, off.y + scrolled.y});
            }
        } else if (n.kind == Kind::Tooltip) {
            visit(*n.children[0], 0, off);
        } else {
            for (std::size_t i = 0; i < n.children.size(); ++i) visit(*n.children[i], n.first_index + i, off);
        }
        cur.nodes.pop_back();
        cur.indices.pop_back();
    }

    void take(bool scrollbar) {
        best.nodes = cur.nodes;
        best.indices = cur.indices;
        best.on_scrollbar = scrollbar;
    }
};

}  // namespace

PointerRole pointer_role(const Node& n) {
    switch (n.kind) {
        case Kind::Button:
        case Kind::MouseArea:
        case Kind::TextInput:
        case Kind::TextEditor:
        case Kind::Slider:
        case Kind::PickList:
            return PointerRole::Press;
        case Kind::Text: return n.on_link ? PointerRole::Press : PointerRole::None;
        case Kind::Container: return n.opaque ? PointerRole::Press : PointerRole::None;
        case Kind::Tooltip:
        case Kind::Scrollable:
            return PointerRole::Hover;
        default: return PointerRole::None;
    }
}

std::size_t press_target(std::span<Node* const> path, bool on_scrollbar) {
    for (std::size_t i = path.size(); i-- > 0;) {
        // A scrollable's own role is Hover, so the scrollbar case must be decided before the role
        // check.
        if (on_scrollbar && i + 1 == path.size()) return i;
        if (pointer_role(*path[i]) == PointerRole::Press) return i;
    }
    return PointerPath::npos;
}

PointerPath pointer_path(Node& root, Point p, const ScrollOffsetFn& scroll_offset) {
    Walk w{p, scroll_offset, {}, {}};
    w.visit(root, 0, Point{});
    w.best.press = press_target(w.best.nodes, w.best.on_scrollbar);
    // A member of a local is not moved implicitly, so without std::move the vectors would be
    // copied.
    return std::move(w.best);
}

}  // namespace gui
