// Rooms on real nodes over loopback, all in one process: each node has its endpoint, blob store,
// document store and gossip overlay behind one router, as the running program has them. Members
// create and join rooms the way the room tasks do (subscribe, create or import the document,
// start the chat room, open the document room, announce the join), and every member's
// room_events is read by a task of its own into an EventLog the test waits on.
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

#include "platform/blobs/blobs.h"
#include "platform/crypto/crypto.h"
#include "platform/docs/docs.h"
#include "platform/gossip/gossip.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/rt.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"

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

struct Node {
    crypto::SigningKey key = crypto::SigningKey::generate();
    std::optional<fs::path> dir;
    p2p::Endpoint ep;
    blobs::Store blobs;
    docs::Docs docs;
    ::gossip::Gossip gossip;
    p2p::Router router;
    bool running = false;

    const base::NodeId& id() const { return key.public_key(); }
    // The node's own record, as it tells peers about itself.
    NodeAddress record() const { return kelu_net::from_endpoint_addr(ep.own_addr()).value(); }
};

// One member of one room: its node, its rooms' handles and what its room_events reported.
struct Member {
    Node* node = nullptr;
    std::string name;
    std::shared_ptr<DocRoom> room;
    std::vector<RoomEvent> history;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    rt::JoinHandle<void> reader;
};

// The document ticket of the document store as an invite carries it, and back.
inline base::Bytes ticket_bytes(const docs::DocTicket& t) {
    kelu_net::RoomDocTicket ticket;
    ticket.access = t.capability.secret() ? kelu_net::DocAccess::write(*t.capability.secret())
                                          : kelu_net::DocAccess::read(t.capability.id());
    for (const auto& n : t.nodes) ticket.nodes.push_back(kelu_net::from_endpoint_addr(n).value());
    return kelu_net::encode_room_doc_ticket(ticket);
}

inline docs::DocTicket doc_ticket(base::ByteView bytes) {
    auto t = kelu_net::decode_room_doc_ticket(bytes).value();
    docs::DocTicket out{t.access.is_write()
                            ? docs::Capability::write(std::get<kelu_net::endpoint_addr::DocWrite>(t.access.value).secret)
                            : docs::Capability::read(t.access.doc_id()),
                        {}};
    for (const auto& n : t.nodes) out.nodes.push_back(kelu_net::to_endpoint_addr(n));
    return out;
}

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

    static ::gossip::Config gossip_config() {
        ::gossip::Config cfg;
        cfg.max_message_size = 2u << 20;  // as the node configures it
        return cfg;
    }

    // A running node; with `dir` its stores are persistent there; `key` keeps its identity.
    Node& node(std::optional<fs::path> dir = std::nullopt, std::optional<crypto::Seed> seed = std::nullopt) {
        auto n = std::make_unique<Node>();
        if (seed) n->key = crypto::SigningKey(*seed);
        n->dir = std::move(dir);
        start(*n);
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

    void start(Node& n) {
        p2p::EndpointConfig ecfg;
        ecfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        ecfg.bind_v6.reset();
        n.ep = p2p::Endpoint::bind(rt_.executor(), n.key, ecfg).value();
        if (n.dir) {
            n.blobs = blobs::Store::open(*n.dir).value();
            n.docs = docs::Docs::open(*n.dir, n.ep, n.blobs).value();
        } else {
            n.blobs = blobs::Store::memory();
            n.docs = docs::Docs::memory(n.ep, n.blobs).value();
        }
        n.gossip = ::gossip::Gossip::spawn(n.ep, gossip_config());
        n.router = p2p::RouterBuilder(n.ep)
                       .accept(std::string(blobs::kAlpn), n.blobs.protocol_handler())
                       .accept(std::string(docs::kAlpn), n.docs.protocol_handler())
                       .accept(std::string(::gossip::kAlpn), n.gossip.protocol_handler())
                       .spawn();
        n.running = true;
    }

    void stop(Node& n) {
        if (!n.running) return;
        n.running = false;
        run(n.router.shutdown());
        run(n.gossip.shutdown());
        run(n.docs.shutdown());
        run(n.blobs.close());
    }

    // The room's start on `n` as the room tasks do it, from the subscription on.
    rt::Task<kelu_net::doc_room::OpenedRoom> open_room(Node& n, const TestRoom& room, std::vector<NodeAddress> bootstrap,
                                                       std::optional<docs::DocTicket> ticket, std::string name) {
        std::vector<base::NodeId> ids;
        for (const auto& b : bootstrap) {
            n.ep.address_book()->insert(kelu_net::to_endpoint_addr(b));
            ids.push_back(b.id);
        }
        auto sub = (co_await n.gossip.subscribe(room.topic(), ids)).value();
        docs::Doc doc;
        if (ticket) {
            doc = (co_await n.docs.import(ticket->capability, ticket->nodes)).value();
        } else {
            doc = (co_await n.docs.create()).value();
        }
        const auto author = (co_await n.docs.author_default()).value();
        auto members = kelu_core::room::new_member_list(room.topic());
        auto chat = kelu_net::gossip::start_chat_room(room.topic(), sub.sender, std::move(sub.receiver),
                                                      room.room_key(), room.public_key(), std::move(members), n.key,
                                                      n.ep);
        auto opened = co_await kelu_net::doc_room::open(doc, author, n.blobs, chat.room, std::move(chat.events),
                                                        n.ep.address_book());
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
        return add_member(n, run(open_room(n, room, {}, std::nullopt, name)), name);
    }

    // An invite to the room from `inviter`: its document's write ticket and its own record.
    std::string invite(const TestRoom& room, const Member& inviter) {
        auto ticket = run(inviter.room->doc().share(docs::Capability::Kind::Write)).value();
        kelu_core::room::RoomInvite inv;
        inv.room_name = "Test room";
        inv.doc_ticket = ticket_bytes(ticket);
        inv.bootstrap = kelu_net::encode_endpoint_addr(inviter.node->record());
        inv.room_key = room.public_key();
        return kelu_core::room::encode_invite_v2(inv, room.owner());
    }

    // Joins by an invite text, as the join task does with a parsed invite.
    Member& join(Node& n, const TestRoom& room, const std::string& invite_text, std::string name) {
        auto inv = kelu_core::room::parse_invite(invite_text).value();
        EXPECT_EQ(inv.room_key, room.public_key());
        auto bootstrap = kelu_net::decode_endpoint_addr(inv.bootstrap).value();
        return add_member(n, run(open_room(n, room, {bootstrap}, doc_ticket(inv.doc_ticket), name)), name);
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
        return run(body(m.room->doc(), m.node->blobs, n));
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
