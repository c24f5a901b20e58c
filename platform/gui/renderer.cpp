/*
 * Draws a laid-out element tree through ImGui and turns the frame's input into messages in the
 * same walk. prepare must run before draw in a frame: it resolves the pointer to hit_, the chain
 * of nodes and keys that the drawing code compares itself against. draw then walks the tree with a
 * DrawPass, which paints, updates scroll, drag and focus state, and appends messages to the
 * FrameOutput. State that outlives a frame sits in the Renderer under 64-bit node keys, with 0
 * meaning none. Positions are logical units until px scales them.
 */
#include "platform/gui/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "platform/gui/fonts_impl.h"
#include "platform/gui/layout.h"
#include "platform/gui/pointer.h"
#include "platform/gui/style.h"

namespace gui {

namespace {

// Logical pixels scrolled for one unit of wheel_y.
constexpr float kWheelStep = 48.f;

ImU32 col(Color c) {
    auto f = [](float v) { return static_cast<int>(std::clamp(v, 0.f, 1.f) * 255.f + 0.5f); };
    return IM_COL32(f(c.r), f(c.g), f(c.b), f(c.a));
}

// Treats its two arguments differently, so a parent key and a child index are not interchangeable.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    a ^= b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2);
    return a * 0xFF51AFD7ED558CCDull;
}

// Xors in a byte, then multiplies, so the order of characters matters. Reading them as unsigned
// char keeps bytes above 127 from being sign-extended into the upper bits.
std::uint64_t hash_str(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The furthest a scrollable can move: content 500 high in a box of 200 gives 300, and content that
// fits gives 0.
float max_offset(const Node& n) { return std::max(0.f, n.content_size.height - n.bounds.height); }

// Byte offset in a text node's (single-span) text under a point relative to the node.
std::size_t offset_at(FontSet& fonts, const Node& n, Point rel) {
    rel.x -= n.text_offset.x;
    rel.y -= n.text_offset.y;
    if (n.runs().empty()) return 0;
    // the line: the last run whose top is above the point
    const TextRun* line_first = &n.runs().front();
    // Relies on runs being ordered top to bottom. A point above all of them stays on the first
    // line, and one below them lands on the last.
    for (auto& r : n.runs())
        if (r.box.y <= rel.y) line_first = &r;
    float line_y = line_first->box.y;
    const TextRun* best = nullptr;
    for (auto& r : n.runs()) {
        if (r.box.y != line_y) continue;
        // Takes the last run on the line that starts at or left of the point. A point left of the
        // whole line falls back to its first run.
        if (!best || rel.x >= r.box.x) best = &r;
    }
    if (!best) return 0;
    const std::string& t = n.spans[best->span].text;
    std::size_t base = 0;
    // Run offsets count within their own span, so the lengths of the earlier spans are added to
    // get an offset into the joined text.
    for (std::uint32_t i = 0; i < best->span; ++i) base += n.spans[i].text.size();
    float x = rel.x - best->box.x;
    if (x <= 0) return base + best->begin;
    std::size_t pos = best->begin;
    float prev = 0;
    while (pos < best->end) {
        // Steps over UTF-8 continuation bytes, so the result never splits a character inside the
        // run.
        std::size_t next = pos + 1;
        while (next < best->end && (static_cast<unsigned char>(t[next]) & 0xC0) == 0x80) ++next;
        float w = fonts.measure(best->font, best->size, std::string_view(t).substr(best->begin, next - best->begin));
        // The nearer edge of the character wins. With edges at 10 and 20 the middle is 15, so x =
        // 14 returns the offset before the character and x = 16 moves on.
        if (x < (prev + w) / 2) return base + pos;
        prev = w;
        pos = next;
    }
    return base + best->end;
}

}  // namespace

// One walk over a tree into one draw list. It holds references to the caller's theme, input and
// output, so it must not outlive the Renderer::draw call that made it. Tooltips get a second pass
// with another draw list.
struct DrawPass {
    Renderer& r;
    FontSet& fonts;
    const Theme& theme;
    const FrameInput& in;
    FrameOutput& out;
    Size viewport;
    ImDrawList* dl;
    float s;  // pixels per logical pixel
    std::vector<Rect> clips;
    std::vector<Node*> tooltips;

    // the widget a press goes to (see pointer.h)
    Node* hot() const { return r.hit_.press < r.hit_.path.size() ? r.hit_.path[r.hit_.press] : nullptr; }
    // 0 stands for no press target, so state fields holding 0 match no hot widget by accident of
    // being unset.
    std::uint64_t hot_key() const { return r.hit_.press < r.hit_.keys.size() ? r.hit_.keys[r.hit_.press] : 0; }
    // Rounds to whole pixels so edges stay sharp: at scale 1.5, x = 3 gives 4.5 and lands on 5.
    ImVec2 px(float x, float y) const { return ImVec2(std::round(x * s), std::round(y * s)); }

    // Keeps the clip in logical units for culling and mirrors it in ImGui's stack. The rectangle
    // is already intersected with its parent here, hence the false for ImGui's own intersection.
    // Each call needs a matching pop_clip.
    void push_clip(Rect rc) {
        Rect c = clips.empty() ? rc : clips.back().intersection(rc);
        clips.push_back(c);
        dl->PushClipRect(px(c.x, c.y), px(c.right(), c.bottom()), false);
    }
    void pop_clip() {
        clips.pop_back();
        dl->PopClipRect();
    }

    void rect(Rect b, std::optional<Color> bg, const Border& border, const Shadow& shadow) {
        // The blur is approximated by four stacked rectangles, widest and faintest first. With a
        // radius of 16 the outermost grows by 8 at 0.35 / 4 of the alpha, and the innermost by 2
        // at 0.35.
        if (shadow.color.a > 0 && shadow.blur_radius > 0) {
            for (int i = 4; i >= 1; --i) {
                float grow = shadow.blur_radius * float(i) / 8.f;
                Color c = shadow.color.with_alpha(shadow.color.a * 0.35f / float(i));
                dl->AddRectFilled(px(b.x + shadow.offset.x - grow, b.y + shadow.offset.y - grow),
                                  px(b.right() + shadow.offset.x + grow, b.bottom() + shadow.offset.y + grow), col(c),
                                  (border.radius + grow) * s);
            }
        }
        if (bg && bg->a > 0) dl->AddRectFilled(px(b.x, b.y), px(b.right(), b.bottom()), col(*bg), border.radius * s);
        if (border.width > 0 && border.color.a > 0) {
            // A stroke is centred on its path, so moving the path in by half the width keeps the
            // border within b.
            float h = border.width / 2;
            dl->AddRect(px(b.x + h, b.y + h), px(b.right() - h, b.bottom() - h), col(border.color), border.radius * s, 0,
                        border.width * s);
        }
    }

    void text_runs(const Node& n, Rect b, Color inherited, bool interactive) {
        b.x += n.text_offset.x;
        b.y += n.text_offset.y;
        Color base = n.text_color.value_or(inherited);
        for (const auto& run : n.runs()) {
            const Span& sp = n.spans[run.span];
            ImFont* font = fonts.impl().get(run.font, run.size);
            float fpx = float(fonts.impl().pixels(run.size));
            Color c = sp.color.value_or(base);
            // Colour is chosen in this order: the span's own, the link colour, the node's, then
            // the one inherited from the parent.
            if (sp.link && !sp.color) c = Color::rgb(0.388f, 0.6f, 0.945f);
            float x = b.x + run.box.x;
            // Centres the glyph height in the run's box. For a box 20 high and a 24 pixel font at
            // scale 2, the font is 12 logical units high and starts 4 down.
            float y = b.y + run.box.y + (run.box.height - fpx / s) / 2;
            const char* tb = sp.text.data() + run.begin;
            const char* te = sp.text.data() + run.end;
            dl->AddText(font, fpx, px(x, y), col(c), tb, te);
            // Needs the node to be the press target as well, so a link covered by another widget
            // is not underlined.
            bool hovered_link = interactive && sp.link && r.hit_.path.size() && hot() == &n &&
                                Rect{x, b.y + run.box.y, run.box.width, run.box.height}.contains(in.mouse);
            if (sp.underline || hovered_link) {
                float uy = y + fpx / s + 1;
                dl->AddLine(px(x, uy), px(x + run.box.width, uy), col(c), std::max(1.f, s));
            }
        }
    }

    // The link span under the pointer inside a text node, if any.
    const Span* link_at(const Node& n, Rect b) {
        b.x += n.text_offset.x;
        b.y += n.text_offset.y;
        for (const auto& run : n.runs()) {
            const Span& sp = n.spans[run.span];
            if (!sp.link) continue;
            Rect rb{b.x + run.box.x, b.y + run.box.y, run.box.width, run.box.height};
            if (rb.contains(in.mouse)) return &sp;
        }
        return nullptr;
    }

    void draw(Node& n, std::uint64_t key, Point off, Color text_color);
    void draw_children(Node& n, std::uint64_t key, Point off, Color text_color) {
        // a copy: drawing children may grow the clip stack
        const std::optional<Rect> clip = clips.empty() ? std::nullopt : std::optional<Rect>(clips.back());
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            Node& c = *n.children[i];
            // Culling compares the child's scrolled position with the visible area. A skipped
            // child also handles no input in this frame, since draw does both jobs. Children of a
            // Stack are exempt.
            if (clip) {
                Rect cb{c.bounds.x - off.x, c.bounds.y - off.y, c.bounds.width, c.bounds.height};
                // children of rows and columns outside the visible area are skipped
                if (!cb.intersects(*clip) && n.kind != Kind::Stack) continue;
            }
            // Adding first_index keeps keys steady when the node holds just a slice of its items:
            // position 2 with first_index 40 has the same index, 42, as position 0 with
            // first_index 42. The indices behind hit_.keys must follow the same numbering, or
            // hot_key would not match.
            draw(c, r.key_of(c, key, n.first_index + i), off, text_color);
        }
    }
    void draw_scrollable(Node& n, std::uint64_t key, Point off, Color text_color);
    void draw_text_input(Node& n, std::uint64_t key, Rect b, bool hovered);
    void draw_pick_list_menu(Node& n, std::uint64_t key);
};

// An id alone decides the key, so a widget with an id keeps its scroll and focus state when it
// moves in the tree, and two nodes with the same id share it. Without an id the state follows the
// position under the parent.
std::uint64_t Renderer::key_of(const Node& n, std::uint64_t parent, std::size_t index) const {
    if (!n.id.empty()) return hash_str(n.id);
    return mix(parent, index + 1);
}

Renderer::Renderer(FontSet& fonts) : fonts_(fonts) {}

// Both calls only record a request under the id, and a later one replaces an earlier one. It is
// applied and erased when a scrollable with that id is next drawn, because the range is known
// there. The flag tells a fraction of the range (false) from an offset (true).
void Renderer::snap_to(const std::string& scroll_id, Point relative) { pending_snaps_[scroll_id] = {relative, false}; }
void Renderer::scroll_to(const std::string& scroll_id, Point offset) { pending_snaps_[scroll_id] = {offset, true}; }

// Reports the stored offset and ignores a pending snap. An id without scroll state gives nullopt.
std::optional<Point> Renderer::scroll_offset(const std::string& scroll_id) const {
    auto it = scroll_.find(hash_str(scroll_id));
    if (it == scroll_.end()) return std::nullopt;
    return it->second.offset;
}

// Predicts the offset the next draw will start from, without consuming the pending snap. With
// content 1000 high in a box of 200 the range is 800, so a relative snap of 0.5 gives 400. The
// node's bounds and content size must be set already.
std::optional<Point> Renderer::layout_scroll_offset(const Node& n) const {
    if (n.id.empty()) return std::nullopt;  // kept by its place in the tree, which layout does not track
    const float most = max_offset(n);
    if (auto snap = pending_snaps_.find(n.id); snap != pending_snaps_.end()) {
        const PendingSnap& s = snap->second;
        return Point{0, s.absolute ? std::clamp(s.at.y, 0.f, most) : std::clamp(s.at.y, 0.f, 1.f) * most};
    }
    auto it = scroll_.find(hash_str(n.id));
    if (it == scroll_.end()) return Point{};
    return Point{0, std::clamp(it->second.offset.y, 0.f, most)};
}

// Rebuilds the keys that drawing gives these nodes by chaining from the root, whose parent key is
// 0. The indices must run parallel to the path, with each one the child's place under the node
// before it.
std::vector<std::uint64_t> Renderer::keys_of(const std::vector<Node*>& path,
                                             const std::vector<std::size_t>& indices) const {
    std::vector<std::uint64_t> keys;
    keys.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) keys.push_back(key_of(*path[i], i ? keys.back() : 0, indices[i]));
    return keys;
}

// Resolves what is under the pointer for the draw that follows. Returns true when the press target
// is a text input or an ImGui item is active.
bool Renderer::prepare(Node& root, const FrameInput& in) {
    hit_ = Hit{};
    // The menu lies over the tree, so it takes the pointer first and leaves the path empty. The
    // rectangle is the one recorded by the previous draw.
    if (open_pick_list_ && menu_rect_.contains(in.mouse)) {
        hit_.on_menu = true;
        return false;
    }
    if (in.mouse_inside) {
        // Hit testing uses the offsets from the last draw, which match what is on the screen. A
        // scrollable with no entry yet counts as unscrolled.
        PointerPath at = pointer_path(root, in.mouse, [this](const PointerPath& to) {
            auto it = scroll_.find(keys_of(to.nodes, to.indices).back());
            return it == scroll_.end() ? Point{} : it->second.offset;
        });
        // The keys have to be computed before the next line moves the nodes out.
        hit_.keys = keys_of(at.nodes, at.indices);
        hit_.path = std::move(at.nodes);
        hit_.on_scrollbar = at.on_scrollbar;
        hit_.press = at.press;
    }
    const Node* h = hit_.press < hit_.path.size() ? hit_.path[hit_.press] : nullptr;
    bool imgui_active = ImGui::GetCurrentContext() && ImGui::IsAnyItemActive();
    return (h && h->kind == Kind::TextInput) || imgui_active;
}

void DrawPass::draw_text_input(Node& n, std::uint64_t key, Rect b, bool hovered) {
    InputStatus status = !n.ext().on_input ? InputStatus::Disabled
                         : r.focused_input_ == key ? InputStatus::Focused
                         : hovered                 ? InputStatus::Hovered
                                                   : InputStatus::Active;
    TextInputStyle st = n.ext().input_style ? n.ext().input_style(theme, status) : default_text_input_style(theme, status);
    rect(b, st.background, st.border, Shadow{});
    float size = n.text_size > 0 ? n.text_size : fonts.default_size();
    ImFont* font = fonts.impl().get(n.font, size);
    float fpx = float(fonts.impl().pixels(size));
    // The key scopes the ImGui id, so inputs can share the label "##input" and still keep separate
    // editing state.
    ImGui::PushID(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(key)));
    ImGui::PushFont(font);
    // ImGui places text by its frame padding, so the vertical padding centres it: a height of 30
    // at scale 2 with a 28 pixel font gives (60 - 28) / 2 = 16. Text taller than the box gets 0.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(n.padding.left * s, std::max(0.f, (b.height * s - fpx) / 2)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
    // The background is already painted by rect above, so ImGui's own frame is made transparent.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, col(st.value));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, col(st.placeholder));
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, col(st.selection));
    ImGui::SetCursorScreenPos(px(b.x, b.y));
    ImGui::SetNextItemWidth(b.width * s);
    if (r.focused_input_ == key && n.ext().value != r.focused_value_) {
        // The program changed the text under the cursor (cleared it after a send, pasted into
        // it): an active ImGui input keeps its own copy, so let go and take the input again.
        if (ImGui::GetActiveID() == ImGui::GetID("##input")) ImGui::ClearActiveID();
        r.refocus_input_ = key;
    }
    if (r.refocus_input_ == key) {
        // Applies to the next item submitted, so it has to come before the input itself.
        ImGui::SetKeyboardFocusHere();
        r.refocus_input_ = 0;
    }
    // ImGui edits a copy. The element's value changes only when the program handles the message
    // and builds a new tree.
    std::string buf = n.ext().value;
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (n.ext().secure) flags |= ImGuiInputTextFlags_Password;
    if (!n.ext().on_input) flags |= ImGuiInputTextFlags_ReadOnly;
    bool enter = ImGui::InputTextWithHint("##input", n.ext().placeholder.c_str(), &buf, flags);
    bool active = ImGui::IsItemActive();
    // The counts must equal the six colours and two style variables pushed above, or the styles
    // leak into later widgets.
    ImGui::PopStyleColor(6);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    ImGui::PopID();
    // The edit is queued before the submit, so a program handling both in one frame has the final
    // text when the submit arrives.
    if (buf != n.ext().value && n.ext().on_input) out.messages.push_back(n.ext().on_input(buf));
    if (enter) {
        if (n.ext().on_submit) out.messages.push_back(n.ext().on_submit());
        r.refocus_input_ = key;  // keep typing after a submit
    }
    if (enter || r.refocus_input_ == key) out.needs_redraw = true;
    // Remembers what the user last saw in the field. If the next frame's value differs, the
    // program changed it: after typing "hi", a value cleared to "" no longer equals "hi" and the
    // input is taken again.
    if (active || enter) r.focused_value_ = buf;
    if (active) {
        r.focused_input_ = key;
        out.text_input_active = true;
        out.ime_rect = b;
    } else if (r.focused_input_ == key && !enter) {
        // Focus went away without Enter. The box was painted as focused above, so another frame is
        // needed to show the change.
        r.focused_input_ = 0;
        out.needs_redraw = true;
    }
}

void DrawPass::draw_scrollable(Node& n, std::uint64_t key, Point off, Color text_color) {
    // The reference is used again after the child is drawn, and nested scrollables may add entries
    // meanwhile, so scroll_ must keep references valid on insertion.
    auto& st = r.scroll_[key];
    Rect b{n.bounds.x - off.x, n.bounds.y - off.y, n.bounds.width, n.bounds.height};
    Point before = st.offset;
    if (!n.id.empty()) {
        auto it = r.pending_snaps_.find(n.id);
        if (it != r.pending_snaps_.end()) {
            const float max = max_offset(n);
            if (it->second.absolute) {
                st.offset.y = std::clamp(it->second.at.y, 0.f, max);
            } else {
                float rel = std::clamp(it->second.at.y, 0.f, 1.f);  // the largest float lands on the end
                st.offset.y = rel * max;
            }
            r.pending_snaps_.erase(it);
        }
    }
    // the wheel scrolls the innermost scrollable under the pointer that can move
    if (in.wheel_y != 0 && !r.hit_.keys.empty()) {
        std::uint64_t target = 0;
        for (std::size_t i = r.hit_.path.size(); i-- > 0;) {
            Node* pn = r.hit_.path[i];
            if (pn->kind == Kind::Scrollable && content_overflows(*pn)) {
                target = r.hit_.keys[i];
                break;
            }
        }
        if (target == key) st.offset.y -= in.wheel_y * kWheelStep;
    }
    // scrollbar drag
    float track = b.height;
    // The thumb is to the track as the box is to the content: a box of 200 over content of 1000
    // gives 40, leaving a span of 160. It never shrinks below 24, so it stays easy to grab.
    float thumb_h = content_overflows(n) ? std::max(24.f, track * b.height / n.content_size.height) : track;
    // At least 1, because the drag below divides by it and a thumb filling the track would leave
    // 0.
    float span = std::max(1.f, track - thumb_h);
    bool on_bar = hot_key() == key && r.hit_.on_scrollbar;
    if (on_bar && in.pressed[0]) {
        float thumb_y = b.y + (max_offset(n) > 0 ? st.offset.y / max_offset(n) : 0) * span;
        // A press on the thumb keeps its distance from the thumb's top, so nothing jumps. A press
        // elsewhere on the bar centres the thumb on the pointer.
        if (in.mouse.y >= thumb_y && in.mouse.y < thumb_y + thumb_h) r.scrollbar_grab_ = in.mouse.y - thumb_y;
        else r.scrollbar_grab_ = thumb_h / 2;
        r.dragging_scrollbar_ = key;
    }
    if (r.dragging_scrollbar_ == key && in.down[0]) {
        // Continues the example above: with the bar at y = 20, a grab of 10 and the mouse at 110,
        // rel is 80 / 160 = 0.5, half of the 800 range, so the offset is 400. The pointer may
        // leave the bar while dragging.
        float rel = (in.mouse.y - r.scrollbar_grab_ - b.y) / span;
        st.offset.y = std::clamp(rel, 0.f, 1.f) * max_offset(n);
    }
    // Covers the wheel step, which is not clamped above, and also pulls back an offset left too
    // large when the content shrank.
    st.offset.y = std::clamp(st.offset.y, 0.f, max_offset(n));
    st.offset.x = 0;
    if (st.offset != before) ++r.scroll_changes_;
    if (st.offset != before || !st.seen) {
        // The first draw only marks the state as seen. It sends no message and asks for no redraw,
        // even when a pending snap has set the offset.
        if (st.seen && n.ext().on_scroll) {
            float mo = max_offset(n);
            Viewport v{st.offset, Point{0, mo > 0 ? st.offset.y / mo : 0}, n.bounds,
                       Rect{n.bounds.x, n.bounds.y, n.content_size.width, n.content_size.height}};
            out.messages.push_back(n.ext().on_scroll(v));
        }
        if (st.seen) out.needs_redraw = true;
        st.seen = true;
    }
    if (!n.id.empty()) r.scroll_ids_[n.id] = key;

    push_clip(b);
    Node& c = *n.children[0];
    // The scroll offset is added to off and subtracted from each node's bounds: content at y = 500
    // with an offset of 400 is drawn at 100.
    draw(c, r.key_of(c, key, 0), Point{off.x + st.offset.x, off.y + st.offset.y}, text_color);
    pop_clip();

    if (content_overflows(n)) {
        ScrollbarStyle sb = default_scrollbar_style(theme, on_bar || r.dragging_scrollbar_ == key);
        float thumb_y = b.y + (max_offset(n) > 0 ? st.offset.y / max_offset(n) : 0) * span;
        float x = b.right() - sb.width - 2;
        if (sb.rail.a > 0) dl->AddRectFilled(px(x, b.y), px(x + sb.width, b.bottom()), col(sb.rail), sb.width * s / 2);
        dl->AddRectFilled(px(x, thumb_y), px(x + sb.width, thumb_y + thumb_h), col(sb.scroller), sb.width * s / 2);
    }
}

// Paints one node and handles its input, then recurses where the kind has children. b is the
// node's box after scrolling, while n.bounds stays in layout coordinates. text_color is passed
// down until a container or button replaces it.
void DrawPass::draw(Node& n, std::uint64_t key, Point off, Color text_color) {
    Rect b{n.bounds.x - off.x, n.bounds.y - off.y, n.bounds.width, n.bounds.height};
    // The node address is checked too, since two nodes with the same id have the same key.
    const bool is_hot = hot_key() == key && hot() == &n;
    // Keeps the shortest positive delay in the tree: 500 followed by 200 leaves 200.
    if (n.redraw_after_ms > 0 && (out.redraw_in_ms <= 0 || n.redraw_after_ms < out.redraw_in_ms))
        out.redraw_in_ms = n.redraw_after_ms;
    // Runs whenever the node is drawn, so a node culled by draw_children does not get it.
    if (n.extra && n.extra->on_shown) n.extra->on_shown(s);
    switch (n.kind) {
        case Kind::Space: break;
        case Kind::Rule: {
            Color c = n.ext().rule_color.value_or(theme.extended().background_strong);
            dl->AddRectFilled(px(b.x, b.y), px(b.right(), b.bottom()), col(c));
            break;
        }
        case Kind::Row:
        case Kind::Column:
        case Kind::Stack:
        case Kind::Lazy:
        case Kind::List:
        case Kind::MouseArea:
            if (n.kind == Kind::MouseArea && is_hot) {
                if (in.pressed[0] && n.on_press) out.messages.push_back(n.on_press());
                if (in.released[0] && n.ext().on_release) out.messages.push_back(n.ext().on_release());
                if (in.pressed[1] && n.ext().on_right_press) out.messages.push_back(n.ext().on_right_press());
            }
            draw_children(n, key, off, text_color);
            break;
        case Kind::Tooltip:
            // Only noted here and drawn after the whole tree, so the tip covers widgets that come
            // later. Child 0 is the anchor drawn in place, and child 1 is the tip.
            if (std::find(r.hit_.path.begin(), r.hit_.path.end(), &n) != r.hit_.path.end()) tooltips.push_back(&n);
            draw(*n.children[0], r.key_of(*n.children[0], key, 0), off, text_color);
            break;
        case Kind::Container: {
            Color tc = text_color;
            if (n.container_style) {
                ContainerStyle st = n.container_style(theme);
                rect(b, st.background, st.border, st.shadow);
                if (st.text_color) tc = *st.text_color;
            }
            if (n.clip) push_clip(b);
            draw_children(n, key, off, tc);
            if (n.clip) pop_clip();
            break;
        }
        case Kind::Button: {
            // Worked out before pressed_ is set below, so the pressed look begins on the frame
            // after the press.
            Status status = !n.on_press                                  ? Status::Disabled
                            : (is_hot && r.pressed_ == key && in.down[0]) ? Status::Pressed
                            : is_hot                                     ? Status::Hovered
                                                                         : Status::Active;
            if (is_hot && n.on_press) {
                if (in.pressed[0]) r.pressed_ = key;
                // A click needs press and release on the same button. Sliding off before release
                // gives no message, while both events in one frame still count because the press
                // is recorded first.
                if (in.released[0] && r.pressed_ == key) out.messages.push_back(n.on_press());
            }
            ButtonStyle st = n.button_style ? n.button_style(theme, status) : default_button_style(theme, status);
            rect(b, st.background, st.border, st.shadow);
            draw_children(n, key, off, st.text_color);
            break;
        }
        case Kind::Text: {
            if (is_hot && n.on_link) {
                if (const Span* sp = link_at(n, b)) {
                    if (in.pressed[0]) r.pressed_link_ = *sp->link;
                    // Compares link targets rather than spans, so a link broken into several runs
                    // or spans still works when the release lands on another part of it.
                    if (in.released[0] && r.pressed_link_ == *sp->link) out.messages.push_back(n.on_link(*sp->link));
                }
            }
            text_runs(n, b, text_color, true);
            break;
        }
        case Kind::TextEditor: {
            auto [sa, sb] = n.content ? n.content->selection() : std::pair<std::size_t, std::size_t>{0, 0};
            if (sb > sa) {
                Color sel = theme.palette().primary.with_alpha(0.3f);
                Rect tb{b.x + n.text_offset.x, b.y + n.text_offset.y, b.width, b.height};
                for (const auto& run : n.runs()) {
                    // Cuts the selection down to this run: bytes 3 to 12 against a run of 5 to 10
                    // highlight 5 to 10. Runs outside the selection come out empty and are
                    // skipped.
                    std::size_t a = std::max<std::size_t>(sa, run.begin), e = std::min<std::size_t>(sb, run.end);
                    if (a >= e) continue;
                    const std::string& t = n.spans[run.span].text;
                    float x0 = fonts.measure(run.font, run.size, std::string_view(t).substr(run.begin, a - run.begin));
                    float x1 = fonts.measure(run.font, run.size, std::string_view(t).substr(run.begin, e - run.begin));
                    dl->AddRectFilled(px(tb.x + run.box.x + x0, tb.y + run.box.y),
                                      px(tb.x + run.box.x + x1, tb.y + run.box.bottom()), col(sel));
                }
            }
            if (n.on_action && n.content) {
                Point rel{in.mouse.x - b.x, in.mouse.y - b.y};
                if (is_hot && in.pressed[0]) {
                    std::size_t at = offset_at(fonts, n, rel);
                    auto kind = in.double_click ? EditorAction::Kind::SelectWord : EditorAction::Kind::Click;
                    out.messages.push_back(n.on_action(EditorAction{kind, at}));
                    // After a double click dragging stays off, so holding the button does not
                    // replace the selected word with a drag selection.
                    r.selecting_editor_ = in.double_click ? 0 : key;
                    r.focused_editor_ = *n.content;
                } else if (r.selecting_editor_ == key && in.down[0]) {
                    std::size_t at = offset_at(fonts, n, rel);
                    // A position equal to either end of the selection sends nothing, so a pointer
                    // held still does not repeat the message each frame.
                    if (at != n.content->selection().second && at != n.content->selection().first)
                        out.messages.push_back(n.on_action(EditorAction{EditorAction::Kind::Drag, at}));
                }
                // Compares the address of the text and not its characters, so two editors with
                // equal text in separate storage are told apart.
                if (in.select_all && r.focused_editor_ && r.focused_editor_->text().data() == n.content->text().data())
                    out.messages.push_back(n.on_action(EditorAction{EditorAction::Kind::SelectAll, 0}));
            }
            text_runs(n, b, text_color, false);
            break;
        }
        case Kind::TextInput: draw_text_input(n, key, b, is_hot); break;
        case Kind::Scrollable: draw_scrollable(n, key, off, text_color); break;
        case Kind::Image: {
            // A zero width or height would be a divisor in the fit below.
            if (!n.ext().image || n.ext().image->width == 0 || n.ext().image->height == 0) break;
            float iw = float(n.ext().image->width), ih = float(n.ext().image->height);
            // The smaller ratio fits the whole image and keeps its shape. An image of 400 by 200
            // in a box of 100 by 100 gets 0.25, is drawn 100 by 50 and sits 25 down.
            float k = std::min(b.width / iw, b.height / ih);
            float w = iw * k, h = ih * k;
            float x = b.x + (b.width - w) / 2, y = b.y + (b.height - h) / 2;
            // Without a texture source, or when it returns 0, a plain rectangle holds the image's
            // place.
            std::uintptr_t tex = r.textures_ ? r.textures_(*n.ext().image) : 0;
            if (tex) dl->AddImage(reinterpret_cast<ImTextureID>(tex), px(x, y), px(x + w, y + h));
            else dl->AddRectFilled(px(x, y), px(x + w, y + h), col(theme.extended().background_strong));
            break;
        }
        case Kind::Slider: {
            Status status = !n.ext().on_change ? Status::Disabled
                            : r.dragging_slider_ == key ? Status::Pressed
                            : is_hot ? Status::Hovered
                                     : Status::Active;
            SliderStyle st = default_slider_style(theme, status);
            float range = n.ext().range_max - n.ext().range_min;
            float rad = st.handle_radius;
            float x0 = b.x + rad, x1 = b.right() - rad;
            if (is_hot && in.pressed[0] && n.ext().on_change) {
                r.dragging_slider_ = key;
                // Starting from the current value means a press that maps to that same value sends
                // no message.
                r.last_slider_value_ = n.ext().slider_value;
            }
            if (r.dragging_slider_ == key && in.down[0] && range > 0) {
                float t = std::clamp((in.mouse.x - x0) / std::max(1.f, x1 - x0), 0.f, 1.f);
                float v = n.ext().range_min + t * range;
                // Steps count from range_min, and the clamp after it matters when the range is not
                // a whole number of steps. For 0 to 10 with step 4, 7 becomes 8, while 10 rounds
                // up to 12 and is clamped back to 10.
                if (n.ext().step > 0) v = n.ext().range_min + std::round((v - n.ext().range_min) / n.ext().step) * n.ext().step;
                v = std::clamp(v, n.ext().range_min, n.ext().range_max);
                if (v != r.last_slider_value_) {
                    r.last_slider_value_ = v;
                    out.messages.push_back(n.ext().on_change(v));
                }
            }
            // Tests the drag and not the pointer position, so releasing away from the slider still
            // ends it and sends the release message.
            if (r.dragging_slider_ == key && in.released[0]) {
                r.dragging_slider_ = 0;
                if (n.ext().on_slide_release) out.messages.push_back(n.ext().on_slide_release());
            }
            // The handle follows the program's value and not the drag, so it moves only once the
            // program has applied the change.
            float t = range > 0 ? std::clamp((n.ext().slider_value - n.ext().range_min) / range, 0.f, 1.f) : 0.f;
            float cy = b.y + b.height / 2;
            float hx = x0 + t * (x1 - x0);
            dl->AddRectFilled(px(x0, cy - 2), px(x1, cy + 2), col(st.rail), 2 * s);
            dl->AddRectFilled(px(x0, cy - 2), px(hx, cy + 2), col(st.filled), 2 * s);
            dl->AddCircleFilled(px(hx, cy), rad * s, col(st.handle), 20);
            break;
        }
        case Kind::PickList: {
            Status status = !n.ext().on_select ? Status::Disabled : is_hot ? Status::Hovered : Status::Active;
            PickListStyle st = default_pick_list_style(theme, status);
            rect(b, st.background, st.border, Shadow{});
            float size = n.text_size > 0 ? n.text_size : fonts.default_size();
            ImFont* font = fonts.impl().get(n.font, size);
            float fpx = float(fonts.impl().pixels(size));
            const std::string& label = n.ext().selected ? *n.ext().selected : n.ext().placeholder;
            Color tc = n.ext().selected ? st.text : st.placeholder;
            // Leaves a strip as wide as the font size for the arrow, so a long label is cut off
            // before it.
            dl->PushClipRect(px(b.x, b.y), px(b.right() - size, b.bottom()), true);
            dl->AddText(font, fpx, px(b.x + n.padding.left, b.y + (b.height - fpx / s) / 2), col(tc), label.c_str());
            dl->PopClipRect();
            float cx = b.right() - n.padding.right - size / 3, cy = b.y + b.height / 2;
            float a = size / 4;
            dl->AddTriangleFilled(px(cx - a, cy - a / 2), px(cx + a, cy - a / 2), px(cx, cy + a / 2), col(st.handle));
            if (is_hot && in.pressed[0] && n.ext().on_select) {
                // A second press on the same list closes it, and a press on another list moves the
                // single open menu there.
                r.open_pick_list_ = r.open_pick_list_ == key ? 0 : key;
                out.needs_redraw = true;
            }
            if (r.open_pick_list_ == key) draw_pick_list_menu(n, key);
            break;
        }
    }
}

void DrawPass::draw_pick_list_menu(Node& n, std::uint64_t key) {
    (void)key;
    Rect b = n.bounds;
    float size = n.text_size > 0 ? n.text_size : fonts.default_size();
    float item_h = fonts.line_height(n.font, size) * 1.3f + n.padding.vertical();
    float h = item_h * float(n.ext().options.size());
    float y = b.bottom();
    // Flips above the box only when the menu would overrun the bottom and fits above. With a
    // viewport of 600, a box from 560 to 590 and a menu 120 high, 710 is too low, so y becomes
    // 440. If neither side has room it stays below.
    if (y + h > viewport.height && b.y - h >= 0) y = b.y - h;
    // Kept for the next prepare, which gives the menu the pointer before the tree.
    r.menu_rect_ = Rect{b.x, y, b.width, h};
    // drawn on the foreground so it lies over everything drawn later in the tree
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    PickListStyle st = default_pick_list_style(theme, Status::Active);
    ImFont* font = fonts.impl().get(n.font, size);
    float fpx = float(fonts.impl().pixels(size));
    fg->AddRectFilled(px(b.x, y), px(b.right(), y + h), col(st.menu_background), 2 * s);
    for (std::size_t i = 0; i < n.ext().options.size(); ++i) {
        Rect ir{b.x, y + item_h * float(i), b.width, item_h};
        bool hovered = r.hit_.on_menu && ir.contains(in.mouse);
        if (hovered) fg->AddRectFilled(px(ir.x, ir.y), px(ir.right(), ir.bottom()), col(st.menu_hover));
        fg->AddText(font, fpx, px(ir.x + n.padding.left, ir.y + (item_h - fpx / s) / 2), col(st.text),
                    n.ext().options[i].c_str());
        // Chooses on release, so the press that opened the menu does not also pick an item.
        if (hovered && in.released[0]) {
            out.messages.push_back(n.ext().on_select(n.ext().options[i]));
            r.open_pick_list_ = 0;
            out.needs_redraw = true;
        }
    }
}

// Needs an ImGui frame in progress and the hit_ that prepare made for the same tree. Input state
// shared between widgets is reset only after both the tree and the tooltips have been drawn.
FrameOutput Renderer::draw(Node& root, const Theme& theme, const FrameInput& in, Size viewport) {
    FrameOutput out;
    ImGuiIO& io = ImGui::GetIO();
    const float s = fonts_.scale();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
    ImGui::Begin("##kelu", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(2);

    // a press outside an open menu closes it
    bool menu_was_open = open_pick_list_ != 0;
    if (open_pick_list_ && in.pressed[0] && !hit_.on_menu) {
        Node* h = hit_.press < hit_.path.size() ? hit_.path[hit_.press] : nullptr;
        // A press on a pick list is left to that list's own toggle. Closing the menu here first
        // would make the toggle open it again.
        if (!h || h->kind != Kind::PickList) open_pick_list_ = 0;
    }
    // Only an open list that is drawn sets it again, so a menu whose list has left the tree stops
    // catching the pointer.
    menu_rect_ = Rect{};

    DrawPass pass{*this, fonts_, theme, in, out, viewport, ImGui::GetWindowDrawList(), s, {}, {}};
    // The outermost clip also gives draw_children something to cull against from the root down.
    pass.push_clip(Rect{0, 0, viewport.width, viewport.height});
    pass.draw(root, key_of(root, 0, 0), Point{}, theme.palette().text);
    pass.pop_clip();

    // tooltips over everything else
    for (Node* t : pass.tooltips) {
        Node& tip = *t->children[1];
        // Laid out twice: at the origin to learn its size, which the placement needs, and again
        // below at the final position.
        Size ts = layout_at(tip, Limits{0, 0, viewport.width, viewport.height}, Point{}, fonts_);
        Rect cb = t->children[0]->bounds;  // not shifted: tooltips inside scrollables show at content position
        for (std::size_t i = 0; i < hit_.path.size(); ++i)
            if (hit_.path[i] == t) {
                // shift by the scroll offsets of the enclosing scrollables
                for (std::size_t k = 0; k < i; ++k)
                    if (hit_.path[k]->kind == Kind::Scrollable) cb.y -= scroll_[hit_.keys[k]].offset.y;
            }
        Point at;
        switch (t->ext().tooltip_position) {
            case TooltipPosition::Top: at = {cb.x + (cb.width - ts.width) / 2, cb.y - ts.height - t->ext().gap}; break;
            case TooltipPosition::Bottom: at = {cb.x + (cb.width - ts.width) / 2, cb.bottom() + t->ext().gap}; break;
            case TooltipPosition::Left: at = {cb.x - ts.width - t->ext().gap, cb.y + (cb.height - ts.height) / 2}; break;
            case TooltipPosition::Right: at = {cb.right() + t->ext().gap, cb.y + (cb.height - ts.height) / 2}; break;
            case TooltipPosition::FollowCursor: at = {in.mouse.x + 12, in.mouse.y + 12}; break;
        }
        // Keeps the tip on the screen: 100 wide in a viewport of 800, it moves from 750 to 700.
        // The inner max keeps the upper bound from going negative when the tip is larger than the
        // viewport, and such a tip starts at 0.
        at.x = std::clamp(at.x, 0.f, std::max(0.f, viewport.width - ts.width));
        at.y = std::clamp(at.y, 0.f, std::max(0.f, viewport.height - ts.height));
        layout_at(tip, Limits{0, 0, viewport.width, viewport.height}, at, fonts_);
        DrawPass tp{*this, fonts_, theme, in, out, viewport, ImGui::GetForegroundDrawList(), s, {}, {}};
        // This pass starts with no clip, so nothing in the tip is culled.
        tp.draw(tip, 0xC0FFEEull, Point{}, theme.palette().text);
    }
    ImGui::End();

    // Opening or closing a menu changes what the next frame shows and how prepare resolves the
    // pointer.
    if (menu_was_open != (open_pick_list_ != 0)) out.needs_redraw = true;
    // An active ImGui input handles copy itself, so the editor's selection must not replace it.
    if (in.copy && focused_editor_ && !ImGui::IsAnyItemActive()) {
        std::string sel = focused_editor_->selected_text();
        if (!sel.empty()) out.copy_text = std::move(sel);
    }
    // Cleared only now, since the widgets compare against these fields while drawing to recognise
    // their release. This also ends a drag whose widget was not drawn in this frame.
    if (in.released[0]) {
        pressed_ = 0;
        pressed_link_.clear();
        dragging_scrollbar_ = 0;
        selecting_editor_ = 0;
        if (dragging_slider_) dragging_slider_ = 0;
    }

    // cursor of the widget under the pointer
    if (hit_.on_menu) out.cursor = Cursor::Pointer;
    else if (!hit_.path.empty()) {
        // Without a press target the deepest node under the pointer decides. A cursor set on the
        // node wins over the default for its kind.
        Node& h = hit_.press < hit_.path.size() ? *hit_.path[hit_.press] : *hit_.path.back();
        if (h.cursor != Cursor::Default) out.cursor = h.cursor;
        else if (h.kind == Kind::Text && h.on_link) out.cursor = Cursor::Pointer;
        else if (h.kind == Kind::TextEditor || h.kind == Kind::TextInput) out.cursor = Cursor::Text;
        else if (h.kind == Kind::Button || h.kind == Kind::PickList) out.cursor = h.on_press || h.ext().on_select ? Cursor::Pointer : Cursor::Default;
    }
    return out;
}

}  // namespace gui
