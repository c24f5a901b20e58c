// Inside view of FontSet for the renderer (ImGui types; not part of the public interface).
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <utility>
#include <vector>

#include <imgui.h>

#include "platform/gui/element.h"
#include "platform/gui/fonts.h"

namespace gui {

struct FontSet::Impl {
    float scale = 1;
    float default_size = 16;
    ImFontAtlas atlas;
    bool in_frame = false;
    bool pending = false;        // glyphs or sizes waiting for a rebuild
    std::uint64_t generation = 0;  // bumped by every rebuild (texture must be re-uploaded)

    struct Family {
        std::vector<bool> requested = std::vector<bool>(0x10000, false);
        std::vector<ImWchar> ranges;  // zero-terminated pairs
    };
    std::array<Family, 2> families;  // text, icons
    std::map<std::pair<int, int>, ImFont*> fonts;  // (family, pixel size) → font

    // Text layouts by a 64-bit hash of their text, fonts and width, reused while the same
    // texts keep coming. An open-addressing table of plain slots, so that a hit reads one slot
    // and builds nothing.
    struct CachedText {
        std::uint64_t hash = 0;  // 0: empty slot
        std::uint64_t used = 0;
        Size size;
        std::uint64_t text_bytes = 0;  // total length of the texts, checked on a hit as well
        std::shared_ptr<const std::vector<TextRun>> runs;
    };
    struct TextCache {
        std::vector<CachedText> slots;  // power-of-two count
        std::size_t count = 0;
        const CachedText* find(std::uint64_t hash, std::uint64_t text_bytes) const;
        CachedText* find(std::uint64_t hash, std::uint64_t text_bytes) {
            return const_cast<CachedText*>(std::as_const(*this).find(hash, text_bytes));
        }
        void insert(CachedText entry);
        // Keeps only the entries used since layout `oldest`.
        void keep_used_since(std::uint64_t oldest);
        std::size_t size() const { return count; }
        void clear() {
            slots.clear();
            count = 0;
        }

    private:
        void place(CachedText&& entry);
        void regrow(std::size_t capacity, std::uint64_t oldest);
    };
    TextCache text_cache;
    std::uint64_t layouts = 0;

    // Lazy subtrees by key, with the limits they were laid out in.
    struct CachedTree {
        std::shared_ptr<Node> root;
        float min_w, min_h, max_w, max_h;
        float w, h;
        std::uint64_t used = 0;
        bool placed = false;  // list rows: the subtree is in absolute coordinates
    };
    std::unordered_map<std::uint64_t, CachedTree> tree_cache;
    // Heights of list rows by a hash of their key and width.
    struct RowHeight {
        float h = 0;
        std::uint64_t used = 0;
    };
    std::unordered_map<std::uint64_t, RowHeight> row_heights;
    // The rows of the lists laid out lately, so that a list whose rows are the same as before (or
    // the same ones with more after them) takes their places without looking up every height.
    struct ListMemo {
        std::vector<std::uint64_t> keys;
        std::vector<float> tops;
        float inner_w = 0, spacing = 0;
        std::uint64_t used = 0;
        std::uint64_t checked = 0;  // the layout that last looked up every height (keeps them cached)
    };
    std::vector<ListMemo> list_memos;
    std::uint64_t cache_generation = 0;

    static int family_of(Font f) { return f == Font::Icons ? 1 : 0; }
    int pixels(float size) const;
    ImFont* get(Font f, float size);  // the font for a family at a logical size
    void rebuild();
    void rebuild_ranges(int family);
    bool note(int family, std::string_view text);  // true when new code points were recorded
};

}  // namespace gui
