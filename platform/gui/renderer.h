// Draws a laid-out element tree with Dear ImGui and turns pointer and keyboard input into the
// messages of the widgets. Internal to the runtime (uses ImGui types in its source only).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gui/element.h"
#include "platform/gui/fonts.h"

namespace gui {

// Input gathered since the last frame, positions in logical pixels.
struct FrameInput {
    Point mouse{-1e9f, -1e9f};
    bool mouse_inside = false;
    bool down[3] = {false, false, false};      // left, right, middle held now
    bool pressed[3] = {false, false, false};   // went down since the last frame
    bool released[3] = {false, false, false};  // went up since the last frame
    bool double_click = false;
    float wheel_x = 0, wheel_y = 0;  // in lines
    bool copy = false;               // Ctrl+C
    bool select_all = false;         // Ctrl+A
    bool escape = false;
};

struct FrameOutput {
    std::vector<std::any> messages;
    Cursor cursor = Cursor::Default;
    bool needs_redraw = false;     // something changed that the next frame should show
    float redraw_in_ms = 0;        // > 0: an element asked to be drawn again this soon
    bool text_input_active = false;
    std::optional<Rect> ime_rect;  // the focused text input, where an input method's window belongs
    std::optional<std::string> copy_text;
};

class Renderer {
public:
    using TextureFn = std::function<std::uintptr_t(const ImageData&)>;
    explicit Renderer(FontSet& fonts);

    void set_texture_provider(TextureFn fn) { textures_ = std::move(fn); }

    // Before ImGui::NewFrame: works out which widget the pointer is over. Returns whether
    // ImGui itself should see the pointer (only text inputs use ImGui's own input handling).
    bool prepare(Node& root, const FrameInput& in);
    // Between ImGui::NewFrame and ImGui::Render: draws into a full-window ImGui window.
    FrameOutput draw(Node& root, const class Theme& theme, const FrameInput& in, Size viewport);

    // Sets a scrollable's relative offset (0..1 on each axis, clamped) on the next frame.
    void snap_to(const std::string& scroll_id, Point relative);
    // Sets a scrollable's offset in pixels from the start (clamped to the content) on the next frame.
    void scroll_to(const std::string& scroll_id, Point offset);

    // Scroll position of a scrollable by id (for tests and tools).
    std::optional<Point> scroll_offset(const std::string& scroll_id) const;

    // Where a laid-out scrollable will be drawn scrolled to (a pending snap included), for the
    // layout of the lists inside it; nullopt for a scrollable without an id.
    std::optional<Point> layout_scroll_offset(const Node& scrollable) const;
    // Counts the changes of scroll offsets; a tree laid out before the last change shows rows of
    // lists that may no longer be the ones in view.
    std::uint64_t scroll_changes() const { return scroll_changes_; }

private:
    struct ScrollState {
        Point offset;
        bool seen = false;
    };
    // What the pointer is on (see pointer.h), with each node's key.
    struct Hit {
        std::vector<Node*> path;
        std::vector<std::uint64_t> keys;
        bool on_scrollbar = false;
        std::size_t press = static_cast<std::size_t>(-1);  // index of the widget a press goes to
        bool on_menu = false;
        int menu_item = -1;
    };

    std::uint64_t key_of(const Node& n, std::uint64_t parent, std::size_t index) const;
    std::vector<std::uint64_t> keys_of(const std::vector<Node*>& path, const std::vector<std::size_t>& indices) const;

    FontSet& fonts_;
    TextureFn textures_;
    Hit hit_;
    std::unordered_map<std::uint64_t, ScrollState> scroll_;
    struct PendingSnap {
        Point at;
        bool absolute = false;  // pixels, else relative 0..1
    };
    std::unordered_map<std::string, PendingSnap> pending_snaps_;
    std::unordered_map<std::string, std::uint64_t> scroll_ids_;
    std::uint64_t pressed_ = 0;        // button or link pressed and not yet released
    std::string pressed_link_;
    std::uint64_t dragging_slider_ = 0;
    float last_slider_value_ = 0;
    std::uint64_t dragging_scrollbar_ = 0;
    float scrollbar_grab_ = 0;
    std::uint64_t selecting_editor_ = 0;
    std::optional<EditorContent> focused_editor_;
    std::uint64_t open_pick_list_ = 0;
    Rect menu_rect_;
    std::uint64_t focused_input_ = 0;
    std::string focused_value_;  // what the focused input holds, to notice changes made by the program
    std::uint64_t refocus_input_ = 0;
    std::uint64_t scroll_changes_ = 0;

    friend struct DrawPass;
};

}  // namespace gui
