// The overlay over real QUIC connections on loopback: several nodes in one process, each with its
// endpoint, router and overlay. Tests wait on events (with a deadline), never on fixed sleeps.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <source_location>

#include "platform/crypto/crypto.h"
#include "platform/gossip/gossip.h"
#include "platform/log/log.h"
#include "platform/p2p/framing.h"
#include "platform/p2p/router.h"
#include "platform/rt/rt.h"

namespace {

using namespace std::chrono_literals;
using gossip::NodeId;
using gossip::TopicId;

// The helpers, the tests and the hand-made frames below all use this one topic, so any two nodes
// that subscribe can end up in the same overlay.
const TopicId kTopic = [] {
    TopicId t{};
    t.fill(0x42);
    return t;
}();

base::Bytes msg(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Everything one subscription reported, in order, filled by a task that reads its receiver.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, NodeId>> received;  // content, delivered from
    std::set<NodeId> neighbours;
    // `ups` only grows, while `neighbours` shrinks again on a down event, so `ups` still shows a
    // link that lasted only a moment.
    int ups = 0, downs = 0, lagged = 0, errors = 0;
    bool ended = false;

    // An item has two layers: an empty optional means the subscription ended, and a filled one
    // holds either an error or an event. The tests run in that order because each dereference is
    // valid only once the layer above it has been checked.
    void add(const std::optional<gossip::Result<gossip::Event>>& item) {
        std::lock_guard lk(mu);
        if (!item) {
            ended = true;
        } else if (!*item) {
            ++errors;
        } else if (auto* r = std::get_if<gossip::Received>(&**item)) {
            received.emplace_back(text(r->content), r->delivered_from);
        } else if (auto* u = std::get_if<gossip::NeighborUp>(&**item)) {
            ++ups;
            neighbours.insert(u->node);
        } else if (auto* d = std::get_if<gossip::NeighborDown>(&**item)) {
            ++downs;
            neighbours.erase(d->node);
        } else {
            // Whatever is none of the three event types above is counted here, which is how a
            // Lagged event gets recorded.
            ++lagged;
        }
        // Waiters have different predicates, so all of them are woken after any item and each
        // decides for itself.
        cv.notify_all();
    }

    // Waits until `pred` (called under the lock) holds; false after `limit`.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return pred(*this); });
    }

    // Takes the lock itself, so it is for use outside wait() predicates. It compares content
    // alone, which is why tests give their messages distinct texts.
    std::size_t count(const std::string& content) {
        std::lock_guard lk(mu);
        return static_cast<std::size_t>(std::count_if(received.begin(), received.end(),
                                                       [&](const auto& r) { return r.first == content; }));
    }
};

// The coroutine owns the receiver, so destroying the task also drops the subscription's receiver.
// The shared pointer keeps the log alive for as long as the task may write to it.
rt::Task<void> collect(gossip::Receiver rx, std::shared_ptr<Log> log) {
    for (;;) {
        auto item = co_await rx.recv();
        log->add(item);
        // The empty item is logged before the task returns, so `ended` is set by the time reading
        // stops.
        if (!item) co_return;
    }
}

// Members are destroyed from the bottom up, so the reader's handle goes before the log, the
// overlay, the router and the endpoint.
struct Node {
    p2p::Endpoint ep;
    p2p::Router router;
    gossip::Gossip gossip;
    // Empty until subscribe() succeeds, so broadcast() must not be called on a node before that.
    std::optional<gossip::Sender> sender;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    rt::JoinHandle<void> reader;
    // Cleared by stop(). A stopped node stays in `nodes_`, so pointers to it and its log remain
    // valid, and the mesh and delivery checks skip it by this flag.
    bool alive = true;

    NodeId id() const { return ep.node_id(); }
};

// The relay URL is left empty, so a peer given this record has just the bound socket addresses to
// dial.
p2p::EndpointAddr addr_of(const p2p::Endpoint& ep) { return {ep.node_id(), std::nullopt, ep.bound_addrs()}; }

class GossipNet : public ::testing::Test {
protected:
    GossipNet() : rt_(4) {}
    // The body runs before any member is destroyed, so the runtime can still drive the shutdowns.
    // Nodes a test has already stopped are skipped inside stop().
    ~GossipNet() override {
        for (auto& n : nodes_) stop(*n);
        for (auto& e : raw_) rt::block_on(rt_, e.close());
    }

    static gossip::Config config() {
        gossip::Config cfg;
        cfg.max_message_size = 64 * 1024;
        return cfg;
    }

    static p2p::EndpointConfig loopback() {
        p2p::EndpointConfig ecfg;
        // Port 0 lets the system choose a free port, so many endpoints can live in one process
        // without clashing.
        ecfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        ecfg.bind_v6.reset();
        return ecfg;
    }

    // An endpoint without a router, for a peer that speaks the wire protocol by hand.
    p2p::Endpoint raw_endpoint() {
        auto ep = p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), loopback());
        // Throws because gtest's ASSERT macros work only in functions returning void.
        if (!ep) throw std::runtime_error("bind failed");
        // The copy kept here lets the destructor close the endpoint after the test has finished
        // with its own.
        raw_.push_back(*ep);
        return *ep;
    }

    // Brings up a node that accepts gossip connections but is in no topic yet. Subscribing is a
    // separate step, so a test can decide who joins when.
    Node& add(gossip::Config cfg = config()) {
        auto ep = p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), loopback());
        EXPECT_TRUE(ep.has_value());
        auto n = std::make_unique<Node>();
        n->ep = *ep;
        // The overlay has to exist before the router is built, because the router is handed its
        // protocol handler.
        n->gossip = gossip::Gossip::spawn(n->ep, cfg);
        n->router = p2p::RouterBuilder(n->ep).accept(std::string(gossip::kAlpn), n->gossip.protocol_handler()).spawn();
        // Nodes are held through pointers, so the reference returned here stays valid when later
        // calls make the vector grow.
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

    // Tells `n` where the bootstrap peers are (as the node's address registration does), then
    // subscribes and starts reading events.
    void subscribe(Node& n, const std::vector<Node*>& bootstrap, const TopicId& topic = kTopic) {
        std::vector<NodeId> ids;
        for (auto* b : bootstrap) {
            // The subscription is given bare ids, so the addresses must be in the book before it
            // starts, or there would be nothing to dial.
            n.ep.address_book()->insert(addr_of(b->ep));
            ids.push_back(b->id());
        }
        auto sub = run(n.gossip.subscribe(topic, ids));
        // A failed ASSERT leaves this helper but not the calling test, which then goes on with a
        // node that has no sender.
        ASSERT_TRUE(sub) << to_string(sub.error());
        n.sender = sub->sender;
        // The abort-on-drop handle is what lets `reader = {}` end the task and release the
        // receiver.
        n.reader = rt::spawn(rt_.executor(), collect(std::move(sub->receiver), n.log), rt::AbortOnDrop::Yes);
    }

    void broadcast(Node& n, const std::string& content) {
        auto r = run(n.sender->broadcast(msg(content)));
        ASSERT_TRUE(r) << to_string(r.error());
    }

    // Closes the node's router (and so its endpoint): its peers see the connections end.
    void stop(Node& n) {
        if (!n.alive) return;
        // Set before the shutdowns, so a second call, such as the destructor's after a test
        // stopped the node itself, does nothing.
        n.alive = false;
        rt::block_on(rt_, n.router.shutdown());
        rt::block_on(rt_, n.gossip.shutdown());
        // Dropped last, so the reader can still log what the overlay delivers while it closes.
        n.reader = {};
    }

    template <class T>
    T run(rt::Task<T> task, std::chrono::milliseconds limit = 20s,
          std::source_location where = std::source_location::current()) {
        // There are two layers of result. Running out of time throws, while an error inside T is
        // returned untouched for the test to examine. The source location is a default argument,
        // so it names the line that called run().
        auto r = rt::block_on(rt_, rt::timeout(limit, std::move(task)));
        if (!r) throw std::runtime_error("timed out at line " + std::to_string(where.line()));
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // Whether the live nodes' neighbour sets (from their events) form one connected graph in
    // which every link is reported on both ends.
    bool meshed() {
        // Takes a snapshot one node at a time, so it may mix slightly different moments. That is
        // fine under poll(), which simply asks again.
        std::map<NodeId, std::set<NodeId>> g;
        for (auto& n : nodes_) {
            if (!n->alive) continue;
            std::lock_guard lk(n->log->mu);
            g[n->id()] = n->log->neighbours;
        }
        // A neighbour missing from the map, such as a stopped node, counts as not meshed, so this
        // also waits until peers have noticed a departure. The count() check comes first because
        // `g[p]` would insert the missing key while the map is being walked.
        for (auto& [id, ns] : g)
            for (auto& p : ns)
                if (!g.count(p) || !g[p].count(id)) return false;
        // Walks the links from the first node and compares how many were reached. With four nodes
        // linked as A-B and C-D, it reaches 2 of 4 and returns false. A lone node passes at once.
        // At least one live node is required, since an empty map has no first element.
        std::set<NodeId> seen{g.begin()->first};
        std::vector<NodeId> todo{g.begin()->first};
        while (!todo.empty()) {
            auto id = todo.back();
            todo.pop_back();
            for (auto& p : g[id])
                if (seen.insert(p).second) todo.push_back(p);
        }
        return seen.size() == g.size();
    }

    // Three nodes in one topic, the last two joined through the first, linked up.
    std::array<Node*, 3> three(gossip::Config cfg = config()) {
        auto& a = add(cfg);
        auto& b = add(cfg);
        auto& c = add(cfg);
        // The first node subscribes before the others, so it is already in the topic when they try
        // to join through it.
        subscribe(a, {});
        subscribe(b, {&a});
        subscribe(c, {&a});
        // This proves only that the graph is connected: two nodes each linked to the first are
        // enough. A test that needs all three links must wait for them itself.
        EXPECT_TRUE(wait_meshed());
        return {&a, &b, &c};
    }

    // For conditions no event announces: checks every 10 ms, up to `limit`.
    template <class Pred>
    bool poll(Pred pred, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The condition is checked before the deadline, so one that already holds succeeds without
        // sleeping.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    bool wait_meshed(std::chrono::milliseconds limit = 20s) { return poll([&] { return meshed(); }, limit); }

    // Every live node other than the sender of each message has it exactly once.
    void expect_all_once(const std::vector<std::pair<Node*, std::string>>& sent) {
        for (auto& n : nodes_) {
            if (!n->alive) continue;
            for (auto& [from, content] : sent) {
                if (from == n.get()) {
                    EXPECT_EQ(n->log->count(content), 0u) << "own message delivered back";
                    continue;
                }
                EXPECT_EQ(n->log->count(content), 1u) << content;
            }
        }
    }

    // The limit applies to each node in turn, not to the whole call. False comes with a recorded
    // failure, and the caller's ASSERT is what ends the test.
    bool wait_all_received(const std::vector<std::pair<Node*, std::string>>& sent, std::chrono::milliseconds limit = 20s) {
        for (auto& n : nodes_) {
            if (!n->alive) continue;
            std::multiset<std::string> want;
            for (auto& [from, content] : sent)
                if (from != n.get()) want.insert(content);
            bool ok = n->log->wait(
                [&](Log& l) {
                    // Checks presence only. With m0 and m1 wanted and m0 received twice, `found`
                    // is 1 of 2 and the wait goes on. Duplicates are left to expect_all_once().
                    std::size_t found = 0;
                    for (auto& w : std::set<std::string>(want.begin(), want.end()))
                        found += std::any_of(l.received.begin(), l.received.end(),
                                             [&](const auto& r) { return r.first == w; });
                    return found == std::set<std::string>(want.begin(), want.end()).size();
                },
                limit);
            if (!ok) {
                // wait() has released the lock, so it is taken again to read the log. A message
                // that arrived in between is no longer listed as missing.
                std::lock_guard lk(n->log->mu);
                std::string missing;
                for (auto& w : std::set<std::string>(want.begin(), want.end()))
                    if (std::none_of(n->log->received.begin(), n->log->received.end(),
                                     [&](const auto& r) { return r.first == w; }))
                        missing += w + " ";
                ADD_FAILURE() << "node " << p2p::short_id(n->id()) << " with " << n->log->neighbours.size()
                              << " neighbours misses " << missing;

                return false;
            }
        }
        return true;
    }

    // Declared first and so destroyed last: the nodes and endpoints below it go while the runtime
    // still exists.
    rt::Runtime rt_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<p2p::Endpoint> raw_;
};

}  // namespace

TEST_F(GossipNet, ThreeNodesMeshFullyAndReceiveEveryBroadcastOnce) {
    auto [pa, pb, pc] = three();
    auto &a = *pa, &b = *pb, &c = *pc;
    // three() settles for a connected graph, so the full mesh of two neighbours per node is
    // awaited separately here.
    for (auto* n : {&a, &b, &c})
        ASSERT_TRUE(n->log->wait([](Log& l) { return l.neighbours.size() == 2; })) << "a small topic meshes fully";
    std::vector<std::pair<Node*, std::string>> sent;
    for (int i = 0; i < 5; ++i) {
        for (auto* n : {&a, &b, &c}) {
            // Round number and sender id together make every text distinct, as counting by content
            // requires.
            sent.emplace_back(n, "m" + std::to_string(i) + "-" + p2p::short_id(n->id()));
            broadcast(*n, sent.back().second);
        }
    }
    ASSERT_TRUE(wait_all_received(sent));
    // A last round from everyone: copies of the earlier ones still in flight would come before it.
    std::vector<std::pair<Node*, std::string>> last;
    for (auto* n : {&a, &b, &c}) {
        last.emplace_back(n, "last-" + p2p::short_id(n->id()));
        broadcast(*n, last.back().second);
    }
    ASSERT_TRUE(wait_all_received(last));
    expect_all_once(sent);
    expect_all_once(last);
    // Delivered by a neighbour, never by itself.
    for (auto* n : {&a, &b, &c})
        for (auto& [content, from] : n->log->received) EXPECT_NE(from, n->id());
}

TEST_F(GossipNet, TwentyNodesReceiveEveryBroadcastOnceWithoutAFullMesh) {
    // A fixed seed repeats the same choice of bootstrap peers on each run with a given standard
    // library.
    std::mt19937 rng(20);
    subscribe(add(), {});
    for (int i = 1; i < 20; ++i) {
        auto& n = add();
        // The new node is already the last element, so the upper bound of size minus 2 keeps it
        // from picking itself. For the second node the size is 2 and the range is 0 to 0, the
        // first node.
        subscribe(n, {nodes_[std::uniform_int_distribution<std::size_t>(0, nodes_.size() - 2)(rng)].get()});
    }
    ASSERT_TRUE(wait_meshed());
    std::vector<std::pair<Node*, std::string>> sent;
    for (int i = 0; i < 10; ++i) {
        // Steps through 0, 7, 14, 1, 8, 15, 2, 9, 16 and 3, so the ten messages come from ten
        // different nodes.
        Node* from = nodes_[static_cast<std::size_t>(i * 7 % 20)].get();
        sent.emplace_back(from, "msg-" + std::to_string(i));
        broadcast(*from, sent.back().second);
    }
    ASSERT_TRUE(wait_all_received(sent));
    std::vector<std::pair<Node*, std::string>> last{{nodes_[3].get(), "last"}};
    broadcast(*nodes_[3], "last");
    ASSERT_TRUE(wait_all_received(last));
    expect_all_once(sent);
    std::size_t max_neighbours = 0;
    for (auto& n : nodes_) {
        std::lock_guard lk(n->log->mu);
        max_neighbours = std::max(max_neighbours, n->log->neighbours.size());
    }
    // A full mesh of twenty would show 19 neighbours per node. The bound is checked on the sets as
    // they stand now, not on their peak during the run.
    EXPECT_LE(max_neighbours, 7u);
}

TEST_F(GossipNet, LateJoinerThroughOneBootstrapPeerReceivesWhatIsSentAfter) {
    auto& a = add();
    subscribe(a, {});
    for (int i = 0; i < 4; ++i) subscribe(add(), {&a});
    ASSERT_TRUE(wait_meshed());
    broadcast(a, "before");
    std::vector<std::pair<Node*, std::string>> before{{&a, "before"}};
    // All earlier members must have the message before the new node exists, so that its absence
    // there later is down to the time of joining.
    ASSERT_TRUE(wait_all_received(before));

    auto& late = add();
    // Joins through a node other than the one that sends, so the bootstrap peer is not itself the
    // source of the message.
    subscribe(late, {nodes_[2].get()});
    ASSERT_TRUE(late.log->wait([](Log& l) { return !l.neighbours.empty(); }));
    ASSERT_TRUE(wait_meshed());
    broadcast(a, "after");
    ASSERT_TRUE(late.log->wait([](Log& l) { return !l.received.empty(); }));
    EXPECT_EQ(late.log->count("after"), 1u);
    EXPECT_EQ(late.log->count("before"), 0u);
}

TEST_F(GossipNet, KillingAnIntermediateNodeMidStreamLosesNothingForTheRest) {
    std::mt19937 rng(9);
    subscribe(add(), {});
    for (int i = 1; i < 12; ++i) {
        auto& n = add();
        subscribe(n, {nodes_[std::uniform_int_distribution<std::size_t>(0, nodes_.size() - 2)(rng)].get()});
    }
    ASSERT_TRUE(wait_meshed());
    Node& sender = *nodes_[0];
    std::vector<std::pair<Node*, std::string>> sent;
    for (int i = 0; i < 20; ++i) {
        sent.emplace_back(&sender, "s" + std::to_string(i));
        broadcast(sender, sent.back().second);
    }
    ASSERT_TRUE(wait_all_received(sent));
    // A node that forwarded the sender's messages to others: an inner node of the tree.
    Node* inner = nullptr;
    for (auto& n : nodes_) {
        std::lock_guard lk(n->log->mu);
        // A message whose deliverer is not the sender shows that the deliverer passed it on. The
        // last such entry in a log wins, and the search ends at the first node that has one. If
        // everyone had received straight from the sender, the assertion below would stop the test.
        for (auto& [content, from] : n->log->received)
            if (from != sender.id())
                for (auto& m : nodes_)
                    if (m->id() == from) inner = m.get();
        if (inner) break;
    }
    ASSERT_NE(inner, nullptr);
    for (int i = 20; i < 120; ++i) {
        sent.emplace_back(&sender, "s" + std::to_string(i));
        broadcast(sender, sent.back().second);
        // Stopping blocks until the node is down, so messages 20 to 30 go out before it leaves and
        // 31 to 119 after. The stopped node is no longer alive, so the delivery checks leave it
        // out.
        if (i == 30) stop(*inner);
    }
    ASSERT_TRUE(wait_all_received(sent, 30s));
    std::vector<std::pair<Node*, std::string>> last{{&sender, "last"}};
    broadcast(sender, "last");
    ASSERT_TRUE(wait_all_received(last));
    expect_all_once(sent);
}

TEST_F(GossipNet, BootstrapPeerThatSubscribesLaterIsJoinedOnceItDoes) {
    auto& a = add();
    auto& b = add();
    // a runs but is not in the topic yet: b's first join is turned down.
    subscribe(b, {&a});
    ASSERT_TRUE(poll([&] { return b.gossip.stats().frames_received >= 1; }));  // a's refusal
    // The first node names no peers of its own; it was the other one that was given an id to join.
    subscribe(a, {});
    ASSERT_TRUE(b.log->wait([&](Log& l) { return l.neighbours.count(a.id()) == 1; }));
    ASSERT_TRUE(a.log->wait([&](Log& l) { return l.neighbours.count(b.id()) == 1; }));
    broadcast(a, "welcome");
    ASSERT_TRUE(b.log->wait([](Log& l) { return l.received.size() == 1; }));
}

TEST_F(GossipNet, JoinPeersConnectsAPartitionedPair) {
    auto& a = add();
    auto& b = add();
    subscribe(a, {});
    subscribe(b, {});
    // Only one side learns an address, so the link has to be dialled from there.
    a.ep.address_book()->insert(addr_of(b.ep));
    // The list includes the caller's own id, which must not make the call fail.
    auto r = run(a.sender->join_peers({b.id(), a.id()}));
    ASSERT_TRUE(r) << to_string(r.error());
    ASSERT_TRUE(a.log->wait([&](Log& l) { return l.neighbours.count(b.id()) == 1; }));
    ASSERT_TRUE(b.log->wait([&](Log& l) { return l.neighbours.count(a.id()) == 1; }));
    broadcast(a, "hello b");
    broadcast(b, "hello a");
    ASSERT_TRUE(b.log->wait([](Log& l) { return l.received.size() == 1; }));
    ASSERT_TRUE(a.log->wait([](Log& l) { return l.received.size() == 1; }));
    EXPECT_EQ(b.log->received[0], std::make_pair(std::string("hello b"), a.id()));
    EXPECT_EQ(a.log->received[0], std::make_pair(std::string("hello a"), b.id()));
}

TEST_F(GossipNet, OversizedBroadcastIsRefusedAndTheLimitItselfPasses) {
    auto cfg = config();
    cfg.max_message_size = 1000;
    auto& a = add(cfg);
    auto& b = add(cfg);
    subscribe(a, {});
    subscribe(b, {&a});
    ASSERT_TRUE(wait_meshed());
    // One byte over the limit is refused and exactly the limit goes through, so the two sends pin
    // down both sides of the boundary.
    auto big = run(a.sender->broadcast(base::Bytes(1001, 'x')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, gossip::ErrorKind::MessageTooLarge);
    EXPECT_EQ(to_string(big.error()), "message of 1001 bytes exceeds the maximum of 1000 bytes");
    auto ok = run(a.sender->broadcast(base::Bytes(1000, 'y')));
    ASSERT_TRUE(ok) << to_string(ok.error());
    ASSERT_TRUE(b.log->wait([](Log& l) { return l.received.size() == 1; }));
    EXPECT_EQ(b.log->received[0].first.size(), 1000u);
}

TEST_F(GossipNet, SlowSubscriberGetsLaggedWithoutStallingOthers) {
    const auto cfg = config();
    auto [pa, pb, pc] = three(cfg);
    auto &a = *pa, &b = *pb;
    // A second receiver on b that nobody reads.
    auto slow = run(b.gossip.subscribe(kTopic, {}));
    ASSERT_TRUE(slow);
    // More than twice what the queue holds, whatever its configured length: a queue of 100 would
    // get 250 messages.
    const int count = static_cast<int>(cfg.subscriber_queue) * 2 + 50;
    std::vector<std::pair<Node*, std::string>> sent;
    for (int i = 0; i < count; ++i) {
        sent.emplace_back(&a, "flood-" + std::to_string(i));
        broadcast(a, sent.back().second);
    }
    // b's reading receiver and c get everything.
    ASSERT_TRUE(wait_all_received(sent));
    // The last event b delivered (messages repaired late may come after the last one sent).
    std::string last;
    {
        std::lock_guard lk(b.log->mu);
        last = b.log->received.back().first;
    }
    // The slow one lost the oldest events and says so, then goes on with what it still holds.
    auto first = run(slow->receiver.recv());
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::holds_alternative<gossip::Lagged>(**first));
    std::size_t reads = 0;
    for (;;) {
        auto item = run(slow->receiver.recv());
        ASSERT_TRUE(item && *item);
        ++reads;
        auto* r = std::get_if<gossip::Received>(&**item);
        if (r && text(r->content) == last) break;
    }
    // Had nothing been dropped, reaching the last message would take about twice the queue length
    // plus 50 reads. Passing means roughly the older half was discarded.
    EXPECT_LE(reads, cfg.subscriber_queue + 50);  // not the whole flood
}

TEST_F(GossipNet, DroppingTheLastReceiverLeavesTheTopicAndTellsNeighbours) {
    auto [pa, pb, pc] = three();
    auto &a = *pa, &b = *pb, &c = *pc;
    c.reader = {};  // aborts the reading task, which drops c's only receiver
    for (auto* n : {&a, &b})
        ASSERT_TRUE(n->log->wait([&](Log& l) { return l.neighbours.count(c.id()) == 0; }));
    // The sender handle is still held, yet without a receiver the node is no longer subscribed, so
    // the error must say so.
    auto r = run(c.sender->broadcast(msg("after leaving")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, gossip::ErrorKind::NotSubscribed);
    broadcast(a, "still here");
    ASSERT_TRUE(b.log->wait([](Log& l) { return l.received.size() == 1; }));
}

TEST_F(GossipNet, NodesThatDialEachOtherAtOnceKeepOneConnection) {
    std::vector<std::pair<Node*, Node*>> pairs;
    for (int i = 0; i < 4; ++i) pairs.emplace_back(&add(), &add());
    for (auto& [x, y] : pairs) {
        // Both address books are filled before anyone subscribes, so either side is able to dial.
        // Pairs know nothing of each other, so they stay separate although they share a topic.
        x->ep.address_book()->insert(addr_of(y->ep));
        y->ep.address_book()->insert(addr_of(x->ep));
    }
    // Both sides of every pair join through the other at the same moment.
    std::vector<rt::JoinHandle<void>> subs;
    for (auto& [x, y] : pairs) {
        for (auto [n, other] : {std::pair{x, y}, std::pair{y, x}}) {
            auto sub = run(n->gossip.subscribe(kTopic, {other->id()}));
            ASSERT_TRUE(sub);
            n->sender = sub->sender;
            n->reader = rt::spawn(rt_.executor(), collect(std::move(sub->receiver), n->log), rt::AbortOnDrop::Yes);
        }
    }
    for (auto& [x, y] : pairs) {
        ASSERT_TRUE(x->log->wait([&](Log& l) { return l.neighbours.count(y->id()) == 1; }));
        ASSERT_TRUE(y->log->wait([&](Log& l) { return l.neighbours.count(x->id()) == 1; }));
    }
    // No event tells when a surplus connection from crossing dials closes, so the count is polled
    // after both ends have reported the link.
    EXPECT_TRUE(poll([&] {
        for (auto& [x, y] : pairs)
            if (x->gossip.stats().connections != 1 || y->gossip.stats().connections != 1) return false;
        return true;
    }));
    for (auto& [x, y] : pairs) {
        broadcast(*x, "ping");
        broadcast(*y, "pong");
        ASSERT_TRUE(y->log->wait([](Log& l) { return l.received.size() == 1; }));
        ASSERT_TRUE(x->log->wait([](Log& l) { return l.received.size() == 1; }));
    }
}

TEST_F(GossipNet, ShutdownEndsReceiversAndRefusesBroadcasts) {
    auto& a = add();
    subscribe(a, {});
    // Shuts down the overlay alone and leaves the node marked alive, so the destructor's stop()
    // shuts it down a second time, which must be harmless.
    run(a.gossip.shutdown());
    ASSERT_TRUE(a.log->wait([](Log& l) { return l.ended; }));
    auto r = run(a.sender->broadcast(msg("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "gossip overlay closed");
    auto s = run(a.gossip.subscribe(kTopic, {}));
    ASSERT_FALSE(s);
}

// ---- a peer that speaks the wire protocol by hand

namespace {

// The endpoint is taken by value so the coroutine keeps its own copy while suspended. The
// connection is returned with the stream because tests go on to watch it or open more streams on
// it.
rt::Task<p2p::Result<std::pair<p2p::Connection, p2p::SendStream>>> raw_open(p2p::Endpoint from, p2p::EndpointAddr to) {
    auto c = co_await from.connect(to, std::string(gossip::kAlpn));
    if (!c) co_return tl::unexpected(c.error());
    auto s = co_await c->open_uni();
    if (!s) co_return tl::unexpected(s.error());
    co_return std::make_pair(*c, std::move(*s));
}

// A frame of a message kind that does not exist.
base::Bytes malformed_frame() {
    // The topic id comes first and is a real one, so what is wrong with the frame is the kind byte
    // after it.
    base::Bytes f(kTopic.begin(), kTopic.end());
    f.push_back(200);
    return f;
}

// Stops at the first failed write. Success means the frames were written, not that the peer has
// acted on them, so tests wait for an effect on the other side. The stream is only borrowed and
// must outlive the task.
rt::Task<p2p::Result<void>> raw_send(p2p::SendStream* s, std::vector<base::Bytes> frames) {
    for (auto& f : frames) {
        auto w = co_await p2p::write_frame(*s, f);
        if (!w) co_return w;
    }
    co_return p2p::Result<void>{};
}

}  // namespace

TEST_F(GossipNet, OversizedMessageFromAPeerIsDroppedWithALogRecord) {
    // Created before any traffic so that the records checked at the end are caught.
    logging::Capture capture;
    auto cfg = config();
    cfg.max_message_size = 1000;
    auto& a = add(cfg);
    subscribe(a, {});
    auto raw_ep = raw_endpoint();
    auto opened = run(raw_open(raw_ep, addr_of(a.ep)));
    ASSERT_TRUE(opened);
    auto& [conn, stream] = *opened;
    auto push = [](std::size_t n, char c) {
        return gossip::encode_frame(kTopic, gossip::Push{std::make_shared<const base::Bytes>(n, c)});
    };
    // Content over the limit inside a frame the reader accepts, then one too large for any frame.
    ASSERT_TRUE(run(raw_send(&stream, {gossip::encode_frame(kTopic, gossip::Join{}), push(1001, 'a'), push(1000, 'b')})));
    ASSERT_TRUE(a.log->wait([](Log& l) { return l.received.size() == 1; }));
    EXPECT_EQ(a.log->received[0].first, std::string(1000, 'b'));
    ASSERT_TRUE(run(raw_send(&stream, {push(200'000, 'c')})));
    // The reader stops that stream; a new stream carries on.
    auto s2 = run(conn.open_uni());
    ASSERT_TRUE(s2);
    ASSERT_TRUE(run(raw_send(&*s2, {push(10, 'd')})));
    ASSERT_TRUE(a.log->wait([](Log& l) { return l.received.size() == 2; }));
    EXPECT_EQ(a.log->received[1].first, std::string(10, 'd'));
    EXPECT_EQ(capture.find("dropping oversized message (1001 bytes)", "p2p::gossip").size(), 1u);
    // The two records measure different things. The first gives the content alone, 1001 bytes; the
    // second gives the entire frame, 200000 bytes of content plus 33 around it.
    EXPECT_EQ(capture.find("dropping oversized message (200033 bytes)", "p2p::gossip").size(), 1u);
}

TEST_F(GossipNet, PeerThatBreaksTheProtocolIsDisconnected) {
    auto& a = add();
    subscribe(a, {});
    auto raw_ep = raw_endpoint();
    auto opened = run(raw_open(raw_ep, addr_of(a.ep)));
    ASSERT_TRUE(opened);
    auto& [conn, stream] = *opened;
    ASSERT_TRUE(run(raw_send(&stream, {malformed_frame()})));
    // Resolves when the connection ends. If the node kept it open, run() would time out and throw.
    auto why = run(conn.closed());
    EXPECT_EQ(why.kind, p2p::ErrorKind::ApplicationClosed);
    EXPECT_EQ(why.detail, "protocol violation");
}

TEST_F(GossipNet, PeerThatBrokeTheProtocolCannotComeStraightBack) {
    auto& a = add();
    subscribe(a, {});
    auto raw_ep = raw_endpoint();
    auto opened = run(raw_open(raw_ep, addr_of(a.ep)));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(run(raw_send(&opened->second, {malformed_frame()})));
    EXPECT_EQ(run(opened->first.closed()).detail, "protocol violation");
    // It dials again at once and asks to join: the new connection is closed before it counts
    // (perhaps before the stream opens).
    auto again = run(raw_ep.connect(addr_of(a.ep), std::string(gossip::kAlpn)));
    p2p::Error why;
    if (again) {
        // The result is ignored because the connection may be closed under the write, which is an
        // acceptable outcome here.
        if (auto s = run(again->open_uni())) (void)run(raw_send(&*s, {gossip::encode_frame(kTopic, gossip::Join{})}));
        // Uses its own short timeout instead of run(), so a connection left open becomes a test
        // failure with a message rather than an exception.
        auto closed = rt::block_on(rt_, rt::timeout(3s, again->closed()));
        ASSERT_TRUE(closed) << "the connection stayed open";
        why = *closed;
    } else {
        why = again.error();
    }
    EXPECT_EQ(why.kind, p2p::ErrorKind::ApplicationClosed) << to_string(why);
    EXPECT_EQ(why.detail, "misbehaving peer");
    std::lock_guard lk(a.log->mu);
    // Checks the running count rather than the neighbour set, which would look empty again after a
    // brief link.
    EXPECT_EQ(a.log->ups, 0) << "taken into the topic";
}

TEST_F(GossipNet, PeerCannotHoldManyConnectionsAtOnce) {
    auto cfg = config();
    // Nothing else closes them during the test.
    cfg.duplicate_connection_timeout = 60s;
    cfg.idle_connection_timeout = 60s;
    auto& a = add(cfg);
    subscribe(a, {});
    auto raw_ep = raw_endpoint();
    std::vector<p2p::Connection> conns;
    for (int i = 0; i < 20; ++i) {
        auto c = run(raw_ep.connect(addr_of(a.ep), std::string(gossip::kAlpn)));
        ASSERT_TRUE(c);
        // Keeping the handles means that no connection ends merely because the test let go of it.
        conns.push_back(*c);
    }
    EXPECT_TRUE(poll([&] { return a.gossip.stats().connections <= 4; }, 3s))
        << a.gossip.stats().connections << " connections from one peer";
    // The newest one still serves.
    auto s = run(conns.back().open_uni());
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(raw_send(&*s, {gossip::encode_frame(kTopic, gossip::Join{})})));
    ASSERT_TRUE(a.log->wait([&](Log& l) { return l.neighbours.count(raw_ep.node_id()) == 1; }));
}

TEST_F(GossipNet, SlowSubscriberHoldsABoundedNumberOfBytes) {
    auto cfg = config();
    // Each message is a little over 10 KiB, so six fit in 64 KiB and a seventh does not: 7 times
    // 10240 is 71680, above 65536. The twenty sent come to about 200 KiB.
    cfg.subscriber_queue_bytes = 64 * 1024;
    auto [pa, pb, pc] = three(cfg);
    auto &a = *pa, &b = *pb;
    auto slow = run(b.gossip.subscribe(kTopic, {}));
    ASSERT_TRUE(slow);
    // Far fewer events than the queue's length, far more bytes than its bound. One at a time, so the
    // subscribers that do read (under the same bound) never fall behind, however loaded the machine.
    std::vector<std::pair<Node*, std::string>> sent;
    for (int i = 0; i < 20; ++i) {
        sent.emplace_back(&a, std::to_string(i) + std::string(10 * 1024, 'x'));
        broadcast(a, sent.back().second);
        ASSERT_TRUE(wait_all_received(sent));
    }
    std::size_t held = 0;
    bool lagged = false;
    // Adds up what was still queued ahead of the Lagged event. The second condition ends the loop
    // if the bound is broken, so the test fails on the checks below instead of reading on.
    while (!lagged && held <= cfg.subscriber_queue_bytes) {
        auto item = run(slow->receiver.recv());
        ASSERT_TRUE(item && *item);
        if (auto* r = std::get_if<gossip::Received>(&**item)) held += r->content.size();
        lagged = std::holds_alternative<gossip::Lagged>(**item);
    }
    EXPECT_TRUE(lagged);
    EXPECT_LE(held, cfg.subscriber_queue_bytes);
    // Read, it takes new messages again.
    broadcast(a, "after");
    // The very next item must be the new message, so nothing of the earlier batch may remain
    // behind the Lagged event.
    auto next = run(slow->receiver.recv());
    ASSERT_TRUE(next && *next);
    auto* r = std::get_if<gossip::Received>(&**next);
    ASSERT_NE(r, nullptr);
    // Compares inside EXPECT_TRUE so that a failure prints a size and not 10 KiB of text.
    EXPECT_TRUE(text(r->content) == "after") << r->content.size() << " bytes";
}

TEST_F(GossipNet, PeerCannotRedirectDialsToAnotherMemberWithAFalseRecord) {
    auto& a = add();
    auto& b = add();
    subscribe(a, {});
    // Neither node names the other as a bootstrap peer, so they start out unlinked and a later
    // link must come from the peer's announcement.
    subscribe(b, {});
    a.ep.address_book()->insert(addr_of(b.ep));  // a knows where b is
    auto raw_ep = raw_endpoint();
    auto opened = run(raw_open(raw_ep, addr_of(a.ep)));
    ASSERT_TRUE(opened);
    // The peer announces b with a record of its own making: a relay where b is not.
    p2p::EndpointAddr lie;
    lie.id = b.id();
    lie.relay_url = "http://127.0.0.1:9/";
    gossip::ForwardJoin fj;
    fj.peer = b.id();
    fj.data = gossip::encode_peer_addr(lie);
    // Join goes first on the same stream, so the peer has asked to enter the topic before it
    // passes on word of another member.
    ASSERT_TRUE(run(raw_send(&opened->second, {gossip::encode_frame(kTopic, gossip::Join{}),
                                               gossip::encode_frame(kTopic, fj)})));
    // a links to b all the same, through the addresses it knew.
    ASSERT_TRUE(a.log->wait([&](Log& l) { return l.neighbours.count(b.id()) == 1; }, 10s));
}
