#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.h"
#include "src/client/handlers.h"
#include "src/core/room.h"
#include "src/net/iroh_transport.h"

namespace kelu_client {

std::uint64_t next_voice_generation();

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

namespace {

// Takes an asynchronous mutex from the GUI thread; its holders keep it only for a move.
rt::MutexGuard lock_blocking(rt::Mutex& m) {
    for (;;) {
        if (auto g = m.try_lock()) return std::move(*g);
        std::this_thread::yield();
    }
}

std::uint64_t now_ns() { return kelu_net::gossip::timestamp_ns_now(); }

RoomState* room_of_topic(App& app, const TopicId& topic) {
    for (auto& r : app.rooms)
        if (kelu_core::room::derive_room_ids(r.room_public_key).topic_id == topic) return &r;
    return nullptr;
}

}  // namespace

// ---- network -------------------------------------------------------------------------------------

namespace network {

void take_voice_receiver(App& app) {
    if (!app.transport) return;
    std::optional<kelu_net::voice::VoiceConnReceiver> rx;
    {
        const auto& node_slot = app.transport->voice_rx_slot();
        auto g = lock_blocking(node_slot->lock);
        rx = std::exchange(node_slot->rx, std::nullopt);
    }
    if (!rx) return;
    app.voice_conn_generation = next_voice_generation();
    auto g = lock_blocking(app.voice_conn_rx->lock);
    app.voice_conn_rx->rx = std::move(rx);
    app.voice_conn_rx->generation = app.voice_conn_generation;
}

namespace {

Task transport_started(App& app, msg::TransportStarted m) {
    if (!m.result) {
        logging::error(kAppTarget, "transport failed: {}", m.result.error());
        app.status = fmt::format("Network error: {}", m.result.error());
        return Task::none();
    }
    Transport node = std::move(*m.result);
    std::vector<Task> tasks;
    tasks.push_back(app.set_transport(node));
    app.status = "Connected";
    take_voice_receiver(app);
    if (!app.identity) return Task::batch(std::move(tasks));

    auto own = kelu_net::iroh_transport::detail::own_address(node.endpoint());
    tasks.push_back(Task::done(Message(msg::NodeAddrReady{own})));
    auto saved = persistence::load_rooms(app.data_dir);
    if (!saved) {
        logging::warn(kAppTarget, "Failed to load saved rooms: {}", to_string(saved.error()));
        return Task::batch(std::move(tasks));
    }
    auto key = std::make_shared<const crypto::SigningKey>(app.identity->signing_key);
    for (std::size_t i = 0; i < saved->size(); ++i) {
        auto in = app::restore_inputs((*saved)[i], app.display_name, node, i, key);
        tasks.push_back(Task::perform(app::restore_rooms(std::move(in), app.restore_deps), &app::restore_message));
    }
    app::set_pending_restores(app, std::move(*saved));
    return Task::batch(std::move(tasks));
}

}  // namespace

Task handle_room_event(App& app, const RoomEvent& event, const TopicId& topic) {
    RoomState* room = room_of_topic(app, topic);
    if (const auto* e = std::get_if<RoomEvent::ChatError>(&event.value)) {
        logging::warn(kAppTarget, "chat error: {}", e->message);
        return Task::none();
    }
    if (!room) return Task::none();
    if (!types::insert_message_event(room->items, room->members, event)) return Task::none();
    const bool selected =
        app.selected_room && *app.selected_room < app.rooms.size() && &app.rooms[*app.selected_room] == room;
    if (!selected) {
        ++room->unread;
        return Task::none();
    }
    app::rebuild_message_contents(app);
    return app::snap_messages_scroll(app.messages_scroll_id, std::numeric_limits<float>::max());
}

Task update(App& app, Message message) {
    auto& v = message.value;
    if (auto* m = std::get_if<msg::TransportStarted>(&v)) return transport_started(app, std::move(*m));
    if (auto* m = std::get_if<msg::NodeAddrReady>(&v)) {
        app.node_addr = std::move(m->addr);
        return Task::none();
    }
    if (auto* m = std::get_if<msg::RoomEventMsg>(&v)) {
        if (!m->event) return Task::none();
        return handle_room_event(app, *m->event, m->topic);
    }
    if (auto* m = std::get_if<msg::NetError>(&v)) {
        app.status = fmt::format("Error: {}", m->error);
        return Task::none();
    }
    if (std::holds_alternative<msg::Tick>(v)) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(app.voice_reconnect_attempts,
                      [&](const auto& e) { return now - e.second >= std::chrono::seconds(10); });
        return Task::none();
    }
    return Task::none();
}

}  // namespace network

// ---- rooms ---------------------------------------------------------------------------------------

namespace rooms {

RoomState room_from(const std::string& name, const std::string& invite, const SharedHistory& history,
                    RoomHandle handle, const crypto::PublicKey& room_public_key, const TopicId& topic,
                    SharedEventSlot events) {
    RoomState r;
    r.name = name;
    r.invite = invite;
    r.handle = std::move(handle);
    r.events = std::move(events);
    r.room_public_key = room_public_key;
    r.topic = topic;
    if (history) types::apply_history(r.items, r.members, *history);
    return r;
}

namespace {

RoomState joined_room(const JoinedRoomRecord& rec) {
    RoomState r = room_from(rec.name, rec.invite, rec.history, rec.handle, rec.room_public_key, rec.topic, rec.events);
    r.peer_ids = rec.peer_ids;
    r.peer_relay_urls = rec.peer_relay_urls;
    return r;
}

bool has_room(const App& app, const crypto::PublicKey& key) {
    for (const auto& r : app.rooms)
        if (r.room_public_key == key) return true;
    return false;
}

}  // namespace

Task update(App& app, Message message) {
    auto& v = message.value;
    if (auto* m = std::get_if<msg::RoomCreated>(&v)) {
        auto& rec = m->room;
        RoomState r = room_from(rec.name, rec.invite, rec.history, rec.handle, rec.room_public_key, rec.topic,
                                rec.events);
        r.room_secret_key = rec.room_secret_key;
        app.rooms.push_back(std::move(r));
        app::rebuild_message_contents(app);
        app::save_rooms(app);
        return Task::none();
    }
    if (auto* m = std::get_if<msg::RoomJoined>(&v)) {
        if (std::holds_alternative<modal::JoinRoom>(app.modal)) app.modal = modal::None{};
        app.rooms.push_back(joined_room(m->room));
        app::save_rooms(app);
        return Task::none();
    }
    if (auto* m = std::get_if<msg::RoomRestored>(&v)) {
        auto& rec = m->room;
        app::restore_settled(app, rec.room_public_key);
        if (has_room(app, rec.room_public_key)) return Task::none();
        logging::info(kAppTarget,
                      {{"room", rec.name},
                       {"peers", rec.peer_ids.size()},
                       {"history_msgs", rec.history ? rec.history->size() : 0}},
                      "room restored — subscription starting");
        RoomState r = joined_room(rec);
        r.room_secret_key = rec.room_secret_key;
        app.rooms.push_back(std::move(r));
        return Task::none();
    }
    if (auto* m = std::get_if<msg::RoomRestoreFailed>(&v)) {
        logging::error(kAppTarget, "Failed to restore a room: {}", m->error);
        if (app.selected_room && *app.selected_room < app.rooms.size())
            types::insert_chat_item(app.rooms[*app.selected_room].items, "", m->error, now_ns());
        return Task::none();
    }
    return Task::none();
}

}  // namespace rooms

// ---- the arms built with their views and handlers ------------------------------------------------

namespace chat {
Task update(App&, Message) { return Task::none(); }
}  // namespace chat

namespace voice {
Task update(App&, Message) { return Task::none(); }
}  // namespace voice

namespace files {
Task update(App&, Message) { return Task::none(); }
}  // namespace files

namespace window {

Task update(App& app, Message message) {
    auto& v = message.value;
    if (auto* m = std::get_if<msg::WindowIdKnown>(&v)) {
        app.window_id = m->window;
        return Task::none();
    }
    // The maximize button keeps its own state, flipped even before the window is known.
    if (std::holds_alternative<msg::WindowToggleMaximize>(v)) app.maximized = !app.maximized;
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
