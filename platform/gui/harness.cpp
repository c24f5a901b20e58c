/*
 * Runs the real layout and renderer against a private ImGui context that has no window. The input
 * helpers fill a FrameInput and go through frame(), which makes the private context current, lays
 * out, draws and then restores the context that was current before. Fonts, renderer and ImGui
 * state live on between frames, so a click can focus an input that a later type() writes to.
 */
#include "platform/gui/harness.h"

#include <imgui.h>

#include "platform/gui/fonts_impl.h"
#include "platform/gui/layout.h"

namespace gui {

// The renderer is built from fonts, so fonts must be declared before it.
struct Harness::Impl {
    Size viewport;
    Theme theme;
    FontSet fonts{1.f, 16.f};
    ImGuiContext* ctx = nullptr;
    Renderer renderer{fonts};
    Point mouse{-1e9f, -1e9f};
    Impl(Size v, Theme t) : viewport(v), theme(std::move(t)) {}
};

Harness::Harness(Size viewport, Theme theme) : impl_(std::make_unique<Impl>(viewport, std::move(theme))) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    impl_->ctx = ImGui::CreateContext(&impl_->fonts.impl().atlas);
    ImGui::SetCurrentContext(impl_->ctx);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = 13;
    if (prev) ImGui::SetCurrentContext(prev);
}

// Runs before impl_ is released, so the font atlas outlives the context that uses it.
Harness::~Harness() { ImGui::DestroyContext(impl_->ctx); }

Renderer& Harness::renderer() { return impl_->renderer; }
FontSet& Harness::fonts() { return impl_->fonts; }

FrameOutput Harness::frame(const Element& root, const FrameInput& in) {
    Impl& m = *impl_;
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(m.ctx);
    auto& fi = m.fonts.impl();
    fi.in_frame = false;
    // ImGui locks the atlas during a frame, so a waiting rebuild has to happen here, before layout
    // measures with the fonts.
    if (fi.pending) fi.rebuild();
    layout(root.node(), m.viewport, m.fonts, [&m](const Node& n) { return m.renderer.layout_scroll_offset(n); });
    bool sees = m.renderer.prepare(root.node(), in);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(m.viewport.width, m.viewport.height);
    io.DeltaTime = 1.f / 60.f;
    io.MousePos = sees ? ImVec2(in.mouse.x, in.mouse.y) : ImVec2(-FLT_MAX, -FLT_MAX);
    // A button pressed and released within one frame still reaches ImGui as down.
    for (int i = 0; i < 3; ++i) io.MouseDown[i] = in.down[i] || in.pressed[i];
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);  // built on the CPU; no texture needed
    ImGui::NewFrame();
    fi.in_frame = true;
    FrameOutput out = m.renderer.draw(root.node(), m.theme, in, m.viewport);
    ImGui::Render();
    fi.in_frame = false;
    if (prev && prev != m.ctx) ImGui::SetCurrentContext(prev);
    m.mouse = in.mouse;
    return out;
}

FrameOutput Harness::hover(const Element& root, Point p) {
    FrameInput in;
    in.mouse = p;
    in.mouse_inside = true;
    return frame(root, in);
}

// Takes three frames: hover, press, release. Messages from the hover frame are dropped; those of
// the release are appended to the press frame's output.
FrameOutput Harness::click(const Element& root, Point p) {
    hover(root, p);
    FrameInput in;
    in.mouse = p;
    in.mouse_inside = true;
    in.pressed[0] = true;
    in.down[0] = true;
    FrameOutput a = frame(root, in);
    in.pressed[0] = false;
    in.down[0] = false;
    in.released[0] = true;
    FrameOutput b = frame(root, in);
    for (auto& m : b.messages) a.messages.push_back(std::move(m));
    return a;
}

FrameOutput Harness::type(const Element& root, const std::string& utf8) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(impl_->ctx);
    ImGui::GetIO().AddInputCharactersUTF8(utf8.c_str());
    if (prev && prev != impl_->ctx) ImGui::SetCurrentContext(prev);
    return hover(root, impl_->mouse);
}

FrameOutput Harness::enter(const Element& root) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(impl_->ctx);
    ImGui::GetIO().KeysDown[13] = true;
    FrameOutput out = hover(root, impl_->mouse);
    // frame() has put the previous context back, so the private one is selected again before the
    // key is let go.
    ImGui::SetCurrentContext(impl_->ctx);
    ImGui::GetIO().KeysDown[13] = false;
    if (prev && prev != impl_->ctx) ImGui::SetCurrentContext(prev);
    return out;
}

FrameOutput Harness::wheel(const Element& root, Point p, float lines) {
    FrameInput in;
    in.mouse = p;
    in.mouse_inside = true;
    in.wheel_y = lines;
    return frame(root, in);
}

}  // namespace gui
