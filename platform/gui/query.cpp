/*
 * Searches an element tree depth first and wraps a match in a Query together with its ancestors,
 * root first. The Query methods then pick a node on that path, call the callback stored on it and
 * return the message to the caller instead of queueing it. An absent node or callback gives
 * nullopt. Queries hold raw node pointers, so they are usable only while the tree lives.
 */
#include "platform/gui/query.h"

#include <algorithm>
#include <functional>

#include "platform/gui/layout.h"

namespace gui {

namespace {

// Leaves path as the chain from the root to the first match. A failed subtree pops its own node,
// so on a miss path ends as it was on entry.
bool walk(Node& n, std::vector<Node*>& path, const std::function<bool(Node&)>& pred) {
    path.push_back(&n);
    if (pred(n)) return true;
    for (auto& c : n.children)
        if (walk(*c, path, pred)) return true;
    path.pop_back();
    return false;
}

Query find_if(Node& root, const std::function<bool(Node&)>& pred) {
    std::vector<Node*> path;
    if (walk(root, path, pred)) return Query(std::move(path));
    return {};
}

bool has_text(const Node& n) {
    return n.kind == Kind::Text || n.kind == Kind::TextEditor || n.kind == Kind::TextInput;
}

}  // namespace

// Walks from the matched node up to the root, so the innermost node of the kind wins.
Node* Query::nearest(Kind k) const {
    for (auto it = path_.rbegin(); it != path_.rend(); ++it)
        if ((*it)->kind == k) return *it;
    return nullptr;
}

std::optional<std::any> Query::press() const {
    // This one test covers both an empty query and a press_ of npos, the value for no press
    // target.
    if (press_ >= path_.size()) return std::nullopt;
    Node* n = path_[press_];
    // a disabled button, a mouse area without a press message or another widget swallows the press
    if ((n->kind == Kind::Button || n->kind == Kind::MouseArea) && n->on_press) return n->on_press();
    return std::nullopt;
}

std::optional<std::any> Query::input(std::string text) const {
    Node* n = nearest(Kind::TextInput);
    if (!n || !n->ext().on_input) return std::nullopt;
    return n->ext().on_input(std::move(text));
}

std::optional<std::any> Query::submit() const {
    Node* n = nearest(Kind::TextInput);
    if (!n || !n->ext().on_submit) return std::nullopt;
    return n->ext().on_submit();
}

std::optional<std::any> Query::select(const std::string& option) const {
    Node* n = nearest(Kind::PickList);
    if (!n || !n->ext().on_select) return std::nullopt;
    for (auto& o : n->ext().options)
        if (o == option) return n->ext().on_select(option);
    return std::nullopt;
}

std::optional<std::any> Query::slide(float value) const {
    Node* n = nearest(Kind::Slider);
    if (!n || !n->ext().on_change) return std::nullopt;
    // Clamped to the range but not rounded to the step: 14 on a 0 to 10 slider sends 10.
    return n->ext().on_change(std::clamp(value, n->ext().range_min, n->ext().range_max));
}

std::optional<std::any> Query::link(const std::string& url) const {
    Node* n = nearest(Kind::Text);
    if (!n || !n->on_link) return std::nullopt;
    for (auto& s : n->spans)
        if (s.link && *s.link == url) return n->on_link(url);
    return std::nullopt;
}

std::optional<std::any> Query::action(EditorAction a) const {
    Node* n = nearest(Kind::TextEditor);
    if (!n || !n->on_action) return std::nullopt;
    return n->on_action(a);
}

std::optional<std::any> Query::scroll(Viewport v) const {
    Node* n = nearest(Kind::Scrollable);
    if (!n || !n->ext().on_scroll) return std::nullopt;
    return n->ext().on_scroll(v);
}

Query find_text(Node& root, std::string_view text) {
    return find_if(root, [&](Node& n) { return has_text(n) && node_text(n) == text; });
}

std::vector<Query> find_all_containing(Node& root, std::string_view needle) {
    std::vector<Query> out;
    std::vector<Node*> path;
    std::function<void(Node&)> rec = [&](Node& n) {
        path.push_back(&n);
        // Each Query gets its own copy of path, because the recursion goes on changing it. Parents
        // come before their children, and an empty needle matches each text node.
        if (has_text(n) && node_text(n).find(needle) != std::string::npos) out.emplace_back(path);
        for (auto& c : n.children) rec(*c);
        path.pop_back();
    };
    rec(root);
    return out;
}

Query find_id(Node& root, std::string_view id) {
    return find_if(root, [&](Node& n) { return n.id == id; });
}

Query find_kind(Node& root, Kind kind) {
    return find_if(root, [&](Node& n) { return n.kind == kind; });
}

Query widget_at(Node& root, Point p) {
    PointerPath at = pointer_path(root, p);
    if (at.nodes.empty()) return {};
    return Query(std::move(at));
}

}  // namespace gui
