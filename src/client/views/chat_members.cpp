// Small builders other screens assemble: avatars, member rows, room tab buttons, the members'
// order and the composer's edit message.
#include <unicode/ustring.h>

#include "src/client/views/chat.h"
#include "src/client/views/theme.h"

namespace kelu_client::views::chat {

namespace {

// The full Unicode lower case of a UTF-8 text (invalid bytes become U+FFFD).
std::string lower(std::string_view s) {
    // ICU lowers UTF-16, so the text goes from UTF-8 to UTF-16, is lowered there and comes back. A
    // failure at any stage returns the input unchanged, so the caller still has a string to
    // compare.
    UErrorCode err = U_ZERO_ERROR;
    int32_t n16 = 0;
    // With no destination this call only measures: n16 gets the length, and ICU reports an
    // overflow for non-empty text, which the check below therefore accepts.
    u_strFromUTF8WithSub(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(s);
    std::u16string in(static_cast<std::size_t>(n16), u'\0');
    // ICU calls do nothing when the error code they are given already holds a failure, so the
    // overflow from measuring has to be cleared first.
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(in.data()), n16, nullptr, s.data(), static_cast<int32_t>(s.size()),
                         0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(s);
    // Lower case can be longer than its source: U+0130 turns from one unit into two. The extra
    // unit keeps the buffer from being empty for empty text.
    std::u16string out(in.size() * 3 + 1, u'\0');
    err = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so the result does not depend on the system's
    // language.
    int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(in.data()), n16, "", &err);
    if (U_FAILURE(err)) return std::string(s);
    // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so this is enough. A missing terminator is only a warning to ICU.
    std::string utf8(static_cast<std::size_t>(n) * 3, '\0');
    int32_t n8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &n8, reinterpret_cast<const UChar*>(out.data()), n,
                &err);
    if (U_FAILURE(err)) return std::string(s);
    utf8.resize(static_cast<std::size_t>(n8));
    return utf8;
}

}  // namespace

gui::Element avatar(std::string_view name, float box, float initial_size) {
    return gui::container(gui::text(initial(name, InitialRule::FirstCharacter)).size(initial_size).color(kText))
        .width(box)
        .height(box)
        .center_x()
        .center_y()
        .style(avatar_style_for(avatar_color(name)));
}

// The ring is the success colour whatever the member's presence; members_panel builds its own rows
// to colour the ring by who is online.
gui::Element member_row(std::string name, std::string label, bool is_owner) {
    auto ring = gui::container(avatar(name)).style(member_ring_style_for(kSuccess));
    gui::Elements labels;
    labels.push_back(gui::text(std::move(label)).size(13.0f).color(kText));
    if (is_owner) labels.push_back(gui::text("Owner").size(10.0f).color(kSecondary));
    auto r = gui::row({std::move(ring), gui::space(10.0f), gui::column(std::move(labels)).spacing(1.0f)})
                 .align_y(gui::Align::Center)
                 .padding(gui::Padding(6.0f, 8.0f));
    return gui::container(std::move(r)).width(gui::Fill);
}

// The indicator takes 14 by 2 pixels whether selected or not, so switching tabs changes colours
// without moving the icon.
gui::Element room_tab_button(char32_t icon, bool selected, Message message) {
    auto indicator = gui::container(gui::space(14.0f, 2.0f)).style(tab_indicator_style_for(selected));
    auto col = gui::column({gui::icon(icon, 14.0f).color(selected ? kText : kSecondary), std::move(indicator)})
                   .spacing(1.0f)
                   .align_x(gui::Align::Center);
    return gui::button(std::move(col))
        .style(ghost_button_style)
        .padding(gui::Padding(2.0f, 6.0f))
        .on_press(std::move(message));
}

// Puts the own entry first and the others by lower-cased name: with "zoe" as own, "Bob" and "anna"
// follow as zoe, anna, Bob. Names that differ only in case count as equal, so a caller needs a
// stable sort to keep their order.
bool member_order(const std::optional<base::NodeId>& own_id, const std::pair<const base::NodeId, std::string>& a,
                  const std::pair<const base::NodeId, std::string>& b) {
    if (own_id) {
        const bool a_own = a.first == *own_id, b_own = b.first == *own_id;
        if (a_own != b_own) return a_own;
    }
    // Byte order of UTF-8 is code point order, not a language's alphabet: "é" sorts after "z".
    return lower(a.second) < lower(b.second);  // std::string compares bytes as unsigned char
}

Message on_composer_input(std::string text) { return Message{msg::ComposerChanged{std::move(text)}}; }

}  // namespace kelu_client::views::chat
