// The program's fonts: the embedded text font and the embedded icon font family
// "bootstrap-icons", rasterised on the CPU on demand (per size, per glyph), so text can be
// measured without a window or graphics context.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/gui/element.h"

namespace gui {

inline constexpr std::string_view kIconFamily = "bootstrap-icons";

// The bytes embedded in the program file.
std::span<const unsigned char> embedded_icon_font();
std::span<const unsigned char> embedded_text_font();
std::span<const unsigned char> embedded_window_icon();
std::size_t embedded_icon_font_glyphs();

class FontSet {
public:
    // `scale` is the display's pixels per logical pixel; `default_size` the text size in
    // logical pixels of text without a size of its own.
    explicit FontSet(float scale = 1.f, float default_size = 16.f);
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    float scale() const;
    float default_size() const;
    // Changing the scale re-rasterises every font.
    void set_scale(float scale);

    // Widths and heights in logical pixels.
    float measure(Font font, float size, std::string_view text);
    float line_height(Font font, float size);
    // Where to break `text` so that the first part fits `width`; returns the length of the
    // part that fits (0 when not even one character fits).
    std::size_t wrap_position(Font font, float size, std::string_view text, float width);

    // Makes sure the glyphs of `text` are rasterised. Outside a frame this may rebuild the
    // atlas at once; inside one it is deferred to the next rebuild.
    void require(Font font, float size, std::string_view text);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace gui
