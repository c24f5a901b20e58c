// Rooms end to end on loopback: members on real nodes exchange messages live over gossip and keep
// the history in the room document; later joiners and restarted members get the history by sync;
// forged updates and spoofed addresses are dropped; closed rooms stop their work.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "net/room_fixture.h"
#include "net/room_net.h"
#include "platform/blobs/blobs_test_util.h"
#include "platform/log/log.h"

namespace {

using namespace room_net;
using kelu_net::gossip::hex_prefix4;

constexpr std::string_view kDocTarget = "kelu_net::doc_room";
constexpr std::string_view kGossipTarget = "kelu_net::gossip";

std::size_t count_records(const logging::Capture& cap, std::initializer_list<std::string_view> messages,
                          std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : cap.records()) {
        if (r.target != target) continue;
        for (auto m : messages) n += r.message == m ? 1 : 0;
    }
    return n;
}

// Polls the log capture (records have no event of their own) until `pred` holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

const std::initializer_list<std::string_view> kNewRecords = {
    "forwarding gossip event (new)", "forwarding doc sync event (new)", "forwarding ContentReady event (new)"};
// What each road does with a message it brings, delivered or dropped.
const std::initializer_list<std::string_view> kGossipRoad = {"forwarding gossip event (new)",
                                                             "deduped gossip event (already seen)"};
const std::initializer_list<std::string_view> kDocumentRoad = {
    "forwarding doc sync event (new)", "forwarding ContentReady event (new)",
    "doc sync event deduped (already seen via gossip)", "ContentReady event deduped"};

class Rooms : public RoomNet {
protected:
    ~Rooms() override {
        if (std::getenv("ROOMS_DUMP")) {
            for (auto& r : cap_.records())
                if (r.level <= logging::Level::Debug) std::fprintf(stderr, "%s\n", logging::format_record(r, false).c_str());
        }
    }
    // Three members, created and joined by invite, and a connected mesh: the creator has both
    // others as neighbours. (The joins announced before a member had any neighbour went nowhere.)
    void three_members() {
        a_ = &create(node(), room_, "Ada");
        b_ = &join(node(), room_, invite(room_, *a_), "Bob");
        c_ = &join(node(), room_, invite(room_, *a_), "Cy");
        using Up = RoomEvent::NeighborUp;
        ASSERT_TRUE(a_->log->wait([](auto& l) { return l.template count_locked<Up>() >= 2; }));
        for (Member* m : {b_, c_}) ASSERT_TRUE(m->log->wait([](auto& l) { return l.template count_locked<Up>() >= 1; }));
    }

    // `n` chat messages from each of the three; returns every text sent.
    std::vector<std::string> exchange(int n) {
        std::vector<std::string> all;
        for (int i = 0; i < n; ++i) {
            for (Member* m : {a_, b_, c_}) {
                all.push_back(m->name + "-" + std::to_string(i));
                send(*m, all.back());
            }
        }
        return all;
    }

    static std::vector<std::string> from_others(const std::vector<std::string>& all, const Member& m) {
        std::vector<std::string> out;
        for (const auto& t : all)
            if (t.rfind(m.name + "-", 0) != 0) out.push_back(t);
        return out;
    }

    logging::Capture cap_;
    TestRoom room_;
    Member* a_ = nullptr;
    Member* b_ = nullptr;
    Member* c_ = nullptr;
};

TEST_F(Rooms, ThreeMembersEachReceiveEveryOtherMembersMessageExactlyOnce) {
    three_members();
    constexpr int kEach = 5;
    const auto all = exchange(kEach);
    for (Member* m : {a_, b_, c_}) {
        ASSERT_TRUE(m->log->wait([&](auto& l) { return l.chat_texts_locked().size() >= 2 * kEach; })) << m->name;
    }
    // Every message reaches each of the two others by both roads: live over the topic, once per
    // member, and by document sync (whose content notices may come more than once).
    constexpr std::size_t kPairs = 3 * kEach * 2;
    const auto by_gossip = [&] { return count_records(cap_, kGossipRoad, kDocTarget); };
    const auto by_document = [&] { return count_records(cap_, kDocumentRoad, kDocTarget); };
    ASSERT_TRUE(eventually([&] {
        return by_gossip() >= kPairs && by_document() >= kPairs &&
               std::all_of(members_.begin(), members_.end(), [&](auto& m) { return stores_messages(*m, all.size()); });
    })) << by_gossip() << " " << by_document();

    // Delivered once, and every other copy dropped.
    EXPECT_EQ(by_gossip(), kPairs);
    EXPECT_EQ(count_records(cap_, kNewRecords, kDocTarget), kPairs);
    for (Member* m : {a_, b_, c_}) {
        EXPECT_EQ(sorted(m->log->chat_texts()), sorted(from_others(all, *m))) << m->name;
    }
    EXPECT_TRUE(cap_.find("supervised task", "kelu_net::supervised").empty());
}

// Above the size at which the topic is fully meshed, not every member is every other's neighbour.
// Members still join each other on every exchange of addresses (each neighbour that comes up
// announces one to the whole room): that must not keep the overlay rebuilding itself.
TEST_F(Rooms, TenMembersReceiveEveryMessageOnceWhileTheirOverlayHoldsStill) {
    constexpr std::size_t kMembers = 10;
    std::vector<Member*> all{&create(node(), room_, "m0")};
    std::mt19937 rng(3);
    for (std::size_t i = 1; i < kMembers; ++i) {
        Member& inviter = *all[std::uniform_int_distribution<std::size_t>(0, all.size() - 1)(rng)];
        all.push_back(&join(node(), room_, invite(room_, inviter), "m" + std::to_string(i)));
    }
    using Up = RoomEvent::NeighborUp;
    using Down = RoomEvent::NeighborDown;
    for (Member* m : all) ASSERT_TRUE(m->log->wait([](auto& l) { return l.template count_locked<Up>() >= 1; })) << m->name;
    const auto downs = [&] {
        std::size_t n = 0;
        for (Member* m : all) n += m->log->count<Down>();
        return n;
    };
    const std::size_t downs_before = downs();

    std::vector<std::string> sent;
    for (std::size_t i = 0; i < 3; ++i) {
        for (Member* m : {all[0], all[4], all[9]}) {
            sent.push_back(m->name + "-" + std::to_string(i));
            send(*m, sent.back());
        }
    }
    for (Member* m : all) {
        const auto expected = sorted(from_others(sent, *m));
        ASSERT_TRUE(m->log->wait([&](auto& l) { return l.chat_texts_locked().size() >= expected.size(); }))
            << m->name << " has " << m->log->chat_texts().size() << " of " << expected.size();
        EXPECT_EQ(sorted(m->log->chat_texts()), expected) << m->name;
        EXPECT_EQ(m->log->lagged, 0u) << m->name;
    }
    // Joined overlays churning on every exchange lost hundreds of neighbours a second.
    EXPECT_LT(downs() - downs_before, kMembers) << "neighbours lost while the messages went round";
}

TEST_F(Rooms, MemberJoiningLaterThroughAnInviteReceivesTheHistoryByDocumentSync) {
    three_members();
    const auto all = exchange(4);
    ASSERT_TRUE(a_->log->wait([&](auto& l) { return l.chat_texts_locked().size() >= 8; }));

    // Invited by a member that did not create the room: its ticket and record are the way in.
    Member& d = join(node(), room_, invite(room_, *b_), "Dee");
    std::vector<std::string> got;
    for (const auto& e : d.history) got.push_back(std::get<RoomEvent::ChatMessage>(e.value).text);
    ASSERT_TRUE(d.log->wait([&](auto& l) { return got.size() + l.chat_texts_locked().size() >= all.size(); }));
    for (auto& t : d.log->chat_texts()) got.push_back(t);
    EXPECT_EQ(sorted(got), sorted(all));

    // And from now on it is live: a new message arrives once, after everything that came before.
    send(*c_, "welcome");
    ASSERT_TRUE(d.log->wait([&](auto& l) {
        auto t = l.chat_texts_locked();
        return std::find(t.begin(), t.end(), "welcome") != t.end();
    }));
    auto texts = d.log->chat_texts();
    EXPECT_EQ(texts.size() + d.history.size(), all.size() + 1);
}

TEST_F(Rooms, MemberRestartingFromItsDataDirectorySeesTheNewestHistory) {
    blobs_test::TempDir dir;
    Node& an = node(dir.path());
    const crypto::Seed seed = an.key.seed();
    Member& a = create(an, room_, "Ada");
    const std::string inv = invite(room_, a);
    Member& b = join(node(), room_, inv, "Bob");

    // 250 messages, most of them from the other member: more than the history holds.
    std::vector<std::string> sent;
    for (int i = 0; i < 240; ++i) {
        sent.push_back("b" + std::to_string(i));
        send(b, sent.back());
    }
    for (int i = 0; i < 10; ++i) {
        sent.push_back("a" + std::to_string(i));
        send(a, sent.back());
    }
    ASSERT_TRUE(a.log->wait([](auto& l) { return l.chat_texts_locked().size() >= 240; }));
    // Every entry and its content in the restarting member's document (no event tells this).
    ASSERT_TRUE(eventually([&] { return stores_messages(a, sent.size()); }));

    a.room->close();
    a.room.reset();
    stop(an);

    Node& again = node(dir.path(), seed);
    ASSERT_EQ(again.id(), an.id());
    Member& back = join(again, room_, inv, "Ada");
    std::vector<std::string> history;
    for (const auto& e : back.history) history.push_back(std::get<RoomEvent::ChatMessage>(e.value).text);
    EXPECT_EQ(history, std::vector<std::string>(sent.end() - 200, sent.end()));
}

TEST_F(Rooms, ForgedMemberListUpdateAndSpoofedAddressRecordAreDropped) {
    three_members();
    const auto& cy = *c_->room->chat();

    // Cy, a member but not the owner, signs a list without Bob with its own key.
    auto forged = kelu_core::room::new_member_list(room_.topic());
    forged.members.push_back({a_->node->id(), "Ada", 1});
    forged.members.push_back({c_->node->id(), "Cy", 1});
    forged.version = 99;
    kelu_core::room::sign_member_list(forged, c_->node->key);
    ASSERT_TRUE(run(kelu_net::gossip::send_member_list(cy, forged)));

    // And tells the room that Bob can be reached at an address of its choosing.
    NodeAddress spoof{b_->node->id(), {kelu_net::endpoint_addr::direct_entry(kelu_net::endpoint_addr::Ipv4Socket{{127, 0, 0, 1}, 9})}};
    auto bytes = kelu_net::gossip::seal_message_inner(
        RoomPayload{RoomPayload::AddrExchange{kelu_net::encode_endpoint_addr(spoof)}}, c_->node->key, room_.room_key());
    ASSERT_TRUE(run(kelu_net::gossip::broadcast(cy, std::move(*bytes))));

    ASSERT_TRUE(eventually([&] {
        return cap_.find("member list update signature verification failed", kGossipTarget).size() >= 2 &&
               cap_.find("dropping addr exchange whose record names another node", kGossipTarget).size() >= 2;
    }));
    for (Member* m : {a_, b_}) {
        EXPECT_EQ(m->log->count<RoomEvent::RemovedFromRoom>(), 0u) << m->name;
        for (const auto& e : m->log->snapshot()) {
            if (const auto* x = std::get_if<RoomEvent::PeerAddrExchanged>(&e.value)) {
                EXPECT_NE(x->endpoint_addr, kelu_net::encode_endpoint_addr(spoof)) << "passed on to " << m->name;
            }
        }
    }
    const auto booked = a_->node->t->address_book()->get(b_->node->id());
    if (booked) {
        EXPECT_FALSE(booked->direct.contains(p2p::SocketAddr(asio::ip::make_address_v4("127.0.0.1"), 9)));
    }

    // The owner's own list, without Cy, is taken: Cy learns it was removed, Bob sees the new list.
    auto real = kelu_core::room::new_member_list(room_.topic());
    real.members.push_back({a_->node->id(), "Ada", 1});
    real.members.push_back({b_->node->id(), "Bob", 1});
    real.version = 5;
    kelu_core::room::sign_member_list(real, room_.owner());
    ASSERT_TRUE(run(kelu_net::gossip::send_member_list(*a_->room->chat(), real)));
    ASSERT_TRUE(c_->log->wait([](auto& l) { return l.template count_locked<RoomEvent::RemovedFromRoom>() == 1; }));
    ASSERT_TRUE(b_->log->wait([&](auto& l) {
        for (const auto& e : l.events)
            if (const auto* u = std::get_if<RoomEvent::MembersUpdated>(&e.value); u && u->member_list == real) return true;
        return false;
    }));
    EXPECT_EQ(b_->log->count<RoomEvent::RemovedFromRoom>(), 0u);
}

TEST_F(Rooms, ClosedRoomStopsItsTasksAndLeavesTheTopic) {
    three_members();
    auto b_chat = b_->room->chat();

    // Bob leaves by closing; Cy's handle is simply dropped.
    b_->room->close();
    c_->room.reset();
    for (Member* m : {b_, c_}) ASSERT_TRUE(m->log->wait([](auto& l) { return l.ended; })) << m->name;
    ASSERT_TRUE(eventually([&] { return cap_.find("receive_loop cancelled", kGossipTarget).size() == 2; }));
    // Both left the topic: the creator saw them go.
    ASSERT_TRUE(a_->log->wait([](auto& l) { return l.template count_locked<RoomEvent::NeighborDown>() >= 2; }));

    auto sent = run(kelu_net::gossip::announce_leave(*b_chat));
    ASSERT_FALSE(sent);
    EXPECT_EQ(to_string(sent.error()), "iroh error: not subscribed to the topic");
    EXPECT_TRUE(b_chat->is_closed());
    auto late = b_->room->subscribe();
    EXPECT_TRUE(run(late.recv()).is_closed());

    // The creator carries on; nothing it sends reaches the closed rooms' logs.
    send(*a_, "still here");
    EXPECT_TRUE(b_->log->chat_texts().empty());
    EXPECT_TRUE(cap_.find("supervised task", "kelu_net::supervised").empty());
}

}  // namespace
