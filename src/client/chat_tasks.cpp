/*
 * Turns chat actions into network work on a room handle: writing a message, signing and sending a
 * new member list, announcing a name, and sending leave and typing notices. Work whose outcome
 * returns to the update loop is a coroutine wrapped by `Task::future`; the two notices run
 * detached and report nothing. The coroutines take their arguments by value, since they can
 * outlive the call that started them. The file also decides which links may be opened.
 */
#include "src/client/chat_tasks.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/url/url.h"
#include "src/client/network_tasks.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"

namespace kelu_client::chat {

namespace room = kelu_core::room;
namespace doc_room = kelu_net::doc_room;
namespace gossip = kelu_net::gossip;

// The copy is bounded by the shorter of the two sizes. Without an identity the id keeps its
// zero-initialised value.
base::NodeId own_node_id(const App& app) {
    base::NodeId id{};
    if (app.identity) {
        const auto& pk = app.identity->public_key;
        std::copy_n(pk.begin(), std::min(pk.size(), id.size()), id.begin());
    }
    return id;
}

crypto::SigningKey room_signing_key(const crypto::Seed& secret) { return crypto::SigningKey(secret); }

namespace {

// C0 controls and DEL as bytes; C1 controls (U+0080..U+009F) as their UTF-8 form C2 80..C2 9F.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the cast, a platform with signed `char` would see bytes from 0x80 up as
        // negative, and so below 0x20, which would reject all non-ASCII text.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // The second byte decides: C2 85 is a control character, while C2 A0, the no-break space,
        // passes.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

bool link_may_open(std::string_view link) {
    // Checked on the raw text before parsing, so the answer does not depend on how the parser
    // treats control characters.
    if (has_control(link)) return false;
    auto parsed = url::Url::parse(link);
    if (!parsed) return false;
    return parsed->scheme() == "http" || parsed->scheme() == "https";
}

Task clipboard_write_task(std::string text) { return Task::clipboard_write(std::move(text)); }

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<Message> send_message(RoomHandle room, std::string text, std::string author_name, base::NodeId own_id,
                               TopicId topic) {
    // One timestamp serves both the written message and the local event, so the two copies agree.
    const std::uint64_t timestamp_ns = app::unique_timestamp_ns();
    // The payload gets copies of the text and name, because both are moved into the event after
    // the write succeeds.
    auto write = doc_room::write_message(room, gossip::RoomPayload::ChatMessage{text, timestamp_ns, author_name});
    auto written = co_await std::move(write);
    if (!written) co_return Message(msg::NetError{to_string(written.error())});
    auto event = std::make_shared<const RoomEvent>(
        RoomEvent{RoomEvent::ChatMessage{own_id, std::move(author_name), std::move(text), timestamp_ns}});
    co_return Message(msg::RoomEventMsg{std::move(event), topic});
}

rt::Task<Message> kick_member(RoomHandle room, crypto::Seed room_secret, Members kept) {
    const auto& chat = room->chat();
    room::MemberList list;
    {
        // Held from reading the known list until the new one is stored, so no other holder of this
        // mutex can change it in between. The block ends before the send, so the network wait does
        // not keep the lock.
        auto guard = co_await chat->members()->mutex.lock();
        const crypto::SigningKey key = room_signing_key(room_secret);
        list = kick_list(chat->members()->list, kept, room->topic(), key);
        chat->members()->list = list;
    }
    auto send = gossip::send_member_list(*chat, list);
    (void)co_await std::move(send);
    // The task has to end with a message; the result of the send is dropped, so this is the same
    // after success or failure.
    co_return Message(msg::Tick{});
}

rt::Task<Message> rename_room(std::string name, RoomHandle room) {
    auto send = gossip::announce_rename(*room->chat(), std::move(name));
    (void)co_await std::move(send);
    co_return Message(msg::Tick{});
}
#pragma GCC diagnostic pop

}  // namespace

Task send_message_task(RoomHandle room, std::string text, std::string author_name, base::NodeId own_id,
                       TopicId topic) {
    return Task::future(send_message(std::move(room), std::move(text), std::move(author_name), own_id, topic));
}

rt::Task<void> gossip_send_task(RoomHandle room) {
    auto send = doc_room::send_leave(*room);
    (void)co_await std::move(send);
}

rt::Task<void> typing_notice_task(std::string name, RoomHandle room) {
    auto send = doc_room::send_typing(*room, std::move(name));
    (void)co_await std::move(send);
}

void spawn_leave_notice(RoomHandle room) { network::spawn_detached(gossip_send_task(std::move(room))); }

void spawn_typing_notice(std::string name, RoomHandle room) {
    network::spawn_detached(typing_notice_task(std::move(name), std::move(room)));
}

// Builds a fresh signed list from `kept` instead of editing `known`, so whoever is absent from
// `kept` drops out.
room::MemberList kick_list(const room::MemberList& known, const Members& kept, const TopicId& topic,
                           const crypto::SigningKey& room_key, std::uint64_t now_seconds) {
    room::MemberList list = room::new_member_list(topic);
    for (const auto& [id, name] : kept) {
        room::add_member(list, id, name);
        auto it = std::find_if(known.members.begin(), known.members.end(),
                               [&](const room::MemberEntry& m) { return m.node_id == id; });
        // Members already known keep their join time; others keep what `add_member` set. `back()`
        // relies on the entry just added being the last one.
        if (it != known.members.end()) list.members.back().joined_at = it->joined_at;
    }
    // Always above the known version, even if the clock is behind: known 50 at time 40 gives 51,
    // at time 90 gives 90.
    list.version = std::max(known.version + 1, now_seconds);
    // Signed last, once members, join times and version are final.
    room::sign_member_list(list, room_key);
    return list;
}

Task kick_member_task(RoomHandle room, crypto::Seed room_secret, Members kept) {
    return Task::future(kick_member(std::move(room), std::move(room_secret), std::move(kept)));
}

Task rename_room_task(std::string name, RoomHandle room) {
    return Task::future(rename_room(std::move(name), std::move(room)));
}

}  // namespace kelu_client::chat
