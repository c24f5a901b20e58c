// Small App fixtures for the room pane tests: a selected room with items and their contents, and
// helpers that lay out a view in the windowless harness and read back the messages it produces.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <variant>

#include "platform/gui/gui.h"
#include "src/client/app.h"
#include "src/client/views/chat.h"

namespace kelu_client::views::chat::testing {

inline constexpr std::uint64_t kTs = 1'700'000'000'000'000'000ull;

inline base::NodeId node(std::uint8_t b) {
    base::NodeId id{};
    id.fill(b);
    return id;
}

// An App on the main screen with one selected room "general".
inline App room_app() {
    App app;
    app.screen = Screen::Main;
    RoomState r;
    r.name = "general";
    app.rooms.push_back(std::move(r));
    app.selected_room = 0;
    app.messages_scroll_id = "messages";
    return app;
}

inline RoomState& room(App& app) { return app.rooms[0]; }

// Lays the element out in the harness (one frame without input).
inline gui::Element& laid_out(gui::Harness& h, gui::Element& e) {
    h.frame(e, gui::FrameInput{});
    return e;
}

template <class T>
std::optional<T> as_msg(const std::optional<std::any>& a) {
    auto m = gui::message_as<Message>(a);
    if (!m) return std::nullopt;
    if (auto* v = std::get_if<T>(&m->value)) return *v;
    return std::nullopt;
}

template <class T>
std::optional<T> first_msg(const gui::FrameOutput& out) {
    for (const auto& a : out.messages)
        if (auto v = as_msg<T>(std::optional<std::any>(a))) return v;
    return std::nullopt;
}

}  // namespace kelu_client::views::chat::testing
