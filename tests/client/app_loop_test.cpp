// The program loop without a window: the App in gui::Runtime with a test backend, real nodes on
// loopback, and for the restore a relay run by the test.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_loop_fixture.h"
#include "persistence_fixture.h"
#include "views_fixture.h"
#include "platform/gui/fonts.h"
#include "platform/gui/layout.h"
#include "platform/gui/program.h"
#include "platform/gui/query.h"
#include "platform/gui/run.h"
#include "platform/gui/runtime.h"
#include "platform/rt/rt.h"
#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/client/subscriptions.h"
#include "src/core/room.h"
#include "src/client/views/onboarding.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"
#include "src/net/iroh_transport.h"
#include "tools/relay/relay_server.h"

namespace {

using namespace std::chrono_literals;
using namespace kelu_client;
using kelu_test::AppLoop;
using kelu_test::FakeBackend;
using kelu_test::loopback;
using kelu_test::StorageTest;
using kelu_test::TestProgram;
namespace ps = kelu_client::persistence;
namespace it = kelu_net::iroh_transport;
namespace fs = std::filesystem;

// Positions of two alternatives in the Message variant, since TestProgram notes the index of each
// message it handles. They depend on the order of the alternatives: one added or removed in front
// of them shifts the numbers here and the bare ones passed to count further down.
constexpr std::size_t kIncomingVoice = 62, kRestoreFailed = 14;

// The records of the App's target whose message is exactly `message`.
std::vector<logging::Record> app_records(const logging::Capture& cap, std::string_view message) {
    std::vector<logging::Record> out;
    for (auto& r : cap.find(message, kAppTarget))
        if (r.message == message) out.push_back(r);
    return out;
}

std::string field(const logging::Record& rec, std::string_view name) {
    for (const auto& f : rec.fields)
        if (f.name == name) return f.value;
    return "<missing>";
}

TEST_F(AppLoop, FirstStartGivesOnboardingAndAThrowAwayNodeEachTime) {
    start_app({std::nullopt, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport && app().window_id; }));
    EXPECT_EQ(app().status, "Connected");
    EXPECT_EQ(app().screen, Screen::Onboarding);
    EXPECT_EQ(app().window_id, gui::WindowId{7});
    EXPECT_TRUE(pump_until([&] { return app().node_addr.has_value(); })) << "the own address comes without identity too";
    const auto first = app().transport->node_id();
    EXPECT_EQ(core_->running_subscriptions(), 3u) << "tick, voice connections, file drops";
    // Set directly on the App, so the loop does not notice by itself. The Tick gives it a message
    // to handle, after which it lists the subscriptions again and the count goes from 3 to 4.
    app().sidebar_dragging = true;
    core_->queue(msg::Tick{});
    core_->process();
    EXPECT_EQ(core_->running_subscriptions(), 4u) << "the drag listener joins while dragging";
    stop_app();

    start_app({std::nullopt, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    EXPECT_NE(app().transport->node_id(), first);
}

TEST_F(AppLoop, DevelopmentStartKeepsOneNodeIdAcrossStarts) {
    std::string id;
    for (int i = 0; i < 2; ++i) {
        start_app({3, data_dir(), std::nullopt});
        ASSERT_TRUE(pump_until([&] { return app().node_addr.has_value(); }));
        EXPECT_EQ(crypto::hex_encode(app().transport->node_id()), app().node_id_hex);
        EXPECT_EQ(app().node_addr->id, app().transport->node_id());
        // The first pass records the id, the second compares it. The directory is the same in
        // both, and the node is stopped at the end of each pass so the next can open it.
        if (i == 0) id = app().node_id_hex;
        else EXPECT_EQ(app().node_id_hex, id);
        stop_app();
    }
}

// ---- onboarding through the drawn screen ----------------------------------------------------------

gui::Element shown(const App& app) { return kelu_test::laid_out(app); }

// Drives onboarding through the laid-out screen instead of sending messages by hand: a control is
// looked up by its text or id, the message it produces goes through the real loop, and the next
// lookup lays the screen out anew. A step whose control is missing therefore fails at its own
// label.
class OnboardingLoop : public AppLoop {
protected:
    // Queues what the control showing `label` (or the input with `input_id`) produces, and runs it.
    void press(std::string_view label) {
        auto root = shown(app());
        auto m = gui::message_as<Message>(gui::find_text(root.node(), label).press());
        ASSERT_TRUE(m) << label;
        handle(std::move(*m));
    }
    void type(std::string_view input_id, std::string text) {
        auto root = shown(app());
        auto m = gui::message_as<Message>(gui::find_id(root.node(), input_id).input(std::move(text)));
        ASSERT_TRUE(m) << input_id;
        handle(std::move(*m));
    }
    void handle(Message m) {
        // The count is taken before queueing, so the wait ends once the loop has handled at least
        // one further message.
        const std::size_t before = program_->seen.size();
        core_->queue(std::move(m));
        ASSERT_TRUE(pump_until([&] { return program_->seen.size() > before; }));
    }
    bool drawn(std::string_view text) {
        auto root = shown(app());
        return bool(gui::find_text(root.node(), text));
    }
    void create_identity(std::string name) {
        // The order matters: each button is on the screen that the press before it brings up. The
        // phrase goes through two confirmations before the name can be entered.
        press("Create new identity");
        press("I've written it down \xE2\x80\x94 continue");
        press("Yes, I have it \xE2\x80\x94 set my name");
        type(views::kNameInputId, std::move(name));
        press("Get started");
    }
};

TEST_F(OnboardingLoop, CreatedIdentityIsSavedSealedAndItsNodeReplacesTheThrowAwayOne) {
    logging::Capture cap;
    start_app({std::nullopt, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const auto throw_away = app().transport->node_id();
    create_identity("  Ada ");
    ASSERT_TRUE(app().identity);
    EXPECT_EQ(app().screen, Screen::Main);
    // Comparing with the identity's key is needed, since the App can still hold the throw-away
    // node for a while and a plain has_value would be true at once.
    ASSERT_TRUE(pump_until([&] { return app().transport && app().transport->node_id() == app().identity->public_key; }));
    // The old node's shutdown may finish after the new node has been taken in, so its log line is
    // awaited separately.
    ASSERT_TRUE(pump_until([&] { return !cap.find("replaced node shut down", kAppTarget).empty(); }));
    EXPECT_NE(throw_away, app().identity->public_key);
    EXPECT_EQ(app().status, "Connected");
    EXPECT_TRUE(drawn("Connected"));
    EXPECT_TRUE(drawn("Ada"));

    const std::string text = kelu_test::read_file(file("identity.toml"));
    auto loaded = ps::load_identity(data_dir());
    ASSERT_TRUE(loaded && *loaded);
    const std::string phrase((*loaded)->identity.phrase.view());
    // Looks for the first word of the phrase, the text up to its first blank, in the raw file;
    // load_identity has to bring back the whole phrase, as the key derived from it shows.
    EXPECT_EQ(text.find(phrase.substr(0, phrase.find(' '))), std::string::npos) << "sealed: no word in the clear";
    EXPECT_EQ((*loaded)->identity.display_name, "Ada");
    EXPECT_EQ(kelu_core::identity::from_mnemonic(phrase)->public_key, app().identity->public_key);
}

TEST_F(OnboardingLoop, ABadImportShowsItsErrorAndStays) {
    start_app({std::nullopt, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    press("Import existing phrase");
    type(views::kImportInputId, " abandon abandon zoo ");
    press("Import");
    EXPECT_TRUE(drawn("Invalid recovery phrase."));
    EXPECT_TRUE(drawn("Import recovery phrase"));
    auto root = shown(app());
    EXPECT_EQ(gui::find_id(root.node(), views::kImportInputId).node().ext().value, " abandon abandon zoo ");
    EXPECT_FALSE(fs::exists(file("identity.toml")));
}

TEST_F(OnboardingLoop, AnIdentityFileThatGaveNothingIsKeptBesideTheNewOne) {
    // A file that parses but whose phrase is no valid one, so the App starts without an identity.
    // Its text is read back for the comparison with the kept file at the end.
    kelu_test::write_file(file("identity.toml"), "[identity]\nphrase = \"abandon zoo\"\ndisplay_name = \"Old\"\n");
    const std::string old = kelu_test::read_file(file("identity.toml"));
    start_app({std::nullopt, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    EXPECT_EQ(app().screen, Screen::Onboarding);
    create_identity("Ada");
    ASSERT_TRUE(pump_until([&] { return app().identity && app().transport &&
                                        app().transport->node_id() == app().identity->public_key; }));
    // Saving the new identity writes identity.toml, so the unusable old file has to be set aside
    // first; its text must survive unchanged under the new name.
    EXPECT_EQ(kelu_test::read_file(file("identity.toml.corrupt")), old);
    auto loaded = ps::load_identity(data_dir());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->identity.display_name, "Ada");
}

TEST_F(AppLoop, AReplacedNodeIsShutDownAndTheSameNodeAgainIsKept) {
    logging::Capture cap;
    // without an identity: with one, only the identity's own node is taken in
    start_app({std::nullopt, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const Transport old = *app().transport;
    const Transport fresh = node();
    // The App's current number marks the result as belonging to this App; a result with another
    // number counts as one from before a reset, and its node is shut down.
    core_->queue(msg::TransportStarted{fresh, app().number});
    ASSERT_TRUE(pump_until([&] { return !cap.find("replaced node shut down", kAppTarget).empty(); }));
    EXPECT_TRUE(*app().transport == fresh);
    // The node already in use is reported again. Treating it as a replacement would shut down the
    // running node, so the number of shutdown records must stay at 1. The Tick queued behind it
    // gives the loop something later to handle.
    core_->queue(msg::TransportStarted{fresh, app().number});
    core_->queue(msg::Tick{});
    ASSERT_TRUE(pump_until([&] { return program_->count(33) >= 1; }));
    EXPECT_EQ(cap.find("replaced node shut down", kAppTarget).size(), 1u);
    EXPECT_FALSE(old == fresh);
}

TEST_F(AppLoop, VoiceConnectionsFollowTheCurrentNode) {
    start_app({std::nullopt, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const auto generation = app().voice_conn_generation;
    // A separate node dials the App's node, using the voice protocol name so the connection is
    // routed to the voice receiver. The App's loop sees it as one message.
    const Transport caller = node();
    auto c1 = run(caller.endpoint().connect(addr_of(*app().transport), std::string(kelu_net::voice::kVoiceAlpn)));
    ASSERT_TRUE(c1.has_value()) << to_string(c1.error());
    ASSERT_TRUE(pump_until([&] { return program_->count(kIncomingVoice) == 1; }));

    // onboarding's finish or a log out brings another node: the stream moves to its receiver
    const Transport next = node();
    core_->queue(msg::TransportStarted{next, app().number});
    ASSERT_TRUE(pump_until([&] { return app().transport && *app().transport == next; }));
    EXPECT_NE(app().voice_conn_generation, generation);
    auto c2 = run(caller.endpoint().connect(addr_of(next), std::string(kelu_net::voice::kVoiceAlpn)));
    ASSERT_TRUE(c2.has_value()) << to_string(c2.error());
    ASSERT_TRUE(pump_until([&] { return program_->count(kIncomingVoice) == 2; }));
}

// ---- rooms -------------------------------------------------------------------------------------

struct Room {
    // Each Room object draws its own topic and keys through create_room. The invite stays empty
    // until make_invite has run, since it needs the opened document.
    kelu_core::room::CreatedRoom created = kelu_core::room::create_room("Loop room");
    std::string invite;
};

// The room's start on a node as the room tasks do it.
rt::Task<kelu_net::doc_room::OpenedRoom> open_room(Transport t, const crypto::SigningKey& key, const Room& room,
                                                   std::vector<NodeAddress> bootstrap, base::Bytes ticket) {
    // The owner passes no bootstrap and an empty ticket, a joiner the address and the ticket from
    // the invite. value() throws on a failed step, which ends the task and with it the test.
    auto sub = (co_await t.subscribe_topic(room.created.room.topic_id, std::move(bootstrap))).value();
    auto doc = (co_await t.import_doc(std::move(ticket))).value();
    auto chat = kelu_net::gossip::start_chat_room(
        room.created.room.topic_id, sub.sender, std::move(sub.receiver), room.created.room.room_key,
        room.created.room.public_key, kelu_core::room::new_member_list(room.created.room.topic_id), key, t.endpoint());
    auto opened = co_await kelu_net::doc_room::open(doc.doc, doc.author, t.blob_store(), chat.room,
                                                    std::move(chat.events), t.address_book());
    co_return std::move(opened.value());
}

rt::Task<std::string> make_invite(Transport t, const Room& room, const kelu_net::doc_room::DocRoom& dr) {
    // Shared with write access, because the joiner adds messages to the document too.
    auto ticket = (co_await dr.doc().share(docs::Capability::Kind::Write)).value();
    kelu_core::room::RoomInvite inv;
    inv.room_name = room.created.room.name;
    inv.doc_ticket = kelu_net::encode_room_doc_ticket(kelu_net::endpoint_addr::from_doc_ticket(ticket).value());
    inv.bootstrap = kelu_net::encode_endpoint_addr(kelu_net::from_endpoint_addr(t.endpoint().own_addr()).value());
    // The field room_key of the invite takes the room's public key, not the room_key that
    // open_room passes to the chat. The invite is then encoded with the room's signing key.
    inv.room_key = room.created.room.public_key;
    co_return kelu_core::room::encode_invite_v2(inv, room.created.signing_key);
}

rt::Task<void> write_texts(std::shared_ptr<const kelu_net::doc_room::DocRoom> room, std::string prefix, int from,
                           int to) {
    // The range is half open: prefix m with 0 and 5 writes m0 to m4. Each write is awaited before
    // the next, so the texts are created in that order.
    for (int i = from; i < to; ++i) {
        auto w = kelu_net::doc_room::write_message(
            room, kelu_net::gossip::RoomPayload::ChatMessage{prefix + std::to_string(i),
                                                            kelu_net::gossip::timestamp_ns_now(), "Bob"});
        (void)(co_await std::move(w)).value();
    }
}

rt::Task<std::size_t> count_chat(kelu_net::doc_room::EventReceiver& rx, std::size_t want) {
    std::size_t n = 0;
    while (n < want) {
        // A receive gives a variant: an event, Closed, or something else that is passed over.
        // Closed ends the loop early, so a result below want means the room closed first.
        auto r = co_await rx.recv();
        if (r.is_value() && std::holds_alternative<RoomEvent::ChatMessage>(std::get<0>(r).value)) ++n;
        if (std::holds_alternative<rt::broadcast::Closed>(r)) break;
    }
    co_return n;
}

TEST_F(AppLoop, RoomStreamLosesAndDoublesNothingAcrossUpdates) {
    start_app({1, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const Transport a = *app().transport;
    const crypto::SigningKey a_key = app().identity->signing_key;

    Room room;
    auto opened = run(open_room(a, a_key, room, {}, {}));
    room.invite = run(make_invite(a, room, *opened.room));
    // A second receiver for the same events. The test counts on this one, which leaves the events
    // in opened.events untouched for the App.
    auto watch = opened.room->subscribe();

    // Bob joins from another node and writes before the App has the room
    const crypto::SigningKey b_key = crypto::SigningKey::generate();
    auto bcfg = loopback();
    // The node's secret is Bob's signing key, so his node id and the key that signs his messages
    // are the same; the member lookup at the end uses that key.
    bcfg.secret_key = b_key.seed();
    auto b = run(it::start(std::move(bcfg))).value();
    nodes_.push_back(b);
    auto inv = kelu_core::room::parse_invite(room.invite).value();
    auto bob = run(open_room(b, b_key, room, {kelu_net::decode_endpoint_addr(inv.bootstrap).value()}, inv.doc_ticket));
    run(write_texts(bob.room, "m", 0, 5));
    ASSERT_EQ(run(count_chat(watch, 5)), 5u) << "the room delivered the first messages before the App had it";

    // The history snapshot was taken when the room opened, and the messages written since are
    // waiting in the event receiver. The receiver is moved into the slot, as there is one owner at
    // a time; the App must join both parts without a gap or a repeat.
    CreatedRoomRecord rec{room.created.room.name,
                          room.invite,
                          std::make_shared<const std::vector<RoomEvent>>(opened.history),
                          opened.room,
                          room.created.room.public_key,
                          room.created.room.topic_id,
                          room.created.signing_key.seed(),
                          make_event_slot(std::move(opened.events))};
    rec.app_number = app().number;
    core_->queue(msg::RoomCreated{std::move(rec)});
    ASSERT_TRUE(pump_until([&] { return !app().rooms.empty() && app().rooms[0].items.size() == 5; }));
    EXPECT_EQ(core_->running_subscriptions(), 4u) << "one stream for the ready room";

    for (int i = 5; i < 10; ++i) {
        run(write_texts(bob.room, "m", i, i + 1));
        core_->queue(msg::Tick{});  // every batch lists the subscriptions again
        core_->process();
    }
    run(write_texts(bob.room, "last", 0, 1));
    ASSERT_TRUE(pump_until([&] {
        // last0 is written after the others and serves as the end mark; once it is shown, a
        // missing earlier text was lost and is not just late.
        const auto& items = app().rooms[0].items;
        return !items.empty() && items.back().text == "last0";
    }));
    // A multiset keeps repeats. The total of 11, m0 to m9 plus last0, rules out extra items, and
    // the single counts rule out one text lost while another is doubled.
    std::multiset<std::string> texts;
    for (const auto& item : app().rooms[0].items) texts.insert(item.text);
    EXPECT_EQ(texts.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(texts.count("m" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(app().rooms[0].members.at(b_key.public_key()), "Bob");
    EXPECT_EQ(app().selected_room, 0u) << "a created room is selected";
    EXPECT_EQ(app().rooms[0].unread, 0u);
    EXPECT_EQ(app().message_contents.size(), app().rooms[0].items.size());
    EXPECT_TRUE(fs::exists(file("rooms.toml")));
    opened.room->close();
    bob.room->close();
}

// ---- restore -----------------------------------------------------------------------------------

TEST_F(AppLoop, ASavedRoomComesBackWithItsHistoryAfterARestart) {
    // Started before the App, because the fixture's hook gives a node this relay just if
    // relay_url_ is already set when the node is configured.
    const std::string relay = start_relay();
    logging::Capture cap;
    start_app({2, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const Transport a = *app().transport;
    const crypto::SigningKey key = app().identity->signing_key;
    const std::string own_hex = app().node_id_hex;

    Room room;
    {
        auto opened = run(open_room(a, key, room, {}, {}));
        room.invite = run(make_invite(a, room, *opened.room));
        run(write_texts(opened.room, "h", 0, 3));
        CreatedRoomRecord rec{room.created.room.name, room.invite,
                              std::make_shared<const std::vector<RoomEvent>>(opened.history), opened.room,
                              room.created.room.public_key, room.created.room.topic_id,
                              room.created.signing_key.seed(), make_event_slot(std::move(opened.events))};
        rec.app_number = app().number;
    core_->queue(msg::RoomCreated{std::move(rec)});
        ASSERT_TRUE(pump_until([&] { return app().rooms.size() == 1; }));
    }
    // the saved peers: this node itself and one that is not running; then a room whose invite broke
    auto saved = ps::load_rooms(data_dir()).value();
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_TRUE(saved[0].room_sk_hex);
    const std::string stranger = crypto::hex_encode(crypto::SigningKey::generate().public_key());
    // One entry per rule: the node's own id, a valid id that is not running, and text that is not
    // hex. The relay list runs parallel to the ids, so the own id has no relay and the stranger
    // has a text that is no URL.
    saved[0].peer_ids = {own_hex, stranger, "not hex"};
    saved[0].peer_relay_urls = {"", "not a url"};
    saved.push_back({"kelu:v2:broken", {}, {}, std::nullopt});
    ASSERT_TRUE(ps::save_rooms(data_dir(), saved));
    stop_app();

    cap.clear();
    // Shared and atomic: the restore tasks raise it on the runtime's threads and may outlive this
    // test's local variables.
    auto sleeps = std::make_shared<std::atomic<int>>(0);
    start_app({2, data_dir(), std::nullopt}, [&](App& fresh) {
        // after_init runs before the start task reaches the loop, so the restore uses the short
        // sleep from its first delay on.
        fresh.restore_deps.sleep = [sleeps](rt::Duration) -> rt::Task<void> {
            ++*sleeps;
            co_await rt::sleep(1ms);
        };
    });
    ASSERT_TRUE(pump_until([&] { return app().rooms.size() == 1 && program_->count(kRestoreFailed) == 1; }, 30s));
    const RoomState& r = app().rooms[0];
    EXPECT_EQ(r.name, "Loop room");
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].text, "h0");
    ASSERT_TRUE(r.room_secret_key);
    EXPECT_EQ(*r.room_secret_key, room.created.signing_key.seed());
    EXPECT_EQ(r.peer_ids.size(), 2u) << "ids that do not decode are dropped";
    EXPECT_EQ(r.topic, room.created.room.topic_id);

    auto relay_ready = cap.find("relay ready — restoring rooms", kAppTarget);
    ASSERT_EQ(relay_ready.size(), 1u);
    auto restoring = app_records(cap, "restoring room");
    ASSERT_EQ(restoring.size(), 1u);
    EXPECT_EQ(field(relay_ready[0], "relay_url"), relay);
    // Three candidates: the invite's own address, the saved own id and the stranger. The invite's
    // entry is dropped because it names this node, which leaves 2. peers also leaves out the own
    // id from the saved list, so it is 1.
    EXPECT_EQ(field(restoring[0], "bootstrap_count"), "2") << "own bootstrap dropped, both saved ids kept";
    EXPECT_EQ(field(restoring[0], "bootstrap_with_relay"), "0");
    EXPECT_EQ(field(restoring[0], "peers"), "1") << "the node's own id is not a peer";
    auto registered = cap.find("registering full saved address in MemoryLookup", kAppTarget);
    ASSERT_EQ(registered.size(), 2u);
    // The flag reports whether a relay text was saved, not whether it parses: the text that is no
    // URL gives true here although bootstrap_with_relay is 0.
    EXPECT_EQ(field(registered[0], "has_saved_relay"), "false");
    EXPECT_EQ(field(registered[1], "has_saved_relay"), "true");
    EXPECT_EQ(cap.find("Failed to restore a room: bad saved invite: invalid invite format", rooms::kRoomsTarget).size(), 1u);
    EXPECT_TRUE(pump_until([&] { return cap.find("doc sync retry (bare addrs)", kAppTarget).size() == 4; }));
    EXPECT_GE(sleeps->load(), 4) << "room 1's spacing and the sync retries";

    // a save now keeps the room whose restore failed
    app::save_rooms(app());
    // The broken room has no entry in app().rooms, so the save has to merge it in; otherwise one
    // failed restore would erase the room from the file.
    auto after = ps::load_rooms(data_dir()).value();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].invite_str, "kelu:v2:broken");
}

}  // namespace

namespace {

TEST_F(AppLoop, AJoinedRoomIsRestoredOnRestartAndHearsItsOwnerAgain) {
    const std::string relay = start_relay();
    // the owner: a node of its own, through the relay
    const crypto::SigningKey owner_key = crypto::SigningKey::generate();
    // Built by hand because the fixture's node() turns the relay off. The relay is set after
    // loopback(), which would overwrite it.
    auto ocfg = loopback();
    ocfg.relay_mode = p2p::RelayMode::custom({relay});
    ocfg.secret_key = owner_key.seed();
    const Transport owner = run(it::start(std::move(ocfg))).value();
    nodes_.push_back(owner);
    (void)run(it::wait_for_relay(owner));
    Room room;
    auto owned = run(open_room(owner, owner_key, room, {}, {}));
    // Made after the relay wait, so that the owner's address in the invite can already carry the
    // relay.
    room.invite = run(make_invite(owner, room, *owned.room));
    run(write_texts(owned.room, "before", 0, 3));

    // the App joins with the invite, as the join task does
    start_app({2, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const Transport b = *app().transport;
    const crypto::SigningKey b_key = app().identity->signing_key;
    auto inv = kelu_core::room::parse_invite(room.invite).value();
    auto joined = run(open_room(b, b_key, room, {kelu_net::decode_endpoint_addr(inv.bootstrap).value()}, inv.doc_ticket));
    JoinedRoomRecord rec;
    rec.name = inv.room_name;
    rec.invite = room.invite;
    rec.peer_ids = {owner.node_id()};
    rec.peer_relay_urls = {relay};
    rec.history = std::make_shared<const std::vector<RoomEvent>>(joined.history);
    rec.handle = joined.room;
    rec.room_public_key = room.created.room.public_key;
    rec.topic = room.created.room.topic_id;
    rec.events = make_event_slot(std::move(joined.events));
    rec.app_number = app().number;
    core_->queue(msg::RoomJoined{std::move(rec)});
    ASSERT_TRUE(pump_until([&] { return app().rooms.size() == 1 && app().rooms[0].items.size() == 3; }))
        << "the document sync brings the owner's messages";
    // Lets go of the room handle held here before the App stops, since stop_app closes the stores
    // that the node's rooms use.
    joined = {};
    stop_app();

    logging::Capture cap;
    start_app({2, data_dir(), std::nullopt}, [](App& fresh) {
        fresh.restore_deps.sleep = [](rt::Duration) -> rt::Task<void> { co_await rt::sleep(1ms); };
    });
    ASSERT_TRUE(pump_until([&] { return app().rooms.size() == 1; }, 30s));
    EXPECT_EQ(app().rooms[0].items.size(), 3u) << "the history comes from this node's own document store";
    EXPECT_EQ(app().rooms[0].peer_ids, std::vector<base::NodeId>{owner.node_id()});
    EXPECT_FALSE(app().rooms[0].room_secret_key) << "a joined room has no secret key";
    auto restoring = app_records(cap, "restoring room");
    ASSERT_EQ(restoring.size(), 1u);
    // Both entries name the owner, one from the invite and one from the saved peers: the count is
    // of addresses, not of distinct nodes.
    EXPECT_EQ(field(restoring[0], "bootstrap_count"), "2") << "the invite's bootstrap and the saved peer";
    EXPECT_EQ(field(restoring[0], "bootstrap_with_relay"), "1");
    EXPECT_EQ(field(restoring[0], "peers"), "2");

    // the owner speaks again: the restored room hears it live
    run(write_texts(owned.room, "after", 0, 1));
    ASSERT_TRUE(pump_until([&] {
        const auto& items = app().rooms[0].items;
        return !items.empty() && items.back().text == "after0";
    }, 30s));
    // 3 restored and 1 live: the sync with the owner must not add the old messages a second time.
    EXPECT_EQ(app().rooms[0].items.size(), 4u);
    owned.room->close();
}

}  // namespace

namespace {

TEST_F(AppLoop, AnOlderVoiceStreamNeverTakesANewerNodesReceiver) {
    auto slot = std::make_shared<VoiceConnSlot>();
    // tx stays alive to the end of the test; a channel without a sender would be closed, and the
    // current stream could end instead of waiting.
    auto [tx, rx] = kelu_net::voice::voice_conn_channel();
    slot->rx.emplace(std::move(rx));
    slot->generation = 2;
    auto emitted = std::make_shared<std::atomic<int>>(0);
    gui::Emitter<Message> emit([emitted](Message) { ++*emitted; });

    auto older = subscriptions::receiver_stream(slot, 1);
    // The stream of generation 1 meets a slot of generation 2 and has to return without touching
    // the receiver. The 5 second limit turns a stream that waits instead into a failure.
    run(older.recipes().at(0).body(emit), 5s);  // ends at once
    EXPECT_TRUE(slot->rx.has_value()) << "the receiver stays for the stream of its generation";

    auto current = subscriptions::receiver_stream(slot, 2);
    // Spawned rather than run, because this stream holds on to the receiver and waits for
    // connections. Dropping the handle at the end of the test aborts it.
    auto running = rt::spawn(rt_.executor(), current.recipes().at(0).body(emit), rt::AbortOnDrop::Yes);
    ASSERT_TRUE(pump_wait([&] {
        // The stream takes the receiver on a runtime thread, so rx is read under the slot's lock.
        // A failed try_lock just means another poll.
        auto g = slot->lock.try_lock();
        return g && !slot->rx.has_value();
    }));
    EXPECT_EQ(*emitted, 0);
}

}  // namespace

namespace {

TEST_F(AppLoop, JoinRetriesFollowTheirDelaysAndStopAtTheFirstRefusal) {
    app::RestoreDeps deps;
    auto slept = std::make_shared<std::vector<rt::Duration>>();
    auto mu = std::make_shared<std::mutex>();
    // Records the delay and returns at once, so the 30 seconds of 1, 2, 4, 8 and 15 pass without
    // waiting. The mutex guards the list whichever thread runs the task.
    deps.sleep = [slept, mu](rt::Duration d) -> rt::Task<void> {
        {
            std::lock_guard lk(*mu);
            slept->push_back(d);
        }
        co_return;
    };
    const Transport t = node();
    base::Hash32 topic{};
    topic.fill(9);
    auto sub = run(t.subscribe_topic(topic, {})).value();
    const base::NodeId peer = crypto::SigningKey::generate().public_key();

    logging::Capture cap;
    run(app::join_peers_retry("r", {peer}, sub.sender, deps));
    EXPECT_EQ(app_records(cap, "gossip join_peers retry").size(), 5u);
    EXPECT_EQ(*slept, (std::vector<rt::Duration>{1s, 2s, 4s, 8s, 15s}));

    // With its node shut down the sender refuses the join. The first attempt is still logged,
    // hence 1 record and not 0.
    run(it::shutdown(t));
    slept->clear();
    cap.clear();
    run(app::join_peers_retry("r", {peer}, sub.sender, deps));
    EXPECT_EQ(app_records(cap, "gossip join_peers retry").size(), 1u) << "a refused join ends the retries";
}

}  // namespace

namespace {

// A second client in the same test: its own program object and GUI run on the test's runtime.
struct SecondClient {
    // The GUI runtime refers to the program object, so the program is declared first and destroyed
    // last.
    std::unique_ptr<TestProgram> program = std::make_unique<TestProgram>();
    std::unique_ptr<gui::Runtime<Message>> core;
    App& app() { return *program->app; }
};

TEST_F(AppLoop, TwoClientsMeetInARoomByInviteThroughTheDialogs) {
    start_relay();
    start_app({1, data_dir(), std::nullopt});
    ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
    const fs::path b_dir = *data_dir() / "b";
    auto start_b = [&] {
        auto b = std::make_unique<SecondClient>();
        // B has its own directory but shares A's hook, backend and executor; the hook is what puts
        // both nodes on the same relay.
        b->program->options = {2, b_dir, std::nullopt};
        b->program->hook = program_->hook;
        b->core = std::make_unique<gui::Runtime<Message>>(*b->program, backend_, rt_.executor());
        b->core->start(b->program->init());
        b->core->update_subscriptions();
        return b;
    };
    std::unique_ptr<SecondClient> b = start_b();
    auto pump = [&](const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
        // The fixture's pump drives A's loop alone; B's loop is driven from inside the predicate,
        // so both advance while either is awaited.
        return pump_until([&] {
            b->core->process();
            return pred();
        }, limit);
    };
    auto stop_b = [&] {
        b->core->shutdown();
        // The transport is copied before on_exit destroys the App, as it is still needed for the
        // shutdown and for closing the blob store.
        std::vector<Transport> node;
        if (b->app().transport) node.push_back(*b->app().transport);
        b->program->on_exit();
        b->core.reset();
        for (auto& n : node) {
            auto blobs = n.blob_store();
            run(it::shutdown(n));
            run(blobs.close());
        }
        b.reset();
    };
    ASSERT_TRUE(pump([&] { return b->app().transport.has_value(); }));
    const base::NodeId a_id = app().transport->node_id(), b_id = b->app().transport->node_id();

    // A creates the room through the dialog; the name is trimmed
    for (Message m : {Message(msg::ShowCreateRoom{}), Message(msg::CreateRoomNameChanged{"  Loop  "}),
                      Message(msg::CreateRoomSubmit{})})
        core_->queue(std::move(m));
    ASSERT_TRUE(pump([&] {
        auto* d = std::get_if<modal::CreateRoom>(&app().modal);
        return d && d->invite && app().rooms.size() == 1;
    }));
    const std::string invite = *std::get<modal::CreateRoom>(app().modal).invite;
    EXPECT_EQ(app().rooms[0].name, "Loop");
    EXPECT_EQ(app().selected_room, 0u);
    EXPECT_TRUE(app().rooms[0].room_secret_key);
    EXPECT_EQ(ps::load_rooms(data_dir()).value().size(), 1u);
    // Written before B joins, so B can get these two just through the document's history, not as
    // live messages.
    run(write_texts(app().rooms[0].handle, "history", 0, 2));

    // B joins with the invite, submitting twice: one room
    logging::Capture cap;
    for (Message m : {Message(msg::ShowJoinRoom{}), Message(msg::InvitePasted{" " + invite + "\n"}),
                      Message(msg::JoinRoomSubmit{}), Message(msg::JoinRoomSubmit{})})
        b->core->queue(std::move(m));
    // Each submit starts its own join and reports once, so 2 reports show that neither is still
    // running when the rooms are counted.
    ASSERT_TRUE(pump([&] { return b->program->count(12) == 2; })) << "both join tasks report";
    ASSERT_EQ(b->app().rooms.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<modal::None>(b->app().modal));
    EXPECT_EQ(b->app().selected_room, 0u);
    EXPECT_EQ(b->app().rooms[0].invite, invite) << "the trimmed text";
    EXPECT_EQ(b->app().rooms[0].peer_ids, std::vector<base::NodeId>{a_id});

    auto texts = [](const App& x) {
        std::vector<std::string> out;
        for (const auto& item : x.rooms[0].items) out.push_back(item.text);
        return out;
    };
    ASSERT_TRUE(pump([&] {
        auto t = texts(b->app());
        return std::count(t.begin(), t.end(), "history0") == 1 && std::count(t.begin(), t.end(), "history1") == 1;
    })) << "B sees the history";

    // a message A writes later reaches B once; A sees B join once
    ASSERT_TRUE(pump([&] { return app().rooms[0].online.count(b_id) == 1; })) << "the neighbours meet";
    ASSERT_TRUE(pump([&] {
        auto t = texts(app());
        return std::count(t.begin(), t.end(), b->app().display_name + " joined the room") == 1;
    })) << "A hears B's announcement: " << fmt::format("{}", fmt::join(texts(app()), "|"));
    run(write_texts(app().rooms[0].handle, "later", 0, 1));
    ASSERT_TRUE(pump([&] {
        auto t = texts(b->app());
        return std::count(t.begin(), t.end(), "later0") == 1;
    }));
    ASSERT_TRUE(pump([&] {
        const auto saved = ps::load_rooms(b_dir).value();
        return saved.size() == 1 && saved[0].peer_ids == std::vector<std::string>{crypto::hex_encode(a_id)};
    })) << "B's rooms.toml lists A";

    // a record of another node sent under A's id is dropped
    NodeAddress spoof{b_id, {}};
    spoof.addrs.insert(kelu_net::endpoint_addr::relay_entry(*url::Url::parse("https://evil.example/")));
    b->core->queue(msg::RoomEventMsg{
        std::make_shared<const RoomEvent>(RoomEvent{RoomEvent::PeerAddrExchanged{a_id, kelu_net::encode_endpoint_addr(spoof)}}),
        b->app().rooms[0].topic});
    ASSERT_TRUE(pump([&] { return !cap.find("addr exchange names another node", network::kNetworkTarget).empty(); }));
    for (const auto& u : b->app().rooms[0].peer_relay_urls) EXPECT_NE(u, "https://evil.example/");

    // B restarts and restores the room with its history
    stop_b();
    b = start_b();
    // B's loop is processed just inside pump, so the sleep is replaced here before B's loop is
    // pumped again.
    b->app().restore_deps.sleep = [](rt::Duration) -> rt::Task<void> { co_await rt::sleep(1ms); };
    ASSERT_TRUE(pump([&] { return b->app().rooms.size() == 1 && b->app().rooms[0].items.size() >= 3; }));
    EXPECT_EQ(b->app().selected_room, 0u);
    // the restore announces B again; what B writes after it reaches A, and A still shows one
    // "joined" line for B
    auto joined_lines = [&] {
        auto t = texts(app());
        return std::count(t.begin(), t.end(), b->app().display_name + " joined the room");
    };
    run(write_texts(b->app().rooms[0].handle, "back", 0, 1));
    ASSERT_TRUE(pump([&] {
        auto t = texts(app());
        return std::count(t.begin(), t.end(), "back0") == 1;
    }));
    EXPECT_EQ(joined_lines(), 1);
    // B's node is not in nodes_, so the fixture's destructor would not shut it down; it has to be
    // done here.
    stop_b();
}

}  // namespace

namespace {

TEST_F(AppLoop, VoiceDialsYieldALinkOrATickWithAWarning) {
    const Transport caller = node(), callee = node();
    caller.register_peer_addr(kelu_net::from_endpoint_addr(addr_of(callee)).value());
    base::Hash32 topic{};
    topic.fill(3);
    logging::Capture cap;
    Message ok = run(network::proactive_voice_connect_task(callee.node_id(), topic, caller));
    auto* ready = std::get_if<msg::VoiceLinkReady>(&ok.value);
    ASSERT_TRUE(ready) << "variant " << ok.index();
    EXPECT_EQ(ready->peer, callee.node_id());
    EXPECT_EQ(ready->topic, topic);
    EXPECT_EQ(cap.find("outbound voice connection to new peer succeeded", network::kNetworkTarget).size(), 1u);

    // a node that never answers: the deadline ends the dial
    const base::NodeId nobody = crypto::SigningKey::generate().public_key();
    NodeAddress silent{nobody, {}};
    silent.addrs.insert(kelu_net::endpoint_addr::direct_entry(
        kelu_net::endpoint_addr::Ipv4Socket{{127, 0, 0, 1}, 9}));
    caller.register_peer_addr(silent);
    Message failed = run(network::voice_reconnect_task(nobody, topic, caller, 200ms));
    // A failed dial still has to give a message, so it gives a Tick, which carries no link; the
    // failure is seen in the warning alone.
    EXPECT_TRUE(std::holds_alternative<msg::Tick>(failed.value));
    auto warn = cap.find("voice reconnection failed", network::kNetworkTarget);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, logging::Level::Warn);
}

TEST(VoiceGlare, BothEndsKeepTheConnectionDialledByTheSmallerId) {
    base::NodeId low{}, high{};
    low.fill(0x10);
    high.fill(0x10);
    // The ids differ in the last of 32 bytes, 0x10 against 0x11, so a comparison that stops early
    // would call them equal.
    high[31] = 0x11;
    struct Case {
        base::NodeId dialler, other;
        bool keep;
    };
    // Equal ids give false, so the rule is a strict less-than.
    for (const auto& c : std::vector<Case>{{low, high, true}, {high, low, false}, {low, low, false}}) {
        EXPECT_EQ(network::keeps_connection_dialled_by(c.dialler, c.other), c.keep);
    }
    // each end looks at both connections and keeps the same one
    EXPECT_NE(network::keeps_connection_dialled_by(low, high), network::keeps_connection_dialled_by(high, low));
}

}  // namespace
