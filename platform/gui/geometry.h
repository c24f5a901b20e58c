// Plain geometry and colour values, in logical pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace gui {

// Gives layout, hit testing and drawing their shared value types. Boxes are a corner plus a size
// and are half-open, so neighbours that share an edge never overlap. Padding and Length describe
// what an element asks for along an axis, and layout turns that into a Rect. Infinity stands for
// an axis without a limit, as inside a scrollable, where filling has no meaning.
inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct Point {
    float x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    float width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
    // Strict comparisons: boxes from 0 to 10 and from 10 to 20 touch but do not intersect.
    bool intersects(const Rect& o) const {
        return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
    Point center() const { return {x + width / 2, y + height / 2}; }
    float right() const { return x + width; }
    float bottom() const { return y + height; }
    // Boxes that do not meet give a zero size, not a negative one: 0 to 10 against 20 to 25 yields
    // x 20 and width max(0, 10 - 20) = 0.
    Rect intersection(const Rect& o) const {
        float l = std::max(x, o.x), t = std::max(y, o.y);
        float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        return {l, t, std::max(0.f, r - l), std::max(0.f, b - t)};
    }
};

// RGBA, each component from 0 to 1.
struct Color {
    float r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Color&) const = default;
    static constexpr Color rgb(float r, float g, float b) { return {r, g, b, 1}; }
    static constexpr Color rgba(float r, float g, float b, float a) { return {r, g, b, a}; }
    static constexpr Color transparent() { return {0, 0, 0, 0}; }
    static constexpr Color white() { return {1, 1, 1, 1}; }
    static constexpr Color black() { return {0, 0, 0, 1}; }
    constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
};

struct Padding {
    float top = 0, right = 0, bottom = 0, left = 0;
    constexpr Padding() = default;
    constexpr Padding(float all) : top(all), right(all), bottom(all), left(all) {}  // NOLINT: implicit by design
    // Vertical comes first: Padding(4, 8) is 4 above and below, 8 left and right.
    constexpr Padding(float vertical, float horizontal)
        : top(vertical), right(horizontal), bottom(vertical), left(horizontal) {}
    constexpr Padding(float t, float r, float b, float l) : top(t), right(r), bottom(b), left(l) {}
    constexpr float horizontal() const { return left + right; }
    constexpr float vertical() const { return top + bottom; }
    bool operator==(const Padding&) const = default;
};

// How much room an element takes along one axis.
struct Length {
    enum class Kind : std::uint8_t { Shrink, Fill, FillPortion, Fixed };
    Kind kind = Kind::Shrink;
    float value = 0;  // pixels for Fixed, the portion for FillPortion

    constexpr Length() = default;
    constexpr Length(float px) : kind(Kind::Fixed), value(px) {}  // NOLINT: implicit by design
    constexpr Length(Kind k, float v) : kind(k), value(v) {}
    static constexpr Length shrink() { return {Kind::Shrink, 0}; }
    // Yields FillPortion with 1, not Kind::Fill, so test with is_fill() rather than comparing
    // kinds.
    static constexpr Length fill() { return {Kind::FillPortion, 1}; }
    static constexpr Length fill_portion(std::uint16_t n) { return {Kind::FillPortion, float(n)}; }
    static constexpr Length fixed(float px) { return {Kind::Fixed, px}; }
    constexpr bool is_fill() const { return kind == Kind::Fill || kind == Kind::FillPortion; }
    // Kind::Fill weighs 1, so beside a FillPortion of 2 it gets a third of the room.
    constexpr float portion() const { return kind == Kind::Fill ? 1.f : (kind == Kind::FillPortion ? value : 0.f); }
    bool operator==(const Length&) const = default;
};

inline constexpr Length Fill = Length::fill();
inline constexpr Length Shrink = Length::shrink();

enum class Align : std::uint8_t { Start, Center, End };

}  // namespace gui
