// Conversations between Apps: three Apps in one process, each in its own GUI runtime (window-free)
// with its own node on loopback, in one room opened as the room tasks open it. Messages, typing,
// renames, removals and leaving travel the real roads (document, gossip, room streams).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "persistence_fixture.h"
#include "platform/gui/program.h"
#include "platform/gui/run.h"
#include "platform/gui/runtime.h"
#include "platform/rt/rt.h"
#include "wake_backend.h"
#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"
#include "src/net/iroh_transport.h"

namespace {

using namespace std::chrono_literals;
using namespace kelu_client;
using kelu_test::StorageTest;
namespace it = kelu_net::iroh_transport;
namespace room = kelu_core::room;
namespace fs = std::filesystem;

using Backend = kelu_test::WakeBackend;

// Adapts App to the GUI runtime by forwarding its calls. `options` and `hook` must be set before
// init(), since App::create reads them there. The App exists only between init() and on_exit();
// the other methods dereference the optional without a check.
struct Program : gui::Program<Message> {
    LaunchOptions options;
    NodeConfigHook hook;
    std::optional<App> app;
    Task init() override {
        // App::create yields both the App and its startup task. The App is stored first, so it is
        // in place before the runtime gets the task to run.
        auto [a, start] = App::create(options, hook);
        app.emplace(std::move(a));
        return std::move(start);
    }
    Task update(Message m) override { return app->update(std::move(m)); }
    gui::Element view() const override { return app->view(); }
    std::string title() const override { return app->title(); }
    Subscription subscription() const override { return app->subscription(); }
    void on_exit() override { app.reset(); }
};

// Keeps a node inside this machine: no relay, IPv4 loopback only. Port 0 lets the system pick a
// free port, so several nodes in one process do not collide.
it::TransportConfig loopback(it::TransportConfig cfg) {
    cfg.relay_mode = p2p::RelayMode::disabled();
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    cfg.bind_v6.reset();
    return cfg;
}

// The room's start on a node as the create and join tasks do it: topic, document, chat room with
// the user's own entry, document side.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<kelu_net::doc_room::OpenedRoom> open_room(Transport t, const Identity& user, std::string name,
                                                   const room::CreatedRoom& created,
                                                   std::vector<NodeAddress> bootstrap, base::Bytes ticket) {
    // `user` and `created` are references held across suspension points, so the caller must keep
    // them alive until the task ends; run() does this by blocking. The owner passes an empty
    // bootstrap list and ticket, a joiner the owner's address and the ticket from the invite.
    auto sub = (co_await t.subscribe_topic(created.room.topic_id, std::move(bootstrap))).value();
    auto doc = (co_await t.import_doc(std::move(ticket))).value();
    // The list starts with this user alone. The other members have to arrive over the room's
    // streams, which is why open_shared_room() waits for full lists at the end.
    auto members = room::new_member_list(created.room.topic_id);
    room::add_member(members, user.public_key, std::move(name));
    auto chat = kelu_net::gossip::start_chat_room(created.room.topic_id, sub.sender, std::move(sub.receiver),
                                                  created.room.room_key, created.room.public_key, std::move(members),
                                                  user.signing_key, t.endpoint());
    // The document side takes over the chat room's event stream, so the chat room has to be
    // started first. Callers then read events only from the opened room.
    auto opened = co_await kelu_net::doc_room::open(doc.doc, doc.author, t.blob_store(), chat.room,
                                                    std::move(chat.events), t.address_book());
    co_return std::move(opened.value());
}

rt::Task<std::string> make_invite(Transport t, const room::CreatedRoom& created,
                                  const kelu_net::doc_room::DocRoom& dr) {
    // Write capability, because joiners put their own messages into the same document.
    auto ticket = (co_await dr.doc().share(docs::Capability::Kind::Write)).value();
    room::RoomInvite inv;
    inv.room_name = created.room.name;
    inv.doc_ticket = kelu_net::encode_room_doc_ticket(kelu_net::endpoint_addr::from_doc_ticket(ticket).value());
    inv.bootstrap = kelu_net::encode_endpoint_addr(kelu_net::from_endpoint_addr(t.endpoint().own_addr()).value());
    // The invite's `room_key` field carries the room's public key, not `created.room.room_key`.
    inv.room_key = created.room.public_key;
    co_return room::encode_invite_v2(inv, created.signing_key);
}
#pragma GCC diagnostic pop

// Fixture that drives several Apps from the test thread. Network tasks run on the workers of
// `rt_`, but an App sees their results only when its queue is processed by handle() or
// pump_until(), so a check on remote effects must pump first.
class ChatE2E : public StorageTest {
protected:
    // One App with its runtime. `core` refers to `*program`, so `program` is declared first and
    // destroyed last, and being on the heap it keeps its address when a Member is moved. room()
    // throws if the App has no room.
    struct Member {
        std::unique_ptr<Program> program;
        std::unique_ptr<gui::Runtime<Message>> core;
        App& app() { return *program->app; }
        RoomState& room() { return app().rooms.at(0); }
    };

    void SetUp() override {
        StorageTest::SetUp();
        gui::detail::set_current_executor(rt_.executor());
    }
    // Takes things down from the top: GUI runtimes and Apps, then nodes, then the async runtime.
    // Closing a node is itself a task, so `rt_` must still be running at that point.
    void TearDown() override {
        std::vector<Transport> nodes;
        for (auto& m : members_) {
            m.core->shutdown();
            // on_exit() destroys the App, so its transport handle is copied out first. It may be
            // missing if the node never came up.
            if (m.app().transport) nodes.push_back(*m.app().transport);
            m.program->on_exit();
            m.core.reset();
        }
        for (auto& node : nodes) {
            // The store handle is fetched before the node shuts down and closed after it.
            auto blobs = node.blob_store();
            run(it::shutdown(node));
            run(blobs.close());
        }
        members_.clear();
        gui::detail::set_current_executor(std::nullopt);
        rt_.shutdown();
        StorageTest::TearDown();
    }

    // Blocks the test thread until the task ends, throwing after 30 seconds. No App queue is
    // processed meanwhile, so the task must not depend on an App handling a message.
    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(rt_, rt::timeout(30s, std::move(task)));
        if (!r) throw std::runtime_error("timed out");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // Starts one App and pumps until its node is up. The returned reference points into
    // `members_`, so starting another member may invalidate it.
    Member& start_member(std::uint8_t dev) {
        Member m;
        m.program = std::make_unique<Program>();
        // Each member gets its own storage directory: dev 2 uses "member2" under the test's root.
        m.program->options = {dev, root_ / ("member" + std::to_string(dev)), std::nullopt};
        m.program->hook = [](it::TransportConfig& c) { c = loopback(std::move(c)); };
        m.core = std::make_unique<gui::Runtime<Message>>(*m.program, backend_, rt_.executor());
        m.core->start(m.program->init());
        // Must follow init(), because Program::subscription() reads the App that init() creates.
        m.core->update_subscriptions();
        members_.push_back(std::move(m));
        Member& added = members_.back();
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(pump_until([&] { return added.app().transport.has_value(); }));
        return added;
    }

    // Runs every App's queue until `pred` holds (on the GUI thread: this one) or the limit passes.
    bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
        // Processes all members on each round, not just the one being watched, since one App's
        // progress may depend on another's. Returns false if the limit passes first.
        return backend_.pump_until([&] { for (auto& m : members_) m.core->process(); }, pred, limit);
    }

    // Queues and processes at once, so what update() changes directly can be checked on the next
    // line. Work done by the tasks it starts still needs pump_until().
    void handle(Member& m, Message message) {
        m.core->queue(std::move(message));
        m.core->process();
    }

    // The first member owns a new room; the others join it with its invite. Returns once every
    // member lists everyone.
    void open_shared_room(std::size_t count) {
        // All members are started before any reference is taken, as growing the vector could move
        // them. Device numbers run from 1 to `count`.
        for (std::size_t i = 0; i < count; ++i) start_member(static_cast<std::uint8_t>(i + 1));
        Member& owner = members_[0];
        const Transport a = *owner.app().transport;
        auto opened = run(open_room(a, *owner.app().identity, owner.app().display_name, created_, {}, {}));
        const std::string invite = run(make_invite(a, created_, *opened.room));
        // The fields are positional, so their order must match the record. The owner's record
        // includes the seed of the room's signing key; the joiners' records below set none.
        CreatedRoomRecord rec{created_.room.name,
                              invite,
                              std::make_shared<const std::vector<RoomEvent>>(opened.history),
                              opened.room,
                              created_.room.public_key,
                              created_.room.topic_id,
                              created_.signing_key.seed(),
                              make_event_slot(std::move(opened.events))};
        // The record is stamped with the number of the App it is meant for, as several Apps share
        // this process.
        rec.app_number = owner.app().number;
        handle(owner, msg::RoomCreated{std::move(rec)});

        auto inv = room::parse_invite(invite).value();
        const NodeAddress boot = kelu_net::decode_endpoint_addr(inv.bootstrap).value();
        for (std::size_t i = 1; i < count; ++i) {
            Member& m = members_[i];
            auto joined = run(open_room(*m.app().transport, *m.app().identity, m.app().display_name, created_,
                                        {boot}, inv.doc_ticket));
            JoinedRoomRecord j;
            j.name = inv.room_name;
            j.invite = invite;
            // A joiner knows only the owner at first. The relay URL list has one entry per peer,
            // empty here because relays are disabled.
            j.peer_ids = {a.node_id()};
            j.peer_relay_urls = {""};
            j.history = std::make_shared<const std::vector<RoomEvent>>(joined.history);
            j.handle = joined.room;
            j.room_public_key = created_.room.public_key;
            j.topic = created_.room.topic_id;
            j.events = make_event_slot(std::move(joined.events));
            j.app_number = m.app().number;
            handle(m, msg::RoomJoined{std::move(j)});
        }
        // The room count is tested first, so room() is not called on an App without a room.
        ASSERT_TRUE(pump_until([&] {
            for (auto& m : members_)
                if (m.app().rooms.size() != 1 || !m.room().handle || m.room().members.size() != count) return false;
            return true;
        })) << "every member lists everyone";
    }

    base::NodeId id_of(Member& m) { return m.app().identity->public_key; }

    // Counts exact matches that have a sender. Notices such as "... left the room" have an empty
    // sender and are skipped.
    std::size_t count_text(Member& m, std::string_view text) {
        std::size_t n = 0;
        for (const auto& item : m.room().items) n += item.text == text && !item.sender.empty();
        return n;
    }

    // SendMessage carries no text; it sends what the composer holds, so the text has to be set
    // first.
    void send(Member& m, std::string text) {
        handle(m, msg::ComposerChanged{std::move(text)});
        handle(m, msg::SendMessage{});
    }

    // Declared before the members so that it and the backend outlive the runtimes that use them.
    rt::Runtime rt_{4};
    Backend backend_;
    std::vector<Member> members_;
    room::CreatedRoom created_ = room::create_room("Chat room");
};

TEST_F(ChatE2E, AMessageAppearsOnceOnEveryMemberAndTypingReachesTheOthers) {
    open_shared_room(3);
    Member& a = members_[0];
    Member& b = members_[1];
    Member& c = members_[2];

    // The surrounding blanks and newline are there to be trimmed: the checks below look for
    // exactly "hello all".
    handle(a, msg::ComposerChanged{"  hello all \n"});
    ASSERT_TRUE(pump_until([&] { return b.app().typing.count(a.app().display_name) == 1; }))
        << "the first character's typing notice";
    const std::size_t before = a.room().items.size();
    handle(a, msg::SendMessage{});
    EXPECT_EQ(a.app().composer, "");
    EXPECT_EQ(a.room().items.size(), before) << "the sender's list waits for the stored message";
    ASSERT_TRUE(pump_until([&] { return count_text(a, "hello all") == 1 && count_text(b, "hello all") == 1; }));
    EXPECT_FALSE(b.app().typing.count(a.app().display_name)) << "a message ends its author's typing";

    send(b, "from b");
    send(c, "from c");
    ASSERT_TRUE(pump_until([&] {
        for (auto& m : members_)
            if (count_text(m, "from b") == 0 || count_text(m, "from c") == 0 || count_text(m, "hello all") == 0)
                return false;
        return true;
    }));
    // The document sync brings every message a second time; let it, then count.
    send(a, "last");
    ASSERT_TRUE(pump_until([&] {
        for (auto& m : members_)
            if (count_text(m, "last") == 0) return false;
        return true;
    }));
    for (auto& m : members_) {
        for (const char* t : {"hello all", "from b", "from c", "last"})
            EXPECT_EQ(count_text(m, t), 1u) << m.app().display_name << ": " << t;
        const auto& items = m.room().items;
        for (std::size_t i = 1; i < items.size(); ++i)
            EXPECT_LE(items[i - 1].timestamp_ns, items[i].timestamp_ns) << "time order";
        // Member a sent two messages, "hello all" and "last", so two items must carry its name.
        std::size_t from_a = 0;
        for (const auto& item : items) from_a += item.sender == a.app().display_name;
        EXPECT_EQ(from_a, 2u) << "shown under the author's name";
    }
}

TEST_F(ChatE2E, AMessageTheGossipRefusesIsStillStoredAndShownToItsSender) {
    open_shared_room(2);
    Member& a = members_[0];
    // larger than one gossip message may be: the broadcast is refused, the document has it
    const std::string big(kelu_net::iroh_transport::kMaxGossipMessage + 1000, 'x');
    send(a, big);
    ASSERT_TRUE(pump_until([&] { return count_text(a, big) == 1; }));
    // The refused broadcast is only a warning in the log, not an error in the user's status,
    // because the message was still stored.
    EXPECT_EQ(a.app().status.find("Error"), std::string::npos) << a.app().status;
    const auto refused = capture_->find("gossip broadcast FAILED for key=msg/", "kelu_net::doc_room");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, logging::Level::Warn);

    // a message the document does not take is not shown, and the status says why
    run(a.app().transport->blob_store().close());
    send(a, "lost");
    ASSERT_TRUE(pump_until([&] { return a.app().status.starts_with("Error: iroh error: doc set_bytes failed: "); }))
        << a.app().status;
    EXPECT_EQ(count_text(a, "lost"), 0u);
    // The composer is emptied even though the message was not stored.
    EXPECT_EQ(a.app().composer, "");
}

TEST_F(ChatE2E, RenameAndRemovalReachTheOthersAndTheRemovedMemberIsTold) {
    open_shared_room(4);
    Member& a = members_[0];
    Member& b = members_[1];
    Member& c = members_[2];
    Member& d = members_[3];

    // a member that does not own the room renames nothing
    handle(b, msg::RoomNameChanged{"Taken"});
    handle(b, msg::SaveRoomName{});
    EXPECT_EQ(b.room().name, "Chat room");

    handle(a, msg::RoomNameChanged{"  Lobby  "});
    handle(a, msg::SaveRoomName{});
    // The owner's own list shows the trimmed name at once; the others need pumping to receive it.
    EXPECT_EQ(a.room().name, "Lobby");
    ASSERT_TRUE(pump_until([&] { return b.room().name == "Lobby" && c.room().name == "Lobby"; }));

    const base::NodeId kicked = id_of(c);
    handle(a, msg::KickMember{kicked});
    EXPECT_FALSE(a.room().members.count(kicked));
    ASSERT_TRUE(pump_until([&] { return c.room().removed && !b.room().members.count(kicked); }));
    // The removed member keeps the room in its list, marked as removed, with this notice as the
    // last item.
    EXPECT_EQ(c.room().items.back().text, "You have been removed from this room.");
    EXPECT_FALSE(b.room().removed);
    EXPECT_EQ(b.room().members.size(), 3u);

    // the next removal, right after: its list counts past the first one, so it is taken too
    handle(a, msg::KickMember{id_of(d)});
    // Four members less two removals leaves a and b.
    ASSERT_TRUE(pump_until([&] { return d.room().removed && b.room().members.size() == 2; }));
    EXPECT_TRUE(b.room().members.count(id_of(a)) && b.room().members.count(id_of(b)));

    // leaving: the room goes locally and the others hear of it
    const std::string b_name = b.app().display_name;
    handle(b, msg::LeaveRoom{0});
    EXPECT_TRUE(b.app().rooms.empty());
    EXPECT_FALSE(b.app().selected_room);
    // The notice has no sender, so count_text() would skip it; the items are searched directly.
    ASSERT_TRUE(pump_until([&] {
        for (const auto& item : a.room().items)
            if (item.sender.empty() && item.text == b_name + " left the room") return true;
        return false;
    }));
}

}  // namespace
