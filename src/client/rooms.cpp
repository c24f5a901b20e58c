// The rooms handler: the Create Room and Join Room dialogs, their checks and tasks, and the rooms
// that the create, join and restore tasks deliver. GUI thread only; the tasks run on the runtime.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/rt/runtime.h"
#include "src/client/handlers.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/iroh_transport.h"

namespace kelu_client::rooms {

namespace room = kelu_core::room;

// Turns dialog and task messages into changes of the room list. update dispatches each message; a
// submit checks its dialog, packs what it needs from the App into an inputs struct and returns a
// task. The create and join tasks subscribe to the topic, obtain the document, go through
// start_room and come back as one message, which adds the room to app.rooms or reports the
// failure. A room is identified by its public key, and the App number carried through the task
// tells whether the result still belongs to this App.
std::string_view trim_white_space(std::string_view s) {
    // Unicode White_Space, as UTF-8 sequences.
    static constexpr std::string_view kSpaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (bool cut = true; cut && !s.empty();) {
        cut = false;
        for (auto sp : kSpaces)
            if (s.starts_with(sp)) {
                s.remove_prefix(sp.size());
                cut = true;
                break;
            }
    }
    for (bool cut = true; cut && !s.empty();) {
        cut = false;
        for (auto sp : kSpaces)
            if (s.ends_with(sp)) {
                s.remove_suffix(sp.size());
                cut = true;
                break;
            }
    }
    return s;
}

// Fills the fields that created, joined and restored rooms have in common. Peer lists, the secret
// key and the user's own membership are left to the callers.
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
    // A null history leaves items and members as they were constructed. Otherwise this fills both,
    // so it has to run before add_self.
    if (history) types::apply_history(r.items, r.members, *history);
    return r;
}

namespace {

// The user is online and a member in every room it holds (its node id read from the room's handle).
void add_self(RoomState& r, const std::string& display_name) {
    // Without a handle there is no node id to read, so the room is left unchanged.
    if (!r.handle) return;
    const base::NodeId own = r.handle->node_id();
    r.online.insert(own);
    // Assignment, not insertion: history keeps the first name it saw for an id, and this replaces
    // it with the current one. If the history says "Ann" and the user is now "Anna", the member
    // list shows "Anna".
    r.members[own] = display_name;
}

// Shared by join and restore. The secret key is not copied here; the restore branch of update sets
// it afterwards.
RoomState joined_room(const JoinedRoomRecord& rec, const std::string& display_name) {
    RoomState r = room_from(rec.name, rec.invite, rec.history, rec.handle, rec.room_public_key, rec.topic, rec.events);
    r.peer_ids = rec.peer_ids;
    r.peer_relay_urls = rec.peer_relay_urls;
    add_self(r, display_name);
    return r;
}

// Compares keys, not names, so two rooms with the same name stay distinct. The index holds only as
// long as app.rooms is not changed.
std::optional<std::size_t> room_with_key(const App& app, const crypto::PublicKey& key) {
    for (std::size_t i = 0; i < app.rooms.size(); ++i)
        if (app.rooms[i].room_public_key == key) return i;
    return std::nullopt;
}

// The largest float stands for the end of the list, so the height of the content need not be known
// here.
Task snap_to_end(const App& app) {
    return app::snap_messages_scroll(app.messages_scroll_id, std::numeric_limits<float>::max());
}

// The one place in these handlers that changes the selection, so the unread count and the message
// contents follow it. The index is not checked: callers pass a result of room_with_key, or size()
// - 1 right after a push_back.
void select(App& app, std::size_t i) {
    app.selected_room = i;
    app.rooms[i].unread = 0;
    app::rebuild_message_contents(app);
}

// Dereferences app.identity, so both submits test it before they call this. The list starts with
// the user as its sole member.
room::MemberList own_member_list(const TopicId& topic, const App& app) {
    auto list = room::new_member_list(topic);
    room::add_member(list, app.identity->public_key, app.display_name);
    return list;
}

// Takes the name and the handle by value because it runs detached: the coroutine frame then keeps
// the room alive until the announcement is done. The result is discarded, so a failed announcement
// does not undo an opened room.
rt::Task<void> announce_join_task(std::string display_name, RoomHandle room) {
    auto t = kelu_net::doc_room::announce_join(*room, std::move(display_name));
    (void)co_await std::move(t);
}

// A missing relay becomes an empty string rather than a skipped entry, which keeps the relay list
// in step with the peer ids.
std::string relay_of(const NodeAddress& a) {
    auto u = a.relay_url();
    return u ? u->href() : std::string();
}

// The checks run in order and the first that fails writes its text into the open dialog and starts
// nothing. If the create dialog is no longer open, the submit is ignored.
Task create_submit(App& app) {
    auto* d = std::get_if<modal::CreateRoom>(&app.modal);
    if (!d) return Task::none();
    // A name of blanks alone trims to nothing and is refused below. The trimmed form is what the
    // room and its invite carry.
    const std::string name(trim_white_space(d->name));
    if (name.empty()) {
        d->error = "Room name cannot be empty.";
        return Task::none();
    }
    if (!app.transport) {
        d->error = "Network not ready yet, try again.";
        return Task::none();
    }
    if (!app.identity) {
        d->error = "Identity not set.";
        return Task::none();
    }
    // Keys and topic are made only once every check has passed. The dialog stays open, since the
    // finished invite is shown in it when RoomCreated arrives.
    auto created = room::create_room(name);
    // Initialised by position, so the order must match the fields of CreateInputs. Keys that sign
    // travel as seeds, and the task side builds its signing keys from them.
    CreateInputs in{name,
                    own_member_list(created.room.topic_id, app),
                    app.display_name,
                    *app.transport,
                    created.room.topic_id,
                    created.room.room_key,
                    created.room.public_key,
                    created.signing_key.seed(),
                    app.identity->signing_key.seed(),
                    app.number};
    return Task::future(create_room_task(std::move(in)));
}

// Unlike a create, a join can finish without a task: an invite to a room that is already listed
// just selects it. Failures are written into the dialog, which stays open.
Task join_submit(App& app) {
    auto* d = std::get_if<modal::JoinRoom>(&app.modal);
    if (!d) return Task::none();
    // The trimmed text is used twice: it is parsed here and later kept as the room's invite.
    const std::string text(trim_white_space(d->input));
    auto invite = room::parse_invite(text);  // a version 1 invite carries no checkable signature: refused here
    if (!invite) {
        d->error = "Invalid invite link.";
        return Task::none();
    }
    // Tested before transport and identity, so a link to a listed room works even while the
    // network is not ready.
    if (auto i = room_with_key(app, invite->room_key)) {
        select(app, *i);
        app.modal = modal::None{};
        return Task::none();
    }
    if (!app.transport) {
        d->error = "Network not ready yet.";
        return Task::none();
    }
    if (!app.identity) {
        d->error = "Identity not set.";
        return Task::none();
    }
    // Two different keys share a name here: invite->room_key is the room's public key, while
    // ids.room_key is the derived key that the chat side is started with.
    const auto ids = room::derive_room_ids(invite->room_key);
    std::vector<NodeAddress> bootstrap;
    // An empty bootstrap does not stop the join; it goes on with no addresses and empty peer
    // lists. One that is present but cannot be decoded does stop it.
    if (invite->bootstrap.empty()) {
        logging::warn(kRoomsTarget, "join room: invite has EMPTY bootstrap — no peer to connect to");
    } else {
        auto addr = kelu_net::decode_endpoint_addr(invite->bootstrap);
        if (!addr) {
            d->error = fmt::format("Bad bootstrap: {}", to_string(addr.error()));
            return Task::none();
        }
        auto relay = addr->relay_url();
        // Only the first 6 bytes of the peer id are logged, as 12 hex digits.
        logging::info(kRoomsTarget,
                      {{"peer", crypto::hex_encode(base::ByteView(addr->id.data(), 6))},
                       {"has_relay", addr->has_relay() ? "true" : "false"},
                       {"relay_url", kelu_net::iroh_transport::detail::relay_debug(relay)},
                       {"direct_addrs", addr->addrs.size()}},
                      "join room: decoded bootstrap addr from invite");
        bootstrap.push_back(std::move(*addr));
    }
    std::vector<base::NodeId> peer_ids;
    std::vector<std::string> peer_relay_urls;
    // The user's own address is left out of the peer lists, as when someone opens an invite they
    // created, but it stays in bootstrap. Both lists grow together, so entry i of each describes
    // the same peer.
    for (const auto& b : bootstrap)
        if (b.id != app.identity->public_key) {
            peer_ids.push_back(b.id);
            peer_relay_urls.push_back(relay_of(b));
        }
    // Initialised by position, like CreateInputs. The loop above has to come first, because
    // bootstrap is moved away here.
    JoinInputs in{std::move(bootstrap),
                  invite->doc_ticket,
                  own_member_list(ids.topic_id, app),
                  app.display_name,
                  invite->room_name,
                  text,
                  std::move(peer_ids),
                  std::move(peer_relay_urls),
                  *app.transport,
                  ids.topic_id,
                  ids.room_key,
                  app.identity->signing_key.seed(),
                  invite->room_key,
                  app.number};
    return Task::future(join_room_task(std::move(in)));
}

// A room started by an App that a reset replaced: closed and dropped, never listed or saved.
template <class Record>
bool from_replaced_app(const App& app, const Record& rec) {
    // The record carries the number of the App it was started for. A room started under App 3 that
    // arrives at App 4 does not match and is dropped.
    if (rec.app_number == app.number) return false;
    // No room state will take over this handle, so it is closed here.
    if (rec.handle) rec.handle->close();
    logging::info(kRoomsTarget, {{"room", rec.name}}, "room from before a reset dropped");
    return true;
}

// A room from a task arrives: a second result for a listed room only selects that room.
Task room_joined(App& app, JoinedRoomRecord rec) {
    // Has to come before anything touches app, since a stale record must not select a room or
    // close a dialog.
    if (from_replaced_app(app, rec)) return Task::none();
    // The check in join_submit is repeated because the room may have been listed while the task
    // ran, for example by submitting the same invite twice. The listed room keeps its handle and
    // the newcomer's is closed.
    if (auto i = room_with_key(app, rec.room_public_key)) {
        if (rec.handle) rec.handle->close();
        select(app, *i);
        app.modal = modal::None{};
        return Task::none();
    }
    // The room goes into the list first, because select indexes it and save_rooms has to find it
    // there.
    app.rooms.push_back(joined_room(rec, app.display_name));
    select(app, app.rooms.size() - 1);
    app.modal = modal::None{};
    app::save_rooms(app);
    return Task::none();
}

}  // namespace

// g++ 12 pairs the frame's aligned allocation with its operator delete here (which frees it
// correctly); see docs/ARCHITECTURE.md.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Starts the room's chat side on the subscription and opens its document side over the document;
// on success the Join announcement is spawned. A failed open closes the chat room again.
rt::Task<tl::expected<kelu_net::doc_room::OpenedRoom, std::string>> start_room(
    const Transport& transport, ::gossip::Subscription sub, kelu_net::iroh_transport::ImportedDoc doc, const TopicId& topic,
    const kelu_core::room::RoomKey& room_key, const crypto::PublicKey& room_public_key, room::MemberList members,
    const crypto::Seed& node_seed, std::string display_name) {
    using Result = tl::expected<kelu_net::doc_room::OpenedRoom, std::string>;
    // The reference parameters point into the inputs held by the calling task. That is sound
    // because both callers await this coroutine while their own frames live; run detached, it
    // would be left with dangling references.
    const crypto::SigningKey node_key(node_seed);
    // The chat side comes first because opening the document side needs its room and its event
    // stream.
    auto started = kelu_net::gossip::start_chat_room(topic, sub.sender, std::move(sub.receiver), room_key,
                                                     room_public_key, std::move(members), node_key,
                                                     transport.endpoint());
    auto open_task = kelu_net::doc_room::open(doc.doc, doc.author, transport.blob_store(), started.room,
                                              std::move(started.events), transport.address_book());
    auto opened = co_await std::move(open_task);
    if (!opened) {
        started.room->close();
        co_return Result(tl::unexpect, to_string(opened.error()));
    }
    // Spawned rather than awaited, so the caller gets the room without waiting for the
    // announcement. The handle is copied here, before opened is moved into the result.
    network::spawn_detached(announce_join_task(std::move(display_name), opened->room));
    co_return Result(std::move(*opened));
}

// Takes its inputs by value so that they live in the coroutine frame across every wait. Each
// failing step ends the task with a CreateRoomFailed that carries the reason as text.
rt::Task<Message> create_room_task(CreateInputs in) {
    // A new room has no other members yet, so there are no peers to start from.
    auto sub_task = in.transport.subscribe_topic(in.topic, {});
    auto sub = co_await std::move(sub_task);
    if (!sub) co_return Message(msg::CreateRoomFailed{fmt::format("Gossip error: {}", to_string(sub.error()))});
    // This address becomes the invite's bootstrap, the way for joiners to reach the creator.
    // Waiting gives the relay a chance to be part of it.
    auto relay_task = kelu_net::iroh_transport::wait_for_relay(in.transport);
    const NodeAddress own = co_await std::move(relay_task);
    logging::info(kRoomsTarget,
                  {{"relay_url", kelu_net::iroh_transport::detail::relay_debug(own.relay_url())},
                   {"has_addrs", own.addrs.empty() ? "false" : "true"}},
                  "room creator bootstrap addr");
    const base::Bytes own_bytes = kelu_net::encode_endpoint_addr(own);

    // There is no ticket to import for a new room. The document obtained here is shared below to
    // make the ticket that joiners import.
    auto doc_task = in.transport.import_doc({});
    auto doc = co_await std::move(doc_task);
    if (!doc) co_return Message(msg::CreateRoomFailed{to_string(doc.error())});
    // Write capability, because joiners add to the same document and are not just readers of it.
    auto share_task = doc->doc.share(docs::Capability::Kind::Write);
    auto shared = co_await std::move(share_task);
    if (!shared) co_return Message(msg::CreateRoomFailed{fmt::format("iroh error: doc share: {}", to_string(shared.error()))});
    auto ticket = kelu_net::endpoint_addr::from_doc_ticket(*shared);
    if (!ticket) co_return Message(msg::CreateRoomFailed{fmt::format("serialization error: {}", to_string(ticket.error()))});

    room::RoomInvite invite;
    invite.room_key = in.room_public_key;
    invite.room_name = in.name;
    invite.bootstrap = own_bytes;
    invite.doc_ticket = kelu_net::encode_room_doc_ticket(*ticket);
    // The room's signing key, rebuilt from its seed to sign the invite. It is neither in.room_key,
    // the chat key, nor invite.room_key, the public key.
    const crypto::SigningKey room_key(in.room_secret_key);
    std::string invite_text = room::encode_invite_v2(invite, room_key);

    // Gives the document away, so sharing it and encoding the invite have to be finished by now.
    auto start = start_room(in.transport, std::move(*sub), std::move(*doc), in.topic, in.room_key, in.room_public_key,
                            std::move(in.members), in.node_key, in.display_name);
    auto opened = co_await std::move(start);
    if (!opened) co_return Message(msg::CreateRoomFailed{std::move(opened.error())});
    // The history is wrapped in a shared constant vector, so copies of the message do not copy the
    // events. The event reader goes into a slot from which the room's stream later takes it.
    CreatedRoomRecord out{in.name,
                          std::move(invite_text),
                          std::make_shared<const std::vector<RoomEvent>>(std::move(opened->history)),
                          opened->room,
                          in.room_public_key,
                          in.topic,
                          in.room_secret_key,
                          make_event_slot(std::move(opened->events)),
                          in.app_number};
    co_return Message(msg::RoomCreated{std::move(out)});
}

// Follows create_room_task, but subscribes with the invite's addresses and imports its ticket, and
// has no invite to encode. Name, invite text and peer lists pass through unchanged for the record.
rt::Task<Message> join_room_task(JoinInputs in) {
    auto sub_task = in.transport.subscribe_topic(in.topic, in.bootstrap);
    auto sub = co_await std::move(sub_task);
    if (!sub) co_return Message(msg::JoinRoomFailed{fmt::format("Gossip error: {}", to_string(sub.error()))});
    auto doc_task = in.transport.import_doc(std::move(in.ticket));
    auto doc = co_await std::move(doc_task);
    if (!doc) co_return Message(msg::JoinRoomFailed{to_string(doc.error())});
    auto start = start_room(in.transport, std::move(*sub), std::move(*doc), in.topic, in.room_key, in.room_public_key,
                            std::move(in.members), in.node_key, in.display_name);
    auto opened = co_await std::move(start);
    if (!opened) co_return Message(msg::JoinRoomFailed{std::move(opened.error())});
    // room_secret_key is not set: the join inputs hold only the public key, as the secret stays
    // with the creator.
    JoinedRoomRecord out;
    out.name = std::move(in.name);
    out.invite = std::move(in.invite);
    out.peer_ids = std::move(in.peer_ids);
    out.peer_relay_urls = std::move(in.peer_relay_urls);
    out.history = std::make_shared<const std::vector<RoomEvent>>(std::move(opened->history));
    out.handle = opened->room;
    out.room_public_key = in.room_public_key;
    out.topic = in.topic;
    out.events = make_event_slot(std::move(opened->events));
    out.app_number = in.app_number;
    co_return Message(msg::RoomJoined{std::move(out)});
}
#pragma GCC diagnostic pop

// Each branch returns, so a branch is free to move the content out of the message. A message that
// matches none of them changes nothing.
Task update(App& app, Message message) {
    auto& v = message.value;
    if (std::holds_alternative<msg::ShowCreateRoom>(v)) {
        app.modal = modal::CreateRoom{};
        return Task::none();
    }
    if (std::holds_alternative<msg::ShowJoinRoom>(v)) {
        app.modal = modal::JoinRoom{};
        return Task::none();
    }
    if (std::holds_alternative<msg::CloseModal>(v)) {
        app.modal = modal::None{};
        return Task::none();
    }
    // The text may arrive after its dialog was closed and is then dropped. An edit also clears the
    // error, which was about the earlier text.
    if (auto* m = std::get_if<msg::CreateRoomNameChanged>(&v)) {
        if (auto* d = std::get_if<modal::CreateRoom>(&app.modal)) {
            d->name = std::move(m->text);
            d->error.reset();
        }
        return Task::none();
    }
    if (auto* m = std::get_if<msg::JoinInviteChanged>(&v)) {
        if (auto* d = std::get_if<modal::JoinRoom>(&app.modal)) {
            d->input = std::move(m->text);
            d->error.reset();
        }
        return Task::none();
    }
    // A clipboard without text leaves the field as it is. Otherwise the pasted text replaces the
    // whole field by the same path as typing.
    if (auto* m = std::get_if<msg::InvitePasted>(&v)) {
        if (!m->text) return Task::none();
        return update(app, msg::JoinInviteChanged{std::move(*m->text)});
    }
    // The clipboard is read by a task, so the dialog can be gone when the text arrives; the
    // JoinInviteChanged branch checks for that.
    if (std::holds_alternative<msg::PasteInvite>(v))
        return Task::clipboard_read([](std::optional<std::string> text) -> std::optional<Message> {
            return Message(msg::InvitePasted{std::move(text)});
        });
    if (std::holds_alternative<msg::CreateRoomSubmit>(v)) return create_submit(app);
    if (std::holds_alternative<msg::JoinRoomSubmit>(v)) return join_submit(app);
    if (auto* m = std::get_if<msg::RoomCreated>(&v)) {
        auto& rec = m->room;
        if (from_replaced_app(app, rec)) return Task::none();
        // The dialog is not closed, so that the user can see the invite. If it was closed
        // meanwhile, the room is still added below.
        if (auto* d = std::get_if<modal::CreateRoom>(&app.modal)) d->invite = rec.invite;
        RoomState r = room_from(rec.name, rec.invite, rec.history, rec.handle, rec.room_public_key, rec.topic,
                                rec.events);
        // Set before the room is moved into the list, so that the listed and saved room has its
        // key.
        r.room_secret_key = rec.room_secret_key;
        add_self(r, app.display_name);
        app.rooms.push_back(std::move(r));
        select(app, app.rooms.size() - 1);
        app::save_rooms(app);
        return Task::none();
    }
    if (auto* m = std::get_if<msg::RoomJoined>(&v)) return room_joined(app, std::move(m->room));
    if (auto* m = std::get_if<msg::RoomRestored>(&v)) {
        auto& rec = m->room;
        if (from_replaced_app(app, rec)) return Task::none();
        // Comes before the duplicate check, so the restore counts as settled even when the room is
        // already listed.
        app::restore_settled(app, rec.room_public_key);
        if (room_with_key(app, rec.room_public_key)) return Task::none();
        logging::info(kRoomsTarget,
                      {{"room", rec.name},
                       {"peers", rec.peer_ids.size()},
                       {"history_msgs", rec.history ? rec.history->size() : 0}},
                      "room restored — subscription starting");
        RoomState r = joined_room(rec, app.display_name);
        r.room_secret_key = rec.room_secret_key;
        app.rooms.push_back(std::move(r));
        // After the push the new room has index size() - 1. With 3 rooms, a selection of 1 is an
        // earlier room and is kept; no selection, or one of 2 or more, falls through and selects
        // the new room.
        if (app.selected_room && *app.selected_room < app.rooms.size() - 1) return Task::none();
        select(app, app.rooms.size() - 1);
        return snap_to_end(app);
    }
    if (auto* m = std::get_if<msg::RoomRestoreFailed>(&v)) {
        const std::string text = fmt::format("Failed to restore a room: {}", m->error);
        logging::error(kRoomsTarget, "{}", text);
        // The failed room has no list entry to show the error in, so it goes into the selected
        // room. The empty sender marks it as a notice and places it last. With no valid selection
        // it is only logged.
        if (app.selected_room && *app.selected_room < app.rooms.size()) {
            types::insert_chat_item(app.rooms[*app.selected_room].items, "", text, kelu_net::gossip::timestamp_ns_now());
            app::rebuild_message_contents(app);
        }
        return Task::none();
    }
    return Task::none();
}

}  // namespace kelu_client::rooms
