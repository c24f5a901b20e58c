// The network and rooms handlers on an App without a node: room events by kind, match and
// selection; address records bound to their sender; looked-up relay URLs; the tick's upkeep; the
// room dialogs' checks and the rooms that tasks deliver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistence_fixture.h"
#include "room_fixture.h"
#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/core/room.h"
#include "src/net/endpoint_addr.h"

namespace {

using namespace kelu_client;
using namespace kelu_test;
namespace room = kelu_core::room;

// Fills every byte with b, so the same b gives the same id in each run and different values of b
// give different ids. Use it where ids are only stored and compared; it makes no attempt to be a
// valid key.
base::NodeId id_of(std::uint8_t b) {
    base::NodeId id{};
    id.fill(b);
    return id;
}

// A real key, so that ids pass the public-key checks.
base::NodeId valid_id() { return crypto::SigningKey::generate().public_key(); }

using kelu_test::state_of;
using kelu_test::test_room;
using kelu_test::TestRoom;

// Fixture with two listed rooms: one_ sits at index 0 of app_.rooms and two_ at index 1, and the
// tests rely on these positions. No room is selected until a test sets selected_room.
class Handlers : public StorageTest {
protected:
    // The rooms are pushed straight into app_.rooms, past every handler, so rooms.toml does not
    // exist when a test starts. Tests that take the file's existence as the sign of a save depend
    // on this.
    void SetUp() override {
        StorageTest::SetUp();
        app_.data_dir = data_dir();
        for (auto* t : {&one_, &two_}) app_.rooms.push_back(state_of(*t));
    }
    // Addresses the event by the topic id of t, not by an index. A TestRoom that was never put
    // into app_.rooms therefore gives an event that matches no room. The returned task is handed
    // back but not run here.
    Task event(const RoomEvent::Kind& e, const TestRoom& t) {
        return network::handle_room_event(app_, RoomEvent{e}, t.created.room.topic_id);
    }
    // Counts over everything captured so far in the test. The capture is not emptied between
    // steps, so expected numbers are running totals, and only records under the network target are
    // seen.
    std::size_t count(std::string_view needle) const {
        return capture_->find(needle, network::kNetworkTarget).size();
    }
    App app_ = app::initial_state();
    TestRoom one_ = test_room("one"), two_ = test_room("two");
};

// ---- room events ---------------------------------------------------------------------------------

TEST_F(Handlers, MessageEventsByKindMatchAndSelection) {
    const base::NodeId peer = id_of(0x11);
    struct Case {
        const char* what;
        RoomEvent::Kind event;
        // True sends the event with the topic of room two, false with that of a room the app does
        // not list.
        bool matched;
        // True selects room two (index 1), false room one (index 0); some room is selected in
        // every row.
        bool selected;
        std::size_t items;   // added to room two
        std::uint64_t unread;
        // Whether the handler returns a task. Among these rows that takes a matched room that is
        // on screen, and the voice line returns none even then.
        bool task;
        // Empty skips the text check. Rows that add no item must leave it empty, because back() on
        // an empty vector is undefined.
        std::string last_text;
    };
    // Compare "chat, other room" with "joined, other room": both add one item to room two while
    // room one is on screen, but only the chat raises unread to 1. System lines never count as
    // unread here.
    const std::vector<Case> cases = {
        {"chat, selected", RoomEvent::ChatMessage{peer, "Bo", "hi", 5}, true, true, 1, 0, true, "hi"},
        {"chat, other room", RoomEvent::ChatMessage{peer, "Bo", "hi", 5}, true, false, 1, 1, false, "hi"},
        {"chat, no room", RoomEvent::ChatMessage{peer, "Bo", "hi", 5}, false, false, 0, 0, false, ""},
        {"image, selected", RoomEvent::ImageMessage{peer, {1, 2}, "a.png", "image/png", 5, "Bo"}, true, true, 1, 0,
         true, ""},
        {"image, other room", RoomEvent::ImageMessage{peer, {1, 2}, "a.png", "image/png", 5, "Bo"}, true, false, 1, 1,
         false, ""},
        {"file, other room", RoomEvent::FileMessage{peer, {1}, "a.txt", 1, std::nullopt, 5, "Bo"}, true, false, 1, 1,
         false, ""},
        {"joined, selected", RoomEvent::MemberJoined{"Bo"}, true, true, 1, 0, true, "Bo joined the room"},
        {"joined, other room", RoomEvent::MemberJoined{"Bo"}, true, false, 1, 0, false, "Bo joined the room"},
        {"left, selected", RoomEvent::MemberLeft{"Bo"}, true, true, 1, 0, true, "Bo left the room"},
        {"left, no room", RoomEvent::MemberLeft{"Bo"}, false, false, 0, 0, false, ""},
        {"voice joined, selected (no snap)", RoomEvent::VoiceJoined{peer, "Bo"}, true, true, 1, 0, false,
         "Bo joined voice"},
        {"removed, other room", RoomEvent::RemovedFromRoom{}, true, false, 1, 0, false,
         "You have been removed from this room."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only items and unread are reset per row. Other state of room two, such as its voice
        // participants, carries over from row to row, so a new row must not assume a fresh room.
        app_.rooms[1].items.clear();
        app_.rooms[1].unread = 0;
        app_.selected_room = c.selected ? 1 : 0;
        TestRoom stranger = test_room("x");
        auto task = event(c.event, c.matched ? two_ : stranger);
        EXPECT_EQ(app_.rooms[1].items.size(), c.items);
        EXPECT_EQ(app_.rooms[1].unread, c.unread);
        EXPECT_EQ(!task.is_none(), c.task);
        EXPECT_TRUE(app_.rooms[0].items.empty()) << "never the other room";
        if (!c.last_text.empty()) {
            EXPECT_EQ(app_.rooms[1].items.back().text, c.last_text);
        }
        // The first letter of the row's name tells chat rows, which have a sender, from system
        // lines. A new system-line row whose name starts with 'c' would silently skip this check.
        // Image and file rows are left out by their empty last_text.
        if (c.items && !c.last_text.empty() && c.what[0] != 'c') {
            EXPECT_EQ(app_.rooms[1].items.back().sender, "") << "a system line";
        }
        // message_contents is not cleared between rows, so an entry left over from an earlier
        // selected row would make the two sizes differ.
        if (c.selected) {
            EXPECT_EQ(app_.message_contents.size(), app_.rooms[1].items.size()) << "rebuilt";
        }
    }
}

// Feeds events to the selected room, copies the texts of the contents the handlers kept up to
// date, then rebuilds from the items and expects the same sequence. It fixes no particular order
// itself; the rebuild is the reference.
TEST_F(Handlers, SelectedRoomContentsFollowInsertsAsARebuildWould) {
    app_.selected_room = 1;
    // Starts from contents that match the still empty room, because selected_room was set directly
    // and not through a message.
    app::rebuild_message_contents(app_);
    const base::NodeId p = id_of(5);
    // in order, out of order, equal stamps, a system line between, an image
    event(RoomEvent::ChatMessage{p, "A", "t50", 50}, two_);
    // Stamp 10 arrives after stamp 50, so a handler that handled late messages differently from
    // the rebuild would show up here.
    event(RoomEvent::ChatMessage{p, "A", "t10", 10}, two_);
    event(RoomEvent::MemberJoined{"C"}, two_);
    // Same stamp as "t10" but a later arrival and another author, with a system line in between.
    // The in-place insert must break the tie just as the rebuild does.
    event(RoomEvent::ChatMessage{p, "B", "t10b", 10}, two_);
    event(RoomEvent::ImageMessage{p, {1}, "i.png", "image/png", 30, "A"}, two_);
    event(RoomEvent::ChatMessage{p, "A", "t99", 99}, two_);
    std::vector<std::string> in_place;
    // The texts are copied out before the next rebuild replaces message_contents; comparing
    // afterwards would compare the rebuild with itself.
    for (const auto& c : app_.message_contents) in_place.push_back(c.text());
    app::rebuild_message_contents(app_);
    std::vector<std::string> rebuilt;
    for (const auto& c : app_.message_contents) rebuilt.push_back(c.text());
    EXPECT_EQ(in_place, rebuilt);
    // Six events give six entries. Without this check two empty lists would also pass as equal.
    EXPECT_EQ(rebuilt.size(), 6u);
}

// The typing map is keyed by display name, so the "Bo" in the message removes the entry whatever
// node id the message carries. Cy's entry shows that only the author is cleared.
TEST_F(Handlers, ChatMessageClearsTheAuthorsTypingEvenWithoutARoom) {
    app_.typing["Bo"] = std::chrono::steady_clock::now();
    app_.typing["Cy"] = std::chrono::steady_clock::now();
    TestRoom stranger = test_room("x");
    event(RoomEvent::ChatMessage{id_of(1), "Bo", "hi", 5}, stranger);
    EXPECT_EQ(app_.typing.count("Bo"), 0u);
    EXPECT_EQ(app_.typing.count("Cy"), 1u);
    // typing notices count only for the room on screen
    app_.selected_room = 0;
    // Room one is on screen, so a notice for room two leaves no entry; the same notice for room
    // one does.
    event(RoomEvent::Typing{"Dee"}, two_);
    EXPECT_EQ(app_.typing.count("Dee"), 0u);
    event(RoomEvent::Typing{"Dee"}, one_);
    EXPECT_EQ(app_.typing.count("Dee"), 1u);
}

TEST_F(Handlers, NeighboursJoinThePeerListOnceAndAlwaysSave) {
    const auto a = id_of(0xa1), b = id_of(0xb2);
    EXPECT_TRUE(event(RoomEvent::NeighborUp{{a}}, two_).is_none()) << "no node, no address lookup";
    // The second event repeats a and adds b. The list must end as {a, b}, with a neither doubled
    // nor moved.
    EXPECT_TRUE(event(RoomEvent::NeighborUp{{a, b}}, two_).is_none());
    EXPECT_EQ(app_.rooms[1].peer_ids, (std::vector<base::NodeId>{a, b}));
    // peer_relay_urls runs parallel to peer_ids: each new peer also gets an empty entry, so that
    // one index serves both lists.
    EXPECT_EQ(app_.rooms[1].peer_relay_urls, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(app_.rooms[1].online, (std::set<base::NodeId>{a, b}));
    // Reads the file back instead of trusting the state in memory. Both rooms are saved, in the
    // order of app_.rooms, so index 1 is again room two.
    const auto saved = ps::load_rooms(data_dir()).value();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].peer_ids.size(), 2u);

    // a neighbour going down leaves the lists but goes offline and out of voice
    app_.rooms[1].voice_participants = {a, b};
    app_.rooms[1].speaking = {a};
    event(RoomEvent::NeighborDown{a}, two_);
    EXPECT_EQ(app_.rooms[1].online, (std::set<base::NodeId>{b}));
    EXPECT_EQ(app_.rooms[1].voice_participants, (std::set<base::NodeId>{b}));
    EXPECT_TRUE(app_.rooms[1].speaking.empty());
    // A peer that goes offline stays in peer_ids; only the online, voice and speaking sets shrink.
    EXPECT_EQ(app_.rooms[1].peer_ids.size(), 2u);

    // an unmatched NeighborUp still writes the file (rooms.toml removed first to see it)
    fs::remove(file("rooms.toml"));
    TestRoom stranger = test_room("x");
    event(RoomEvent::NeighborUp{{a}}, stranger);
    EXPECT_TRUE(fs::exists(file("rooms.toml")));
}

TEST_F(Handlers, MembersVoiceRenameAndErrors) {
    const auto a = id_of(1), b = id_of(2);
    // Three entries for two nodes: a is listed first as "Ann" and last as "Ann2", which tests how
    // a repeated id is resolved.
    auto list = room::new_member_list(two_.created.room.topic_id);
    room::add_member(list, a, "Ann");
    room::add_member(list, b, "Bea");
    room::add_member(list, a, "Ann2");
    // This member is not in the list that arrives, so it survives only if the handler merges
    // instead of replacing the map.
    app_.rooms[1].members[id_of(9)] = "gone";
    event(RoomEvent::MembersUpdated{list}, two_);
    EXPECT_EQ(app_.rooms[1].members, (Members{{a, "Ann2"}, {b, "Bea"}})) << "rebuilt; a later entry wins";
    // The logged total is 2, the size of the resulting map, not the 3 entries of the list.
    EXPECT_EQ(count("Updated members: 2 total"), 1u);

    // Joining voice also fills the member map, but only for an id it lacks: a is known and keeps
    // "Ann2", while id 3 is added as "Cy".
    event(RoomEvent::VoiceJoined{a, "Other"}, two_);
    event(RoomEvent::VoiceJoined{id_of(3), "Cy"}, two_);
    EXPECT_EQ(app_.rooms[1].members.at(a), "Ann2") << "a known member keeps its name";
    EXPECT_EQ(app_.rooms[1].members.at(id_of(3)), "Cy");
    EXPECT_EQ(app_.rooms[1].voice_participants.size(), 2u);
    app_.rooms[1].speaking = {a};
    // Leaving voice removes a from the participants and from the speakers, yet a remains a member
    // of the room.
    event(RoomEvent::VoiceLeft{a}, two_);
    EXPECT_EQ(app_.rooms[1].voice_participants, (std::set<base::NodeId>{id_of(3)}));
    EXPECT_TRUE(app_.rooms[1].speaking.empty());
    EXPECT_EQ(app_.rooms[1].members.count(a), 1u);

    // Stands for a half-typed name; a rename that arrives from a peer discards it.
    app_.rooms[1].name_input = "typing";
    event(RoomEvent::RoomRenamed{a, "new name"}, two_);
    EXPECT_EQ(app_.rooms[1].name, "new name");
    EXPECT_EQ(app_.rooms[1].name_input, "");
    EXPECT_TRUE(fs::exists(file("rooms.toml")));

    event(RoomEvent::RemovedFromRoom{}, two_);
    event(RoomEvent::RemovedFromRoom{}, two_);
    EXPECT_TRUE(app_.rooms[1].removed);

    TestRoom stranger = test_room("x");
    // The topic matches no room, and the error is logged all the same.
    event(RoomEvent::ChatError{"boom"}, stranger);
    EXPECT_EQ(count("chat error: boom"), 1u);
}

// A record is accepted only if the id inside it equals the sender of the event. Once accepted it
// is applied by peer id, not by topic, to each room that lists the peer.
TEST_F(Handlers, AddressRecordsCountOnlyForTheirSender) {
    const base::NodeId sender = valid_id(), other = valid_id();
    for (auto& r : app_.rooms) {
        r.peer_ids = {sender, other};
        r.peer_relay_urls = {"", ""};
    }
    app_.rooms[0].peer_relay_urls = {""};  // shorter than its ids: index 1 is never written
    // Builds the encoded bytes a peer would send. A null relay gives an address that holds only
    // the id. Any other argument must be a URL that parses, since the result is dereferenced
    // without a check.
    auto record = [](const base::NodeId& id, const char* relay) {
        NodeAddress a{id, {}};
        if (relay) a.addrs.insert(kelu_net::endpoint_addr::relay_entry(*url::Url::parse(relay)));
        return kelu_net::encode_endpoint_addr(a);
    };

    // another node's address from this sender: dropped with a WARN, nothing stored or saved
    event(RoomEvent::PeerAddrExchanged{sender, record(other, "https://evil.example/")}, two_);
    EXPECT_EQ(count("addr exchange names another node"), 1u);
    EXPECT_EQ(app_.rooms[1].peer_relay_urls, (std::vector<std::string>{"", ""}));
    EXPECT_FALSE(fs::exists(file("rooms.toml")));
    EXPECT_EQ(count("syncing matched rooms"), 0u);

    // bytes that do not decode: WARN, nothing else
    event(RoomEvent::PeerAddrExchanged{sender, base::Bytes{1, 2, 3}}, two_);
    EXPECT_EQ(count("failed to deserialize addr exchange"), 1u);
    EXPECT_FALSE(fs::exists(file("rooms.toml")));

    // the sender's own record updates every room that lists it, whatever the topic
    event(RoomEvent::PeerAddrExchanged{other, record(other, "https://relay.example/")}, one_);
    // The event came in on room one's topic, yet room two is updated: other is at index 1 there
    // and slot 1 is written. Room one also has other at index 1, but its URL list has only slot 0.
    EXPECT_EQ(app_.rooms[1].peer_relay_urls, (std::vector<std::string>{"", "https://relay.example/"}));
    EXPECT_EQ(app_.rooms[0].peer_relay_urls, (std::vector<std::string>{""})) << "the short list does not grow";
    EXPECT_TRUE(fs::exists(file("rooms.toml")));
    auto done = capture_->find("syncing matched rooms", network::kNetworkTarget);
    // ASSERT and not EXPECT, because the next lines index done[0]. The fields are read by
    // position, so changing their order in the log record breaks this test.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].fields[1].value, "0") << "no room has a live handle";
    EXPECT_EQ(done[0].fields[2].value, "2");

    // a record without relay URL changes nothing and saves nothing
    fs::remove(file("rooms.toml"));
    event(RoomEvent::PeerAddrExchanged{sender, record(sender, nullptr)}, two_);
    EXPECT_FALSE(fs::exists(file("rooms.toml")));
}

// ---- network messages ----------------------------------------------------------------------------

TEST_F(Handlers, LookedUpRelayUrlsAreStoredForListedPeersOnly) {
    const auto a = id_of(0xa), b = id_of(0xb), c = id_of(0xc);
    // One peer without a URL and one with an old URL, so the table can show both filling an empty
    // slot and replacing a value.
    app_.rooms[1].peer_ids = {a, b};
    app_.rooms[1].peer_relay_urls = {"", "https://old.example/"};
    auto with_relay = [](const base::NodeId& id, const char* u) {
        NodeAddress addr{id, {}};
        addr.addrs.insert(kelu_net::endpoint_addr::relay_entry(*url::Url::parse(u)));
        return std::optional<NodeAddress>(addr);
    };
    struct Case {
        const char* what;
        // The message carries pairs of a peer id and an optional address, plus the public key by
        // which the room is found.
        msg::PeerRelayUrl m;
        std::vector<std::string> urls;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"no address: fallback, nothing stored",
         {{{a, std::nullopt}}, two_.created.room.public_key},
         {"", "https://old.example/"},
         false},
        {"address without relay", {{{a, NodeAddress{a, {}}}}, two_.created.room.public_key}, {"", "https://old.example/"}, false},
        {"peer not listed", {{{c, with_relay(c, "https://c.example/")}}, two_.created.room.public_key},
         {"", "https://old.example/"}, false},
        {"no room with the key", {{{a, with_relay(a, "https://a.example/")}}, crypto::PublicKey{}},
         {"", "https://old.example/"}, false},
        {"listed peers replaced",
         {{{a, with_relay(a, "https://a.example/")}, {b, with_relay(b, "https://b.example/")}},
          two_.created.room.public_key},
         {"https://a.example/", "https://b.example/"},
         true},
    };
    // The loop variable c hides the node id c used in the table above. peer_relay_urls is not
    // reset between rows, so the row that stores URLs has to stay last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a file that is not there only returns false, so the first row and those after a
        // row without a save need no special case.
        fs::remove(file("rooms.toml"));
        EXPECT_TRUE(app_.update(c.m).is_none());
        EXPECT_EQ(app_.rooms[1].peer_relay_urls, c.urls);
        EXPECT_EQ(fs::exists(file("rooms.toml")), c.saved);
    }
    // Two rows carry no relay URL for their peer: the one without an address and the one whose
    // address has none. The other rows all supply URLs.
    EXPECT_EQ(count("peer relay URL empty — fallback to PKARR"), 2u);
}

TEST_F(Handlers, FailuresGoToTheirOwnDialogAndSendErrorsToTheStatus) {
    app_.modal = modal::CreateRoom{"n", std::nullopt, "old"};
    app_.update(msg::CreateRoomFailed{"x"});
    EXPECT_EQ(std::get<modal::CreateRoom>(app_.modal).error, "Failed: x");
    // The create dialog is open, so the join failure must not touch it. It is logged nevertheless,
    // which is why the join record is counted twice below.
    app_.update(msg::JoinRoomFailed{"y"});
    EXPECT_EQ(std::get<modal::CreateRoom>(app_.modal).error, "Failed: x") << "the join error is only logged";
    app_.modal = modal::JoinRoom{"in", std::nullopt};
    app_.update(msg::JoinRoomFailed{"y"});
    EXPECT_EQ(std::get<modal::JoinRoom>(app_.modal), (modal::JoinRoom{"in", "Failed: y"}));
    EXPECT_EQ(count("create room failed: x"), 1u);
    EXPECT_EQ(count("join room failed: y"), 2u);
    app_.update(msg::NetError{"z"});
    EXPECT_EQ(app_.status, "Error: z");
    // A failed start arrives as the unexpected side of the result. It is reported in the status
    // line, with a prefix of its own, and leaves the transport empty.
    app_.update(msg::TransportStarted{tl::unexpected(std::string("no socket")), app_.number});
    EXPECT_EQ(app_.status, "Network error: no socket");
    EXPECT_FALSE(app_.transport);
}

// ---- tick ----------------------------------------------------------------------------------------

TEST_F(Handlers, TickExpiresTypingAtThreeSecondsAndThrottleAtTen) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // tick is given this same now, so the ages are exact however slowly the test runs. 2900 ms
    // stays and exactly 3000 ms goes: the limit itself counts as expired.
    app_.typing = {{"fresh", now - milliseconds(2900)}, {"old", now - milliseconds(3000)}};
    const auto p1 = id_of(1), p2 = id_of(2), p3 = id_of(3);
    // 9999 ms stays and exactly 10 s goes. The third stamp lies one second ahead of now, giving a
    // negative age, which must not be taken for a large one.
    app_.voice_reconnect_attempts = {{p1, now - milliseconds(9999)}, {p2, now - seconds(10)}, {p3, now + seconds(1)}};
    EXPECT_TRUE(network::tick(app_, now).is_none());
    EXPECT_EQ(app_.typing.size(), 1u);
    EXPECT_EQ(app_.typing.count("fresh"), 1u);
    EXPECT_EQ(app_.voice_reconnect_attempts.size(), 2u);
    EXPECT_EQ(app_.voice_reconnect_attempts.count(p2), 0u) << "10 s old: removed; a later stamp stays";
}

TEST_F(Handlers, TickEvictsVoiceParticipantsThatAreNotOnlineInTheSelectedRoomOnly) {
    // The tick needs an identity to know which participant is this node; self is deliberately
    // missing from the online sets below.
    app_.identity = kelu_core::identity::dev_identity(1);
    const auto self = app_.identity->public_key;
    const auto on = id_of(1), off = id_of(2);
    for (auto& r : app_.rooms) {
        r.voice_participants = {self, on, off};
        r.online = {on};
        r.speaking = {off};
    }
    network::tick(app_, std::chrono::steady_clock::now());
    EXPECT_EQ(app_.rooms[0].voice_participants.size(), 3u) << "nothing selected";
    app_.selected_room = 1;
    network::tick(app_, std::chrono::steady_clock::now());
    EXPECT_EQ(app_.rooms[1].voice_participants, (std::set<base::NodeId>{self, on}));
    EXPECT_TRUE(app_.rooms[1].speaking.empty());
    // off is not online in room one either, but that room is not selected and keeps all three
    // participants.
    EXPECT_EQ(app_.rooms[0].voice_participants.size(), 3u);
    auto rec = capture_->find("evicted stale voice participants", network::kNetworkTarget);
    // One record after two ticks: the first had no selected room, so it evicted nothing and logged
    // nothing.
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].fields[0].value, "1");
    // With nobody online, on is evicted as well and only self is left.
    app_.rooms[1].online.clear();
    network::tick(app_, std::chrono::steady_clock::now());
    EXPECT_EQ(app_.rooms[1].voice_participants, (std::set<base::NodeId>{self})) << "this node is never evicted";
}

// ---- rooms dialogs -------------------------------------------------------------------------------

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
    // The bytes are UTF-8: U+00A0 in front of the name and U+3000 behind it, mixed with ASCII
    // blanks. A hex escape takes in every hex digit that follows, so the character after one must
    // not be a digit or a letter from a to f.
    EXPECT_EQ(rooms::trim_white_space(" \t\xC2\xA0name\xE3\x80\x80\n"), "name");
    EXPECT_EQ(rooms::trim_white_space("a b"), "a b");
    // An em space and a blank: input made only of white space becomes empty, which is what lets
    // the dialogs reject it.
    EXPECT_EQ(rooms::trim_white_space("\xE2\x80\x83 "), "");
    EXPECT_EQ(rooms::trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx") << "zero width space is no white space";
}

TEST_F(Handlers, CreateSubmitChecksInOrderAndKeepsTheName) {
    struct Case {
        std::string name;
        bool identity;
        std::string error;
    };
    // no node in these cases, so the transport check is always reached when the name is fine
    const std::vector<Case> cases = {
        {"   ", false, "Room name cannot be empty."},
        {"\xE2\x80\x83", true, "Room name cannot be empty."},
        {" ok ", false, "Network not ready yet, try again."},
        {" ok ", true, "Network not ready yet, try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.identity.reset();
        if (c.identity) app_.identity = kelu_core::identity::dev_identity(1);
        // Each row opens the dialog anew, so the name and error of the row before do not decide
        // the result.
        app_.update(msg::ShowCreateRoom{});
        app_.update(msg::CreateRoomNameChanged{c.name});
        // The first row lacks both a name and an identity and reports the name, so the name is
        // checked first. With a usable name the error is the same with or without an identity.
        EXPECT_TRUE(app_.update(msg::CreateRoomSubmit{}).is_none());
        const auto& d = std::get<modal::CreateRoom>(app_.modal);
        EXPECT_EQ(d.error, c.error);
        // Trimming serves the check only: " ok " keeps its blanks in the field.
        EXPECT_EQ(d.name, c.name) << "what was typed stays";
        app_.update(msg::CreateRoomNameChanged{c.name + "x"});
        EXPECT_FALSE(std::get<modal::CreateRoom>(app_.modal).error) << "typing clears the error";
    }
    // typing into a dialog that is not open changes nothing; a submit there does nothing
    app_.update(msg::ShowJoinRoom{});
    app_.update(msg::CreateRoomNameChanged{"x"});
    EXPECT_TRUE(app_.update(msg::CreateRoomSubmit{}).is_none());
    EXPECT_EQ(std::get<modal::JoinRoom>(app_.modal), modal::JoinRoom{});
}

TEST_F(Handlers, JoinSubmitRefusesBadAndUnsignedInvitesAndSelectsAJoinedRoom) {
    // a version 1 invite: the same fields without a ticket and with an unchecked signature
    auto b64 = [](base::ByteView v) { return crypto::base64url_encode(v); };
    const auto& key = two_.created.room.public_key;
    const std::string name = "two";
    // The two colons in a row enclose the empty ticket field. The base64url alphabet has no colon,
    // so the encoded parts cannot shift the fields.
    const std::string v1 = "kelu:v1:" + b64(key) + ":" + b64(base::as_bytes(name)) + "::" + b64(crypto::Signature{});
    // A room that is not in app_.rooms, so its valid invite gets past the listed-room case and
    // reaches the check for a node.
    TestRoom fresh = test_room("fresh", base::Bytes{0xff, 0xff});
    struct Case {
        const char* what;
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "Invalid invite link."},
        {"blank", "  \n", "Invalid invite link."},
        {"garbage", "kelu:v2:abc", "Invalid invite link."},
        {"version 1 is refused in the dialog", v1, "Invalid invite link."},
        {"altered ticket", fresh.invite + "x", "Invalid invite link."},
        {"new room, no node", "  " + fresh.invite + " ", "Network not ready yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_.update(msg::ShowJoinRoom{});
        app_.update(msg::InvitePasted{c.input});
        // A paste that delivers no text must leave the input from the line before as it is.
        app_.update(msg::InvitePasted{std::nullopt});
        EXPECT_TRUE(app_.update(msg::JoinRoomSubmit{}).is_none());
        // The last row shows that blanks around an invite are ignored when it is read but stay in
        // the input. The bad invites show that the format is judged before the network, as there
        // is no node in any row.
        EXPECT_EQ(std::get<modal::JoinRoom>(app_.modal), (modal::JoinRoom{c.input, c.error}));
    }

    // the invite of a listed room selects it, closes the dialog and saves nothing
    app_.rooms[1].items.push_back({});
    app_.rooms[1].unread = 4;
    app_.update(msg::ShowJoinRoom{});
    app_.update(msg::JoinInviteChanged{two_.invite});
    // Selecting a listed room needs no node, so this succeeds where the fresh invite above failed.
    EXPECT_TRUE(app_.update(msg::JoinRoomSubmit{}).is_none());
    EXPECT_TRUE(std::holds_alternative<modal::None>(app_.modal));
    EXPECT_EQ(app_.selected_room, 1u);
    EXPECT_EQ(app_.rooms[1].unread, 0u);
    // The one item pushed above now appears in the contents, so selecting the room rebuilt them.
    EXPECT_EQ(app_.message_contents.size(), 1u);
    EXPECT_FALSE(fs::exists(file("rooms.toml")));
}

TEST_F(Handlers, DeliveredRoomsEnterOnceAndSelectAsTheyShould) {
    // a created room is always selected and fills the open dialog's invite
    TestRoom mine = test_room("mine");
    app_.selected_room = 0;
    app_.modal = modal::CreateRoom{"mine", std::nullopt, std::nullopt};
    // Filled by position, so it depends on the field order of the record. The null pointers stand
    // in for live objects, and app_.number marks the record as belonging to the current app.
    CreatedRoomRecord created{"mine", mine.invite, nullptr, nullptr, mine.created.room.public_key,
                              mine.created.room.topic_id, mine.created.signing_key.seed(), nullptr, app_.number};
    app_.update(msg::RoomCreated{created});
    // The new room is appended behind one_ and two_, hence index 2, and replaces the selection of
    // room one.
    EXPECT_EQ(app_.selected_room, 2u);
    EXPECT_EQ(std::get<modal::CreateRoom>(app_.modal).invite, mine.invite);
    EXPECT_EQ(ps::load_rooms(data_dir()).value().size(), 3u);

    // a second join result for a listed room only selects it
    fs::remove(file("rooms.toml"));
    JoinedRoomRecord joined;
    joined.name = "two";
    joined.invite = two_.invite;
    joined.room_public_key = two_.created.room.public_key;
    joined.topic = two_.created.room.topic_id;
    joined.app_number = app_.number;
    app_.modal = modal::JoinRoom{};
    app_.update(msg::RoomJoined{joined});
    // Still three rooms: the join result was recognised as room two and not appended.
    EXPECT_EQ(app_.rooms.size(), 3u);
    EXPECT_EQ(app_.selected_room, 1u);
    EXPECT_TRUE(std::holds_alternative<modal::None>(app_.modal));
    EXPECT_FALSE(fs::exists(file("rooms.toml")));

    // a restore selects only when nothing is selected, and then snaps to the end
    TestRoom r1 = test_room("r1"), r2 = test_room("r2");
    RestoredRoom restored;
    restored.name = "r1";
    restored.invite = r1.invite;
    restored.room_public_key = r1.created.room.public_key;
    restored.app_number = app_.number;
    EXPECT_TRUE(app_.update(msg::RoomRestored{restored}).is_none());
    // r1 was appended at index 3, but the selection of room two is left alone and no task is
    // returned.
    EXPECT_EQ(app_.selected_room, 1u);
    app_.selected_room.reset();
    // Only the invite and the key change; the name stays "r1" and the topic stays as it was. The
    // record still enters as a new room at index 4, so neither name nor topic is what makes a room
    // a duplicate.
    restored.invite = r2.invite;
    restored.room_public_key = r2.created.room.public_key;
    EXPECT_FALSE(app_.update(msg::RoomRestored{restored}).is_none());
    EXPECT_EQ(app_.selected_room, 4u);

    // The failure has no room of its own, so it is shown as a line in the selected room, here
    // index 4.
    app_.update(msg::RoomRestoreFailed{"bad saved invite: invalid invite format"});
    EXPECT_EQ(app_.rooms[4].items.back().text, "Failed to restore a room: bad saved invite: invalid invite format");
    EXPECT_EQ(app_.message_contents.size(), app_.rooms[4].items.size());
}

TEST_F(Handlers, RoomsStartedBeforeAResetNeverEnterTheNewApp) {
    TestRoom old = test_room("old");
    // Records carry the number of the app that started them. reset_state changes app_.number, so a
    // late result can be told from a current one.
    const std::uint64_t before = app_.number;
    app::reset_state(app_);
    ASSERT_NE(app_.number, before);
    // Set again after the reset so that a wrongly accepted room would write into this directory.
    // Otherwise the missing rooms.toml below would prove nothing.
    app_.data_dir = data_dir();
    CreatedRoomRecord created{"old", old.invite, nullptr, nullptr, old.created.room.public_key,
                              old.created.room.topic_id, old.created.signing_key.seed(), nullptr, before};
    JoinedRoomRecord joined;
    joined.name = "old";
    joined.invite = old.invite;
    joined.room_public_key = old.created.room.public_key;
    joined.app_number = before;
    RestoredRoom restored;
    // RestoredRoom derives from JoinedRoomRecord; assigning through the base reference copies the
    // shared fields, including the old app number.
    static_cast<JoinedRoomRecord&>(restored) = joined;
    // The elements of an initializer list are const, so m is a copy that can then be moved into
    // update.
    for (Message m : {Message(msg::RoomCreated{created}), Message(msg::RoomJoined{joined}),
                      Message(msg::RoomRestored{restored})}) {
        EXPECT_TRUE(app_.update(std::move(m)).is_none());
    }
    EXPECT_TRUE(app_.rooms.empty());
    EXPECT_FALSE(app_.selected_room);
    EXPECT_FALSE(fs::exists(file("rooms.toml")));
    // One record for each of the three messages. They are logged under the rooms target, which the
    // count() helper does not search.
    EXPECT_EQ(capture_->find("room from before a reset dropped", rooms::kRoomsTarget).size(), 3u);
}

}  // namespace
