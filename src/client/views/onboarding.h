// The onboarding screen: welcome, the new phrase's word grid, the backup confirmation, the phrase
// import and the display name, one page per OnboardingStep. Built from the step alone; every
// control produces a Message (the onboarding arms of App::update move between the steps).
//
//   gui::Element screen = views::onboarding(app.onboarding_step);
//
// GUI thread (view pass). The phrase is drawn only; nothing here stores or logs it.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/element.h"
#include "src/client/app.h"

namespace kelu_client::views {

gui::Element onboarding(const OnboardingStep& step);

// The numbered words of a phrase in rows of four, in a padded panel.
gui::Element word_grid(std::string_view phrase);

// The ids of the two inputs.
inline constexpr std::string_view kImportInputId = "onboarding-import-input";
inline constexpr std::string_view kNameInputId = "onboarding-name-input";

Message on_import_input(std::string text);
Message on_onboarding_name_input(std::string text);

}  // namespace kelu_client::views
