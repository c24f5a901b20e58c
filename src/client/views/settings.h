// The settings screen: a card over the whole window with the page navigation on the left and
// the open page (Account, Appearance, Audio, Security) on the right, and its three builders.
//
//   views::settings(tab, app.node_id_hex, app.display_name_input,
//                   {app.input_devices, app.output_devices, app.selected_input_device, app.selected_output_device});
//
// GUI thread (view pass); reads its arguments only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/element.h"
#include "src/client/app.h"

namespace kelu_client::views {

inline constexpr std::string_view kSettingsCardId = "settings-card";
inline constexpr std::string_view kNodeIdBoxId = "settings-node-id";
inline constexpr std::string_view kDisplayNameInputId = "settings-display-name";
inline constexpr std::string_view kInputDeviceListId = "settings-input-device";
inline constexpr std::string_view kOutputDeviceListId = "settings-output-device";

struct AudioDevices {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::optional<std::string> input;
    std::optional<std::string> output;
};

gui::Element settings(SettingsTab tab, std::string_view node_id_hex, std::string_view display_name_input,
                      const AudioDevices& devices);

// The label in capitals over a separator line.
gui::Element section_heading(std::string_view label);
// One navigation entry; the open page's entry is marked.
gui::Element settings_nav_item(std::string label, SettingsTab entry, SettingsTab open);
// One of the Appearance page's (inert) density cards.
gui::Element density_card(std::string title, std::string description, bool selected);

std::string_view settings_tab_label(SettingsTab tab);

Message on_display_name_input(std::string text);
Message on_input_device(std::string name);
Message on_output_device(std::string name);

gui::ButtonStyle danger_button_style(const gui::Theme&, gui::Status);

}  // namespace kelu_client::views
