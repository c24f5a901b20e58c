/*
 * Makes the nodes of the element tree, supplies their memory and applies selection actions to
 * editor text. The builders go through `make`, those taking child elements by way of
 * `with_children`, and set defaults that a caller may override by chaining setters on the returned
 * handle. Node memory comes from a free list per thread, refilled from a shared spare list and
 * then from a fresh chunk, so the lock is taken only when a thread's list is empty, at thread exit
 * and while the block size is being settled. Editor content holds its text, anchor and cursor in
 * one shared state, so an action performed through one copy shows in all copies.
 */
#include "platform/gui/element.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

namespace gui {

namespace detail {

namespace {

// Blocks of the one size the node allocator asks for (a node with its reference counts);
// other sizes go to the general heap.
constexpr std::size_t kBlocksPerChunk = 256;

// Lies in the freed block's own memory, so the list needs no storage besides the blocks.
struct FreeBlock {
    FreeBlock* next;
};

// `mu` guards both the size and the list.
struct Spare {
    std::mutex mu;
    std::size_t block_size = 0;
    FreeBlock* head = nullptr;  // blocks left by threads that ended
};
Spare& spare() {
    static Spare* s = new Spare;  // never destroyed: blocks may be freed during exit
    return *s;
}

// This thread's free blocks. Plain data, so frees that come after the thread's exit handlers
// (during process exit) still find it; they are merely kept.
thread_local FreeBlock* t_head = nullptr;

// Hands what an ending thread kept to the other threads.
struct ThreadExit {
    ThreadExit() noexcept {}  // NOLINT: user-provided, so the first use constructs it and arms the destructor
    void arm() noexcept {}
    ~ThreadExit() {
        // Emptying `t_head` first means that a free later in this thread's exit starts a new list
        // and cannot touch the chain being handed over.
        FreeBlock* head = std::exchange(t_head, nullptr);
        if (!head) return;
        FreeBlock* tail = head;
        while (tail->next) tail = tail->next;
        // The walk to the tail is done before locking, so other threads wait only for the splice.
        std::lock_guard lk(spare().mu);
        tail->next = spare().head;
        spare().head = head;
    }
};
thread_local ThreadExit t_exit;

// The first caller in the process settles the block size for good. Alloc and free each cache the
// answer in their own static, and must get the same one, or a heap pointer could land in the free
// list.
std::size_t fixed_size(std::size_t size) {
    Spare& sp = spare();
    std::lock_guard lk(sp.mu);
    if (sp.block_size == 0) sp.block_size = size;
    return sp.block_size;
}

}  // namespace

void* node_block_alloc(std::size_t size) {
    static const std::size_t block = fixed_size(size);
    if (size != block) return ::operator new(size);
    if (!t_head) {
        t_exit.arm();  // registers the hand-over at thread exit
        {
            // Takes the whole spare list at once, so the following allocations on this thread run
            // without the lock.
            std::lock_guard lk(spare().mu);
            t_head = std::exchange(spare().head, nullptr);
        }
        if (!t_head) {
            // Rounds the block up to the strictest alignment so that each block in the chunk is
            // aligned: with an alignment of 16, a 200-byte block takes 208 bytes.
            const std::size_t stride = (block + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                       alignof(std::max_align_t);
            auto* chunk = static_cast<unsigned char*>(::operator new(stride * kBlocksPerChunk));
            // Runs from the last block to the first, so that the list hands them out in ascending
            // address order.
            for (std::size_t i = kBlocksPerChunk; i-- > 0;) {
                auto* b = reinterpret_cast<FreeBlock*>(chunk + i * stride);
                b->next = t_head;
                t_head = b;
            }
        }
    }
    FreeBlock* b = t_head;
    t_head = b->next;
    return b;
}

void node_block_free(void* p, std::size_t size) noexcept {
    static const std::size_t block = fixed_size(size);
    if (size != block) {
        ::operator delete(p);
        return;
    }
    // The block joins the list of the thread that frees it, whichever thread allocated it.
    auto* b = static_cast<FreeBlock*>(p);
    b->next = t_head;
    t_head = b;
}

}  // namespace detail

namespace {

Element make(Kind k) {
    Element e;
    e.node().kind = k;
    return e;
}

Element with_children(Kind k, Elements children) {
    Element e = make(k);
    Node& n = e.node();
    n.children.reserve(children.size());
    // For these kinds a filling child makes a shrinking parent fill too. The flags are taken from
    // the child as it is now, so its size has to be set before it is passed in.
    const bool wrapper = k == Kind::Container || k == Kind::MouseArea || k == Kind::Row || k == Kind::Column ||
                         k == Kind::Stack || k == Kind::Tooltip;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Node& c = children[i].node();
        // A tooltip's second child is the tip, which must not stretch the content's layout.
        if (wrapper && !(k == Kind::Tooltip && i > 0)) {
            // Reading the fluid width, not the plain one, carries a fill up through several nested
            // wrappers.
            n.child_fills_width = n.child_fills_width || c.fluid_width().is_fill();
            n.child_fills_height = n.child_fills_height || c.fluid_height().is_fill();
        }
        n.children.push_back(children[i].ptr());
    }
    return e;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters; counting them as word bytes keeps a
// word selection from cutting one in half.
bool is_word_byte(unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '_'; }

}  // namespace

Element::Element(const char* t) : Element(text(t)) {}
Element::Element(std::string t) : Element(text(std::move(t))) {}

Element column(Elements children) { return with_children(Kind::Column, std::move(children)); }
Element row(Elements children) { return with_children(Kind::Row, std::move(children)); }
Element stack(Elements layers) { return with_children(Kind::Stack, std::move(layers)); }

Element container(Element child) { return with_children(Kind::Container, {std::move(child)}); }

Element space(Length width, Length height) {
    Element e = make(Kind::Space);
    e.width(width).height(height);
    return e;
}

Element text(std::string content) {
    Element e = make(Kind::Text);
    e.node().spans.push_back(Span{.text = std::move(content)});
    return e;
}

Element rich_text(std::vector<Span> spans) {
    Element e = make(Kind::Text);
    e.node().spans.reserve(spans.size());
    for (auto& sp : spans) e.node().spans.push_back(std::move(sp));
    return e;
}

Element icon(char32_t cp, float size) {
    Element e = text(utf8(cp));
    e.font(Font::Icons).size(size).wrap(false);
    return e;
}

Element button(Element content) {
    Element e = with_children(Kind::Button, {std::move(content)});
    e.padding(Padding(5, 10)).cursor(Cursor::Pointer);
    return e;
}

Element text_input(std::string placeholder, std::string value) {
    Element e = make(Kind::TextInput);
    e.node().ext().placeholder = std::move(placeholder);
    e.node().ext().value = std::move(value);
    e.width(Length::fill()).padding(Padding(5)).cursor(Cursor::Text);
    return e;
}

Element text_editor(EditorContent content) {
    Element e = make(Kind::TextEditor);
    // Copies the text before `content` is moved from on the next statement.
    e.node().spans.push_back(Span{.text = content.text()});
    e.node().content = std::move(content);
    e.width(Length::fill()).cursor(Cursor::Text);
    return e;
}

Element scrollable(Element content) {
    Element e = with_children(Kind::Scrollable, {std::move(content)});
    e.width(Length::fill()).height(Length::fill());
    return e;
}

Element image(ImageHandle handle) {
    Element e = make(Kind::Image);
    e.node().ext().image = std::move(handle);
    return e;
}

Element slider(float min, float max, float value) {
    Element e = make(Kind::Slider);
    e.node().ext().range_min = min;
    e.node().ext().range_max = max;
    e.node().ext().slider_value = value;
    e.width(Length::fill()).height(Length(16.f));
    return e;
}

Element pick_list(std::vector<std::string> options, std::optional<std::string> selected) {
    Element e = make(Kind::PickList);
    e.node().ext().options = std::move(options);
    e.node().ext().selected = std::move(selected);
    e.padding(Padding(5, 10)).cursor(Cursor::Pointer);
    return e;
}

Element mouse_area(Element content) { return with_children(Kind::MouseArea, {std::move(content)}); }

Element tooltip(Element content, Element tip, TooltipPosition position) {
    Element e = with_children(Kind::Tooltip, {std::move(content), std::move(tip)});
    e.node().ext().tooltip_position = position;
    return e;
}

// Only stores the key and the function; `build` is not called here and the node starts without
// children.
Element lazy(std::uint64_t key, std::function<Element()> build) {
    Element e = make(Kind::Lazy);
    e.node().lazy_key = key;
    e.node().lazy_build = std::move(build);
    // like the rows of a list: across the whole width, as high as the content
    e.node().width = Length::fill();
    return e;
}

Element list(std::size_t count, std::function<std::uint64_t(std::size_t)> key,
             std::function<Element(std::size_t)> build) {
    Element e = make(Kind::List);
    auto& x = e.node().ext();
    x.list_count = count;
    x.list_key = std::move(key);
    x.list_build = std::move(build);
    e.node().width = Length::fill();
    return e;
}

Element horizontal_rule(float thickness) {
    Element e = make(Kind::Rule);
    e.node().ext().horizontal = true;
    e.width(Length::fill()).height(Length(thickness));
    return e;
}

Element vertical_rule(float thickness) {
    Element e = make(Kind::Rule);
    e.node().ext().horizontal = false;
    e.width(Length(thickness)).height(Length::fill());
    return e;
}

std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

// ---- EditorContent ---------------------------------------------------------------------------

EditorContent::EditorContent(std::string text) : state_(std::make_shared<State>()) {
    state_->text = std::move(text);
}

// The cursor lies before the anchor after a backward drag, so the ends are ordered here: anchor 9
// and cursor 4 give [4, 9).
std::pair<std::size_t, std::size_t> EditorContent::selection() const {
    return {std::min(state_->anchor, state_->cursor), std::max(state_->anchor, state_->cursor)};
}

std::string EditorContent::selected_text() const {
    auto [a, b] = selection();
    return state_->text.substr(a, b - a);
}

void EditorContent::perform(const EditorAction& action) {
    auto& s = *state_;
    // Clamping keeps both ends within the text, which `selected_text` relies on for its `substr`.
    std::size_t at = std::min(action.offset, s.text.size());
    switch (action.kind) {
        case EditorAction::Kind::Click:
            s.anchor = s.cursor = at;
            break;
        case EditorAction::Kind::Drag:
            // The anchor stays where the click put it, so the selection grows or shrinks from
            // there.
            s.cursor = at;
            break;
        // Widens both ways from the offset: in "ab cd", offset 4 gives [3, 5), "cd". With no word
        // byte on either side the selection is empty.
        case EditorAction::Kind::SelectWord: {
            std::size_t a = at, b = at;
            const auto& t = s.text;
            while (a > 0 && is_word_byte(static_cast<unsigned char>(t[a - 1]))) --a;
            while (b < t.size() && is_word_byte(static_cast<unsigned char>(t[b]))) ++b;
            s.anchor = a;
            s.cursor = b;
            break;
        }
        case EditorAction::Kind::SelectAll:
            s.anchor = 0;
            s.cursor = s.text.size();
            break;
        case EditorAction::Kind::Deselect:
            s.anchor = s.cursor;
            break;
    }
}

}  // namespace gui
