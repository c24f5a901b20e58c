// Link previews: reading what the fetches bring back (HTML, the tweet service's JSON, a watch page).
#include <array>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>
#include <nlohmann/json.hpp>

#include "src/client/og_fetch.h"

namespace kelu_client::og_fetch {

namespace {

// Turns fetched text into preview records and does no I/O itself. A page first goes through
// depth_limited_length, which feeds NestingEstimate tag by tag to find where to cut; GumboDoc then
// parses the part that is kept, and a single walk collects the og: properties, the first title and
// the description. The tweet and video parsers read JSON through member and its typed helpers,
// which treat a value of the wrong type like a missing one; the video parser first slices its
// object out of the page with json_object_at. No mutable state outlives a call.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only the text side is lowered, so `prefix` must already be lower case. `at` must not exceed
// s.size(), or the unsigned subtraction wraps round and the length test passes wrongly.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
    if (s.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(s[at + i]) != prefix[i]) return false;
    }
    return true;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

// ---- nesting estimate --------------------------------------------------------------------------
//
// The HTML parser's tree builder scans its stack of open elements and its list of active formatting
// elements for many tokens, so its time grows with the square of the nesting (200,000 nested <div>s
// take minutes) and deep trees overflow its recursive clean-up. NestingEstimate follows the markup
// token by token and keeps a count that stays at or above the tree builder's depth up to a small
// factor (implied tbody/tr/colgroup and the head/body wrappers it adds are not counted): it applies
// only the closes the tree builder surely makes (an end tag in its scope, the implied ends of p, li,
// dd/dt, option and table cells, the adoption of misnested formatting elements) and
// it reopens formatting elements the way the tree builder reconstructs them (with its markers and
// its limit of three equal entries). The document is cut where the count first passes the limit.

struct Formatting {
    // The name, one space, then the raw attribute text. The space is there even without
    // attributes, so that a search for "b " finds <b> but not <big>.
    std::string key;  // name and attribute text
    bool marker = false;
    // True while an element in open_ points at this entry. An entry that is listed but not on the
    // stack is one that reconstruct() will open again.
    bool on_stack = false;
    bool listed = true;  // still in the list of active formatting elements
};

struct Open {
    std::string name;
    // Null for everything but formatting elements. It may point at an entry that has already left
    // the active list, which is why entries are not freed one by one.
    Formatting* entry = nullptr;  // the formatting entry this element stands for
};

// Names are compared in lower case, hence "foreignobject". The set decides where the searches for
// an element to close have to stop, so a name missing here lets an end tag reach past that element
// and close more than the tree builder would, which makes the estimate too low.
bool is_special(std::string_view n) {
    return one_of(n, {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
                      "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div",
                      "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame",
                      "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html",
                      "iframe", "img", "input", "keygen", "li", "link", "listing", "main", "marquee", "menu",
                      "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param",
                      "plaintext", "pre", "search", "section", "select", "source", "style", "summary", "table",
                      "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul",
                      "wbr", "xmp", "foreignobject", "desc", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
}

bool is_formatting(std::string_view n) {
    return one_of(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
                      "u"});
}

// Formatting opened outside one of these is not reopened inside it: opening one puts a marker on
// the active list, and closing it drops the list back to that marker.
bool is_marker_element(std::string_view n) {
    return one_of(n, {"applet", "object", "marquee", "td", "th", "caption", "template"});
}

bool is_void(std::string_view n) {
    return one_of(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                      "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame", "image"});
}

// How far up the stack a close may look. ListItem and Button add stops to the Default set, while
// Table swaps it for a much shorter one. A </div> in a cell therefore cannot close a <div> outside
// the table, because td stops it, yet a </tr> passes over the open td and closes both the cell and
// the row.
enum class Scope { Default, ListItem, Button, Table };

bool scope_boundary(std::string_view n, Scope scope) {
    if (scope == Scope::Table) return one_of(n, {"html", "table", "template"});
    if (one_of(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo",
                   "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"}))
        return true;
    if (scope == Scope::ListItem) return one_of(n, {"ol", "ul"});
    if (scope == Scope::Button) return n == "button";
    return false;
}

// Two lists work together here: open_ is the stack of open elements and active_ holds the
// formatting elements that may have to be reopened. With "<p><b></p>x" the end tag pops b and p,
// but b's entry stays listed with on_stack false; the text x then makes reconstruct() push b
// again, so the depth is 1 and not 0.
class NestingEstimate {
public:
    std::size_t depth() const { return open_.size(); }
    std::size_t listed() const { return active_.size(); }

    // Text adds no element of its own, but it reopens the formatting elements that were closed
    // from outside.
    void text() { reconstruct(); }

    void start_tag(std::string name, std::string_view attrs, bool self_closing) {
        if (one_of(name, {"html", "head", "body"})) return;  // merged into the ones the document has
        if (one_of(name, {"p", "div", "ul", "ol", "dl", "table", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
                          "blockquote", "section", "article", "aside", "nav", "header", "footer", "main",
                          "address", "center", "details", "dialog", "dir", "fieldset", "figcaption", "figure",
                          "form", "hgroup", "menu", "search", "summary", "listing", "hr", "li", "dd", "dt",
                          "plaintext", "xmp"})) {
            // An open p cannot hold these elements, so it closes first. A button in between stops
            // the search and keeps the outer p open.
            close_in_scope("p", Scope::Button);
        }
        // In ul, li, ul a new li meets the inner ul first, which is special, and so leaves the
        // outer li open. In ul, li, div it looks past the div and closes the li.
        if (name == "li") close_implied({"li"});
        if (name == "dd" || name == "dt") close_implied({"dd", "dt"});
        if (name == "option" && !open_.empty() && open_.back().name == "option") pop();
        // A new cell closes the open one, and a new row closes the cell and then the row. Inside a
        // nested table the search stops at the inner table, so the cells and rows around it stay
        // open.
        if (name == "td" || name == "th" || name == "tr") close_in_scope_any({"td", "th"}, Scope::Table);
        if (name == "tr") close_in_scope("tr", Scope::Table);
        // These two do not nest in themselves: a second <a> first ends the one still listed. With
        // false, nothing happens when none is listed.
        if (name == "a" || name == "nobr") end_formatting(name, false);
        // block, list, table and head elements open without reopening formatting elements; the others
        // (phrasing content, unknown names) reopen them first
        if (!is_special(name) || one_of(name, {"applet", "marquee", "object", "area", "br", "embed", "img", "keygen",
                                               "wbr", "input", "button", "select", "xmp", "iframe"}))
            reconstruct();
        if (is_void(name) || self_closing) return;
        Open node{std::move(name), nullptr};
        // Must run before the push, since the entry is marked as being on the stack from the
        // moment it is created.
        if (is_formatting(node.name)) node.entry = add_formatting(node.name + ' ' + std::string(attrs));
        if (is_marker_element(node.name)) add_marker();
        open_.push_back(std::move(node));
    }

    // An end tag that finds no match within its limits changes nothing, which keeps the count on
    // the high side. Formatting names are tested first because they follow the active list and not
    // just the stack.
    void end_tag(const std::string& name) {
        if (is_formatting(name)) {
            end_formatting(name, true);
        } else if (name == "p") {
            close_in_scope("p", Scope::Button);
        } else if (name == "li") {
            close_in_scope("li", Scope::ListItem);
        } else if (one_of(name, {"td", "th", "tr", "tbody", "thead", "tfoot", "table", "caption", "colgroup"})) {
            close_in_scope(name, Scope::Table);
        } else if (is_special(name)) {
            close_in_scope(name, Scope::Default);
        } else {
            // any other end tag: the nearest element of that name, unless a special element is nearer
            for (std::size_t k = open_.size(); k-- > 0;) {
                if (open_[k].name == name) {
                    pop_to(k);
                    return;
                }
                if (is_special(open_[k].name)) return;
            }
        }
    }

private:
    // Needs a non-empty stack. The entry is only marked as closed, not taken off the list, so a
    // formatting element closed along with its parent can come back later. A marker element also
    // takes every entry listed since it was opened with it.
    void pop() {
        Open& top = open_.back();
        if (top.entry) top.entry->on_stack = false;
        if (is_marker_element(top.name)) clear_to_marker();
        open_.pop_back();
    }
    void pop_to(std::size_t k) {
        while (open_.size() > k) pop();
    }

    // Closes the nearest element of that name and everything above it. The name is compared before
    // the boundary, so an element that is itself a boundary, such as a table or a td, can still be
    // the one that closes.
    void close_in_scope(std::string_view name, Scope scope) {
        for (std::size_t k = open_.size(); k-- > 0;) {
            if (open_[k].name == name) {
                pop_to(k);
                return;
            }
            if (scope_boundary(open_[k].name, scope)) return;
        }
    }
    void close_in_scope_any(std::initializer_list<std::string_view> names, Scope scope) {
        for (std::size_t k = open_.size(); k-- > 0;) {
            if (one_of(open_[k].name, names)) {
                pop_to(k);
                return;
            }
            if (scope_boundary(open_[k].name, scope)) return;
        }
    }
    // li, dd and dt close an open one of theirs unless a special element (but address, div, p) is nearer.
    void close_implied(std::initializer_list<std::string_view> names) {
        for (std::size_t k = open_.size(); k-- > 0;) {
            if (one_of(open_[k].name, names)) {
                pop_to(k);
                return;
            }
            if (is_special(open_[k].name) && !one_of(open_[k].name, {"address", "div", "p"})) return;
        }
    }

    // A formatting end tag (or a new <a>/<nobr> over an open one): the element closes when nothing
    // special is above it; otherwise the tree builder moves it into the nearest special element above it
    // (a clone stays open there).
    void end_formatting(const std::string& name, bool end_tag) {
        // The latest entry of that name after the last marker is the one meant, so an end tag
        // inside a table cell does not reach formatting that was opened outside the cell.
        Formatting* entry = nullptr;
        for (std::size_t k = active_.size(); k-- > 0;) {
            if (active_[k]->marker) break;
            if (active_[k]->key.compare(0, name.size() + 1, name + ' ') == 0) {
                entry = active_[k];
                break;
            }
        }
        if (!entry) {
            if (!end_tag) return;
            // none listed: an ordinary end tag
            for (std::size_t k = open_.size(); k-- > 0;) {
                if (open_[k].name == name) {
                    pop_to(k);
                    return;
                }
                if (is_special(open_[k].name)) return;
            }
            return;
        }
        // Its element was already closed together with a parent. Dropping the entry is all that is
        // left to do, and it keeps reconstruct() from opening the element again.
        if (!entry->on_stack) {
            unlist(entry);
            return;
        }
        // on_stack guarantees a match. Without one, `at` would wrap round below zero and the code
        // after the loop would index with it.
        std::size_t at = open_.size();
        while (at-- > 0 && open_[at].entry != entry) {
        }
        for (std::size_t fb = at + 1; fb < open_.size(); ++fb) {
            if (is_special(open_[fb].name)) {
                // the furthest block: the element leaves its place and a clone of it opens inside that
                // block (what else moves is left where it is, which only counts more)
                Open moved = std::move(open_[at]);
                open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(at));
                // The erase shifts the block down to fb - 1, so inserting at fb lands directly
                // above it. For "<b><div></b>" the stack [b, div] has at = 0 and fb = 1 and
                // becomes [div, b]: the depth stays 2 and the entry stays listed. A second </b>
                // then finds nothing special above b and closes it.
                open_.insert(open_.begin() + static_cast<std::ptrdiff_t>(fb), std::move(moved));
                return;
            }
        }
        pop_to(at);
        unlist(entry);
    }

    // Changes only the active list; an element on the stack keeps its pointer to the entry.
    void unlist(Formatting* entry) {
        entry->listed = false;
        for (std::size_t k = active_.size(); k-- > 0;) {
            if (active_[k] == entry) {
                active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(k));
                return;
            }
        }
    }

    Formatting* add_formatting(std::string key) {
        // at most three equal entries after the last marker: the earliest goes
        std::size_t equal = 0, earliest = 0;
        for (std::size_t k = active_.size(); k-- > 0;) {
            if (active_[k]->marker) break;
            if (active_[k]->key == key) {
                ++equal;
                // The scan runs from the newest entry to the oldest, so the last value stored here
                // is the earliest match.
                earliest = k;
            }
        }
        // A fourth equal <b> pushes out the first, and at most three are ever reopened for one
        // key. Entries with different attributes are not equal and can still pile up, which is why
        // depth_limited_length also checks listed().
        if (equal >= 3) {
            active_[earliest]->listed = false;
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(earliest));
        }
        store_.push_back(Formatting{std::move(key), false, true, true});
        active_.push_back(&store_.back());
        return &store_.back();
    }
    void add_marker() {
        store_.push_back(Formatting{"", true, false, true});
        active_.push_back(&store_.back());
    }
    // Removes entries up to and including the last marker. Elements still on the stack keep valid
    // pointers, since store_ never gives an entry up.
    void clear_to_marker() {
        while (!active_.empty()) {
            Formatting* e = active_.back();
            active_.pop_back();
            e->listed = false;
            if (e->marker) return;
        }
    }

    // Reopens the listed formatting elements after the last marker that are no longer open.
    void reconstruct() {
        // If the newest entry is a marker or is still open, there is nothing to reopen. This is
        // the usual case and spares the scan.
        if (active_.empty() || active_.back()->marker || active_.back()->on_stack) return;
        std::size_t k = active_.size() - 1;
        while (k > 0 && !active_[k - 1]->marker && !active_[k - 1]->on_stack) --k;
        // Goes from the oldest closed entry to the newest, so the nesting order is kept: after
        // "<p><b><i></p>" the next text opens b and then i. The new elements share the existing
        // entries, so the list does not grow.
        for (; k < active_.size(); ++k) {
            Formatting* e = active_[k];
            e->on_stack = true;
            // The name is the part of the key before its first space.
            open_.push_back(Open{e->key.substr(0, e->key.find(' ')), e});
        }
    }

    std::vector<Open> open_;
    std::vector<Formatting*> active_;
    std::deque<Formatting> store_;  // entries stay put while the lists point at them
};

// Where the document has to end so that the estimated nesting stays within `max_depth` (and the list
// of formatting elements within the same bound). The markup is read as the tokenizer reads it in the
// common cases: comments, doctypes, quoted attribute values and raw-text elements are skipped whole.
std::size_t depth_limited_length(std::string_view html, std::size_t max_depth) {
    NestingEstimate est;
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) return n;
        // Whitespace between tags counts as text here too, which can only reopen elements and so
        // raise the count.
        if (lt > i) est.text();
        if (lt + 1 >= n) return n;
        i = lt + 1;
        if (html.compare(i, 3, "!--") == 0) {
            const std::size_t end = html.find("-->", i + 3);
            // An unclosed comment swallows the rest of the input, so no deeper nesting can follow
            // and the whole text is kept.
            if (end == std::string_view::npos) return n;
            i = end + 3;
            continue;
        }
        if (html[i] == '!' || html[i] == '?') {
            const std::size_t end = html.find('>', i);
            if (end == std::string_view::npos) return n;
            i = end + 1;
            continue;
        }
        const bool closing = html[i] == '/';
        if (closing) ++i;
        if (i >= n || !ascii_alpha(html[i])) {
            // The '<' is already behind i, so the next search moves on and the loop cannot stall.
            est.text();  // a lone '<' is text
            continue;
        }
        std::string name;
        // Lower-casing the name here is what lets the name sets and all later comparisons be plain
        // equality tests.
        while (i < n && html[i] != '>' && html[i] != '/' && html[i] != ' ' && html[i] != '\t' && html[i] != '\n' &&
               html[i] != '\r' && html[i] != '\f') {
            name += ascii_lower(html[i]);
            ++i;
        }
        const std::size_t attrs_from = i;
        bool self_closing = false;
        // A '>' inside quotes does not end the tag: in <a title="x>y"> the attribute text runs to
        // the second '>'.
        char quote = 0;
        for (; i < n; ++i) {
            const char c = html[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                self_closing = i > 0 && html[i - 1] == '/';
                break;
            }
        }
        // The input ends inside a tag, so no element comes of it.
        if (i >= n) return n;
        const std::string_view attrs = html.substr(attrs_from, i - attrs_from);
        ++i;
        if (closing) {
            est.end_tag(name);
            continue;
        }
        // No markup is recognised after <plaintext>, so the nesting cannot grow any further.
        if (name == "plaintext") return n;
        if (one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"})) {
            // raw text up to the matching end tag
            std::size_t j = i;
            for (;;) {
                j = html.find("</", j);
                if (j == std::string_view::npos) return n;
                // "</" inside a script that is not followed by the element's name is still
                // content, so the search goes on behind it.
                if (starts_with_ci(html, j + 2, name)) break;
                j += 2;
            }
            // i stays on the end tag, which the next round reads like any other. The element
            // itself never reached start_tag(), so there is nothing for that end tag to close.
            i = j;
            continue;
        }
        est.start_tag(std::move(name), attrs, self_closing);
        // Returning lt leaves out the tag that went over: with max_depth 2, "<div><div><div>" is
        // cut at 10, just before the third tag. The list is bounded as well because one piece of
        // text can reopen everything listed since the last marker.
        if (est.depth() > max_depth || est.listed() > max_depth) return lt;
    }
    return n;
}

// Joins the text below `node` in document order. It keeps its own stack instead of recursing, so
// deep trees cost heap and not call stack; comments add nothing.
void append_text(const GumboNode* node, std::string& out) {
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
        const GumboNode* cur = stack.back();
        stack.pop_back();
        switch (cur->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                out += cur->v.text.text;
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const GumboVector& kids = cur->v.element.children;
                // Children are pushed last to first, so the first one is popped next and the order
                // of the text is kept.
                for (unsigned k = kids.length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[k]));
                break;
            }
            default:
                break;
        }
    }
}

// Owns the parse tree and frees it on destruction, hence no copies. Nodes point into the source
// text, so the text behind `html` has to outlive this object, and node pointers must not be used
// after it is gone.
struct GumboDoc {
    GumboOptions options;
    GumboOutput* out;
    explicit GumboDoc(std::string_view html) : options(kGumboDefaultOptions) {
        options.max_errors = 0;  // recording errors copies the open-element stack each time
        out = gumbo_parse_with_options(&options, html.data(), html.size());
    }
    // The options go along because they carry the deallocator that matches the allocator used for
    // parsing.
    ~GumboDoc() { gumbo_destroy_output(&options, out); }
    GumboDoc(const GumboDoc&) = delete;
    GumboDoc& operator=(const GumboDoc&) = delete;
};

// Returns a copy that does not depend on the tree. An attribute that is present but empty gives an
// empty string, not nullopt.
std::optional<std::string> attribute(const GumboElement& el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
    if (!a) return std::nullopt;
    return std::string(a->value);
}

using Json = nlohmann::json;

// The result points into `obj` and is valid only as long as the document is. Returning null for a
// non-object lets callers go down a level without checking the type first.
const Json* member(const Json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Only whole numbers that are not negative count: 5 is read, while -1, 5.0 and "5" give nullopt.
std::optional<std::uint64_t> count_member(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// The extent of the JSON object that starts at `from` ('{'), strings and escapes respected.
std::optional<std::string_view> json_object_at(std::string_view s, std::size_t from) {
    // Braces and brackets share one counter, and whether they pair up correctly is left to the
    // JSON parser. In {"a":"}"}; the brace inside the string is skipped, the last one brings the
    // depth to 0, and the slice ends before the semicolon.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return s.substr(from, i + 1 - from);
        }
    }
    return std::nullopt;
}

}  // namespace

// ---- texts -------------------------------------------------------------------------------------

std::string truncate_text(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // `max` counts bytes. If the cut would fall inside a UTF-8 character it moves back to that
    // character's first byte: "h\xC3\xA9llo" with max 2 is cut at 1, so only "h" is kept.
    // text[cut] exists because the text is longer than max.
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    // Added after the cut, so a shortened result can be up to three bytes longer than max.
    out += "\xE2\x80\xA6";
    return out;
}

// Copies valid UTF-8 unchanged and puts a replacement character for each broken sequence, so the
// result is valid UTF-8 whatever the input. It can be longer than the input, as one bad byte
// becomes three.
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out += char(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        // The narrower ranges set below shut out overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte or a byte that cannot start a sequence is replaced on its
            // own.
            out += kReplacement;
            ++i;
            continue;
        }
        // the longest valid prefix is replaced as one
        std::size_t got = 0;
        while (got < need && i + 1 + got < n) {
            const unsigned char c = byte(i + 1 + got);
            const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++got;
        }
        if (got == need) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        // Steps over the lead byte and the continuation bytes that matched, but not the byte that
        // broke the sequence. For E2 82 41, got is 1, one replacement is written, and the 41 is
        // then read as a plain "A".
        i += got + 1;
    }
    return out;
}

// Accepts decimal digits after one optional '+'. An empty text, a lone "+", any other character or
// a value beyond 64 bits gives nullopt, not a partial number.
std::optional<std::uint64_t> parse_length_seconds(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = std::uint64_t(c - '0');
        // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a digit 5 still
        // fits and gives UINT64_MAX, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// ---- pages -------------------------------------------------------------------------------------

tl::expected<OgPreview, std::string> parse_og_metadata(std::string_view html, std::string_view page_url) {
    // The cut has to come before parsing, since both the parsing time and the clean-up depend on
    // the depth. Elements left open at the cut are closed by the parser, so whatever stands before
    // it is still found.
    html = html.substr(0, depth_limited_length(html, kMaxHtmlDepth));
    GumboDoc doc(html);

    std::vector<std::pair<std::string, std::string>> og;  // first occurrence of each property
    // The pointer leads into `og` and is valid only until the next insertion; during the walk it
    // is just tested for null.
    auto og_value = [&og](std::string_view property) -> const std::string* {
        for (const auto& [p, v] : og) {
            if (p == property) return &v;
        }
        return nullptr;
    };
    const GumboNode* first_title = nullptr;
    std::optional<std::string> meta_description;
    bool have_meta_description = false;

    // Every element in document order.
    std::vector<const GumboNode*> stack{doc.out->document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        const GumboVector* kids = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            kids = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& el = node->v.element;
            kids = &el.children;
            if (el.tag == GUMBO_TAG_META) {
                auto property = attribute(el, "property");
                if (property && property->starts_with("og:")) {
                    auto content = attribute(el, "content");
                    // A tag without content does not claim its property, so a later one that has
                    // content can still supply it.
                    if (content && !og_value(*property)) og.emplace_back(std::move(*property), std::move(*content));
                }
                if (!have_meta_description) {
                    auto name = attribute(el, "name");
                    if (name && *name == "description") {
                        // The first description tag decides, even if it has no content; later ones
                        // are then ignored.
                        have_meta_description = true;
                        meta_description = attribute(el, "content");
                    }
                }
            } else if (el.tag == GUMBO_TAG_TITLE && !first_title) {
                first_title = node;
            }
        }
        if (kids) {
            // Reverse order again, so that "first" in the checks above means first in the
            // document.
            for (unsigned k = kids->length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[k]));
        }
    }

    OgPreview p;
    // An og: value wins over the page's own title or description wherever it stands in the
    // document, and even when it is empty.
    if (const std::string* t = og_value("og:title")) {
        p.title = *t;
    } else if (first_title) {
        std::string text;
        append_text(first_title, text);
        p.title = std::move(text);
    }
    if (const std::string* d = og_value("og:description")) {
        p.description = *d;
    } else {
        p.description = std::move(meta_description);
    }
    // Kept as the page wrote it; a relative address is not resolved here.
    if (const std::string* i = og_value("og:image")) p.image_url = *i;
    // Presence is what counts, not content: a page with only an empty <title> still yields a
    // preview.
    if (!p.title && !p.description && !p.image_url) return tl::unexpected(std::string("No OG metadata found"));
    // A page URL that does not parse leaves the domain unset and does not fail the preview.
    if (auto u = url::Url::parse(page_url)) p.domain = u->host_str();
    return p;
}

// ---- tweets ------------------------------------------------------------------------------------

tl::expected<TweetData, std::string> parse_tweet_json(std::string_view body, std::string_view requested_id) {
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (const Json::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
    const Json* tweet = member(doc, "tweet");
    if (!tweet) return tl::unexpected(std::string("Missing 'tweet' field in FixTweet response"));

    TweetData d;
    // An id that is missing or is not a string is replaced by the one that was asked for.
    d.id = string_member(*tweet, "id").value_or(std::string(requested_id));
    d.url = string_member(*tweet, "url").value_or("");
    std::string text = string_member(*tweet, "text").value_or("");
    d.created_at = string_member(*tweet, "created_at").value_or("");
    std::string author_name;
    if (const Json* author = member(*tweet, "author"); author && author->is_object()) {
        author_name = string_member(*author, "name").value_or("");
        d.author_handle = string_member(*author, "screen_name").value_or("");
        d.author_avatar_url = string_member(*author, "avatar_url");
    }
    // A missing count stays unset, so it can be told apart from a real 0.
    d.likes = count_member(*tweet, "likes");
    d.retweets = count_member(*tweet, "retweets");
    d.replies = count_member(*tweet, "replies");
    if (const Json* media = member(*tweet, "media")) {
        const Json* photos = member(*media, "photos");
        if (photos && photos->is_array()) {
            for (const Json& ph : *photos) {
                auto url = string_member(ph, "url");
                if (!url) continue;
                // A missing or unusable dimension becomes 0; only the URL is required for a photo.
                auto dim = [&ph](const char* name) { return std::uint32_t(count_member(ph, name).value_or(0)); };
                d.photos.push_back(TweetPhoto{std::move(*url), dim("width"), dim("height")});
            }
        }
    }
    // A "tweet" that is null or not an object also ends up here, since every lookup in it comes
    // back empty. Either a text or an author name is enough; photos alone are not.
    if (text.empty() && author_name.empty()) return tl::unexpected(std::string("FixTweet returned empty tweet data"));
    d.text = truncate_text(text, 1000);
    d.author_name = truncate_text(author_name, 200);
    return d;
}

// ---- videos ------------------------------------------------------------------------------------

tl::expected<VideoPreview, std::string> parse_video_page(std::string_view page, std::string_view video_id,
                                                         std::string_view thumbnail_base) {
    auto fail = [](std::string_view why) { return tl::unexpected(fmt::format("Failed to get YouTube info: {}", why)); };
    static constexpr std::string_view kMarker = "ytInitialPlayerResponse";
    std::optional<std::string_view> object;
    // The name can occur several times in a page, so occurrences are tried until one is followed
    // by '=' and an object that closes. A mention such as ytInitialPlayerResponse = null is passed
    // over.
    for (std::size_t at = page.find(kMarker); at != std::string_view::npos && !object;
         at = page.find(kMarker, at + kMarker.size())) {
        std::size_t i = at + kMarker.size();
        while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\n' || page[i] == '\r')) ++i;
        if (i >= page.size() || page[i] != '=') continue;
        ++i;
        while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\n' || page[i] == '\r')) ++i;
        if (i >= page.size() || page[i] != '{') continue;
        object = json_object_at(page, i);
    }
    if (!object) return fail("no player data in the watch page");
    Json doc;
    try {
        // Only the slice is parsed, because the script text behind the object would make the
        // parser fail. If the slice is not valid JSON, the remaining occurrences are not tried.
        doc = Json::parse(*object);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    const Json* details = member(doc, "videoDetails");
    if (!details || !details->is_object()) return fail("the watch page has no video details");
    auto title = string_member(*details, "title");
    // The title is the one required field; a missing author gives an empty channel name and a
    // missing or malformed length stays unset.
    if (!title) return fail("the video details have no title");

    VideoPreview v;
    v.video_id = std::string(video_id);
    v.title = truncate_text(*title, 200);
    v.channel_name = truncate_text(string_member(*details, "author").value_or(""), 200);
    if (auto length = string_member(*details, "lengthSeconds")) v.length_seconds = parse_length_seconds(*length);
    // Built from the id alone, not read from the page. `thumbnail_base` should have no trailing
    // slash, as one is added here.
    v.thumbnail_url = fmt::format("{}/vi/{}/hqdefault.jpg", thumbnail_base, video_id);
    return v;
}

}  // namespace kelu_client::og_fetch
