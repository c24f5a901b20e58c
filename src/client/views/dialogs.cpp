/*
 * Builds the content of the room dialogs from the current modal, anew for each view pass.
 * room_dialog picks the screen, which puts its rows together from the small helpers, and dialog
 * sets the shared header above them. Nothing typed is kept here: an edit leaves as a message, and
 * the field shows whatever text the modal holds on the next pass. The text field of a form and its
 * main button send the same submit message, so both take one path.
 */
#include "src/client/views/dialogs.h"

#include "src/client/views/styles.h"
#include "src/client/views/window.h"

namespace kelu_client::views {

// Both input handlers are plain functions because dialog_input takes a function pointer, which
// rules out a capturing lambda.
Message on_join_invite_input(std::string text) { return msg::JoinInviteChanged{std::move(text)}; }
Message on_create_room_name_input(std::string text) { return msg::CreateRoomNameChanged{std::move(text)}; }

namespace {

// The dialog columns set no spacing of their own, so each vertical distance is one of these
// elements. It shrinks in width and doesn't widen the column.
gui::Element vgap(float h) { return gui::space(gui::Shrink, gui::Length::fixed(h)); }

gui::Element dialog_button(std::string label, Message m, gui::ButtonStyleFn style) {
    return gui::button(gui::text(std::move(label)).size(13)).padding({6, 16}).style(std::move(style)).on_press(std::move(m));
}

// The leading flexible space takes up the spare width and pushes both buttons to the right edge,
// first to the left of second.
gui::Element button_row(gui::Element first, gui::Element second) {
    return gui::row({gui::horizontal_space(), std::move(first), gui::space(gui::Length::fixed(8), gui::Shrink),
                     std::move(second)})
        .center_y()
        .width(gui::Fill);
}

gui::Element description(std::string t) { return gui::text(std::move(t)).size(12).color(kSecondaryText); }

// The handler gets the new text on each edit, while submit is a ready message fixed when the view
// is built.
gui::Element dialog_input(std::string_view id, std::string placeholder, std::string value, Message (*handler)(std::string),
                          Message submit) {
    return gui::text_input(std::move(placeholder), std::move(value))
        .id(std::string(id))
        .size(13)
        .padding({8, 12})
        .width(gui::Fill)
        .style(input_style)
        .on_input(handler)
        .on_submit(std::move(submit));
}

// Brings its own gap above the text, so a dialog without an error keeps no empty line for it.
// Callers add the gap below themselves.
void error_block(gui::Elements& c, const std::optional<std::string>& error) {
    if (!error) return;
    c.push_back(vgap(8));
    c.push_back(gui::text(*error).size(12).color(kDanger));
}

// The 24 given to the header equals the left and right padding of the content, which lines the
// title up with the text below it.
gui::Element dialog(std::string title, gui::Elements content) {
    return gui::column({dialog_header(std::move(title), 24),
                        gui::column(std::move(content)).padding({20, 24, 24, 24}).width(gui::Fill)})
        .width(gui::Fill);
}

// JoinRoomSubmit is sent without the typed link and PasteInvite without any text, so the code
// handling them has to work on the modal's own input.
gui::Element join_room(const modal::JoinRoom& m) {
    gui::Elements c{description("Paste the invite link you received."), vgap(16),
                    gui::row({dialog_input(kJoinInputId, "kelu:v1:...", m.input, &on_join_invite_input,
                                           msg::JoinRoomSubmit{}),
                              gui::space(gui::Length::fixed(8), gui::Shrink),
                              gui::button(gui::text("Paste").size(13))
                                  .padding({6, 12})
                                  .style(ghost_button_style)
                                  .on_press(Message(msg::PasteInvite{}))})
                        .center_y()
                        .width(gui::Fill)};
    error_block(c, m.error);
    c.push_back(vgap(16));
    c.push_back(button_row(dialog_button("Cancel", msg::CloseModal{}, ghost_button_style),
                           dialog_button("Join", msg::JoinRoomSubmit{}, primary_button_style)));
    return dialog("Join Room", std::move(c));
}

// The form stage of the CreateRoom modal, shown as long as it has no invite. The submit message
// doesn't carry the name.
gui::Element create_room(const modal::CreateRoom& m) {
    gui::Elements c{description("Give your room a name. You'll get an invite link to share."), vgap(16),
                    dialog_input(kCreateNameInputId, "Room name", m.name, &on_create_room_name_input,
                                 msg::CreateRoomSubmit{})};
    error_block(c, m.error);
    c.push_back(vgap(16));
    c.push_back(button_row(dialog_button("Cancel", msg::CloseModal{}, ghost_button_style),
                           dialog_button("Create Room", msg::CreateRoomSubmit{}, primary_button_style)));
    return dialog("Create Room", std::move(c));
}

// The second stage of the same modal, of which only invite_copied is used here; the link comes in
// separately because room_dialog has already unwrapped it.
gui::Element room_created(const modal::CreateRoom& m, const std::string& invite) {
    // read-only: no edit or submit handler, so it is drawn as a disabled input
    auto text = gui::text_input("", invite)
                    .id(std::string(kInviteTextId))
                    .font(gui::Font::Monospace)
                    .size(11)
                    .padding({8, 12})
                    .width(gui::Fill)
                    .style(input_style);
    // After copying only the label changes. The button stays active and sends the link again on
    // another press.
    gui::Elements c{description("Share this invite link with people you want in the room.\nAnyone with it can join."),
                    vgap(16), std::move(text), vgap(16),
                    button_row(dialog_button(m.invite_copied ? "Copied!" : "Copy invite", msg::CopyInvite{invite},
                                             primary_button_style),
                               dialog_button("Done", msg::CloseModal{}, ghost_button_style))};
    return dialog("Room Created", std::move(c));
}

}  // namespace

// The side padding is a parameter so that cards with different content padding can line the title
// up with their own text.
gui::Element dialog_header(std::string title, float side) {
    auto close = gui::button(gui::icon(kIconClose, 14).color(kMutedText))
                     .id(std::string(kDialogCloseId))
                     .padding({4, 8})
                     .style(ghost_button_style)
                     .on_press(Message(msg::CloseModal{}));
    auto bar = gui::container(
                   gui::row({gui::text(std::move(title)).size(16).color(gui::Color::white()), gui::horizontal_space(),
                             std::move(close)})
                       .center_y())
                   .width(gui::Fill)
                   .padding({20, side, 16, side});
    // The line is a sibling of the padded bar, not a part of it, so it runs the full width of the
    // card.
    return gui::column({std::move(bar), gui::container(gui::space()).width(gui::Fill).height(1).style(separator_style)})
        .width(gui::Fill);
}

std::optional<gui::Element> room_dialog(const Modal& modal) {
    if (const auto* j = std::get_if<modal::JoinRoom>(&modal)) return join_room(*j);
    if (const auto* c = std::get_if<modal::CreateRoom>(&modal)) {
        // The invite decides between the two stages and is tested first, so once it is set the
        // form no longer shows, whatever name or error the modal still holds.
        if (c->invite) return room_created(*c, *c->invite);
        return create_room(*c);
    }
    return std::nullopt;
}

}  // namespace kelu_client::views
