/*
 * Draws the first-run screens, one page for each step of creating or importing an identity.
 * onboarding visits the step and overload resolution picks the page, which lists its elements and
 * lets frame centre them. Pages keep nothing: typed text leaves as a message and returns in the
 * step on the next pass. On the last stretch the recovery phrase itself travels in the messages,
 * out of ConfirmBackup and again out of SetName.
 */
#include "src/client/views/onboarding.h"

#include <fmt/format.h>

#include "src/client/views/styles.h"
#include "src/client/views/text.h"

namespace kelu_client::views {

Message on_import_input(std::string text) { return msg::OnboardingImportInputChanged{std::move(text)}; }
Message on_onboarding_name_input(std::string text) { return msg::OnboardingNameChanged{std::move(text)}; }

namespace {

gui::Element title(std::string t, float size = 24) { return gui::text(std::move(t)).size(size).color(gui::Color::white()); }
gui::Element explain(std::string t, float size = 14) { return gui::text(std::move(t)).size(size).color(kSecondaryText); }
// Comes on top of the column's spacing of 8 on either side, so gap(16) puts 32 between its
// neighbours.
gui::Element gap(float h) { return gui::space(gui::Shrink, gui::Length::fixed(h)); }

gui::Element primary(std::string label, Message m) {
    return gui::button(gui::text(std::move(label))).style(primary_button_style).padding({12, 24}).on_press(std::move(m));
}
// The message doesn't say which step to return to; that is up to whoever handles it. Welcome and
// SetName offer no such button.
gui::Element back() {
    return gui::button(gui::text("Back")).style(ghost_button_style).padding({8, 16}).on_press(Message(msg::OnboardingBack{}));
}

// No submit message is attached, unlike the fields of the room dialogs, so a step is completed
// with its button.
gui::Element input(std::string_view id, std::string placeholder, std::string value, float size,
                   Message (*handler)(std::string)) {
    return gui::text_input(std::move(placeholder), std::move(value))
        .id(std::string(id))
        .size(size)
        .padding({12, 16})
        .width(gui::Fill)
        .on_input(handler);
}

// The outer container fills the screen and carries the backdrop, while max_width limits only the
// column inside it.
gui::Element frame(float max_width, gui::Elements children) {
    auto col = gui::column(std::move(children)).spacing(8).center_x().max_width(max_width);
    return gui::container(std::move(col))
        .width(gui::Fill)
        .height(gui::Fill)
        .center_x()
        .center_y()
        .style(screen_backdrop_style);
}

gui::Element page(const onboarding_step::Welcome&) {
    return frame(440, {title("Welcome to Kelu", 32),
                       explain("Private, peer-to-peer encrypted chat.\nNo servers. No accounts. No compromises.", 16),
                       gap(32), primary("Create new identity", msg::OnboardingCreateIdentity{}), gap(12),
                       gui::button(gui::text("Import existing phrase"))
                           .style(ghost_button_style)
                           .padding({12, 24})
                           .on_press(Message(msg::OnboardingImportChosen{}))});
}

// OnboardingImportSubmit is sent without the phrase, so its handler has to use the text kept in
// the step. The phrase isn't checked here; a problem comes back as s.error.
gui::Element page(const onboarding_step::Import& s) {
    gui::Elements c{title("Import recovery phrase"),
                    explain("Enter your 24-word BIP39 recovery phrase, separated by spaces."), gap(16),
                    input(kImportInputId, "word1 word2 word3 ...", s.phrase, 14, &on_import_input)};
    if (s.error) c.push_back(gui::text(*s.error).size(12).color(kDanger));
    c.push_back(gap(16));
    c.push_back(primary("Import", msg::OnboardingImportSubmit{}));
    c.push_back(gap(8));
    c.push_back(back());
    return frame(500, std::move(c));
}

// The button only reports that the words are written down. Its message has no phrase in it, so the
// handler must carry the phrase over to the next step itself.
gui::Element page(const onboarding_step::ShowPhrase& s) {
    return frame(560, {title("Your recovery phrase"),
                       explain("Write these 24 words down and store them somewhere safe.\n"
                               "Anyone with this phrase can access your identity."),
                       gap(16), word_grid(s.phrase), gap(24),
                       primary("I've written it down \xE2\x80\x94 continue", msg::OnboardingPhraseWritten{}), gap(8),
                       back()});
}

// Here the phrase does go along in the message, because the SetName step needs it for the final
// one.
gui::Element page(const onboarding_step::ConfirmBackup& s) {
    return frame(440, {title("Confirm backup"),
                       explain("Have you safely stored your recovery phrase?\n"
                               "You will NOT be able to recover your identity without it."),
                       gap(24),
                       primary("Yes, I have it \xE2\x80\x94 set my name", msg::OnboardingBackupConfirmed{s.phrase}),
                       gap(8), back()});
}

// The finishing message is built along with the page and holds the name as it was in this pass, so
// the page has to be rebuilt after each edit for the button to send the latest text. An empty name
// is sent as it is.
gui::Element page(const onboarding_step::SetName& s) {
    return frame(440, {title("What should we call you?"), explain("This name is shown to people in your rooms."),
                       gap(16), input(kNameInputId, "Display name", s.name, 16, &on_onboarding_name_input), gap(16),
                       primary("Get started", msg::OnboardingFinish{s.phrase, s.name})});
}

}  // namespace

// Numbers run left to right, then down. A phrase of 24 words fills six rows of four; ten words
// give rows of four, four and two. An empty phrase leaves just the padded panel.
gui::Element word_grid(std::string_view phrase) {
    const auto words = split_white_space(phrase);
    gui::Elements rows;
    for (std::size_t r = 0; r * 4 < words.size(); ++r) {
        gui::Elements cells;
        for (std::size_t j = 0; j < 4 && r * 4 + j < words.size(); ++j) {
            // Counts from one for the reader, hence words[n - 1] below. The second cell of the
            // third row has r = 2 and j = 1, which makes it word 10.
            const std::size_t n = r * 4 + j + 1;
            auto cell = gui::row({gui::text(fmt::format("{:2}. ", n)).size(12).color(kSecondaryText),
                                  gui::text(std::string(words[n - 1])).size(14).color(kEmphasisedText)})
                            .center_y();
            // The fixed width keeps the columns aligned whatever the length of a word, also in a
            // last row with fewer cells.
            cells.push_back(gui::container(std::move(cell)).width(120).padding({6, 10}).style(phrase_word_style));
        }
        rows.push_back(gui::row(std::move(cells)).spacing(8));
    }
    return gui::container(gui::column(std::move(rows)).spacing(8)).padding(16).style(panel_style);
}

// A step type without a page overload of its own fails to compile here, so a new step can't be
// left without a screen.
gui::Element onboarding(const OnboardingStep& step) {
    return std::visit([](const auto& s) { return page(s); }, step);
}

}  // namespace kelu_client::views
