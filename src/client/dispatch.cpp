/*
 * Sends each message to the handler group that owns it and carries out the window messages itself.
 * App::update picks the group from the message's position in its variant and moves the message on,
 * so one handler gets it. The window handler turns its messages into tasks for the known window
 * and keeps the maximized flag in the App.
 */
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "src/client/handlers.h"
#include "src/client/preview_jobs.h"
#include "src/core/room.h"
#include "src/net/iroh_transport.h"

namespace kelu_client {

// The bounds are positions in the message variant, so adding or moving an alternative there means
// adjusting them here. Groups are not contiguous: 32 is Chat, 33 Network and 34 Chat again.
// Everything from 80 up goes to Window.
Route route_of(std::size_t i) {
    if (i <= 8) return Route::Onboarding;
    if (i <= 10) return Route::Network;
    if (i <= 14) return Route::Rooms;
    if (i <= 19) return Route::Network;
    if (i <= 32) return Route::Chat;
    if (i == 33) return Route::Network;
    if (i <= 35) return Route::Chat;
    if (i <= 44) return Route::Rooms;
    if (i <= 53) return Route::Chat;
    if (i <= 72) return Route::Voice;
    if (i <= 79) return Route::Files;
    return Route::Window;
}

Task App::update(Message message) {
    switch (route_of(message.index())) {
        case Route::Onboarding: return onboarding::update(*this, std::move(message));
        case Route::Network: return network::update(*this, std::move(message));
        case Route::Rooms: return rooms::update(*this, std::move(message));
        case Route::Chat: return chat::update(*this, std::move(message));
        case Route::Voice: return voice::update(*this, std::move(message));
        case Route::Files: return files::update(*this, std::move(message));
        case Route::Window: return window::update(*this, std::move(message));
    }
    return Task::none();
}

// ---- the window arms ------------------------------------------------------------------------

namespace window {

Task update(App& app, Message message) {
    auto& v = message.value;
    if (auto* m = std::get_if<msg::WindowIdKnown>(&v)) {
        app.window_id = m->window;
        return Task::none();
    }
    // The maximize button keeps its own state, flipped even before the window is known.
    if (std::holds_alternative<msg::WindowToggleMaximize>(v)) app.maximized = !app.maximized;
    // Window actions need an id, so they are dropped until WindowIdKnown has arrived, which is why
    // that message is handled above.
    if (!app.window_id) return Task::none();
    const gui::WindowId w = *app.window_id;
    if (std::holds_alternative<msg::WindowDrag>(v)) return Task::window_drag(w);
    if (std::holds_alternative<msg::WindowMinimize>(v)) return Task::window_minimize(w, true);
    if (std::holds_alternative<msg::WindowToggleMaximize>(v)) return Task::window_maximize(w, app.maximized);
    if (std::holds_alternative<msg::WindowClose>(v)) return Task::window_close(w);
    return Task::none();
}

}  // namespace window

}  // namespace kelu_client
