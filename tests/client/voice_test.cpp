// The voice handler on an App with real audio engines (SDL's disk driver) and, for the link
// set-ups, real nodes on loopback: the channel arms as one walk through their states, the small
// arms, the tick's voice steps, and which of two connections between two nodes both ends keep.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk_audio.h"
#include "loopback_node.h"
#include "persistence_fixture.h"
#include "platform/gui/run.h"
#include "platform/rt/rt.h"
#include "room_fixture.h"
#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/client/network_voice.h"
#include "src/client/voice.h"
#include "src/client/voice_session.h"
#include "src/core/identity.h"
#include "src/net/endpoint_addr.h"
#include "src/net/iroh_transport.h"
#include "voice_view.h"

namespace {

using namespace std::chrono_literals;
using namespace kelu_client;
using kelu_test::StorageTest;
namespace it = kelu_net::iroh_transport;
namespace kv = kelu_net::voice;

// Two nodes on loopback that know each other's address; the connections they accept on the voice
// protocol are taken from their own queues.
struct NodePair {
    // Holds the runtime by reference, so it must outlive the pair. No node runs until start() is
    // called.
    explicit NodePair(rt::Runtime& rt) : rt(rt) {}
    // Starts both nodes before either learns an address, since the addresses come from running
    // nodes. A node that fails to start throws, which fails the test.
    void start() {
        for (int i = 0; i < 2; ++i) {
            it::TransportConfig cfg;
            kelu_test::bind_loopback(cfg);
            auto t = rt::block_on(rt, it::start(std::move(cfg)));
            if (!t) throw std::runtime_error(to_string(t.error()));
            nodes.push_back(*t);
            // Takes the receiver out of the node's slot and leaves the slot empty, so accepted
            // voice connections can be read by the test alone.
            rx.push_back(*std::exchange(t->voice_rx_slot()->rx, std::nullopt));
        }
        // dial() names its target by node id only, so each node must already know where the other
        // listens.
        kelu_test::learn_address(node(0), node(1));
        kelu_test::learn_address(node(1), node(0));
    }
    // Lets go of the receivers, then shuts each node down on the runtime. It must therefore run
    // before the runtime itself is shut down.
    void stop() {
        rx.clear();
        for (auto& n : nodes) rt::block_on(rt, it::shutdown(n));
        nodes.clear();
    }
    Transport& node(std::size_t i) { return nodes.at(i); }

    // A connection from node `from` to the other, with the other end's side of it.
    std::pair<p2p::Connection, p2p::Connection> dial(std::size_t from) {
        // `1 - from` is the other node: 0 dials 1 and 1 dials 0. The empty topic does not matter
        // here, because only the connection is taken from the resulting message.
        auto out = rt::block_on(rt, voice::connect_task(node(1 - from).node_id(), TopicId{}, node(from), 5s));
        // The task reports its outcome as a message, and only the VoiceLinkReady alternative
        // carries a connection.
        auto* ready = std::get_if<msg::VoiceLinkReady>(&out.value);
        if (!ready) throw std::runtime_error("dial failed");
        // Two things can be missing: the outer result when 5 s pass, the inner one when the queue
        // yields no connection.
        auto in = rt::block_on(rt, rt::timeout(5s, rx[1 - from].recv()));
        if (!in || !*in) throw std::runtime_error("nothing accepted");
        // The dialling side comes first and the accepting side second, whichever node dialled.
        return {ready->connection, std::move(**in)};
    }

    rt::Runtime& rt;
    std::vector<Transport> nodes;
    std::vector<kv::VoiceConnReceiver> rx;
};

class VoiceHandlers : public StorageTest {
protected:
    // Prepares one user, "Ada", and two rooms without a transport. The executor is set before any
    // test joins, because an engine cannot start without it. Room index 0 is "one" and index 1 is
    // "two".
    void SetUp() override {
        StorageTest::SetUp();
        REQUIRE_DISK_AUDIO(*data_dir() / "audio");
        gui::detail::set_current_executor(rt_.executor());
        app_.data_dir = data_dir();
        app::install_identity(app_, kelu_core::identity::dev_identity(3), "Ada");
        own_ = app_.identity->public_key;
        for (auto* t : {&one_, &two_}) app_.rooms.push_back(kelu_test::state_of(*t));
    }
    void TearDown() override {
        app_ = App();  // the sessions go before the runtime
        // Sessions wind down in the background after the App lets go of them, so they get up to 5
        // s while the executor and runtime still exist.
        VoiceSession::wait_until_stopped(5s);
        gui::detail::set_current_executor(std::nullopt);
        rt_.shutdown();
        StorageTest::TearDown();
    }
    // Returns the session of the room at this index, or null when the user is not in its channel.
    // The pointer is borrowed from the App and ends with the session.
    VoiceSession* session(std::size_t room) {
        auto it = app_.voice_sessions.find(app_.rooms[room].topic);
        return it == app_.voice_sessions.end() ? nullptr : it->second.get();
    }
    // Counts voice log records that begin with `message`, so "failed to start voice session: "
    // matches whatever error follows it. Each comparison adds 1 or 0.
    std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& r : capture_->find(message, voice::kVoiceTarget)) n += r.message.starts_with(message);
        return n;
    }

    rt::Runtime rt_{2};
    App app_ = app::initial_state();
    base::NodeId own_{};
    kelu_test::TestRoom one_ = kelu_test::test_room("one"), two_ = kelu_test::test_room("two");
};

// One walk through the channel arms; each row is a message (after an optional change of the App)
// and the state it leaves.
TEST_F(VoiceHandlers, ChannelArmsWalk) {
    // The rows share one App and run in order, so each starts from the state the row before it
    // left.
    struct Row {
        const char* what;
        std::function<void(App&)> before;
        Message message;
        std::vector<bool> in_voice;  // per room: a session, and the user among its participants
        bool muted, deafened;
        const char* status_prefix;
        const char* log;  // counted after the row
        // The total since the test began, not the number added by the row: joining twice leaves
        // "joined voice channel" at 1, and the second room brings it to 2. An empty `log` skips
        // the check.
        std::size_t log_count;
    };
    // Makes a `before` step that changes the selection; an index past the end is allowed, to test
    // that case.
    auto select = [](std::optional<std::size_t> i) { return [i](App& a) { a.selected_room = i; }; };
    // clang-format off
    const std::vector<Row> rows = {
        {"mute with no room selected: the flag only", {}, msg::ToggleMute{}, {false, false}, true, false, "", "", 0},
        {"join with no room selected", {}, msg::JoinVoice{}, {false, false}, true, false, "", "joined voice channel", 0},
        {"join with a selection past the end", select(7), msg::JoinVoice{}, {false, false}, true, false, "", "", 0},
        {"the engine cannot start (no runtime to run it on)",
         [](App& a) {
             // With a valid room selected, the join gets as far as starting the engine and fails
             // there for want of an executor. The selection stays for the next row, which restores
             // the executor and joins the same room.
             a.selected_room = 1;
             gui::detail::set_current_executor(std::nullopt);
         },
         msg::JoinVoice{}, {false, false}, true, false, "Voice error: ", "failed to start voice session: ", 1},
        {"join", [this](App&) { gui::detail::set_current_executor(rt_.executor()); }, msg::JoinVoice{}, {false, true},
         true, false, "Voice error: ", "joined voice channel", 1},
        {"join again changes nothing", {}, msg::JoinVoice{}, {false, true}, true, false, "Voice error: ",
         "joined voice channel", 1},
        {"a second room's channel", select(0), msg::JoinVoice{}, {true, true}, true, false, "Voice error: ",
         "joined voice channel", 2},
        {"unmute reaches both engines", {}, msg::ToggleMute{}, {true, true}, false, false, "Voice error: ", "", 0},
        {"deafen reaches both engines", {}, msg::ToggleDeafen{}, {true, true}, false, true, "Voice error: ", "", 0},
        {"leave clears the flags everywhere", select(1), msg::LeaveVoice{}, {true, false}, false, false,
         "Voice error: ", "left voice channel", 1},
        {"leave without a session still leaves", {}, msg::LeaveVoice{}, {true, false}, false, false, "Voice error: ",
         "left voice channel", 2},
        {"join again at once", {}, msg::JoinVoice{}, {true, true}, false, false, "Voice error: ",
         "joined voice channel", 3},
    };
    // clang-format on
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Remembered so that a second join can be told from a restart: the same pointer afterwards
        // means the running session was kept.
        VoiceSession* before_one = session(1);
        if (r.before) r.before(app_);
        Task task = app_.update(r.message);
        EXPECT_TRUE(task.is_none()) << "no peer to dial, no transport";
        // Both rooms are checked after each row, so a change that touches the wrong room is caught
        // too. Session and participant entry must appear and vanish together.
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(session(i) != nullptr, r.in_voice[i]) << "room " << i;
            EXPECT_EQ(app_.rooms[i].voice_participants.count(own_) == 1, r.in_voice[i]) << "room " << i;
            // Each running engine must carry the App's flags. This covers a session started while
            // muted, a toggle with two sessions running, and room "one" after the user leaves
            // "two".
            if (VoiceSession* s = session(i)) {
                EXPECT_EQ(kelu_audio::load(s->flags().muted), app_.muted) << "room " << i;
                EXPECT_EQ(kelu_audio::load(s->flags().deafened), app_.deafened) << "room " << i;
                EXPECT_EQ(app_.rooms[i].members.at(own_), "Ada");
            }
        }
        // Skipped when room "two" had no session before or has none now, as on a first join or a
        // leave.
        if (before_one && session(1)) {
            EXPECT_EQ(before_one, session(1)) << "a running session is kept";
        }
        EXPECT_EQ(app_.muted, r.muted);
        EXPECT_EQ(app_.deafened, r.deafened);
        // An empty prefix matches any status, so the rows before the failed start check nothing
        // here. Later rows expect the error text to remain, even after a join that works.
        EXPECT_TRUE(app_.status.starts_with(r.status_prefix)) << app_.status;
        if (*r.log) {
            EXPECT_EQ(count(r.log), r.log_count);
        }
    }
    // The first join that succeeded was made with index 1 selected, so the first record must name
    // room "two".
    auto joined = capture_->find("joined voice channel", voice::kVoiceTarget);
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(joined[0].fields.at(0).name, "room");
    EXPECT_EQ(joined[0].fields.at(0).value, "two");
}

// Sends one message per row to the same App and checks the result at once. Order matters: the
// second popover replaces one still open, and each empty device name clears the choice made just
// before.
TEST_F(VoiceHandlers, PopoverDevicesAndSavedVolumes) {
    base::NodeId peer{};
    peer.fill(0xab);
    const auto file = *data_dir() / "peer_volumes.toml";
    struct Row {
        Message message;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        {msg::OpenVolumePopover{"Bo", peer}, [&] { EXPECT_EQ(app_.volume_popover->first, "Bo"); }},
        {msg::OpenVolumePopover{"Cy", own_}, [&] { EXPECT_EQ(app_.volume_popover->second, own_) << "replaced"; }},
        {msg::CloseVolumePopover{}, [&] { EXPECT_FALSE(app_.volume_popover); }},
        {msg::InputDeviceSelected{"Mic"}, [&] { EXPECT_EQ(app_.selected_input_device, "Mic"); }},
        {msg::InputDeviceSelected{""}, [&] { EXPECT_FALSE(app_.selected_input_device) << "the default"; }},
        {msg::OutputDeviceSelected{"Speakers"}, [&] { EXPECT_EQ(app_.selected_output_device, "Speakers"); }},
        {msg::OutputDeviceSelected{""}, [&] { EXPECT_FALSE(app_.selected_output_device); }},
        {msg::PeerVolumeChanged{peer, 0.35f},
         [&] {
             // The volume must be in memory and on disk by the time update() returns; the file is
             // searched for the peer's id in hex.
             EXPECT_EQ(app_.peer_volumes.get(peer), 0.35f);
             EXPECT_NE(kelu_test::read_file(file).find(crypto::hex_encode(peer)), std::string::npos);
         }},
        {msg::PeerVolumeChanged{peer, 0.8f},
         [&] {
             // Going back to 0.8 removes the entry that the row before wrote, yet a lookup still
             // gives 0.8. The file holds only volumes that differ from the default.
             EXPECT_EQ(app_.peer_volumes.get(peer), 0.8f);
             EXPECT_EQ(kelu_test::read_file(file).find(crypto::hex_encode(peer)), std::string::npos) << "the default";
         }},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(app_.update(rows[i].message).is_none());
        rows[i].check();
    }
}

// Plants speaking values by hand in both rooms and in the App, then sees which ones a tick
// overwrites.
TEST_F(VoiceHandlers, TickRefreshesOnlyTheSelectedRoomsVoiceState) {
    base::NodeId peer{};
    peer.fill(0x42);
    app_.selected_room = 1;
    app_.muted = true;  // a muted engine's voice detection stays off
    app_.update(msg::JoinVoice{});
    ASSERT_TRUE(session(1));
    // Both rooms start with a speaker, so an emptied list can only be the work of the tick.
    for (auto& r : app_.rooms) r.speaking = {peer};
    app_.speaking = true;
    EXPECT_TRUE(network::tick(app_, std::chrono::steady_clock::now()).is_none()) << "no dead link to dial";
    EXPECT_TRUE(app_.rooms[1].speaking.empty()) << "no link hears anyone";
    EXPECT_EQ(app_.rooms[0].speaking.size(), 1u) << "another room keeps its last value";
    EXPECT_FALSE(app_.speaking) << "the engine's flag";
    // Room 0 is now selected but has no session. The user's own flag is cleared, while the room's
    // list keeps its planted peer.
    app_.selected_room = 0;
    app_.speaking = true;
    network::tick(app_, std::chrono::steady_clock::now());
    EXPECT_FALSE(app_.speaking) << "the selected room has no session";
    EXPECT_EQ(app_.rooms[0].speaking.size(), 1u);
}

// Room 1's session with links from node 0 (standing in for this client's node) to node 1.
class VoiceUpkeep : public VoiceHandlers {
protected:
    void SetUp() override {
        VoiceHandlers::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself before it starts nodes.
        if (IsSkipped()) return;
        pair_.start();
        peer_ = pair_.node(1).node_id();
        // The room lists the peer, but the App has no transport yet, so the links in the session
        // are those a test makes with link_up().
        app_.rooms[1].peer_ids = {peer_};
        app_.rooms[1].online = {peer_};
        app_.selected_room = 1;
        app_.muted = true;
        app_.update(msg::JoinVoice{});
        ASSERT_TRUE(session(1));
    }
    // The App gives up its node before the pair stops it, and the base class comes last because it
    // shuts down the runtime that stopping needs.
    void TearDown() override {
        app_.transport.reset();
        pair_.stop();
        VoiceHandlers::TearDown();
    }
    // A live link to the peer in the session; the peer's side of its connection.
    p2p::Connection link_up() {
        // Node 0's end goes into the session and the peer's end to the caller, who uses it to hang
        // up. The set-up has finished when this returns, so the link can be checked at once.
        auto [out, in] = pair_.dial(0);
        rt::block_on(
            rt_, voice::outbound_link_task(std::move(out), session(1)->fanout.shared, session(1)->fanout.peer_mixer(),
                                           peer_, 0.8f, pair_.node(0).node_id()));
        return in;
    }
    // Counts dead links as well as live ones: after a hang-up this stays at 1 until something
    // removes the link.
    std::size_t links() { return rt::block_on(rt_, kelu_test::read_link(session(1)->fanout.shared, peer_)).links; }
    // The peer hangs up; the link's receive task ends at once.
    void hang_up(p2p::Connection far) {
        far.close(0, "bye");
        far = {};
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The end of the link is noticed on a runtime thread, so this polls for up to 10 s.
        // Callers can then rely on a dead link being there.
        while (network::dead_voice_links(*session(1)).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_FALSE(network::dead_voice_links(*session(1)).empty());
    }
    // Calls the handler directly for room 1 and returns its task without running it.
    Task event(RoomEvent::Kind e) { return network::handle_room_event(app_, RoomEvent{e}, app_.rooms[1].topic); }
    std::size_t records(std::string_view message) const {
        return capture_->find(message, network::kNetworkTarget).size();
    }

    NodePair pair_{rt_};
    base::NodeId peer_{};
};

// Takes one peer through a live link, a dead one, two ticks around the redial delay, and leaving
// the channel.
TEST_F(VoiceUpkeep, RoomEventsAndTheTickFollowTheLinks) {
    constexpr std::string_view dialling = "proactively connecting to new voice peer";
    constexpr std::string_view dead = "dead voice link detected, attempting reconnection";
    app_.transport = pair_.node(0);
    p2p::Connection far = link_up();
    EXPECT_TRUE(network::has_live_voice_link(*session(1), peer_));
    EXPECT_TRUE(event(RoomEvent::VoiceJoined{peer_, "Bo"}).is_none()) << "a live link: no dial";
    EXPECT_EQ(records(dialling), 0u);

    hang_up(std::move(far));
    EXPECT_FALSE(network::has_live_voice_link(*session(1), peer_));
    // A non-empty task stands for the dial. It is never run, so no new link appears, and the dead
    // one is still there for the tick below.
    EXPECT_FALSE(event(RoomEvent::VoiceJoined{peer_, "Bo"}).is_none()) << "no live link: dialled";
    EXPECT_EQ(records(dialling), 1u);

    // without a node the dead link still goes, with its warning, and the peer waits 10 s
    app_.transport.reset();
    // The later ticks are given times counted from this one, so the 10 s delay is tested without
    // waiting for it.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(network::tick(app_, now).is_none());
    EXPECT_EQ(links(), 0u);
    EXPECT_EQ(records(dead), 1u);
    // The attempt is recorded although there was no node to dial with, and the delay counts from
    // it.
    ASSERT_EQ(app_.voice_reconnect_attempts.count(peer_), 1u);

    // a link that dies again within those 10 s stays until they have passed; then it is dialled
    app_.transport = pair_.node(0);
    hang_up(link_up());
    // At 9 s the peer is still waiting, so even the removal of the dead link is put off. At
    // exactly 10 s the wait is over: the link goes and a dial is returned.
    EXPECT_TRUE(network::tick(app_, now + 9s).is_none());
    EXPECT_EQ(links(), 1u);
    EXPECT_FALSE(network::tick(app_, now + 10s).is_none()) << "the redial";
    EXPECT_EQ(links(), 0u);
    EXPECT_EQ(records(dead), 2u);

    // a peer that leaves the channel leaves the session
    far = link_up();
    EXPECT_TRUE(event(RoomEvent::VoiceLeft{peer_}).is_none());
    // The event returns no task, and the link is removed in the background, so the count is
    // polled.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (links() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(links(), 0u);
    EXPECT_EQ(app_.rooms[1].voice_participants.count(peer_), 0u);
}

// With the session from SetUp gone, a connection from either direction has no owner and must be
// closed, or the other end would go on holding a call nobody answers.
TEST_F(VoiceUpkeep, ConnectionsNoSessionWantsAreHungUp) {
    app_.update(msg::LeaveVoice{});
    struct Case {
        const char* what;
        std::size_t dialler;  // node 0 is this client's
        // Only a call from outside is worth a warning. The log is searched from the start of the
        // test, so these are running totals: 0, then 1.
        std::size_t warnings;
    };
    for (const Case& c : std::vector<Case>{{"a dial that connects after leaving", 0, 0},
                                           {"a call while in no voice channel", 1, 1}}) {
        SCOPED_TRACE(c.what);
        // dial() puts the dialler's end first, so this client's end is `out` when node 0 dialled
        // and `in` when node 1 did. `far` is the opposite end, kept to watch for the close.
        auto [out, in] = pair_.dial(c.dialler);
        p2p::Connection far = c.dialler == 0 ? in : out;
        Message m = c.dialler == 0 ? Message(msg::VoiceLinkReady{std::move(out), app_.rooms[1].topic, peer_})
                                   : Message(msg::IncomingVoiceConnection{std::move(in)});
        EXPECT_TRUE(app_.update(std::move(m)).is_none());
        EXPECT_TRUE(rt::block_on(rt_, rt::timeout(5s, far.closed()))) << "the other end sees it end";
        EXPECT_EQ(capture_->find("incoming voice connection from unknown peer", voice::kVoiceTarget).size(),
                  c.warnings);
    }
}

// ---- link set-ups between two real nodes ------------------------------------------------------

// Two nodes that dial each other on the voice protocol; their incoming connections are taken from
// the nodes' own queues.
class VoiceLinks : public ::testing::Test {
protected:
    void SetUp() override {
        pair_.start();
        // S is the node with the smaller id
        small_ = node(0).node_id() < node(1).node_id() ? 0 : 1;
    }
    void TearDown() override {
        pair_.stop();
        rt_.shutdown();
    }
    Transport& node(std::size_t i) { return pair_.node(i); }
    std::pair<p2p::Connection, p2p::Connection> dial(std::size_t from) { return pair_.dial(from); }

    // What one node holds for its links, without an App or a session around it. Each case makes
    // new ones, so no link carries over.
    struct Side {
        std::shared_ptr<kv::FanoutShared> shared = std::make_shared<kv::FanoutShared>();
        kelu_audio::PeerMixer mixer{std::make_shared<std::atomic<bool>>(false)};
    };
    // Runs the set-up of `conn` on node `at`'s side (outbound when it dialled it).
    void set_up(Side& side, std::size_t at, p2p::Connection conn, bool outbound, float volume = 0.8f) {
        // The task gets both ids. Each end can then compare them and reach the same choice without
        // asking the other.
        const base::NodeId own = node(at).node_id(), peer = node(1 - at).node_id();
        auto task = outbound ? voice::outbound_link_task(std::move(conn), side.shared, side.mixer, peer, volume, own)
                             : voice::incoming_link_task(std::move(conn), side.shared, side.mixer, peer, volume, own);
        // Waits for the set-up to finish, which is what makes "first" and "last" in the cases
        // below exact.
        rt::block_on(rt_, std::move(task));
    }
    // What node `at` holds for the other node.
    kelu_test::LinkView view(Side& side, std::size_t at) {
        return rt::block_on(rt_, kelu_test::read_link(side.shared, node(1 - at).node_id()));
    }

    rt::Runtime rt_{4};
    NodePair pair_{rt_};
    std::size_t small_ = 0;
};

// Makes two connections, one dialled from each end, and sets them up in all four combinations of
// order. Whatever the order, both ends must be left with the one the smaller id dialled.
TEST_F(VoiceLinks, BothEndsKeepTheConnectionTheSmallerIdDialled) {
    const std::size_t s = small_, l = 1 - small_;
    struct Case {
        const char* what;
        bool keeper_first_on_small, keeper_first_on_large;
    };
    for (const Case& c : std::vector<Case>{{"keeper first on both", true, true},
                                           {"keeper last on both", false, false},
                                           {"keeper first on the smaller id only", true, false},
                                           {"keeper first on the larger id only", false, true}}) {
        SCOPED_TRACE(c.what);
        auto [x_s, x_l] = dial(s);  // the keeper: dialled by the smaller id
        // The suffix tells whose end it is. The larger id dialled this one, so its end comes first
        // in the pair.
        auto [y_l, y_s] = dial(l);
        Side on_s, on_l;
        // both connections set up on one side, the keeper first or last
        auto both = [&](Side& side, std::size_t at, const p2p::Connection& keeper, p2p::Connection other,
                        bool keeper_first) {
            // The smaller id dialled the keeper, so the keeper is outbound there and inbound on
            // the larger id; the other connection is the reverse.
            const bool keeper_dialled_here = at == s;
            // Runs exactly twice, with the keeper's turn first or second. When `keeper_first` is
            // false the other connection is already in place and the keeper has to replace it;
            // when true, the other comes second and must be refused.
            for (bool keeper_turn : {keeper_first, !keeper_first}) {
                if (keeper_turn) set_up(side, at, keeper, keeper_dialled_here);
                else set_up(side, at, std::move(other), !keeper_dialled_here);
            }
        };
        // The keeper's handles are copied in, not moved, because they are compared with the
        // surviving links below.
        both(on_s, s, x_s, std::move(y_s), c.keeper_first_on_small);
        both(on_l, l, x_l, std::move(y_l), c.keeper_first_on_large);
        // a further connection from the same dialler while the link is live is not taken
        auto [z_s, z_l] = dial(s);
        // The smaller id dialled this one too, so comparing ids gives no reason to refuse it; the
        // live link already in place does.
        set_up(on_s, s, std::move(z_s), true);
        set_up(on_l, l, std::move(z_l), false);
        for (auto [side, at, keeper] : {std::tuple{&on_s, s, x_s}, std::tuple{&on_l, l, x_l}}) {
            const kelu_test::LinkView v = view(*side, at);
            EXPECT_TRUE(v.connection && *v.connection == keeper) << "node " << at;
            EXPECT_TRUE(v.live) << "node " << at;
            // A single sender shows that the refused connections left nothing behind that would
            // send the voice a second time.
            EXPECT_EQ(v.senders, 1u) << "node " << at;
        }
    }
}

// Sets up only node 0's side. Node 1's end is just held, so that the connection stays open while
// the volumes are read.
TEST_F(VoiceLinks, ASavedVolumeReachesTheNewLinkAndALiveChangeReachesIt) {
    struct Case {
        float saved, expect;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero is a real volume and must survive as 0, not turn into the default. NaN is no volume at
    // all and becomes 0.8.
    for (const Case& c : std::vector<Case>{{0.35f, 0.35f}, {1.0f, 1.0f}, {0.8f, 0.8f}, {0.0f, 0.0f}, {nan, 0.8f}}) {
        SCOPED_TRACE(c.saved);
        auto [out, in] = dial(0);
        Side side;
        set_up(side, 0, out, true, c.saved);
        EXPECT_EQ(view(side, 0).volume, c.expect);
        // 0.5 differs from every starting volume in the table, so reading it back proves that the
        // live link changed.
        rt::block_on(rt_, voice::set_link_volume_task(side.shared, node(1).node_id(), 0.5f));
        EXPECT_EQ(view(side, 0).volume, 0.5f);
    }
}

}  // namespace
