// Drives the real widget input handling without a window: a CPU-only ImGui context, the
// program's fonts and the renderer, fed with synthetic pointer input. For tests and tools.
#pragma once

#include <memory>

#include "platform/gui/element.h"
#include "platform/gui/renderer.h"
#include "platform/gui/style.h"

namespace gui {

class Harness {
public:
    explicit Harness(Size viewport = {1100, 700}, Theme theme = Theme::dark());
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Lays out and draws `root` once with `input`; returns what the widgets produced.
    FrameOutput frame(const Element& root, const FrameInput& input);
    // Convenience input: pointer moved to `p` (buttons up), pressed there, released there.
    FrameOutput hover(const Element& root, Point p);
    FrameOutput click(const Element& root, Point p);
    FrameOutput wheel(const Element& root, Point p, float lines);
    // Keyboard input to the focused text input.
    FrameOutput type(const Element& root, const std::string& utf8);
    FrameOutput enter(const Element& root);

    Renderer& renderer();
    FontSet& fonts();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gui
