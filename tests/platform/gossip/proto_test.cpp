// The protocol core against a simulated network: membership shape, exactly-once delivery, repair
// after loss and failures, and the bounds on what a peer can make a node remember.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>

#include "sim.h"

using namespace gossip_sim;

#ifndef SEEDS
#define SEEDS 6u
#endif

namespace {

// Nodes 0..n-1; each joins through one random earlier node, one after another.
void grow(Sim& sim, std::uint32_t n, std::mt19937& rng) {
    sim.add(0);
    for (std::uint32_t i = 1; i < n; ++i) {
        sim.add(i);
        sim.join(i, {std::uniform_int_distribution<std::uint32_t>(0, i - 1)(rng)});
        sim.run_for(50ms);
    }
    sim.run_for(3s);
}

// How often each live node other than `sender` got each of the `count` messages numbered from `first`.
void expect_each_once(Sim& sim, const NodeId& sender, std::uint32_t first, std::uint32_t count) {
    for (auto& [id, n] : sim.nodes()) {
        if (sim.dead(id) || id == sender) continue;
        std::map<base::Bytes, int> got;
        for (auto& d : n.delivered) ++got[*d.content];
        for (std::uint32_t m = first; m < first + count; ++m) {
            auto it = got.find(*content(m));
            ASSERT_TRUE(it != got.end()) << "node " << int(id[3]) << " missed message " << m;
            EXPECT_EQ(it->second, 1) << "node " << int(id[3]) << " got message " << m << " " << it->second << " times";
        }
    }
}

}  // namespace

TEST(GossipProto, SmallTopicBecomesFullyConnected) {
    for (std::uint32_t n : {2u, 3u, 5u, 8u}) {
        Sim sim(n);
        sim.add(0);
        for (std::uint32_t i = 1; i < n; ++i) {
            sim.add(i);
            sim.join(i, {0});
            sim.run_for(20ms);
        }
        sim.run_for(5s);
        for (std::uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(sim.at(i).topic->active_view().size(), n - 1) << "node " << i << " of " << n;
            EXPECT_EQ(sim.at(i).neighbours.size(), n - 1) << "events disagree with the view";
        }
    }
}

TEST(GossipProto, LargeTopicKeepsSmallSymmetricViewsAndStaysConnected) {
    Sim sim(11);
    std::mt19937 rng(5);
    grow(sim, 120, rng);
    Config cfg;
    std::size_t max_active = std::max(cfg.active_view_capacity, cfg.full_mesh_threshold - 1);
    for (auto& [id, n] : sim.nodes()) {
        const auto& active = n.topic->active_view();
        EXPECT_GE(active.size(), 1u);
        EXPECT_LE(active.size(), max_active);
        EXPECT_LE(n.topic->passive_view().size(), cfg.passive_view_capacity);
        // Links are two-way.
        for (const auto& p : active) EXPECT_TRUE(sim.nodes().at(p).topic->is_active(id));
        EXPECT_EQ(n.neighbours, std::set<NodeId>(active.begin(), active.end()));
    }
    EXPECT_TRUE(sim.connected_without(~0u));
}

class GossipProtoSeeds : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(GossipProtoSeeds, EveryMemberReceivesEveryBroadcastOnceAndPushesFollowATree) {
    Sim sim(GetParam());
    std::mt19937 rng(GetParam() + 100);
    const std::uint32_t n = 100;
    grow(sim, n, rng);
    // The first messages shape the tree (duplicates are pruned).
    for (std::uint32_t m = 0; m < 5; ++m) {
        sim.broadcast(7, content(m));
        sim.run_for(1s);
    }
    expect_each_once(sim, node(7), 0, 5);
    std::size_t before = 0;
    for (auto& [id, nd] : sim.nodes()) before += nd.gossip_sent;
    sim.broadcast(7, content(100));
    sim.run_for(1s);
    std::size_t pushes = 0;
    for (auto& [id, nd] : sim.nodes()) pushes += nd.gossip_sent;
    pushes -= before;
    expect_each_once(sim, node(7), 100, 1);
    // A spanning tree needs n - 1 pushes; allow a few redundant links still being pruned.
    EXPECT_LE(pushes, n - 1 + n / 10);
}

TEST_P(GossipProtoSeeds, PushesLostWithFailedLinksAreRepaired) {
    Sim sim(GetParam());
    std::mt19937 rng(GetParam() + 200);
    grow(sim, 80, rng);
    sim.link_failure = 0.01;
    for (std::uint32_t m = 0; m < 30; ++m) {
        sim.broadcast(m % 80, content(m));
        sim.run_for(20ms);
    }
    sim.link_failure = 0;
    sim.run_for(5s);
    EXPECT_GE(sim.links_broken(), 5u);
    for (auto& [id, n] : sim.nodes()) {
        std::map<base::Bytes, int> got;
        for (auto& d : n.delivered) ++got[*d.content];
        for (std::uint32_t m = 0; m < 30; ++m) {
            if (id == node(m % 80)) continue;
            EXPECT_EQ(got[*content(m)], 1) << "node " << int(id[3]) << " message " << m;
        }
    }
}

TEST_P(GossipProtoSeeds, IntermediateMembersThatFailMidStreamLoseNothingForTheRest) {
    Sim sim(GetParam());
    std::mt19937 rng(GetParam() + 300);
    grow(sim, 60, rng);
    std::vector<std::uint32_t> order(59);
    std::iota(order.begin(), order.end(), 1u);
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t next = 0;
    for (std::uint32_t m = 0; m < 40; ++m) {
        sim.broadcast(0, content(m));
        if (m % 8 == 4) {
            // A member whose loss leaves the others connected: repair must route around it.
            while (next < order.size()) {
                const std::uint32_t k = order[next++];
                if (sim.connected_without(k)) {
                    sim.kill(k);
                    break;
                }
            }
        }
        sim.run_for(5ms);
    }
    sim.run_for(10s);
    expect_each_once(sim, node(0), 0, 40);
    EXPECT_TRUE(sim.connected_without(~0u));
}

INSTANTIATE_TEST_SUITE_P(Seeds, GossipProtoSeeds, ::testing::Range(1u, SEEDS));

TEST(GossipProto, LeavingTellsNeighboursWhoForgetTheNode) {
    Sim sim(15);
    sim.add(0);
    for (std::uint32_t i = 1; i < 5; ++i) {
        sim.add(i);
        sim.join(i, {0});
    }
    sim.run_for(2s);
    ASSERT_EQ(sim.at(1).topic->active_view().size(), 4u);
    sim.quit(3);
    sim.run_for(1s);
    for (std::uint32_t i : {0u, 1u, 2u, 4u}) {
        EXPECT_FALSE(sim.at(i).topic->is_active(node(3)));
        EXPECT_FALSE(sim.at(i).neighbours.count(node(3)));
        EXPECT_EQ(sim.at(i).topic->active_view().size(), 3u) << "the others stay fully linked";
    }
}

TEST(GossipProto, JoinThroughUnreachablePeerLeavesNothingPending) {
    Sim sim(16);
    sim.add(0);
    sim.join(0, {42});
    sim.run_for(1s);
    EXPECT_FALSE(sim.at(0).topic->wants(node(42)));
    EXPECT_TRUE(sim.at(0).topic->active_view().empty());
}

TEST(GossipProto, MemberLeftWithoutNeighboursJoinsAgainThroughItsJoinPeers) {
    Sim sim(18);
    sim.add(0);
    sim.add(1);
    // The bootstrap peer is not there yet: the first join fails.
    sim.kill(0);
    sim.join(1, {0});
    sim.run_for(500ms);
    EXPECT_TRUE(sim.at(1).topic->active_view().empty());
    sim.revive(0);
    sim.run_for(3s);
    EXPECT_EQ(sim.at(1).topic->active_view(), std::vector<NodeId>{node(0)});
    // The link fails later: both sides are alone, and the joining side joins again.
    sim.break_link(0, 1);
    sim.run_for(100ms);
    EXPECT_TRUE(sim.at(0).topic->active_view().empty());
    sim.run_for(3s);
    EXPECT_EQ(sim.at(0).topic->active_view(), std::vector<NodeId>{node(1)});
    EXPECT_EQ(sim.at(1).topic->active_view(), std::vector<NodeId>{node(0)});
}

TEST(GossipProto, MemberCutOffWithMessagesInFlightCatchesUpWhenItRelinks) {
    Sim sim(19);
    for (std::uint32_t i = 0; i < 4; ++i) sim.add(i);
    for (std::uint32_t i = 1; i < 4; ++i) sim.join(i, {0});
    sim.run_for(2s);
    ASSERT_EQ(sim.at(1).topic->active_view().size(), 3u);
    // Member 1 is cut off while the message is on its way to it.
    sim.broadcast(0, content(1));
    sim.cut(1, true);
    sim.run_for(500ms);
    EXPECT_TRUE(sim.at(1).delivered.empty());
    EXPECT_TRUE(sim.at(1).topic->active_view().empty());
    // Once reachable, it joins again through its bootstrap peer, which announces what it
    // received since shortly before the failure.
    sim.cut(1, false);
    sim.run_for(5s);
    EXPECT_FALSE(sim.at(1).topic->active_view().empty());
    ASSERT_EQ(sim.at(1).delivered.size(), 1u);
    EXPECT_EQ(*sim.at(1).delivered[0].content, *content(1));
}

// Members of a topic ask to join each other again and again (every exchange of addresses does):
// that must leave a settled overlay as it is, above the full-mesh size too, where not every
// member can be a neighbour of every other.
TEST(GossipProto, JoiningMembersOfTheTopicAgainLeavesSettledViewsAlone) {
    for (std::uint32_t n : {6u, 12u, 30u}) {
        Sim sim(40 + n);
        std::mt19937 rng(n);
        grow(sim, n, rng);
        sim.run_for(5s);
        std::map<NodeId, std::vector<NodeId>> views;
        std::size_t lost = 0;
        for (auto& [id, nd] : sim.nodes()) {
            views[id] = nd.topic->active_view();
            lost += nd.neighbours_lost;
        }
        for (int round = 0; round < 3; ++round) {
            // Everyone at once, so requests cross.
            for (std::uint32_t i = 0; i < n; ++i) {
                std::vector<std::uint32_t> others;
                for (std::uint32_t k = 0; k < n; ++k)
                    if (k != i) others.push_back(k);
                sim.join(i, others);
            }
            sim.run_for(2s);
        }
        std::size_t lost_after = 0;
        for (auto& [id, nd] : sim.nodes()) {
            lost_after += nd.neighbours_lost;
            for (const auto& p : nd.topic->active_view()) EXPECT_TRUE(sim.nodes().at(p).topic->is_active(id));
            if (n > 8) continue;
            // A topic of full-mesh size stays fully connected.
            EXPECT_EQ(nd.topic->active_view().size(), n - 1) << "node " << int(id[3]) << " of " << n;
        }
        EXPECT_EQ(lost_after, lost) << n << " members: neighbours dropped by joins of members";
        EXPECT_TRUE(sim.connected_without(~0u));
        sim.broadcast(0, content(1));
        sim.run_for(1s);
        expect_each_once(sim, node(0), 1, 1);
    }
}

TEST(GossipProto, FirstJoinGetsNoHistoryAndTheContactSharesItsView) {
    Sim sim(20);
    for (std::uint32_t i = 0; i < 6; ++i) sim.add(i);
    for (std::uint32_t i = 1; i < 5; ++i) sim.join(i, {0});
    sim.run_for(2s);
    sim.broadcast(0, content(7));
    sim.run_for(1s);
    sim.join(5, {1});
    sim.run_for(3s);
    EXPECT_TRUE(sim.at(5).delivered.empty()) << "a new member gets only what is sent after it joined";
    const auto& a = sim.at(5).topic->active_view();
    const auto& p = sim.at(5).topic->passive_view();
    EXPECT_EQ(a.size() + p.size(), 5u) << "knows every other member";
}

TEST(GossipProto, TwoMembersThatJoinEachOtherAtOnceEndUpNeighbours) {
    Sim sim(17);
    sim.add(0);
    sim.add(1);
    sim.join(0, {1});
    sim.join(1, {0});
    sim.run_for(1s);
    EXPECT_EQ(sim.at(0).topic->active_view(), std::vector<NodeId>{node(1)});
    EXPECT_EQ(sim.at(1).topic->active_view(), std::vector<NodeId>{node(0)});
    EXPECT_EQ(sim.at(0).neighbours.size(), 1u);
}

// ---- single-topic checks without the simulator

namespace {

struct One {
    explicit One(Config cfg = {}) : t(gossip::TopicId{9}, node(1), cfg, 1) {}

    Topic t;
    Outputs out;
    Instant now{};

    // The nodes join through this one and become its neighbours.
    void joined(std::initializer_list<std::uint32_t> ids) {
        for (auto i : ids) t.on_message(node(i), gossip::Join{}, now, out);
        out.clear();
    }

    template <class T>
    std::vector<T> take() {
        std::vector<T> v;
        for (auto& o : out)
            if (auto* x = std::get_if<T>(&o)) v.push_back(*x);
        return v;
    }
    std::vector<SendTo> sends() { return take<SendTo>(); }
};

}  // namespace

TEST(GossipProto, AnnouncementsOfUnknownIdsAreBounded) {
    Config cfg;
    cfg.max_missing = 100;
    cfg.max_announcers = 3;
    Topic t(gossip::TopicId{9}, node(1), cfg, 1);
    Outputs out;
    Instant now{};
    t.on_message(node(2), gossip::Join{}, now, out);
    ASSERT_TRUE(t.is_active(node(2)));
    for (int round = 0; round < 5; ++round) {
        gossip::IHave m;
        for (int i = 0; i < 1000; ++i) {
            gossip::MessageId id{};
            id[0] = static_cast<std::uint8_t>(round);
            id[1] = static_cast<std::uint8_t>(i);
            id[2] = static_cast<std::uint8_t>(i >> 8);
            m.ids.push_back(id);
        }
        t.on_message(node(2), m, now, out);
    }
    EXPECT_EQ(t.missing_count(), 100u);
    // They expire.
    for (int s = 0; s < 40; ++s) {
        now += 1s;
        out.clear();
        t.on_timer(Housekeeping{}, now, out);
    }
    EXPECT_EQ(t.missing_count(), 0u);
}

TEST(GossipProto, RememberedIdsAreBoundedAndAnOwnBroadcastIsNotDeliveredBack) {
    Config cfg;
    cfg.max_message_ids = 50;
    Topic t(gossip::TopicId{9}, node(1), cfg, 1);
    Outputs out;
    Instant now{};
    t.on_message(node(2), gossip::Join{}, now, out);
    for (std::uint32_t i = 0; i < 200; ++i) t.on_message(node(2), gossip::Push{content(i)}, now, out);
    EXPECT_EQ(t.remembered_ids(), 50u);
    out.clear();
    t.broadcast(content(1000), now, out);
    t.on_message(node(2), gossip::Push{content(1000)}, now, out);
    for (auto& o : out) EXPECT_FALSE(std::holds_alternative<Delivered>(o));
}

TEST(GossipProto, DuplicatePushPrunesTheLinkAndGraftRestoresIt) {
    One o;
    o.t.on_message(node(2), gossip::Join{}, o.now, o.out);
    o.t.on_message(node(3), gossip::Join{}, o.now, o.out);
    o.out.clear();
    o.t.on_message(node(2), gossip::Push{content(1)}, o.now, o.out);
    EXPECT_TRUE(o.t.is_eager(node(3)));
    o.out.clear();
    o.t.on_message(node(3), gossip::Push{content(1)}, o.now, o.out);
    auto s = o.sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, node(3));
    EXPECT_TRUE(std::holds_alternative<gossip::Prune>(s[0].message));
    EXPECT_TRUE(o.t.is_lazy(node(3)));
    // A graft from the lazy neighbour makes it eager again and answers from the cache.
    o.out.clear();
    o.t.on_message(node(3), gossip::Graft{gossip::message_id(o.t.id(), *content(1))}, o.now, o.out);
    EXPECT_TRUE(o.t.is_eager(node(3)));
    s = o.sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<gossip::Push>(s[0].message));
}

TEST(GossipProto, MissingMessageIsGraftedFromAnnouncersInTurn) {
    One o;
    o.t.on_message(node(2), gossip::Join{}, o.now, o.out);
    o.t.on_message(node(3), gossip::Join{}, o.now, o.out);
    const auto id = gossip::message_id(o.t.id(), *content(5));
    o.out.clear();
    o.t.on_message(node(2), gossip::IHave{{id}}, o.now, o.out);
    o.t.on_message(node(3), gossip::IHave{{id}}, o.now, o.out);
    std::size_t graft_timers = 0;
    for (auto& t : o.take<ScheduleTimer>()) graft_timers += std::holds_alternative<GraftTimer>(t.timer);
    EXPECT_EQ(graft_timers, 1u);
    std::vector<NodeId> grafted;
    for (int i = 0; i < 3; ++i) {
        o.out.clear();
        o.now += 200ms;
        o.t.on_timer(GraftTimer{id}, o.now, o.out);
        for (auto& s : o.sends())
            if (std::holds_alternative<gossip::Graft>(s.message)) grafted.push_back(s.to);
    }
    // Each announcer in turn, then the first again (its answer may have been lost).
    EXPECT_EQ(grafted, (std::vector<NodeId>{node(2), node(3), node(2)}));
    // The message arrives: nothing more is asked.
    o.t.on_message(node(3), gossip::Push{content(5)}, o.now, o.out);
    EXPECT_EQ(o.t.missing_count(), 0u);
}

TEST(GossipProto, ForwardJoinWalkLengthIsCappedWhateverThePeerSends) {
    One o;
    for (std::uint32_t i = 2; i < 12; ++i) o.t.on_message(node(i), gossip::Join{}, o.now, o.out);
    o.out.clear();
    o.t.on_message(node(2), gossip::ForwardJoin{node(50), 255, {}}, o.now, o.out);
    for (auto& s : o.sends()) {
        if (auto* fj = std::get_if<gossip::ForwardJoin>(&s.message)) {
            EXPECT_LT(fj->ttl, Config{}.active_random_walk_length);
        }
    }
}

TEST(GossipProto, ContentCacheHoldsNoMoreMessagesThanIdsRemembered) {
    // Tiny messages weigh nothing against the cache's byte bound; their number must be bounded
    // all the same.
    Config cfg;
    cfg.max_message_ids = 50;
    One o(cfg);
    o.joined({2});
    for (std::uint32_t i = 0; i < 200; ++i) o.t.on_message(node(2), gossip::Push{content(i, 4)}, o.now, o.out);
    auto answers = [&](std::uint32_t i) {
        o.out.clear();
        o.t.on_message(node(2), gossip::Graft{gossip::message_id(o.t.id(), *content(i, 4))}, o.now, o.out);
        auto s = o.sends();
        return std::count_if(s.begin(), s.end(), [](const SendTo& m) { return std::holds_alternative<gossip::Push>(m.message); });
    };
    EXPECT_EQ(answers(0), 0) << "the oldest content is still held";
    EXPECT_EQ(answers(199), 1);
}

TEST(GossipProto, ShufflesNamingStrangersGetFewRepliesEachNeedingADial) {
    // A shuffle's reply goes to the walk's origin, whoever the shuffle names: every new name is a
    // connection to make. A neighbour sending many must not make this node dial that many.
    One o;
    o.joined({2});
    std::size_t replies = 0;
    for (std::uint32_t i = 0; i < 200; ++i) {
        o.out.clear();
        gossip::Shuffle m;
        m.origin = gossip::PeerInfo{node(1000 + i), {}};
        m.nodes.push_back(gossip::PeerInfo{node(5000 + i), {}});
        o.t.on_message(node(2), m, o.now, o.out);
        for (auto& s : o.sends()) replies += std::holds_alternative<gossip::ShuffleReply>(s.message) && s.to != node(2);
        o.now += 10ms;
    }
    EXPECT_LE(replies, Config{}.max_shuffle_replies);
    // A shuffle from a neighbour is answered all the same.
    o.out.clear();
    gossip::Shuffle own;
    own.origin = gossip::PeerInfo{node(2), {}};
    own.nodes.push_back(gossip::PeerInfo{node(9000), {}});
    o.t.on_message(node(2), own, o.now, o.out);
    auto s = o.sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<gossip::ShuffleReply>(s[0].message));
    // Later on, strangers are answered again.
    o.now += Config{}.shuffle_interval;
    o.out.clear();
    gossip::Shuffle later;
    later.origin = gossip::PeerInfo{node(7000), {}};
    later.nodes.push_back(gossip::PeerInfo{node(7001), {}});
    o.t.on_message(node(2), later, o.now, o.out);
    EXPECT_EQ(o.sends().size(), 1u);
}

TEST(GossipProto, NeighbourFloodingAnnouncementsLeavesRoomForTheOthers) {
    Config cfg;
    cfg.max_missing = 100;
    One o(cfg);
    o.joined({2, 3});
    auto& [t, out, now] = o;
    // Node 2 announces more ids than the table holds, none of which it will deliver.
    gossip::IHave flood;
    for (int i = 0; i < 1000; ++i) {
        gossip::MessageId id{};
        id[0] = 0xEE;
        id[1] = static_cast<std::uint8_t>(i);
        id[2] = static_cast<std::uint8_t>(i >> 8);
        flood.ids.push_back(id);
    }
    t.on_message(node(2), flood, now, out);
    EXPECT_EQ(t.missing_count(), 100u);
    // Node 3 announces a message this node misses: it is still asked for it.
    const auto id = gossip::message_id(t.id(), *content(5));
    out.clear();
    t.on_message(node(3), gossip::IHave{{id}}, now, out);
    EXPECT_EQ(t.missing_count(), 100u);
    bool grafted = false;
    for (int round = 0; round < 3 && !grafted; ++round) {
        now += 100ms;
        std::vector<Timer> due;
        for (auto& o : out)
            if (auto* s = std::get_if<ScheduleTimer>(&o); s && s->at <= now) due.push_back(s->timer);
        out.clear();
        for (auto& d : due) t.on_timer(d, now, out);
        for (auto& o : out)
            if (auto* s = std::get_if<SendTo>(&o))
                grafted = grafted || (s->to == node(3) && std::holds_alternative<gossip::Graft>(s->message) &&
                                      std::get<gossip::Graft>(s->message).id == id);
    }
    EXPECT_TRUE(grafted) << "a flood of announcements from one neighbour shut out the others";
}
