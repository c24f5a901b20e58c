/*
 * Builds the settings card as a new element tree on each call, from the arguments alone.
 * settings() draws the navigation column, picks one page builder by tab, puts the page under a
 * header and passes the finished card to backdrop_layer. The controls change nothing here: a
 * press, a keystroke or a selection becomes a Message. Its effect can therefore show only when
 * settings() is called again with new arguments.
 */
#include "src/client/views/settings.h"

#include "src/client/views/dialogs.h"
#include "src/client/views/styles.h"
#include "src/client/views/text.h"
#include "src/client/views/window.h"

namespace kelu_client::views {

// These three are handed to widgets as plain function pointers, so each has to keep the form
// Message(std::string). The widget supplies the text, and the choice of handler decides which
// message it becomes.
Message on_display_name_input(std::string text) { return msg::DisplayNameInputChanged{std::move(text)}; }
Message on_input_device(std::string name) { return msg::InputDeviceSelected{std::move(name)}; }
Message on_output_device(std::string name) { return msg::OutputDeviceSelected{std::move(name)}; }

namespace {

constexpr gui::Color kBorderGrey = gui::Color::rgb(0.149f, 0.149f, 0.149f);
constexpr gui::Color kDeep = gui::Color::rgb(0.039f, 0.039f, 0.039f);

// Fixed in height and shrinking in width, so it separates the items of a column. The rows below
// need the opposite order of arguments and call gui::space directly.
gui::Element gap(float h) { return gui::space(gui::Shrink, gui::Length::fixed(h)); }
gui::Element caption(std::string t) { return gui::text(std::move(t)).size(10).color(kMutedText); }
gui::Element note(std::string t) { return gui::text(std::move(t)).size(12).color(kSecondaryText); }

gui::ContainerStyle nav_surface_style(const gui::Theme&) {
    gui::ContainerStyle c;
    c.background = gui::Color::rgb(0.055f, 0.055f, 0.055f);
    return c;
}

gui::ContainerStyle node_id_box_style(const gui::Theme&) {
    gui::ContainerStyle c;
    c.background = kDeep;
    c.border = gui::Border{kBorderGrey, 1, 2};
    return c;
}

// Takes a finished message rather than a callback, so one look serves both Log Out and Regenerate
// Identity.
gui::Element danger_button(std::string label, Message m) {
    return gui::button(gui::text(std::move(label)).size(13)).padding({6, 16}).style(danger_button_style).on_press(std::move(m));
}

// Only the space above varies: 0 for the first group and 24 for the second, which sets the two
// groups apart although the column's own spacing is just 2.
gui::Element group_label(std::string label, float top) {
    return gui::container(gui::text(std::move(label)).size(10).color(kMutedText)).padding({top, 8, 6, 8});
}

// display_name_input is the text being edited. Each edit leaves as DisplayNameInputChanged and has
// to come back through this parameter on the next build, or the field would show the old text.
gui::Element account(std::string_view node_id_hex, std::string_view display_name_input) {
    auto name_input = gui::text_input("Display name", std::string(display_name_input))
                          .id(std::string(kDisplayNameInputId))
                          .size(13)
                          .width(280)
                          .padding({8, 12})
                          .style(input_style)
                          .on_input(&on_display_name_input);
    // The save message is built without the text, so whoever handles it depends on the edits that
    // on_display_name_input has already reported.
    auto save = gui::button(gui::text("Save").size(13))
                    .padding({6, 16})
                    .style(primary_button_style)
                    .on_press(Message(msg::SaveDisplayName{}));
    // The distances are explicit gaps rather than one column spacing because they differ: 6
    // between a caption and its field, 12 under a heading, 28 between sections.
    return gui::column({section_heading("Identity"), gap(12), caption("Node ID"), gap(6),
                        gui::container(gui::text(std::string(node_id_hex))
                                           .size(10)
                                           .font(gui::Font::Monospace)
                                           .color(kEmphasisedText))
                            .id(std::string(kNodeIdBoxId))
                            .width(gui::Fill)
                            .padding({8, 12})
                            .style(node_id_box_style),
                        gap(20), caption("Display Name"), gap(6),
                        gui::row({std::move(name_input), gui::space(gui::Length::fixed(8), gui::Shrink), std::move(save)})
                            .center_y(),
                        gap(28), section_heading("Session"), gap(12), note("Log out to return to the onboarding screen."),
                        gap(10), danger_button("Log Out", msg::LogOut{}), gap(28), section_heading("Danger Zone"),
                        gap(12), note("Regenerating creates a new keypair. You will lose access to all rooms."), gap(10),
                        danger_button("Regenerate Identity", msg::RegenerateIdentity{})});
}

// Both selected flags are literals and the cards have no press handler, so this page produces no
// Message and looks the same on every build.
gui::Element appearance() {
    return gui::column({section_heading("Interface Density"), gap(16),
                        gui::row({density_card("Comfortable", "Spaced out elements", false),
                                  gui::space(gui::Length::fixed(12), gui::Shrink),
                                  density_card("Compact", "Maximum information density", true)})
                            .width(gui::Fill)});
}

// An empty chosen means that no device was picked, and the list then shows the "System Default"
// placeholder. That text is not an entry of names, so selecting it never reaches the handler as a
// device name.
gui::Element device_list(std::string_view id, const std::vector<std::string>& names,
                         const std::optional<std::string>& chosen, Message (*handler)(std::string)) {
    return gui::pick_list(names, chosen)
        .id(std::string(id))
        .placeholder("System Default")
        .width(360)
        .padding({8, 12})
        .size(13)
        .on_select(handler);
}

// Id, names, choice and handler must all belong to the same direction. Inputs and outputs have
// identical types, so the compiler would accept a mixed-up call.
gui::Element audio(const AudioDevices& d) {
    return gui::column({section_heading("Input Device"), gap(12), note("Microphone used for voice calls."), gap(8),
                        device_list(kInputDeviceListId, d.inputs, d.input, &on_input_device), gap(24),
                        section_heading("Output Device"), gap(12), note("Speaker or headphones used for voice calls."),
                        gap(8), device_list(kOutputDeviceListId, d.outputs, d.output, &on_output_device)});
}

// Takes no arguments, so the page can show only this fixed text and has no phrase at hand to draw.
gui::Element security() {
    return gui::column({section_heading("Recovery Phrase"), gap(12),
                        note("Your recovery phrase is stored locally on disk. If you need to view it, log out and "
                             "re-import, or use the identity file in your config directory.")});
}

}  // namespace

// Serves both the navigation entry and the page header, which keeps the two in step. The views
// point at string literals and so stay valid after the call.
std::string_view settings_tab_label(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::Account: return "Account";
        case SettingsTab::Appearance: return "Appearance";
        case SettingsTab::Audio: return "Audio";
        case SettingsTab::Security: return "Security";
    }
    // Reached only if tab holds a value outside the four cases; without it such a call would run
    // off the end of a function that must return a value.
    return "Account";
}

gui::ButtonStyle danger_button_style(const gui::Theme&, gui::Status s) {
    gui::ButtonStyle b;
    const bool lit = s == gui::Status::Hovered || s == gui::Status::Pressed;
    // Hovering and pressing darken each channel to 85 percent, so red goes from 0.725 to about
    // 0.616. The base channels are written out here, so a change to kDanger alone does not reach
    // this state.
    b.background = lit ? gui::Color::rgb(0.725f * 0.85f, 0.11f * 0.85f, 0.11f * 0.85f) : kDanger;
    b.text_color = gui::Color::white();
    b.border = gui::Border{gui::Color::transparent(), 0, 4};
    return b;
}

gui::Element section_heading(std::string_view label) {
    // The line is an empty container of height 1 painted by separator_style. It has no content to
    // give it a width, so it and the column around it are both set to Fill.
    return gui::column({gui::text(to_upper(label)).size(10).color(kMutedText),
                        gui::container(gui::space()).width(gui::Fill).height(1).style(separator_style)})
        .spacing(6)
        .width(gui::Fill);
}

// Returns one of two shapes: the bare button, or a row with a 3 wide accent bar in front of it.
// The open page's entry stays pressable and sends its tab again.
gui::Element settings_nav_item(std::string label, SettingsTab entry, SettingsTab open) {
    const bool selected = entry == open;
    auto button = gui::button(gui::text(std::move(label)).size(13).color(selected ? gui::Color::white() : kSecondaryText))
                      .width(gui::Fill)
                      .padding({6, 8})
                      .style(nav_item_style(selected))
                      .on_press(Message(msg::SelectSettingsTab{entry}));
    if (!selected) return button;
    return gui::row({gui::container(gui::space()).width(3).height(20).style(accent_bar_style), std::move(button)})
        .center_y();
}

gui::Element density_card(std::string title, std::string description, bool selected) {
    auto col = gui::column({gui::text(std::move(title)).size(13).color(selected ? gui::Color::white() : kSecondaryText),
                            gui::text(std::move(description)).size(10).color(kMutedText)})
                   .spacing(4)
                   .center_x();
    // The flag is captured by value because the style function can be called after this function
    // has returned, when a reference to the parameter would dangle.
    return gui::container(std::move(col)).width(gui::Fill).padding(12).center_x().style([selected](const gui::Theme&) {
        gui::ContainerStyle c;
        c.background = selected ? gui::Color::rgb(0.118f, 0.118f, 0.141f) : kDeep;
        c.border = gui::Border{selected ? kPrimary : kBorderGrey, 1, 4};
        return c;
    });
}

gui::Element settings(SettingsTab tab, std::string_view node_id_hex, std::string_view display_name_input,
                      const AudioDevices& devices) {
    // Captures the open tab so that each entry is compared with the same value. With tab at Audio,
    // entry(Audio) gets the bar and the other three stay plain.
    auto entry = [tab](SettingsTab t) { return settings_nav_item(std::string(settings_tab_label(t)), t, tab); };
    auto nav = gui::container(gui::column({group_label("USER SETTINGS", 0), entry(SettingsTab::Account),
                                           entry(SettingsTab::Appearance), group_label("APP SETTINGS", 24),
                                           entry(SettingsTab::Audio), entry(SettingsTab::Security)})
                                  .spacing(2)
                                  .padding({24, 8}))
                   .width(210)
                   .height(gui::Fill)
                   .style(nav_surface_style);

    gui::Element body;
    switch (tab) {
        case SettingsTab::Account: body = account(node_id_hex, display_name_input); break;
        case SettingsTab::Appearance: body = appearance(); break;
        case SettingsTab::Audio: body = audio(devices); break;
        case SettingsTab::Security: body = security(); break;
    }
    // The padding has to be set before the wrap below: here it belongs to the page's content and
    // scrolls with it, whereas afterwards it would apply to the scrollable.
    body.padding({20, 32, 32, 32}).width(gui::Fill);
    // The card has a fixed height and clips, so the Account page scrolls to keep its last item,
    // Regenerate Identity, within reach in that space.
    if (tab == SettingsTab::Account) body = gui::scrollable(std::move(body)).height(gui::Fill).width(gui::Fill);
    auto page = gui::container(
                    gui::column({dialog_header(std::string(settings_tab_label(tab)), 32), std::move(body)}).height(gui::Fill))
                    .width(gui::Fill)
                    .height(gui::Fill);
    // The fixed size keeps the card from changing shape between tabs. The navigation takes 210 of
    // the 800, which leaves 590 for the page.
    auto card = gui::container(gui::row({std::move(nav), std::move(page)}))
                    .id(std::string(kSettingsCardId))
                    .width(800)
                    .height(600)
                    .clip()
                    .style(card_style);
    return backdrop_layer(std::move(card));
}

}  // namespace kelu_client::views
