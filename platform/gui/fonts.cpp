/*
 * Keeps one ImGui font atlas with the text and icon fonts, grown as text asks for new glyphs or
 * sizes. note records code points, get looks up a font by family and physical pixel size, and
 * rebuild recreates the whole atlas from the recorded code points and the keys of `fonts`. While
 * in_frame is set, a request for something new is left pending; outside a frame the rebuild
 * happens at once. A rebuild replaces the ImFont pointers, so none may be kept across one.
 */
#include "platform/gui/fonts.h"

#include <algorithm>
#include <cmath>

#include "platform/gui/fonts_impl.h"
#include "platform/log/log.h"

namespace gui::assets {
extern const unsigned char icon_font[];
extern const std::size_t icon_font_size;
extern const unsigned char text_font[];
extern const std::size_t text_font_size;
extern const unsigned char window_icon[];
extern const std::size_t window_icon_size;
extern const std::size_t icon_font_glyphs;
}  // namespace gui::assets

namespace gui {

std::span<const unsigned char> embedded_icon_font() { return {assets::icon_font, assets::icon_font_size}; }
std::span<const unsigned char> embedded_text_font() { return {assets::text_font, assets::text_font_size}; }
std::span<const unsigned char> embedded_window_icon() { return {assets::window_icon, assets::window_icon_size}; }
std::size_t embedded_icon_font_glyphs() { return assets::icon_font_glyphs; }

namespace {

// Decodes one UTF-8 sequence; returns the code point and advances `i`. Invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. For E2 82 AC, E2 >> 4 is 14, so three bytes are read and cp
    // goes 2, 0x82, 0x20AC, the euro sign.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        // Steps over a single byte, so the caller's loop still advances and can pick up the next
        // valid sequence.
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

}  // namespace

// Converts a logical size to physical pixels: 16 at scale 1.5 gives 24. Zero or less means the
// default size, and the result is held within 6 to 160, so 3 at scale 1 gives 6.
int FontSet::Impl::pixels(float size) const {
    if (size <= 0) size = default_size;
    return std::clamp(int(std::lround(size * scale)), 6, 160);
}

bool FontSet::Impl::note(int family, std::string_view text) {
    auto& req = families[family].requested;
    bool fresh = false;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80 && family == 0) {
            ++i;  // ASCII is always present in the text font
            continue;
        }
        char32_t cp = next_code_point(text, i);
        if (cp >= 0x10000) continue;  // outside the 16-bit glyph index; drawn as the fallback
        if (!req[cp]) {
            req[cp] = true;
            fresh = true;
        }
    }
    return fresh;
}

// Turns the bitmap into ImGui's inclusive pairs: 0x41 to 0x43 and 0x50 become 0x41, 0x43, 0x50,
// 0x50, 0. The scan starts at 1 because a zero ends the list.
void FontSet::Impl::rebuild_ranges(int family) {
    auto& f = families[family];
    f.ranges.clear();
    for (std::size_t cp = 1; cp < f.requested.size(); ++cp) {
        if (!f.requested[cp]) continue;
        std::size_t end = cp;
        while (end + 1 < f.requested.size() && f.requested[end + 1]) ++end;
        f.ranges.push_back(ImWchar(cp));
        f.ranges.push_back(ImWchar(end));
        cp = end;
    }
    if (f.ranges.empty()) f.ranges = {ImWchar('?'), ImWchar('?')};
    f.ranges.push_back(0);
}

void FontSet::Impl::rebuild() {
    std::vector<std::pair<int, int>> keys;
    // The keys are copied first, since the map is cleared together with the atlas and then
    // refilled from them.
    for (auto& [k, _] : fonts) keys.push_back(k);
    atlas.Clear();
    fonts.clear();
    rebuild_ranges(0);
    rebuild_ranges(1);
    for (auto [family, px] : keys) {
        ImFontConfig cfg;
        // The font bytes are static data of the program, so the atlas must not free them.
        cfg.FontDataOwnedByAtlas = false;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        auto data = family == 1 ? embedded_icon_font() : embedded_text_font();
        ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), int(data.size()),
                                                  float(px), &cfg, families[family].ranges.data());
        fonts[{family, px}] = font;
    }
    if (!atlas.Build()) logging::error("gui", "font atlas build failed");
    pending = false;
    ++generation;
}

ImFont* FontSet::Impl::get(Font f, float size) {
    int family = family_of(f);
    int px = pixels(size);
    auto it = fonts.find({family, px});
    if (it != fonts.end()) return it->second;
    if (in_frame && !fonts.empty()) {
        // Draw with the nearest size this frame; the next rebuild adds the exact one.
        fonts.emplace(std::pair{family, px}, nullptr);
        pending = true;
        return fonts.begin()->second;
    }
    // rebuild takes its sizes from the map's keys, so the placeholder has to be there first.
    fonts.emplace(std::pair{family, px}, nullptr);
    rebuild();
    return fonts.at({family, px});
}

FontSet::FontSet(float scale, float default_size) : impl_(std::make_unique<Impl>()) {
    impl_->scale = scale;
    impl_->default_size = default_size;
    // Latin, Latin-1, Latin Extended-A, general punctuation and the euro sign up front.
    auto& req = impl_->families[0].requested;
    for (char32_t cp = 0x20; cp <= 0x17F; ++cp) req[cp] = true;
    for (char32_t cp = 0x2000; cp <= 0x206F; ++cp) req[cp] = true;
    req[0x20AC] = true;
    req[0xFFFD] = true;
    impl_->fonts.emplace(std::pair{0, impl_->pixels(default_size)}, nullptr);
    impl_->rebuild();
}

FontSet::~FontSet() = default;

float FontSet::scale() const { return impl_->scale; }
float FontSet::default_size() const { return impl_->default_size; }

void FontSet::set_scale(float scale) {
    if (scale == impl_->scale) return;
    impl_->scale = scale;
    // The old keys are pixel sizes at the former scale, so only the default size is carried over;
    // others return through get when asked for. Recorded code points stay.
    impl_->fonts = {{std::pair{0, impl_->pixels(impl_->default_size)}, nullptr}};
    impl_->rebuild();
}

void FontSet::require(Font font, float size, std::string_view text) {
    int family = Impl::family_of(font);
    // Recorded before get, so that a rebuild started there for a new size already includes these
    // glyphs.
    bool fresh = impl_->note(family, text);
    impl_->get(font, size);
    if (fresh) {
        if (impl_->in_frame) impl_->pending = true;
        else impl_->rebuild();
    }
}

float FontSet::measure(Font font, float size, std::string_view text) {
    if (text.empty()) return 0;
    require(font, size, text);
    // Looked up after require, whose rebuild may have replaced the pointer.
    ImFont* f = impl_->get(font, size);
    float px = float(impl_->pixels(size));
    return f->CalcTextSizeA(px, 1e30f, 0.f, text.data(), text.data() + text.size()).x / impl_->scale;
}

float FontSet::line_height(Font font, float size) {
    (void)font;
    // Follows the rounded pixel size: 10 at scale 1.25 is 12.5, rounds to 13 and gives 10.4
    // logical pixels.
    return float(impl_->pixels(size)) / impl_->scale;
}

std::size_t FontSet::wrap_position(Font font, float size, std::string_view text, float width) {
    if (text.empty()) return 0;
    ImFont* f = impl_->get(font, size);
    float px = float(impl_->pixels(size));
    const char* b = text.data();
    const char* e = b + text.size();
    // ImGui measures in physical pixels, so the width is scaled up first; a negative width counts
    // as zero.
    const char* p = f->CalcWordWrapPositionA(px / f->FontSize, b, e, std::max(0.f, width * impl_->scale));
    return std::size_t(p - b);
}

}  // namespace gui
