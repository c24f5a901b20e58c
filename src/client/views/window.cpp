/*
 * Turns the App's current state into the element tree of the whole window. App::view stacks the
 * title bar and body as the bottom layer, then adds at most one overlay: settings, a room dialog
 * or the volume popover. User actions leave the tree as messages attached to buttons and mouse
 * areas, and nothing here changes the App. The title bar and main body are built from it afresh on
 * each call.
 */
#include "src/client/views/window.h"

#include "src/client/views/chat.h"
#include "src/client/views/dialogs.h"
#include "src/client/views/members.h"
#include "src/client/views/onboarding.h"
#include "src/client/views/settings.h"
#include "src/client/views/sidebar.h"
#include "src/client/views/styles.h"

namespace kelu_client {

namespace views {

// The match is on the exact start of the text, including case and colon, so the wording chosen
// where a status is set decides its colour.
gui::Color status_color(std::string_view status) {
    if (status.starts_with("Error:") || status.starts_with("Network error:")) return kDanger;
    return kSecondaryText;
}

namespace {

gui::Element window_button(char32_t glyph, float size, Message m, gui::ButtonStyleFn style) {
    return gui::button(gui::icon(glyph, size)).padding({4, 14}).style(std::move(style)).on_press(std::move(m));
}

}  // namespace

gui::Element title_bar(const App& app) {
    gui::Elements drag{gui::container(gui::text(app.title()).size(13).color(kSecondaryText)).padding({0, 0, 0, 12})};
    // Without a status the element is left out altogether, so its id is present only while there
    // is text to show.
    if (!app.status.empty())
        drag.push_back(gui::container(gui::text(app.status).size(12).color(status_color(app.status)).id(
                                          std::string(kStatusLineId)))
                           .padding({0, 0, 0, 12}));
    // Filling the width pushes the window buttons to the right edge. They sit outside this area,
    // so pressing one does not also start a window drag.
    auto drag_area = gui::mouse_area(gui::row(std::move(drag)).width(gui::Fill).height(32).center_y())
                         .id(std::string(kDragAreaId))
                         .on_press(Message(msg::WindowDrag{}));
    auto buttons = gui::row({window_button(kIconDash, 14, msg::WindowMinimize{}, window_button_style),
                             window_button(app.maximized ? kIconFullscreenExit : kIconFullscreen, 12,
                                           msg::WindowToggleMaximize{}, window_button_style),
                             window_button(kIconClose, 12, msg::WindowClose{}, close_button_style)})
                       .center_y();
    return gui::container(gui::row({std::move(drag_area), std::move(buttons)}).height(32).center_y())
        .width(gui::Fill)
        .style(bar_style);
}

gui::Element modal(gui::Element dialog) {
    // The card fills the width it is given up to 480, and the clip keeps the dialog's content
    // inside the card's outline.
    return backdrop_layer(gui::container(std::move(dialog)).width(gui::Fill).max_width(480).clip().style(card_style));
}

gui::Element backdrop_layer(gui::Element card) {
    return gui::container(std::move(card))
        .width(gui::Fill)
        .height(gui::Fill)
        .center_x()
        .center_y()
        .style(modal_backdrop_style)
        .opaque();
}

namespace {

gui::Element main_body(const App& app) {
    // The selection is an index into the rooms, so it is checked against the current size before
    // use. With no valid room, the && below stops before indexing.
    const bool has_room = app.selected_room && *app.selected_room < app.rooms.size();
    const bool in_voice = has_room && app.voice_sessions.count(app.rooms[*app.selected_room].topic) > 0;
    gui::Elements parts;
    parts.push_back(chat::sidebar(app.rooms, app.selected_room, app.display_name, app.node_id_hex, app.sidebar_width,
                                  in_voice, app.muted, app.deafened));
    // The strip between sidebar and room pane reports only the press that starts a resize; its
    // style follows the App's dragging flag.
    parts.push_back(gui::mouse_area(gui::container(gui::space(4, gui::Shrink))
                                        .width(4)
                                        .height(gui::Fill)
                                        .style(resize_handle_style(app.sidebar_dragging)))
                        .id(std::string(kResizeHandleId))
                        .cursor(gui::Cursor::ResizeHorizontal)
                        .on_press(Message(msg::SidebarResizeStart{})));
    parts.push_back(chat::room_pane(app));
    if (!app.right_sidebar_collapsed) parts.push_back(member_panel(app));
    return gui::row(std::move(parts)).width(gui::Fill).height(gui::Fill);
}

}  // namespace

}  // namespace views

gui::Element App::view() const {
    auto body = screen == Screen::Main ? views::main_body(*this) : views::onboarding(onboarding_step);
    auto window = gui::column({views::title_bar(*this), std::move(body)}).width(gui::Fill).height(gui::Fill);
    gui::Elements layers{std::move(window)};
    // The order of these tests is the precedence: an open settings or room dialog hides the volume
    // popover even when popover_shown would hold.
    if (const auto* s = std::get_if<modal::Settings>(&modal)) {
        layers.push_back(views::settings(s->tab, node_id_hex, display_name_input,
                                         {input_devices, output_devices, selected_input_device, selected_output_device}));
    } else if (auto dialog = views::room_dialog(modal)) {
        layers.push_back(views::modal(std::move(*dialog)));
    } else if (views::popover_shown(*this)) {
        auto [backdrop, card] = views::volume_popover(*this);
        // The backdrop goes in before the card because later layers lie on top; swapped, it would
        // cover the card.
        layers.push_back(std::move(backdrop));
        layers.push_back(std::move(card));
    }
    return gui::stack(std::move(layers)).width(gui::Fill).height(gui::Fill);
}

}  // namespace kelu_client
