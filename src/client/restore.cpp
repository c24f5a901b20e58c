/*
 * Brings one saved room back on a running node, in a coroutine whose steps build on each other.
 * restore_inputs turns the saved texts into typed values; restore_rooms waits its turn, registers
 * the peers' addresses, joins the topic, opens the document and starts both rooms; restore_message
 * wraps the outcome for the App. A failed step comes back as text, and the background tasks start
 * only after the last step that can return an error. They own their arguments and report no result
 * to the App.
 */
#include "src/client/restore.h"

#include <utility>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/rt/runtime.h"
#include "platform/url/url.h"
#include "src/client/app.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"

namespace kelu_client::app {

namespace {

using kelu_net::iroh_transport::Transport;

rt::Task<void> default_sleep(rt::Duration d) { co_await rt::sleep(d); }

// `deps` is a reference, so the caller's frame must keep it alive until the sleep ends; the
// callers here own it by value and await at once.
rt::Task<void> do_sleep(const RestoreDeps& deps, rt::Duration d) {
    if (deps.sleep) {
        auto t = deps.sleep(d);
        co_await std::move(t);
    } else {
        auto t = default_sleep(d);
        co_await std::move(t);
    }
}

std::string first_relay(const NodeAddress& addr) {
    auto u = addr.relay_url();
    return u ? u->href() : std::string();
}

}  // namespace

RestoreInputs restore_inputs(const persistence::SavedRoom& saved, std::string display_name, Transport transport,
                             std::uint64_t index, std::shared_ptr<const crypto::SigningKey> node_key) {
    // The braces fill the fields by position, so they must follow the order in RestoreInputs.
    // app_number is not listed and stays 0 unless the caller sets it afterwards.
    RestoreInputs in{saved.invite_str, {}, {}, std::move(display_name), std::move(transport), index,
                     std::move(node_key), std::nullopt};
    for (const auto& hex : saved.peer_ids) {
        auto bytes = crypto::hex_decode(hex);
        // The length check guards the copy into the fixed 32-byte id. A text that is not hex or
        // has another length is dropped without failing the restore.
        if (!bytes || bytes->size() != 32) continue;
        base::NodeId id{};
        std::copy(bytes->begin(), bytes->end(), id.begin());
        in.peer_ids.push_back(id);
    }
    in.relay_urls = saved.peer_relay_urls;
    in.relay_urls.resize(in.peer_ids.size());
    if (saved.room_sk_hex) {
        auto key = crypto::hex_decode(saved.room_sk_hex->view());
        if (key && key->size() == 32) in.room_secret_key.emplace(base::ByteView(*key));
        // The decoded key bytes are cleared also when their length was wrong and no key was made
        // from them.
        if (key) crypto::wipe(key->data(), key->size());
    }
    return in;
}

Message restore_message(tl::expected<RestoredRoom, std::string> r) {
    if (r) return msg::RoomRestored{std::move(*r)};
    return msg::RoomRestoreFailed{std::move(r.error())};
}

// g++ 12 pairs the frame's aligned allocation with its operator delete here (which frees it
// correctly); see docs/ARCHITECTURE.md.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<tl::expected<RestoredRoom, std::string>> restore_rooms(RestoreInputs in, RestoreDeps deps) {
    using Result = tl::expected<RestoredRoom, std::string>;
    // 1. relay for the first room, fixed spacing for the others
    if (in.index == 0) {
        NodeAddress own;
        if (deps.wait_for_relay) {
            auto w = deps.wait_for_relay(in.transport);
            own = co_await std::move(w);
        } else {
            auto w = kelu_net::iroh_transport::wait_for_relay(in.transport);
            own = co_await std::move(w);
        }
        logging::info(kAppTarget, {{"relay_url", first_relay(own)}}, "relay ready — restoring rooms");
    } else {
        // Later rooms do not wait for the relay themselves: with the default spacing of 2 s, room
        // 3 sleeps 6 s and then goes on, whether or not room 0 has its relay by then.
        auto s = do_sleep(deps, std::chrono::duration_cast<rt::Duration>(deps.spacing * in.index));
        co_await std::move(s);
    }

    // 2–3. the invite, the room's ids and name
    auto invite = kelu_core::room::parse_invite(in.invite, kelu_core::room::InviteVersions::WithLegacyV1);
    if (!invite) co_return Result(tl::unexpect, fmt::format("bad saved invite: {}", to_string(invite.error())));
    const crypto::PublicKey room_public_key = invite->room_key;
    auto ids = kelu_core::room::derive_room_ids(room_public_key);
    std::string name = invite->room_name;

    // 4. the saved addresses into the node's address book
    std::vector<NodeAddress> bare;
    // restore_inputs makes both lists equally long; the minimum keeps the index in range for
    // inputs built another way.
    const std::size_t n = std::min(in.peer_ids.size(), in.relay_urls.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& id = in.peer_ids[i];
        if (!crypto::is_valid_public_key(id)) continue;
        NodeAddress addr;
        addr.id = id;
        const std::string& relay = in.relay_urls[i];
        // An empty or unparsable relay text leaves an address with the id alone, which is
        // registered all the same. has_saved_relay in the log tells only whether there was a text,
        // not whether it parsed.
        if (!relay.empty())
            if (auto u = url::Url::parse(relay)) addr.addrs.insert(kelu_net::endpoint_addr::relay_entry(*u));
        logging::info(kAppTarget,
                      {{"peer", crypto::hex_encode(base::ByteView(id.data(), 6))},
                       {"has_saved_relay", relay.empty() ? "false" : "true"}},
                      "registering full saved address in MemoryLookup");
        in.transport.register_peer_addr(std::move(addr));
    }
    // 5. bare addresses of every valid saved id
    for (const auto& id : in.peer_ids)
        if (crypto::is_valid_public_key(id)) bare.push_back(NodeAddress{id, {}});
    // 6–7. bootstrap list and peers
    const base::NodeId own_id = in.transport.node_id();
    std::vector<NodeAddress> bootstrap;
    if (!invite->bootstrap.empty()) {
        auto b = kelu_net::decode_endpoint_addr(invite->bootstrap);
        // An invite address that does not decode is passed over and is no error, since the saved
        // ids may still lead to the room.
        if (b && b->id != own_id) bootstrap.push_back(std::move(*b));
    }
    for (const auto& b : bare) bootstrap.push_back(b);
    const std::size_t bootstrap_count = bootstrap.size();
    std::size_t bootstrap_with_relay = 0;
    std::vector<base::NodeId> peers;
    // The node's own id can stand in `bootstrap` through the saved ids, but it is kept out of
    // `peers`. Duplicates stay: an invite from A with saved peers A and B gives the three entries
    // A, A, B and a peer count of 3. Bare entries carry no relay, so bootstrap_with_relay is at
    // most 1.
    for (const auto& b : bootstrap) {
        if (b.has_relay()) ++bootstrap_with_relay;
        if (b.id != own_id) peers.push_back(b.id);
    }

    // 8. the room's topic
    auto sub_task = in.transport.subscribe_topic(ids.topic_id, bootstrap);
    auto sub = co_await std::move(sub_task);
    if (!sub) co_return Result(tl::unexpect, to_string(sub.error()));
    // 9. the room's document
    auto doc_task = in.transport.import_doc(invite->doc_ticket);
    auto doc = co_await std::move(doc_task);
    if (!doc) co_return Result(tl::unexpect, to_string(doc.error()));

    // 10. the chat room, then 11. the document room
    ::gossip::Sender topic_sender = sub->sender;
    auto started = kelu_net::gossip::start_chat_room(
        ids.topic_id, sub->sender, std::move(sub->receiver), ids.room_key, room_public_key,
        kelu_core::room::new_member_list(ids.topic_id), *in.node_key, in.transport.endpoint());
    // The chat room's event stream is handed to the document room here; the App later gets the
    // stream that this call returns, so started.events must not be read again.
    auto open_task = kelu_net::doc_room::open(doc->doc, doc->author, in.transport.blob_store(), started.room,
                                              std::move(started.events), in.transport.address_book());
    auto opened = co_await std::move(open_task);
    if (!opened) {
        // The chat room is already running at this point, so it is closed before the error is
        // returned.
        started.room->close();
        co_return Result(tl::unexpect, to_string(opened.error()));
    }
    RoomHandle handle = opened->room;

    // 12–15. the background tasks
    if (!in.peer_ids.empty()) rt::spawn(doc_sync_retry(bare, handle, deps));
    logging::info(kAppTarget,
                  {{"room", name},
                   {"peers", peers.size()},
                   {"bootstrap_count", bootstrap_count},
                   {"bootstrap_with_relay", bootstrap_with_relay}},
                  "restoring room");
    if (!peers.empty()) rt::spawn(join_peers_retry(name, peers, topic_sender, deps));
    rt::spawn(announce_restored_room(in.display_name, handle));

    RestoredRoom out;
    out.name = std::move(name);
    out.invite = std::move(in.invite);
    out.peer_ids = std::move(in.peer_ids);
    out.peer_relay_urls = std::move(in.relay_urls);
    out.history = std::make_shared<const std::vector<RoomEvent>>(std::move(opened->history));
    out.handle = std::move(handle);
    out.room_public_key = room_public_key;
    out.topic = ids.topic_id;
    out.room_secret_key = std::move(in.room_secret_key);
    out.app_number = in.app_number;
    out.events = make_event_slot(std::move(opened->events));
    co_return Result(std::move(out));
}
#pragma GCC diagnostic pop

// The first sync starts at once and the later ones each wait first: with 4 attempts and 15 s, the
// waits end after about 0, 15, 30 and 45 s, plus the time the syncs take. A sync's result is
// ignored, so a failed one does not stop the rest.
rt::Task<void> doc_sync_retry(std::vector<NodeAddress> bare, RoomHandle room, RestoreDeps deps) {
    for (int attempt = 0; attempt < deps.sync_attempts; ++attempt) {
        if (attempt > 0) {
            auto s = do_sleep(deps, std::chrono::duration_cast<rt::Duration>(deps.sync_interval));
            co_await std::move(s);
        }
        logging::debug(kAppTarget, {{"attempt", attempt}}, "doc sync retry (bare addrs)");
        auto t = kelu_net::doc_room::start_sync(*room, bare);
        (void)co_await std::move(t);
    }
}

// The delays add up: 1, 2, 4, 8 and 15 s put the joins at about 1, 3, 7, 15 and 30 s. A successful
// join does not end the loop, but the first failed one does. An empty delay list means no join at
// all.
rt::Task<void> join_peers_retry(std::string room_name, std::vector<base::NodeId> peers, ::gossip::Sender sender,
                                RestoreDeps deps) {
    for (auto delay : deps.join_delays) {
        auto s = do_sleep(deps, std::chrono::duration_cast<rt::Duration>(delay));
        co_await std::move(s);
        logging::debug(kAppTarget, {{"room", room_name}, {"peers", peers.size()}}, "gossip join_peers retry");
        auto t = sender.join_peers(peers);
        auto r = co_await std::move(t);
        if (!r) co_return;
    }
}

// Announces once, without a retry. `room` is taken by value so that the room outlives the await,
// even if the App lets go of its handle meanwhile.
rt::Task<void> announce_restored_room(std::string display_name, RoomHandle room) {
    auto t = kelu_net::doc_room::announce_join(*room, std::move(display_name));
    (void)co_await std::move(t);
}

}  // namespace kelu_client::app
