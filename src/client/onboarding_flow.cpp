// The onboarding arms of App::update: the steps from the welcome page to a saved identity and
// the node started under it.
#include <fmt/format.h>

#include "platform/log/log.h"
#include "src/client/handlers.h"
#include "src/client/persistence_fs.h"
#include "src/client/views/text.h"

namespace kelu_client::onboarding {

namespace {

namespace step = onboarding_step;
namespace identity = kelu_core::identity;

// Moves the onboarding step forward one message at a time. A new phrase goes through being shown
// and confirmed, an imported one through a validity check, and both paths meet at the name step.
// The finish message then writes the identity file, installs the identity in the app and returns
// the task that starts the transport; the other messages only change app.onboarding_step and
// return no task.
constexpr std::string_view kOnboardingTarget = "kelu_client::app::handlers::onboarding";
constexpr std::string_view kPersistenceTarget = "kelu_client::persistence";

// Reads the new phrase back before anyone sees it. A phrase that cannot be restored would cost the
// user the identity later, so the process stops instead of showing it.
std::string new_phrase() {
    auto phrase = identity::generate_mnemonic();
    if (!identity::from_mnemonic(phrase.view())) {
        logging::error(kOnboardingTarget, "a generated recovery phrase failed its own check");
        std::abort();
    }
    return phrase.str();
}

// Writes "identity.toml". A file there that gave no identity at start (unreadable, sealed for
// another user, a rejected phrase) may hold the user's only copy of a phrase: it is moved aside
// first instead of being replaced.
tl::expected<std::filesystem::path, std::string> save_identity_file(const App& app, std::string_view phrase,
                                                                    std::string_view name) {
    auto path = persistence::identity_path(app.data_dir);
    if (!path) return tl::unexpected(std::string("No config directory available"));
    // Has to happen before the write below, which replaces whatever is at that path. Once an
    // identity is loaded, the file is simply replaced.
    if (!app.identity && persistence::fs_detail::entry_exists(*path))
        persistence::detail::set_aside_corrupt(*path, "it gave no identity at start");
    auto text = persistence::serialize_identity(phrase, name);
    if (!text) return tl::unexpected(fmt::format("serialize identity: {}", to_string(text.error())));
    if (auto w = persistence::write_atomic(*path, *text); !w)
        return tl::unexpected(fmt::format("write identity file: {}", w.error().message()));
    return *path;
}

Task finish(App& app, const msg::OnboardingFinish& m) {
    const std::string name(views::trim_white_space(m.display_name));
    // A blank name or an invalid phrase leaves the step as it is and starts nothing.
    if (name.empty()) return Task::none();
    auto id = identity::from_mnemonic(m.phrase);
    if (!id) return Task::none();
    // Saving comes before install_identity because save_identity_file looks at app.identity to
    // judge the existing file. A failed save is only logged, and the identity is still used for
    // this run.
    if (auto saved = save_identity_file(app, m.phrase, name))
        logging::debug(kPersistenceTarget, "Identity saved to {}", saved->string());
    else
        logging::warn(kOnboardingTarget, "Failed to save identity: {}", saved.error());
    // Taken before *id is moved away in the next statement.
    crypto::Seed key = id->signing_key.seed();
    app::install_identity(app, std::move(*id), name);
    return start_transport_task(app, std::move(key));
}

}  // namespace

Task start_transport_task(const App& app, crypto::Seed key) {
    return app::start_transport_task(app.data_dir, std::move(key), app.node_config_hook, app.number);
}

// The message is taken by value, so its strings can be moved out. Some arms first check the
// current step, and a message that arrives in another step is then ignored.
Task update(App& app, Message message) {
    auto& v = message.value;
    auto& s = app.onboarding_step;
    if (std::holds_alternative<msg::OnboardingCreateIdentity>(v)) {
        s = step::ShowPhrase{new_phrase()};
    } else if (std::holds_alternative<msg::OnboardingImportChosen>(v)) {
        s = step::Import{};
    } else if (std::holds_alternative<msg::OnboardingBack>(v)) {
        s = step::Welcome{};
    } else if (std::holds_alternative<msg::OnboardingPhraseWritten>(v)) {
        // p points into s, so the phrase is copied into the new step before the assignment
        // destroys the old one.
        if (auto* p = std::get_if<step::ShowPhrase>(&s)) s = step::ConfirmBackup{p->phrase};
    } else if (auto* m = std::get_if<msg::OnboardingBackupConfirmed>(&v)) {
        s = step::SetName{std::move(m->phrase), {}};
    } else if (auto* m = std::get_if<msg::OnboardingImportInputChanged>(&v)) {
        // Replacing the whole step also clears the error left by an earlier attempt.
        if (auto* p = std::get_if<step::Import>(&s)) *p = step::Import{std::move(m->text), std::nullopt};
    } else if (std::holds_alternative<msg::OnboardingImportSubmit>(v)) {
        if (auto* p = std::get_if<step::Import>(&s)) {
            // A separate copy, because assigning to s destroys p->phrase. If the check fails, the
            // typed text stays and only the error is set.
            const std::string trimmed(views::trim_white_space(p->phrase));
            if (identity::from_mnemonic(trimmed)) s = step::SetName{trimmed, {}};
            else p->error = "Invalid recovery phrase.";
        }
    } else if (auto* m = std::get_if<msg::OnboardingNameChanged>(&v)) {
        if (auto* p = std::get_if<step::SetName>(&s)) p->name = std::move(m->text);
    } else if (auto* m = std::get_if<msg::OnboardingFinish>(&v)) {
        return finish(app, *m);
    }
    return Task::none();
}

}  // namespace kelu_client::onboarding
