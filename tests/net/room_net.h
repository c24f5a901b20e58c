// Rooms on real nodes over loopback, all in one process: each node is a started Transport (loopback
// only, no relay), as the running program has it. Members create and join rooms the way the room
// tasks do (subscribe to the topic, create or import the document, start the chat room, open the
// document room, announce the join), and every member's room_events is read by a task of its own
// into an EventLog the test waits on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/node_fixture.h"
#include "platform/blobs/blobs.h"
#include "platform/crypto/crypto.h"
#include "platform/docs/docs.h"
#include "platform/gossip/gossip.h"
#include "platform/rt/rt.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"
#include "src/net/iroh_transport.h"

namespace room_net {

using namespace std::chrono_literals;
using kelu_net::NodeAddress;
using kelu_net::doc_room::DocRoom;
using kelu_net::gossip::EventReceiver;
using kelu_net::gossip::RoomEvent;
using kelu_net::gossip::RoomPayload;
namespace fs = std::filesystem;

// Everything one reader of room_events saw, in order.
struct EventLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RoomEvent> events;
    std::uint64_t lagged = 0;
    bool ended = false;

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return pred(*this); });
    }

    std::vector<RoomEvent> snapshot() {
        std::lock_guard lk(mu);
        return events;
    }

    // The chat messages seen, as "text" in arrival order.
    std::vector<std::string> chat_texts() {
        std::lock_guard lk(mu);
        return chat_texts_locked();
    }
    std::vector<std::string> chat_texts_locked() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (const auto* m = std::get_if<RoomEvent::ChatMessage>(&e.value)) out.push_back(m->text);
        return out;
    }
    template <class Kind>
    std::size_t count_locked() const {
        std::size_t n = 0;
        for (const auto& e : events) n += std::holds_alternative<Kind>(e.value) ? 1 : 0;
        return n;
    }
    template <class Kind>
    std::size_t count() {
        std::lock_guard lk(mu);
        return count_locked<Kind>();
    }
};

inline rt::Task<void> read_events(EventReceiver rx, std::shared_ptr<EventLog> log) {
    for (;;) {
        auto r = co_await rx.recv();
        {
            std::lock_guard lk(log->mu);
            if (r.is_value()) {
                log->events.push_back(std::move(r).value());
            } else if (r.is_lagged()) {
                log->lagged += r.lagged();
            } else {
                log->ended = true;
            }
        }
        log->cv.notify_all();
        if (r.is_closed()) co_return;
    }
}

// A room as its creator makes it: the owner's key and the values derived from it.
struct TestRoom {
    kelu_core::room::CreatedRoom created = kelu_core::room::create_room("Test room");
    const crypto::SigningKey& owner() const { return created.signing_key; }
    const crypto::PublicKey& public_key() const { return created.room.public_key; }
    const kelu_core::room::TopicId& topic() const { return created.room.topic_id; }
    const kelu_core::room::RoomKey& room_key() const { return created.room.room_key; }
};

using kelu_net::iroh_transport::Transport;

struct Node {
    crypto::SigningKey key = crypto::SigningKey::generate();
    std::optional<fs::path> dir;
    std::optional<Transport> t;

    const base::NodeId& id() const { return key.public_key(); }
    p2p::Endpoint ep() const { return t->endpoint(); }
    const blobs::Store& blobs() const { return t->blob_store(); }
    const docs::Docs& docs() const { return t->docs(); }
    // The node's own record, as it tells peers about itself.
    NodeAddress record() const { return kelu_net::from_endpoint_addr(t->endpoint().own_addr()).value(); }
};

// One member of one room: its node, its room's handle and what its room_events reported.
struct Member {
    Node* node = nullptr;
    std::string name;
    std::shared_ptr<DocRoom> room;
    std::vector<RoomEvent> history;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    rt::JoinHandle<void> reader;
};

class RoomNet : public ::testing::Test {
protected:
    RoomNet() : rt_(4) {}
    ~RoomNet() override {
        for (auto& m : members_) m->room.reset();
        for (auto& n : nodes_) stop(*n);
        members_.clear();
    }

    template <class T>
    T run(rt::Task<T> task, std::chrono::milliseconds limit = 30s,
          std::source_location where = std::source_location::current()) {
        auto r = rt::block_on(rt_, rt::timeout(limit, std::move(task)));
        if (!r) throw std::runtime_error("timed out at line " + std::to_string(where.line()));
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // A running node; with `dir` its stores are persistent there; `seed` keeps its identity.
    Node& node(std::optional<fs::path> dir = std::nullopt, std::optional<crypto::Seed> seed = std::nullopt) {
        auto n = std::make_unique<Node>();
        if (seed) n->key = crypto::SigningKey(*seed);
        n->dir = std::move(dir);
        auto cfg = node_test::loopback_config();
        cfg.data_dir = n->dir;
        cfg.secret_key = n->key.seed();
        auto t = run(kelu_net::iroh_transport::start(std::move(cfg)));
        if (!t) throw std::runtime_error("start failed: " + to_string(t.error()));
        n->t = std::move(*t);
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

    // Shuts the node down and lets go of its stores.
    void stop(Node& n) {
        if (!n.t) return;
        auto blobs = n.t->blob_store();
        run(kelu_net::iroh_transport::shutdown(*n.t));
        run(blobs.close());
        n.t.reset();
    }

    // The room's start on `n` as the room tasks do it, from the subscription on.
    rt::Task<kelu_net::doc_room::OpenedRoom> open_room(Node& n, const TestRoom& room, std::vector<NodeAddress> bootstrap,
                                                       base::Bytes ticket, std::string name) {
        auto sub = (co_await n.t->subscribe_topic(room.topic(), std::move(bootstrap))).value();
        // Empty ticket bytes: the creator's new document.
        auto imported = (co_await n.t->import_doc(std::move(ticket))).value();
        auto members = kelu_core::room::new_member_list(room.topic());
        auto chat = kelu_net::gossip::start_chat_room(room.topic(), sub.sender, std::move(sub.receiver),
                                                      room.room_key(), room.public_key(), std::move(members), n.key,
                                                      n.ep());
        auto opened = co_await kelu_net::doc_room::open(imported.doc, imported.author, n.blobs(), chat.room,
                                                        std::move(chat.events), n.t->address_book());
        if (!opened) throw std::runtime_error("open failed: " + to_string(opened.error()));
        auto announced = co_await kelu_net::doc_room::announce_join(*opened->room, name);
        if (!announced) throw std::runtime_error("announce failed: " + to_string(announced.error()));
        co_return std::move(*opened);
    }

    Member& add_member(Node& n, kelu_net::doc_room::OpenedRoom opened, std::string name) {
        auto m = std::make_unique<Member>();
        m->node = &n;
        m->name = std::move(name);
        m->room = std::move(opened.room);
        m->history = std::move(opened.history);
        m->reader = rt::spawn(rt_.executor(), read_events(std::move(opened.events), m->log), rt::AbortOnDrop::Yes);
        members_.push_back(std::move(m));
        return *members_.back();
    }

    // The room's creator: a new document and no bootstrap peer.
    Member& create(Node& n, const TestRoom& room, std::string name) {
        return add_member(n, run(open_room(n, room, {}, {}, name)), name);
    }

    // An invite to the room from `inviter`: its document's write ticket and its own record.
    std::string invite(const TestRoom& room, const Member& inviter) {
        auto ticket = run(inviter.room->doc().share(docs::Capability::Kind::Write)).value();
        kelu_core::room::RoomInvite inv;
        inv.room_name = "Test room";
        inv.doc_ticket = kelu_net::encode_room_doc_ticket(kelu_net::endpoint_addr::from_doc_ticket(ticket).value());
        inv.bootstrap = kelu_net::encode_endpoint_addr(inviter.node->record());
        inv.room_key = room.public_key();
        return kelu_core::room::encode_invite_v2(inv, room.owner());
    }

    // Joins by an invite text, as the join task does with a parsed invite.
    Member& join(Node& n, const TestRoom& room, const std::string& invite_text, std::string name) {
        auto inv = kelu_core::room::parse_invite(invite_text).value();
        EXPECT_EQ(inv.room_key, room.public_key());
        auto bootstrap = kelu_net::decode_endpoint_addr(inv.bootstrap).value();
        return add_member(n, run(open_room(n, room, {bootstrap}, inv.doc_ticket, name)), name);
    }

    // Whether the member's document holds `n` message entries, each with its content here.
    bool stores_messages(Member& m, std::size_t n) {
        auto body = [](docs::Doc doc, blobs::Store store, std::size_t n) -> rt::Task<bool> {
            docs::Query q;
            q.key_prefix = base::Bytes{'m', 's', 'g', '/'};
            auto rows = co_await doc.get_many(q);
            if (!rows || rows->size() != n) co_return false;
            for (const auto& r : *rows) {
                auto st = co_await store.status(r.entry.record.content_hash);
                if (!st || *st != blobs::Status::Complete) co_return false;
            }
            co_return true;
        };
        return run(body(m.room->doc(), m.node->blobs(), n));
    }

    // A chat message stored and broadcast as the chat send task does it.
    RoomEvent send(Member& m, std::string text) {
        RoomPayload::ChatMessage msg{std::move(text), kelu_net::gossip::timestamp_ns_now(), m.name};
        auto r = run(kelu_net::doc_room::write_message(m.room, std::move(msg)));
        if (!r) throw std::runtime_error("send failed: " + to_string(r.error()));
        return *r;
    }

    rt::Runtime rt_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace room_net
