/*
 * Turns a tree of nodes into absolute boxes. layout_at first runs layout_node, which recurses from
 * limits to sizes and leaves positions relative to the parent, then to_absolute adds up the
 * corners, and finally the rows of lists are built for the part in view. Text layouts, built
 * subtrees, row heights and list positions are cached in the FontSet and stamped with the number
 * of the layout that last used them, which decides what is let go. A change of font generation
 * empties these caches, since the sizes in them came from the old fonts.
 */
#include "platform/gui/layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gui/fonts_impl.h"

namespace gui {

namespace {

// State of one layout_at call, handed down by reference. scrollables works as a stack whose last
// entry is the innermost; lists gathers work for the placing step after the sizes are known.
struct Ctx {
    FontSet& fonts;
    const LayoutScrollFn& scroll;
    std::vector<Node*> scrollables;               // those around the node being laid out
    std::vector<std::pair<Node*, Node*>> lists;   // lists laid out, each with its scrollable
};

// Turns a length into pixels. With min 0, max 300 and content 80, Fill gives 300 and Shrink 80;
// with an infinite max, Fill gives 80 too, because there is no end to fill to. The upper bound is
// raised to min where needed, since std::clamp requires ordered bounds.
float resolve(Length l, float min, float max, float content) {
    switch (l.kind) {
        case Length::Kind::Fixed: return std::clamp(l.value, min, std::max(min, max));
        case Length::Kind::Fill:
        case Length::Kind::FillPortion:
            return std::isfinite(max) ? std::max(min, max) : std::max(min, content);
        case Length::Kind::Shrink: break;
    }
    return std::clamp(content, min, std::max(min, max));
}

// Applies the node's own width/height constraints to the limits it was given.
Limits constrain(const Node& n, Limits lim) {
    // Maxima are lowered first and minima then pulled under them, so the range stays ordered. A
    // fixed length becomes min = max: a fixed 400 under limits 0 to 500 and a max_width of 300
    // ends as exactly 300.
    lim.max_width = std::min(lim.max_width, n.max_width);
    lim.max_height = std::min(lim.max_height, n.max_height);
    lim.min_width = std::min(lim.min_width, lim.max_width);
    lim.min_height = std::min(lim.min_height, lim.max_height);
    if (n.width.kind == Length::Kind::Fixed) {
        float w = std::clamp(n.width.value, lim.min_width, lim.max_width);
        lim.min_width = lim.max_width = w;
    }
    if (n.height.kind == Length::Kind::Fixed) {
        float h = std::clamp(n.height.value, lim.min_height, lim.max_height);
        lim.min_height = lim.max_height = h;
    }
    return lim;
}

// Limits for the content inside the padding. They stop at zero when the padding is larger than the
// box, and an infinite maximum stays infinite.
Limits shrink_by(Limits l, const Padding& p) {
    l.max_width = std::max(0.f, l.max_width - p.horizontal());
    l.max_height = std::max(0.f, l.max_height - p.vertical());
    l.min_width = std::max(0.f, l.min_width - p.horizontal());
    l.min_height = std::max(0.f, l.min_height - p.vertical());
    return l;
}

// With 40 pixels of room, Center moves by 20 and End by 40. Content that is too large gives
// negative room and stays at the start instead of sticking out before it.
float align_offset(Align a, float room) {
    if (room <= 0) return 0;
    return a == Align::Center ? room / 2 : a == Align::End ? room : 0;
}

Size layout_node(Node& n, Limits lim, Ctx& cx);

Size layout_text_uncached(Node& n, float max_w, Ctx& cx);

// Folds one value into a hash, with the result depending on the order of the calls. The
// multiplication carries changes upwards, so the shift brings high bits back down to the low ones,
// which pick the slot in TextCache.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

template <class T>
std::uint64_t bits_of(T v) {
    // Copies the raw bytes into a zeroed integer, so a float can be hashed exactly. T must be
    // trivially copyable and no larger than 8 bytes.
    std::uint64_t out = 0;
    std::memcpy(&out, &v, sizeof(v));
    return out;
}

// Places text runs inside `max_w`; returns the content size. Layouts are cached by text,
// fonts and width, since views are rebuilt with mostly the same texts.
Size layout_text(Node& n, float max_w, Ctx& cx) {
    auto& fi = cx.fonts.impl();
    // The stored sizes were measured with the fonts of one generation, so they go together when it
    // changes.
    if (fi.cache_generation != fi.generation) {
        fi.text_cache.clear();
        fi.tree_cache.clear();
        fi.row_heights.clear();
        fi.list_memos.clear();
        fi.cache_generation = fi.generation;
    }
    // The hash has to cover whatever changes the runs: width, sizes, fonts, alignment, wrapping
    // and the text of the spans. A new property that affects text layout must be mixed in here as
    // well.
    std::uint64_t h = mix(bits_of(max_w), bits_of(n.text_size));
    h = mix(h, std::uint64_t(n.font) | std::uint64_t(n.align_x) << 8 | std::uint64_t(n.wrap) << 16 |
                   std::uint64_t(n.spans.size()) << 24);
    std::uint64_t text_bytes = 0;
    for (const auto& sp : n.spans) {
        // The added 1 keeps a span that names font 0 apart from a span without a font, and -1
        // stands for a missing size.
        h = mix(h, (sp.font ? std::uint64_t(*sp.font) + 1 : 0) | bits_of(sp.size.value_or(-1.f)) << 8);
        h = mix(h, std::hash<std::string_view>{}(sp.text));
        h = mix(h, sp.text.size());
        text_bytes += sp.text.size();
    }
    // Hash 0 marks an empty slot in the cache, so a real 0 is moved to 1.
    if (h == 0) h = 1;
    // The text itself is not compared, just the hash and the total byte count. A hit shares the
    // stored runs with the node and renews the entry's stamp.
    if (auto* hit = fi.text_cache.find(h, text_bytes)) {
        hit->used = fi.layouts;
        n.text_layout = hit->runs;
        return hit->size;
    }
    Size s = layout_text_uncached(n, max_w, cx);
    // False when measuring moved the font generation on; the result then belongs to fonts already
    // replaced and is not kept.
    if (fi.cache_generation == fi.generation)
        fi.text_cache.insert(FontSet::Impl::CachedText{h, fi.layouts, s, text_bytes, n.text_layout});
    return s;
}

// Texts up to this many bytes are measured whole before they are broken into lines.
constexpr std::size_t kMeasureWhole = 4096;

// Breaks lines greedily. A run is one piece of one span on one line, with byte offsets into that
// span's text and a box relative to the text block. x carries over from span to span, so
// differently styled spans share a line.
Size layout_text_uncached(Node& n, float max_w, Ctx& cx) {
    std::vector<TextRun> runs;
    float x = 0, y = 0, line_h = 0, widest = 0;
    std::size_t line_first = 0;
    // Without a finite width there is nothing to wrap against, and lines end at newlines alone.
    const bool wrap = n.wrap && std::isfinite(max_w);
    // Closes the line made of the runs from line_first on: aligns them, gives them the common line
    // height and moves y below them. min_h keeps a line without text from collapsing to zero.
    auto finish_line = [&](float min_h) {
        line_h = std::max(line_h, min_h);
        widest = std::max(widest, x);
        // align the finished line
        if (n.align_x != Align::Start && std::isfinite(max_w)) {
            // A 60 wide line in a max_w of 100 moves right by 20 for Center and by 40 for End.
            float off = align_offset(n.align_x, max_w - x);
            for (std::size_t i = line_first; i < runs.size(); ++i) runs[i].box.x += off;
        }
        for (std::size_t i = line_first; i < runs.size(); ++i) runs[i].box.height = line_h;
        y += line_h;
        x = 0;
        line_h = 0;
        line_first = runs.size();
    };
    for (std::uint32_t si = 0; si < n.spans.size(); ++si) {
        const Span& sp = n.spans[si];
        Font font = sp.font.value_or(n.font);
        // The span's size wins over the node's, and a node size of 0 falls back to the default of
        // the font set.
        float size = sp.size.value_or(n.text_size > 0 ? n.text_size : cx.fonts.default_size());
        cx.fonts.require(font, size, sp.text);
        // Text inputs and pick lists use the same factor for their height: a font line of 20
        // becomes 26.
        float lh = cx.fonts.line_height(font, size) * 1.3f;
        line_h = std::max(line_h, lh);
        std::string_view t = sp.text;
        std::size_t pos = 0;
        while (pos <= t.size()) {
            std::size_t nl = t.find('\n', pos);
            std::size_t seg_end = nl == std::string_view::npos ? t.size() : nl;
            std::size_t p = pos;
            while (p < seg_end) {
                std::string_view rest = t.substr(p, seg_end - p);
                std::size_t take = rest.size();
                float full = -1;
                if (wrap) {
                    const float room = max_w - x;
                    // a short rest is measured whole; a long one only as far as one line reaches,
                    // so a long text costs its length once rather than once per line
                    if (rest.size() <= kMeasureWhole) full = cx.fonts.measure(font, size, rest);
                    if (full < 0 || full > room) {
                        // full was the width of the whole rest, which does not fit, so the shorter
                        // piece is measured on its own below.
                        full = -1;
                        take = cx.fonts.wrap_position(font, size, rest, room);
                    }
                    // Nothing fits in the room left. If the line already holds something, it is
                    // closed and the same position tried again with x at 0; the second try has the
                    // whole width, so this cannot repeat forever.
                    if (take == 0) {
                        if (x > 0) {
                            finish_line(lh);
                            continue;
                        }
                        // not even one character fits an empty line: take one anyway
                        take = 1;
                        while (take < rest.size() && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80) ++take;
                    }
                }
                std::string_view piece = rest.substr(0, take);
                float w = full >= 0 ? full : cx.fonts.measure(font, size, piece);
                line_h = std::max(line_h, lh);  // every line is as high as its tallest piece
                // The offsets leave out newlines and the blanks skipped after a wrap, so the runs
                // of a span need not join up.
                runs.push_back(TextRun{si, std::uint32_t(p), std::uint32_t(p + take), Rect{x, y, w, lh}, size, font});
                x += w;
                p += take;
                if (p < seg_end) {
                    // wrapped: skip the blanks that start the next line
                    finish_line(lh);
                    while (p < seg_end && (t[p] == ' ' || t[p] == '\t')) ++p;
                }
            }
            if (nl == std::string_view::npos) break;
            // line_h was reset by the line before, so passing lh is what gives the empty line in
            // two newlines in a row its height.
            finish_line(lh);
            pos = nl + 1;
        }
    }
    // Closes the last line. An empty text still becomes one line high, while a newline at the very
    // end adds no further line.
    if (x > 0 || runs.empty() || line_first < runs.size()) {
        // Without spans no line height was set in the loop, so the node's own font supplies it.
        if (runs.empty() && n.spans.empty()) line_h = cx.fonts.line_height(n.font, n.text_size > 0 ? n.text_size : cx.fonts.default_size()) * 1.3f;
        finish_line(0);
    }
    // Shared and constant, so the node and the cache can hold the same runs without a copy.
    n.text_layout = std::make_shared<const std::vector<TextRun>>(std::move(runs));
    return {widest, y};
}

// Row (horizontal = true) or column.
Size layout_flex(Node& n, Limits lim, bool horizontal, Ctx& cx) {
    // Works in passes: children that do not fill the main axis take their size first, filling ones
    // share what remains, then children that fill the cross axis are laid out again at its final
    // size, and last the children get their places.
    lim = constrain(n, lim);
    Limits inner = shrink_by(lim, n.padding);
    // These helpers map width and height to main and cross axis, so the passes below serve rows
    // and columns alike.
    auto main_of = [&](Size s) { return horizontal ? s.width : s.height; };
    auto cross_of = [&](Size s) { return horizontal ? s.height : s.width; };
    auto main_len = [&](const Node& c) { return horizontal ? c.fluid_width() : c.fluid_height(); };
    auto cross_len = [&](const Node& c) { return horizontal ? c.fluid_height() : c.fluid_width(); };
    const float max_main = horizontal ? inner.max_width : inner.max_height;
    const float max_cross = horizontal ? inner.max_height : inner.max_width;
    const std::size_t count = n.children.size();
    // Spacing lies between children, not around them: three children with spacing 8 lose 16.
    const float gaps = count > 1 ? n.spacing * float(count - 1) : 0.f;
    const float avail = std::max(0.f, max_main - gaps);

    auto make_limits = [&](float main_min, float main_max, float cross_min, float cross_max) {
        return horizontal ? Limits{main_min, cross_min, main_max, cross_max}
                          : Limits{cross_min, main_min, cross_max, main_max};
    };

    // each child's size is kept in its bounds
    auto size_of = [&](std::size_t i) { return Size{n.children[i]->bounds.width, n.children[i]->bounds.height}; };
    float used = 0, total_portion = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Node& c = *n.children[i];
        // With infinite room a share cannot be worked out, so a filling child is then laid out by
        // its content like the others.
        if (main_len(c).is_fill() && std::isfinite(avail)) {
            total_portion += main_len(c).portion();
            continue;
        }
        // Earlier children come first: with 300 available and two children that want 200, the
        // second is limited to 100.
        layout_node(c, make_limits(0, std::max(0.f, avail - used), 0, max_cross), cx);
        used += main_of(size_of(i));
    }
    if (total_portion > 0) {
        // With 200 remaining and portions 1 and 2, the first child gets floor(66.67) = 66 and the
        // last 200 - 66 = 134, so no pixel is lost.
        float remaining = std::max(0.f, avail - used);
        float given = 0, portions_left = total_portion;
        for (std::size_t i = 0; i < count; ++i) {
            Node& c = *n.children[i];
            if (!main_len(c).is_fill()) continue;
            portions_left -= main_len(c).portion();
            // whole pixels; the last fill child takes what rounding left over
            float share = portions_left <= 0 ? remaining - given
                                             : std::floor(remaining * main_len(c).portion() / total_portion);
            given += share;
            // Equal minimum and maximum force the child to its share.
            layout_node(c, make_limits(share, share, 0, max_cross), cx);
            used += main_of(size_of(i));
        }
    }
    // Children that fill the cross axis do not count here, so a filling divider takes the height
    // of a row instead of setting it. With an infinite cross axis they count by their content.
    float content_cross = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (!cross_len(*n.children[i]).is_fill() || !std::isfinite(max_cross))
            content_cross = std::max(content_cross, cross_of(size_of(i)));
    float content_main = used + gaps;
    // a row or column with filling children takes all the room it is given
    if (total_portion > 0) content_main = std::max(content_main, max_main);

    Size own;
    float pw = n.padding.horizontal(), ph = n.padding.vertical();
    if (horizontal) {
        own.width = resolve(n.fluid_width(), lim.min_width, lim.max_width, content_main + pw);
        own.height = resolve(n.fluid_height(), lim.min_height, lim.max_height, content_cross + ph);
    } else {
        own.width = resolve(n.fluid_width(), lim.min_width, lim.max_width, content_cross + pw);
        own.height = resolve(n.fluid_height(), lim.min_height, lim.max_height, content_main + ph);
    }
    const float inner_main = horizontal ? own.width - pw : own.height - ph;
    const float inner_cross = horizontal ? own.height - ph : own.width - pw;

    // children that fill the cross axis take the final cross size
    for (std::size_t i = 0; i < count; ++i) {
        Node& c = *n.children[i];
        // A second layout is spared when the child already has the final cross size.
        if (!cross_len(c).is_fill() || cross_of(size_of(i)) == inner_cross) continue;
        // Pins the main size found earlier, so laying out again cannot disturb the sharing of the
        // main axis.
        float m = main_of(size_of(i));
        layout_node(c, make_limits(m, m, inner_cross, inner_cross), cx);
    }

    // The children move as one block on the main axis, while cross alignment below is worked out
    // per child.
    float pos = align_offset(horizontal ? n.align_x : n.align_y, inner_main - content_main);
    for (std::size_t i = 0; i < count; ++i) {
        Node& c = *n.children[i];
        float cross_pos = align_offset(horizontal ? n.align_y : n.align_x, inner_cross - cross_of(size_of(i)));
        if (horizontal) {
            // Positions are relative to this node's corner until to_absolute runs.
            c.bounds.x = n.padding.left + pos;
            c.bounds.y = n.padding.top + cross_pos;
        } else {
            c.bounds.x = n.padding.left + cross_pos;
            c.bounds.y = n.padding.top + pos;
        }
        pos += main_of(size_of(i)) + n.spacing;
    }
    return own;
}

// A node holding one child inside padding (container, button, mouse area, tooltip).
Size layout_single(Node& n, Limits lim, Ctx& cx, bool fill_child = false) {
    lim = constrain(n, lim);
    Limits inner = shrink_by(lim, n.padding);
    // Without a child the padding is the whole content.
    if (n.children.empty()) {
        return {resolve(n.width, lim.min_width, lim.max_width, n.padding.horizontal()),
                resolve(n.height, lim.min_height, lim.max_height, n.padding.vertical())};
    }
    Node& c = *n.children[0];
    // The minimum is dropped for the child, so it may stay smaller than this node and be aligned
    // inside it.
    Limits cl{0, 0, inner.max_width, inner.max_height};
    if (fill_child) cl = inner;
    Size cs = layout_node(c, cl, cx);
    Size own{resolve(n.fluid_width(), lim.min_width, lim.max_width, cs.width + n.padding.horizontal()),
             resolve(n.fluid_height(), lim.min_height, lim.max_height, cs.height + n.padding.vertical())};
    float iw = own.width - n.padding.horizontal(), ih = own.height - n.padding.vertical();
    // a child that fills gets the final inner size
    bool cfw = c.fluid_width().is_fill(), cfh = c.fluid_height().is_fill();
    // The node's size depends on the child and a filling child's size on the node, hence the
    // second pass. With no padding, an infinite maximum height and a minimum of 100, a filling
    // child first takes its content's 50; the node becomes 100, and the child is laid out again at
    // 100.
    if ((cfw && cs.width != iw) || (cfh && cs.height != ih)) {
        Limits again{cfw ? iw : 0, cfh ? ih : 0, iw, ih};
        cs = layout_node(c, again, cx);
    }
    c.bounds.x = n.padding.left + align_offset(n.align_x, iw - cs.width);
    c.bounds.y = n.padding.top + align_offset(n.align_y, ih - cs.height);
    return own;
}

// The limits every row of a list is laid out in: the list's inner width, any height.
Limits row_limits(float inner_w) { return Limits{inner_w, 0, inner_w, kInfinity}; }

// Compares exactly, since a cached size holds just for the limits it was worked out with.
bool same_limits(const FontSet::Impl::CachedTree& t, Limits l) {
    return t.min_w == l.min_width && t.min_h == l.min_height && t.max_w == l.max_width && t.max_h == l.max_height;
}

// How many lists' rows are remembered, and how often (in layouts) a remembered list looks up
// every row's height again, which keeps those heights from being let go.
constexpr std::size_t kListMemos = 4;
constexpr std::uint64_t kListRecheck = 256;

// Rows measured in one layout whose subtrees are kept for drawing; past that only their heights
// are (opening a long list measures every row once).
constexpr std::size_t kKeptMeasuredRows = 64;

// The height of row `i` at `inner_w`: known, or measured by building and laying it out.
float row_height(Node& n, std::size_t i, float inner_w, Ctx& cx, std::size_t& measured) {
    auto& fi = cx.fonts.impl();
    auto& x = n.ext();
    const std::uint64_t key = x.list_keys[i];
    // The height depends on the width, as text wraps, so the width is part of the key.
    std::uint64_t hk = mix(key, bits_of(inner_w));
    if (hk == 0) hk = 1;
    if (auto it = fi.row_heights.find(hk); it != fi.row_heights.end()) {
        it->second.used = fi.layouts;
        return it->second.h;
    }
    const Limits lim = row_limits(inner_w);
    float h;
    // A subtree kept with these same limits already knows its height, and nothing has to be built.
    if (auto t = fi.tree_cache.find(key); t != fi.tree_cache.end() && same_limits(t->second, lim)) {
        h = t->second.h;
    } else {
        Element built = x.list_build ? x.list_build(i) : Element();
        // lists inside a row are not built here: the row may be dropped after measuring
        const std::size_t lists_before = cx.lists.size();
        Size rs = layout_node(built.node(), lim, cx);
        // Takes back the lists the row registered, so no pointer into a dropped row stays in
        // cx.lists.
        cx.lists.resize(lists_before);
        // The tree is stored as not placed, so its root has to start at zero for to_absolute.
        built.node().bounds.x = built.node().bounds.y = 0;
        h = rs.height;
        if (measured++ < kKeptMeasuredRows)
            fi.tree_cache[key] = FontSet::Impl::CachedTree{built.ptr(), lim.min_width, lim.min_height, lim.max_width,
                                                           lim.max_height, rs.width, rs.height, fi.layouts, false};
    }
    fi.row_heights[hk] = FontSet::Impl::RowHeight{h, fi.layouts};
    return h;
}

// A list takes the height of all its rows; which of them are built is worked out once every node
// has its place (see place_list_rows).
Size layout_list(Node& n, Limits lim, Ctx& cx) {
    lim = constrain(n, lim);
    auto& x = n.ext();
    float w = resolve(n.width, lim.min_width, lim.max_width, 0);
    // Rows are laid out at exactly this width, so it must be finite.
    if (!std::isfinite(w)) w = lim.min_width;
    const float inner_w = std::max(0.f, w - n.padding.horizontal());
    const std::size_t count = x.list_count;
    x.list_keys.resize(count);
    // One entry more than there are rows: the last holds the end of the final row.
    x.list_tops.resize(count + 1);
    // Without a key function the index is the key. The key stands for the row's content: its
    // height and its subtree are looked up by it.
    for (std::size_t i = 0; i < count; ++i) x.list_keys[i] = x.list_key ? x.list_key(i) : i;
    // The rows a recent list had in common with this one, from the first, keep their places.
    auto& fi = cx.fonts.impl();
    FontSet::Impl::ListMemo* memo = nullptr;
    std::size_t same = 0;
    for (auto& m : fi.list_memos) {
        // Row positions depend on both width and spacing, so a memo made with others is no help.
        if (m.inner_w != inner_w || m.spacing != n.spacing) continue;
        // The length of the common beginning. A list that merely grew at its end keeps its old
        // rows this way and looks up just the new ones; a change at the front shares nothing.
        const std::size_t k = std::size_t(
            std::mismatch(x.list_keys.begin(), x.list_keys.end(), m.keys.begin(), m.keys.end()).first -
            x.list_keys.begin());
        if (k > same) memo = &m, same = k;
    }
    // Heights skipped through the memo do not renew their stamps, and layout_at drops those unused
    // for more than 512 layouts. Looking them up again after 256 comes in time.
    if (memo && fi.layouts - memo->checked >= kListRecheck) {
        memo->checked = fi.layouts;
        same = 0;  // look up every height this time
    }
    float y = 0;
    if (same > 0) {
        std::copy(memo->tops.begin(), memo->tops.begin() + std::ptrdiff_t(same), x.list_tops.begin());
        // where the common rows end: the next row's start less the spacing, or the end
        const float end = same < memo->keys.size() ? memo->tops[same] - n.spacing : memo->tops[same];
        // With rows 20 high and spacing 4, a memo of three rows has tops 0, 24, 48 and 68. If a
        // fourth row is added, end is 68 and it starts at 72. If just two rows are shared, end is
        // 48 - 4 = 44 and the next row starts at 48.
        y = end + (same < count ? n.spacing : 0.f);
    }
    std::size_t measured = 0;
    for (std::size_t i = same; i < count; ++i) {
        x.list_tops[i] = y;
        y += row_height(n, i, inner_w, cx, measured);
        if (i + 1 < count) y += n.spacing;
    }
    x.list_tops[count] = y;
    // remember this list's rows in place of the one it continues, or of the one unused longest
    if (!memo && count > 0) {
        if (fi.list_memos.size() < kListMemos) memo = &fi.list_memos.emplace_back();
        else
            memo = &*std::min_element(fi.list_memos.begin(), fi.list_memos.end(),
                                      [](const auto& a, const auto& b) { return a.used < b.used; });
        memo->checked = fi.layouts;
    }
    if (memo) {
        // When the rows are the same there is nothing to copy. After a recheck same is 0, so the
        // fresh positions are written.
        if (!(same == count && memo->keys.size() == count)) {
            memo->keys = x.list_keys;
            memo->tops = x.list_tops;
        }
        memo->inner_w = inner_w;
        memo->spacing = n.spacing;
        memo->used = fi.layouts;
    }
    // Children from an earlier layout go; place_list_rows fills in those in view.
    n.children.clear();
    n.first_index = 0;
    n.content_size = Size{inner_w, y};
    Node* scrollable = cx.scrollables.empty() ? nullptr : cx.scrollables.back();
    // A parent may lay this node out twice in one layout, but its rows must be placed once.
    if (std::find_if(cx.lists.begin(), cx.lists.end(), [&](const auto& l) { return l.first == &n; }) == cx.lists.end())
        cx.lists.emplace_back(&n, scrollable);
    return {w, resolve(n.height, lim.min_height, lim.max_height, y + n.padding.vertical())};
}

void translate(Node& n, float dx, float dy);
void to_absolute(Node& n, float ox, float oy);

// Builds (or takes from the cache) and places the rows of a placed list that are in view.
void place_list_rows(Node& n, Node* scrollable, Ctx& cx) {
    auto& fi = cx.fonts.impl();
    auto& x = n.ext();
    // Leaves out the extra end entry of list_tops.
    const std::size_t count = std::min(x.list_keys.size(), x.list_tops.size() ? x.list_tops.size() - 1 : 0);
    float top = n.bounds.y, bottom = n.bounds.bottom();
    if (scrollable) {
        // Without a scroll function the offset counts as zero. If the function returns no offset,
        // the window is not narrowed and the rows of the whole list are built.
        const std::optional<Point> off = cx.scroll ? cx.scroll(*scrollable) : std::optional<Point>(Point{});
        if (off) {
            const Rect& sb = scrollable->bounds;
            // One view height is added above and below. For a view at y 100, 400 high and scrolled
            // by 1000, rows between 700 and 1900 are built.
            const float margin = sb.height;
            top = std::max(top, sb.y + off->y - margin);
            bottom = std::min(bottom, sb.y + off->y + sb.height + margin);
        }
    }
    const float ox = n.bounds.x + n.padding.left, oy = n.bounds.y + n.padding.top;
    const float inner_w = n.content_size.width;
    const Limits lim = row_limits(inner_w);
    // the first row that reaches into the window
    std::size_t first = std::size_t(std::upper_bound(x.list_tops.begin(), x.list_tops.begin() + count, top - oy) -
                                    x.list_tops.begin());
    // upper_bound finds the first row that starts below the window's top, so the one before it is
    // the row that reaches in. With tops 0, 24 and 48 and a top of 30 it finds index 2, and first
    // becomes 1.
    first = first > 0 ? first - 1 : 0;
    n.children.clear();
    // Tells which row children[0] is, since the children are just a section of the list.
    n.first_index = std::uint32_t(first);
    for (std::size_t i = first; i < count && oy + x.list_tops[i] < bottom; ++i) {
        const std::uint64_t key = x.list_keys[i];
        auto it = fi.tree_cache.find(key);
        if (it == fi.tree_cache.end() || !same_limits(it->second, lim)) {
            // A tree kept under other limits is laid out again but not built again; list_build
            // runs when there is no tree for the key.
            Element built = it != fi.tree_cache.end() ? Element(it->second.root)
                                                       : (x.list_build ? x.list_build(i) : Element());
            // Lists inside the row add themselves to cx.lists here and are reached later by the
            // loop in layout_at.
            Size rs = layout_node(built.node(), lim, cx);
            it = fi.tree_cache.insert_or_assign(key, FontSet::Impl::CachedTree{built.ptr(), lim.min_width, lim.min_height,
                                                                                lim.max_width, lim.max_height, rs.width,
                                                                                rs.height, fi.layouts, false})
                     .first;
        }
        auto& e = it->second;
        e.used = fi.layouts;
        Node& row = *e.root;
        const float rx = ox, ry = oy + x.list_tops[i];
        // A placed tree already has absolute boxes and is moved by the difference. Running
        // to_absolute on it again would add the parents' corners twice.
        if (e.placed) {
            if (row.bounds.x != rx || row.bounds.y != ry) translate(row, rx - row.bounds.x, ry - row.bounds.y);
        } else {
            row.bounds.x = row.bounds.y = 0;
            to_absolute(row, rx, ry);
            e.placed = true;
        }
        n.children.push_back(e.root);
    }
}

// Sizes one node within the limits and returns the size. It writes just the width and height of
// the bounds; the position is the caller's to set. It may run more than once for a node in one
// layout, so the cases must stand being repeated.
Size layout_node(Node& n, Limits lim, Ctx& cx) {
    Size s;
    switch (n.kind) {
        case Kind::Row: s = layout_flex(n, lim, true, cx); break;
        case Kind::Column: s = layout_flex(n, lim, false, cx); break;
        case Kind::Container:
        case Kind::Button:
        case Kind::MouseArea:
            s = layout_single(n, lim, cx);
            break;
        case Kind::Lazy: {
            auto& fi = cx.fonts.impl();
            // Lazy nodes and list rows share this cache, so equal keys must mean equal content
            // across both.
            auto it = fi.tree_cache.find(n.lazy_key);
            const bool same_node_again = it != fi.tree_cache.end() && n.children.size() == 1 &&
                                         n.children[0] == it->second.root;
            // One tree cannot stand in two places. A tree already used in this layout is therefore
            // taken again just by the node that holds it, as in a parent's second pass; another
            // node with the same key builds its own.
            if (it != fi.tree_cache.end() && (it->second.used != fi.layouts || same_node_again)) {
                auto& e = it->second;
                const bool first_this_layout = e.used != fi.layouts;
                e.used = fi.layouts;
                n.children = {e.root};
                if (e.min_w == lim.min_width && e.min_h == lim.min_height && e.max_w == lim.max_width &&
                    e.max_h == lim.max_height) {
                    // lazy_reused means the subtree still has absolute boxes from an earlier
                    // layout. On a repeated pass the flag stays as it was, because the first pass
                    // may have laid the tree out afresh.
                    if (first_this_layout) n.lazy_reused = true;
                    s = {e.w, e.h};
                } else {
                    // Other limits: the built tree is kept, but its boxes are worked out again and
                    // are relative once more.
                    s = layout_node(*e.root, lim, cx);
                    e.min_w = lim.min_width, e.min_h = lim.min_height, e.max_w = lim.max_width, e.max_h = lim.max_height;
                    e.w = s.width, e.h = s.height;
                    n.lazy_reused = false;
                }
            } else {
                Element built = n.lazy_build ? n.lazy_build() : Element();
                n.children = {built.ptr()};
                s = layout_node(built.node(), lim, cx);
                fi.tree_cache[n.lazy_key] = FontSet::Impl::CachedTree{built.ptr(), lim.min_width, lim.min_height,
                                                                       lim.max_width, lim.max_height, s.width,
                                                                       s.height, fi.layouts, false};
                n.lazy_reused = false;
            }
            // A reused root must keep its old position, from which to_absolute works out how far
            // to move the subtree.
            if (!n.lazy_reused) n.children[0]->bounds.x = n.children[0]->bounds.y = 0;
            break;
        }
        case Kind::List: s = layout_list(n, lim, cx); break;
        case Kind::Tooltip: {
            // the tip is laid out when shown
            Node& c = *n.children[0];
            lim = constrain(n, lim);
            s = layout_node(c, lim, cx);
            c.bounds.x = c.bounds.y = 0;
            break;
        }
        // Children lie on top of one another from the same corner, and the largest width and
        // height set the size.
        case Kind::Stack: {
            lim = constrain(n, lim);
            float w = 0, h = 0;
            for (auto& c : n.children) {
                Size cs = layout_node(*c, lim, cx);
                c->bounds.x = c->bounds.y = 0;
                w = std::max(w, cs.width);
                h = std::max(h, cs.height);
            }
            s = {resolve(n.fluid_width(), lim.min_width, lim.max_width, w),
                 resolve(n.fluid_height(), lim.min_height, lim.max_height, h)};
            break;
        }
        case Kind::Space:
        case Kind::Rule:
        case Kind::Slider: {
            lim = constrain(n, lim);
            // There is no content to measure, so a shrinking length falls to the minimum.
            s = {resolve(n.width, lim.min_width, lim.max_width, 0), resolve(n.height, lim.min_height, lim.max_height, 0)};
            break;
        }
        case Kind::Text:
        case Kind::TextEditor: {
            lim = constrain(n, lim);
            Limits inner = shrink_by(lim, n.padding);
            float wrap_w = n.width.is_fill() || n.width.kind == Length::Kind::Fixed ? inner.max_width : inner.max_width;
            Size c = layout_text(n, wrap_w, cx);
            s = {resolve(n.width, lim.min_width, lim.max_width, c.width + n.padding.horizontal()),
                 resolve(n.height, lim.min_height, lim.max_height, c.height + n.padding.vertical())};
            // centre the block vertically when asked
            float dy = align_offset(n.align_y, s.height - n.padding.vertical() - c.height);
            // Run boxes count from the text block, so this offset is what brings them inside the
            // padding and the vertical alignment.
            n.text_offset = Point{n.padding.left, n.padding.top + dy};
            n.content_size = c;
            break;
        }
        case Kind::TextInput: {
            lim = constrain(n, lim);
            float size = n.text_size > 0 ? n.text_size : cx.fonts.default_size();
            cx.fonts.require(n.font, size, n.ext().value);
            cx.fonts.require(n.font, size, n.ext().placeholder);
            // Taking the wider of value and placeholder keeps the field from becoming narrower
            // than its placeholder once text is entered.
            float content_w = std::max(cx.fonts.measure(n.font, size, n.ext().value), cx.fonts.measure(n.font, size, n.ext().placeholder));
            float lh = cx.fonts.line_height(n.font, size) * 1.3f;
            s = {resolve(n.width, lim.min_width, lim.max_width, content_w + n.padding.horizontal() + 2),
                 resolve(n.height, lim.min_height, lim.max_height, lh + n.padding.vertical())};
            break;
        }
        case Kind::PickList: {
            lim = constrain(n, lim);
            float size = n.text_size > 0 ? n.text_size : cx.fonts.default_size();
            float widest = 0;
            for (auto& o : n.ext().options) {
                cx.fonts.require(n.font, size, o);
                // Measures the options and not the chosen one, so the width does not change with
                // the choice.
                widest = std::max(widest, cx.fonts.measure(n.font, size, o));
            }
            if (n.ext().options.empty()) widest = cx.fonts.measure(n.font, size, n.ext().placeholder);
            float lh = cx.fonts.line_height(n.font, size) * 1.3f;
            s = {resolve(n.width, lim.min_width, lim.max_width, widest + n.padding.horizontal() + size),
                 resolve(n.height, lim.min_height, lim.max_height, lh + n.padding.vertical())};
            break;
        }
        case Kind::Image: {
            lim = constrain(n, lim);
            float iw = n.ext().image ? float(n.ext().image->width) : 0, ih = n.ext().image ? float(n.ext().image->height) : 0;
            float w = resolve(n.width, lim.min_width, lim.max_width, iw);
            float h;
            // A shrinking height follows the width: a 400 by 200 image limited to a width of 300
            // becomes 300 * 200 / 400 = 150 high. The test on iw avoids dividing by zero when
            // there is no image.
            if (n.height.kind == Length::Kind::Shrink && iw > 0) h = std::clamp(w * ih / iw, lim.min_height, lim.max_height);
            else h = resolve(n.height, lim.min_height, lim.max_height, ih);
            // The other way round for a set height: the same image at height 100 becomes 200 wide.
            if (n.width.kind == Length::Kind::Shrink && n.height.kind != Length::Kind::Shrink && ih > 0)
                w = std::clamp(h * iw / ih, lim.min_width, lim.max_width);
            s = {w, h};
            break;
        }
        case Kind::Scrollable: {
            lim = constrain(n, lim);
            // A shrinking scrollable offers its child the full width first and narrows to what the
            // child took afterwards.
            float w = n.width.kind == Length::Kind::Shrink ? lim.max_width
                                                           : resolve(n.width, lim.min_width, lim.max_width, 0);
            if (!std::isfinite(w)) w = lim.min_width;
            Node& c = *n.children[0];
            // Lists found below this point are tied to this scrollable, the innermost around them,
            // whose offset later picks their rows.
            cx.scrollables.push_back(&n);
            // The infinite height lets the content be as tall as it likes; children that fill the
            // height take their content's height instead.
            Size cs = layout_node(c, Limits{0, 0, w, kInfinity}, cx);
            cx.scrollables.pop_back();
            c.bounds.x = c.bounds.y = 0;
            if (n.width.kind == Length::Kind::Shrink) w = std::clamp(cs.width, lim.min_width, lim.max_width);
            float h = resolve(n.height, lim.min_height, lim.max_height, cs.height);
            // The full size of the content, which may be taller than the box set from h.
            n.content_size = cs;
            s = {w, h};
            break;
        }
    }
    // Stored for the caller too: layout_flex reads its children's sizes back from here.
    n.bounds.width = s.width;
    n.bounds.height = s.height;
    return s;
}

// For subtrees with absolute boxes, where the whole tree shifts by the same distance.
void translate(Node& n, float dx, float dy) {
    n.bounds.x += dx;
    n.bounds.y += dy;
    for (auto& c : n.children) translate(*c, dx, dy);
}

// Adds the parent's absolute corner on the way down: a child at 10 in a parent at 100 ends at 110.
// It must run once per fresh layout, as a second run would add the corners again.
void to_absolute(Node& n, float ox, float oy) {
    n.bounds.x += ox;
    n.bounds.y += oy;
    if (n.kind == Kind::Lazy && n.lazy_reused && !n.children.empty()) {
        // the kept subtree is already absolute: move it to where the lazy node is now
        Node& c = *n.children[0];
        if (c.bounds.x != n.bounds.x || c.bounds.y != n.bounds.y) translate(c, n.bounds.x - c.bounds.x, n.bounds.y - c.bounds.y);
        return;
    }
    for (auto& c : n.children) to_absolute(*c, n.bounds.x, n.bounds.y);
}

}  // namespace

// Probes from the hash's slot onwards until a match or an empty slot. The mask replaces a modulo
// because the number of slots is a power of two.
const FontSet::Impl::CachedText* FontSet::Impl::TextCache::find(std::uint64_t hash, std::uint64_t text_bytes) const {
    if (slots.empty()) return nullptr;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = std::size_t(hash) & mask;; i = (i + 1) & mask) {
        const CachedText& e = slots[i];
        if (e.hash == hash && e.text_bytes == text_bytes) return &e;
        if (e.hash == 0) return nullptr;
    }
}

// Does not look for an equal entry, so callers insert after a failed find, and there must be an
// empty slot.
void FontSet::Impl::TextCache::place(CachedText&& entry) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = std::size_t(entry.hash) & mask;
    while (slots[i].hash != 0) i = (i + 1) & mask;
    slots[i] = std::move(entry);
    ++count;
}

// Entries move one by one because their slot depends on the capacity. Those last used before
// oldest are dropped; 0 keeps them all.
void FontSet::Impl::TextCache::regrow(std::size_t capacity, std::uint64_t oldest) {
    std::vector<CachedText> old = std::exchange(slots, std::vector<CachedText>(capacity));
    count = 0;
    for (auto& e : old)
        if (e.hash != 0 && e.used >= oldest) place(std::move(e));
}

// The first entry creates 1024 slots. The 513th would make (512 + 1) * 2 = 1026, more than 1024,
// so the table doubles to 2048.
void FontSet::Impl::TextCache::insert(CachedText entry) {
    // at most half full, so probes stay short and always end at an empty slot
    if ((count + 1) * 2 > slots.size()) regrow(std::max<std::size_t>(1024, slots.size() * 2), 0);
    place(std::move(entry));
}

void FontSet::Impl::TextCache::keep_used_since(std::uint64_t oldest) {
    std::size_t kept = 0;
    // Counting the survivors first lets the table become smaller again: 600 kept entries need 1202
    // slots and get 2048.
    for (auto& e : slots) kept += e.hash != 0 && e.used >= oldest;
    std::size_t capacity = 1024;
    while (capacity < kept * 2 + 2) capacity *= 2;
    regrow(capacity, oldest);
}

Size layout(Node& root, Size viewport, FontSet& fonts, const LayoutScrollFn& scroll) {
    return layout_at(root, Limits{0, 0, viewport.width, viewport.height}, Point{0, 0}, fonts, scroll);
}

Size layout_at(Node& node, Limits limits, Point origin, FontSet& fonts, const LayoutScrollFn& scroll) {
    Ctx cx{fonts, scroll, {}, {}};
    auto& fi = fonts.impl();
    // Must come before layout_node, which compares stamps with this number to tell what was
    // already used in this layout.
    ++fi.layouts;
    // In layout 100 this keeps the texts used in 98 and 99, the most recent finished ones.
    if (fi.text_cache.size() > 16384) fi.text_cache.keep_used_since(fi.layouts > 2 ? fi.layouts - 2 : 0);
    // Checked here as well as for text, because lazy nodes and lists read their caches before any
    // text may be laid out.
    if (fi.cache_generation != fi.generation) {
        fi.text_cache.clear();
        fi.tree_cache.clear();
        fi.row_heights.clear();
        fi.list_memos.clear();
        fi.cache_generation = fi.generation;
    }
    Size s = layout_node(node, limits, cx);
    // subtrees no view asked for in the last layouts are let go
    if (fi.tree_cache.size() > 256 && fi.layouts % 64 == 0) {
        // Trees this layout has used have age 0 and stay, as do rows placed in the layout before,
        // which have age 1.
        for (auto it = fi.tree_cache.begin(); it != fi.tree_cache.end();)
            it = fi.layouts - it->second.used > 8 ? fi.tree_cache.erase(it) : std::next(it);
    }
    if (fi.row_heights.size() > 4096 && fi.layouts % 64 == 0) {
        for (auto it = fi.row_heights.begin(); it != fi.row_heights.end();)
            it = fi.layouts - it->second.used > 2 * kListRecheck ? fi.row_heights.erase(it) : std::next(it);
    }
    // The root has no parent to place it, so it starts from zero and receives origin below.
    node.bounds.x = 0;
    node.bounds.y = 0;
    to_absolute(node, origin.x, origin.y);
    // rows of lists, now that the lists have their places (lists inside rows placed here follow)
    for (std::size_t i = 0; i < cx.lists.size(); ++i) {
        // Placing rows can lengthen cx.lists, so the loop goes by index and works on a copy of the
        // pair, which stays valid when the vector moves.
        auto [list, scrollable] = cx.lists[i];
        // A list found inside a row being placed then gets the same scrollable as the list around
        // it.
        cx.scrollables.assign(1, scrollable);
        if (!scrollable) cx.scrollables.clear();
        place_list_rows(*list, scrollable, cx);
    }
    return s;
}

// Reads this node alone, not its children; a node without spans gives an empty string.
std::string node_text(const Node& n) {
    if (n.kind == Kind::TextInput) return n.ext().value;
    std::string out;
    for (auto& s : n.spans) out += s.text;
    return out;
}

}  // namespace gui
