// The window-system side of a GUI run: one SDL window with an OpenGL context, drawn with
// Dear ImGui. Waits for input without spinning; wakes when a message is queued.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/gui/action.h"
#include "platform/gui/element.h"
#include "platform/gui/events.h"
#include "platform/gui/fonts.h"
#include "platform/gui/settings.h"

namespace gui {

struct FrameOutput;

class Shell final : public Backend {
public:
    static tl::expected<std::unique_ptr<Shell>, RunError> open(const Settings& settings, const WindowSettings& window,
                                                               const std::string& title);
    ~Shell() override;

    ActionResult perform(const Action& a) override;
    void wake() override;  // thread-safe

    // Waits up to `timeout_ms` (-1: no limit) for input or a wake-up, then takes every
    // pending event. Listener events are collected in `events()`.
    void wait(int timeout_ms);
    std::vector<Event> take_events();
    bool dirty() const { return dirty_; }
    bool closed() const { return closed_; }

    // Lays out, draws and shows `root`; the messages the widgets produced come back.
    FrameOutput frame(const Element& root, const Theme& theme);

    void set_title(const std::string& title);
    WindowId id() const;
    Size logical_size() const;
    FontSet& fonts();
    // RGBA pixels of the last frame drawn, rows top to bottom.
    std::vector<std::uint8_t> last_frame(std::uint32_t& width, std::uint32_t& height) const;
    // Keeps a copy of every frame's pixels for last_frame().
    void capture_frames(bool on);
    // Scroll offset of a scrollable by id, as drawn last.
    std::optional<Point> scroll_offset(const std::string& id) const;

    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    bool dirty_ = true;
    bool closed_ = false;
};

// Draws `root` in an off-screen window of `size` logical pixels and writes it as a PNG.
// Needs a display (under tests: Xvfb). Returns an error text on failure.
tl::expected<void, std::string> render_to_png(const Element& root, Size size, const Theme& theme,
                                              const std::string& path, int frames = 2);

}  // namespace gui
