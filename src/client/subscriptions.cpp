/*
 * Connects channels, timers and window events to the App's messages. App::subscription describes
 * the wanted sources, and each stream is a coroutine that reads a channel and emits one message
 * per item. The kind and id strings given to Subscription::run identify a stream, so they decide
 * whether a later listing means the same stream or a new one. Readers are handed over through
 * slots, which a stream empties when it takes one.
 */
#include "src/client/subscriptions.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/rt/time.h"

namespace kelu_client::subscriptions {

namespace {

using kelu_net::doc_room::EventReceiver;

// Holds the room weakly, so a running stream does not keep a dropped room alive. The handle locked
// for the fallback is released before the loop starts.
rt::Task<void> room_stream(std::weak_ptr<kelu_net::doc_room::DocRoom> room, SharedEventSlot slot, TopicId topic,
                           gui::Emitter<Message> emit) {
    std::optional<EventReceiver> rx;
    if (slot) rx = slot->take();
    if (!rx) {
        auto handle = room.lock();
        if (!handle) co_return;
        rx.emplace(handle->subscribe());
    }
    for (;;) {
        auto r = co_await rx->recv();
        if (r.is_value()) {
            // The event is moved into a shared constant object, so passing the message on does not
            // copy its payload. The topic says which room it belongs to.
            emit(Message(msg::RoomEventMsg{std::make_shared<const RoomEvent>(std::move(std::get<0>(r))), topic}));
        } else if (std::holds_alternative<rt::broadcast::Closed>(r)) {
            co_return;
        }
        // lagged: the overwritten events are skipped silently
    }
}

rt::Task<void> voice_stream(std::shared_ptr<VoiceConnSlot> slot, std::uint64_t generation,
                            gui::Emitter<Message> emit) {
    for (;;) {
        std::optional<kelu_net::voice::VoiceConnReceiver> rx;
        {
            // The lock covers the generation and the receiver together, so the receiver taken is
            // the one that belongs to the generation checked. It is released before the sleep and
            // the reads, which leaves the slot free for a new receiver.
            auto lock = slot->lock.lock();
            auto guard = co_await std::move(lock);
            if (slot->generation != generation) co_return;  // a newer stream owns what the slot holds
            // Leaves the slot empty, so a receiver has a single reader.
            rx = std::exchange(slot->rx, std::nullopt);
        }
        if (!rx) {
            co_await rt::sleep(std::chrono::milliseconds(100));
            continue;
        }
        // The generation is not looked at while reading; it is checked again once this channel has
        // ended.
        for (;;) {
            auto conn = co_await rx->recv();
            if (!conn) break;  // the node and its acceptor are gone: look for a newer receiver
            emit(Message(msg::IncomingVoiceConnection{std::move(*conn)}));
        }
    }
}

}  // namespace

Subscription subscribe_room_events(const RoomState& room) {
    if (!room.handle) return Subscription::none();
    const TopicId topic = room.handle->topic();
    std::weak_ptr<kelu_net::doc_room::DocRoom> weak = room.handle;
    SharedEventSlot slot = room.events;
    // The topic's raw bytes are the id. Building the string from iterators keeps zero bytes that a
    // C string would cut off.
    return Subscription::run(std::string(kRoomEventsKind), std::string(topic.begin(), topic.end()),
                             [weak, slot, topic](gui::Emitter<Message> emit) -> rt::Task<void> {
                                 return room_stream(weak, slot, topic, std::move(emit));
                             });
}

Subscription receiver_stream(std::shared_ptr<VoiceConnSlot> slot, std::uint64_t generation) {
    // The generation is the id, so raising it makes the next listing ask for a new stream.
    return Subscription::run(std::string(kVoiceConnKind), std::to_string(generation),
                             [slot, generation](gui::Emitter<Message> emit) -> rt::Task<void> {
                                 return voice_stream(slot, generation, std::move(emit));
                             });
}

std::optional<Message> file_drop_listener(const gui::Event& e, gui::EventStatus, gui::WindowId) {
    if (e.kind == gui::Event::Kind::FileDropped) return Message(msg::FileDropped{e.path});
    return std::nullopt;
}

std::optional<Message> sidebar_drag_listener(const gui::Event& e, gui::EventStatus, gui::WindowId) {
    if (e.kind == gui::Event::Kind::CursorMoved) return Message(msg::SidebarResizeMove{e.position.x});
    // Only the left button ends the drag; releasing another button falls through and emits
    // nothing.
    if (e.kind == gui::Event::Kind::ButtonReleased && e.button == gui::MouseButton::Left)
        return Message(msg::SidebarResizeEnd{});
    return std::nullopt;
}

}  // namespace kelu_client::subscriptions

namespace kelu_client {

Subscription App::subscription() const {
    std::vector<Subscription> rooms_subs;
    for (const auto& r : rooms)
        if (r.handle) rooms_subs.push_back(subscriptions::subscribe_room_events(r));
    std::vector<Subscription> all;
    all.push_back(Subscription::batch(std::move(rooms_subs)));
    all.push_back(Subscription::every(std::chrono::milliseconds(500), [] { return Message(msg::Tick{}); }));
    all.push_back(subscriptions::receiver_stream(voice_conn_rx, voice_conn_generation));
    all.push_back(Subscription::events(&subscriptions::file_drop_listener));
    // Listed only while dragging, because otherwise each cursor movement would become a message
    // and an update.
    if (sidebar_dragging) all.push_back(Subscription::events(&subscriptions::sidebar_drag_listener));
    return Subscription::batch(std::move(all));
}

}  // namespace kelu_client
