// Shared pieces of the view tests: one font set, the App's view laid out at the window's size,
// a valid 24-word phrase, and a check of a message's kind.
#pragma once

#include <optional>

#include "platform/gui/fonts.h"
#include "platform/gui/layout.h"
#include "src/client/app.h"

namespace kelu_test {

inline constexpr const char* kPhrase24 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";

inline gui::FontSet& view_fonts() {
    static gui::FontSet f(1.f, 16.f);
    return f;
}

// The App's view laid out in a 1100 × 700 window.
inline gui::Element laid_out(const kelu_client::App& app) {
    gui::Element root = app.view();
    gui::layout(root.node(), gui::Size{1100, 700}, view_fonts());
    return root;
}

template <class M>
bool is(const std::optional<kelu_client::Message>& m) {
    return m && std::holds_alternative<M>(m->value);
}

}  // namespace kelu_test
