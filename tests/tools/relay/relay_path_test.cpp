// Endpoints that meet through a relay: relayed traffic, the move to a direct path, relay
// restarts, and finding a node by its published record.
#include "relay_fixture.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "platform/p2p/peer_paths.h"
#include "platform/p2p/relay_lookup.h"

using namespace relay_test;
using p2p::PathKind;

namespace {

// Runs `f` on the endpoint's strand and gives back what it returns.
template <class F>
auto on_strand(rt::Runtime& rt, const p2p::Endpoint& ep, F f) {
    auto impl = p2p::detail::EndpointAccess::impl(ep);
    using R = decltype(f(*impl));
    auto task = [](std::shared_ptr<p2p::detail::EndpointImpl> i, F fn) -> Task<R> { co_return fn(*i); }(impl, f);
    return rt::block_on(rt, asio::co_spawn(impl->strand, std::move(task), asio::use_awaitable));
}

// Path timings short enough that a dead direct path shows within a second.
p2p::detail::PeerPaths::Timings quick_paths() {
    p2p::detail::PeerPaths::Timings t;
    t.trust_ns = 600'000'000;
    t.heartbeat_ns = 150'000'000;
    t.round_ns = 300'000'000;
    t.tick_ns = 50'000'000;
    return t;
}

void set_timings(rt::Runtime& rt, const p2p::Endpoint& ep, p2p::detail::PeerPaths::Timings t) {
    on_strand(rt, ep, [t](p2p::detail::EndpointImpl& i) {
        i.peers->timings = t;
        return 0;
    });
}

}  // namespace

TEST_F(RelayNet, RelayOnlyPairExchangesStreamsAndDatagrams) {
    auto relay = start_relay();
    auto a = node({relay->url()}, true);
    auto b = node({relay->url()}, true);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    EXPECT_EQ(a.ep.own_addr().relay_url, relay->url());

    auto out = connect(a, b);
    auto in = accept(b);
    EXPECT_EQ(out.remote_node_id(), b.ep.node_id());
    EXPECT_EQ(in.remote_node_id(), a.ep.node_id());
    auto echo = spawn(echo_bi_streams(in));
    auto dgrams = spawn(echo_datagrams(in));

    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{200'000}, std::size_t{3'000'000}}) {
        auto r = run(round_trip(out, pattern(size)));
        ASSERT_TRUE(r) << to_string(r.error());
        EXPECT_EQ(*r, pattern(size));
    }
    auto d = run(datagram_round_trip(out, pattern(500, 3)));
    ASSERT_TRUE(d) << to_string(d.error());
    EXPECT_EQ(*d, pattern(500, 3));

    // Nothing ever went direct.
    EXPECT_EQ(out.path_kind(), PathKind::Relay);
    EXPECT_EQ(in.path_kind(), PathKind::Relay);
    EXPECT_GT(relay->stats().forwarded, 0u);
}

TEST_F(RelayNet, PairThatCanReachEachOtherMovesToTheDirectPathAndOutlivesTheRelay) {
    auto relay = start_relay();
    auto a = node({relay->url()}, false);
    auto b = node({relay->url()}, false);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));

    // Only the relay URL: the first packets must go through the relay.
    p2p::EndpointAddr target{b.ep.node_id(), b.ep.own_addr().relay_url, {}};
    auto c = run(a.ep.connect(target, kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
    auto out = *c;
    conns_.push_back(out);
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));

    ASSERT_TRUE(eventually([&] { return out.path_kind() == PathKind::Direct && in.path_kind() == PathKind::Direct; }))
        << "the connection stayed on the relay";
    EXPECT_EQ(out.remote_address(), b.ep.bound_addrs().at(0));

    stop_relay(relay);
    EXPECT_FALSE(a.ep.own_addr().relay_url.has_value() && !eventually([&] { return !a.ep.own_addr().relay_url; }));
    auto r = run(round_trip(out, pattern(1'000'000)));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(1'000'000));
    EXPECT_EQ(out.path_kind(), PathKind::Direct);
    EXPECT_FALSE(out.close_reason().has_value());
}

TEST_F(RelayNet, RelayRestartIsSurvived) {
    auto relay = start_relay();
    const auto port = relay->tcp_port();
    auto a = node({relay->url()}, true);
    auto b = node({relay->url()}, true);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    auto out = connect(a, b);
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));
    auto r = run(round_trip(out, pattern(100'000)));
    ASSERT_TRUE(r) << to_string(r.error());

    stop_relay(relay);
    ASSERT_TRUE(eventually([&] { return !a.ep.own_addr().relay_url && !b.ep.own_addr().relay_url; }));
    relay_server::Config cfg;
    cfg.port = port;
    auto again = start_relay(cfg);
    ASSERT_EQ(again->url(), relay->url());
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));

    // The same connection carries on through the new relay process.
    r = run(round_trip(out, pattern(500'000, 5)));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(500'000, 5));
    EXPECT_FALSE(out.close_reason().has_value());
    EXPECT_GT(again->stats().forwarded, 0u);
}

// Two nodes homed at one relay that can also reach each other directly, with quick path timings.
struct QuickPair : RelayNet {
    void SetUp() override {
        relay = start_relay();
        a = node({relay->url()}, false);
        b = node({relay->url()}, false);
        for (auto* n : {&a, &b}) set_timings(rt_, n->ep, quick_paths());
        ASSERT_TRUE(homed(a));
        ASSERT_TRUE(homed(b));
    }
    std::shared_ptr<relay_server::Server> relay;
    Node a, b;
};

TEST_F(QuickPair, DirectPathThatStopsAnsweringFallsBackToTheRelayAndReturns) {
    auto c = run(a.ep.connect({b.ep.node_id(), relay->url(), {}}, kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
    auto out = *c;
    conns_.push_back(out);
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));
    ASSERT_TRUE(eventually([&] { return out.path_kind() == PathKind::Direct; }));

    // The direct path goes dark: traffic returns to the relay and the connection lives on.
    *a.firewall = true;
    *b.firewall = true;
    ASSERT_TRUE(eventually([&] { return out.path_kind() == PathKind::Relay; }));
    auto r = run(round_trip(out, pattern(200'000, 2)));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(200'000, 2));

    // And back once it works again.
    *a.firewall = false;
    *b.firewall = false;
    ASSERT_TRUE(eventually([&] { return out.path_kind() == PathKind::Direct; }));
    r = run(round_trip(out, pattern(200'000, 3)));
    ASSERT_TRUE(r) << to_string(r.error());
}

TEST_F(RelayNet, HomeRelayIsTheFirstThatAcceptsAndOwnAddrNamesItWithThePublicAddress) {
    // A port nobody listens on comes first in the list.
    std::string dead;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        dead = "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/";
    }
    auto relay = start_relay();
    auto a = node({dead, relay->url()}, false);
    ASSERT_TRUE(homed(a));
    EXPECT_EQ(a.ep.own_addr().relay_url, relay->url());
    // The relay's UDP probe shows this node's address as the relay sees it (loopback here, which
    // is also its bound address).
    ASSERT_TRUE(eventually([&] { return relay->stats().probes_answered > 0; }));
    auto own = a.ep.own_addr();
    EXPECT_NE(std::find(own.direct.begin(), own.direct.end(), a.ep.bound_addrs().at(0)), own.direct.end());
}

TEST_F(RelayNet, PublishedRecordResolvesAtAnotherNode) {
    auto relay = start_relay();
    auto a = node({relay->url()}, true);
    auto b = node({relay->url()}, true);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    ASSERT_TRUE(eventually([&] { return relay->stats().records >= 2; }));

    // The record as the relay serves it: signed by A, naming A's relay and addresses.
    auto rec = run(p2p::detail::RelayLookup::fetch(rt_.executor(), relay->url(), a.ep.node_id(), nullptr));
    ASSERT_TRUE(rec) << to_string(rec.error());
    ASSERT_TRUE(rec->has_value());
    EXPECT_EQ((*rec)->id, a.ep.node_id());
    EXPECT_EQ((*rec)->relay_url, relay->url());
    EXPECT_EQ((*rec)->direct, a.ep.own_addr().direct);

    // B knows nothing of A but its id: the relays are asked last, and the dial goes through.
    EXPECT_FALSE(b.ep.remote_info(a.ep.node_id()).has_value());
    auto c = run(b.ep.connect(p2p::EndpointAddr{a.ep.node_id(), std::nullopt, {}}, kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
    conns_.push_back(*c);
    auto in = accept(a);
    EXPECT_EQ(in.remote_node_id(), b.ep.node_id());
    auto info = b.ep.remote_info(a.ep.node_id());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->relay_urls, std::vector<std::string>{relay->url()});

    // A node the relay has no record of stays unknown.
    auto none = run(b.ep.connect(p2p::EndpointAddr{crypto::SigningKey::generate().public_key(), std::nullopt, {}}, kAlpn));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, p2p::ErrorKind::NoAddress);
}

TEST_F(RelayNet, NodesHomedAtDifferentRelaysMeetThroughTheDialledNodesRelay) {
    auto r1 = start_relay();
    auto r2 = start_relay();
    auto a = node({r1->url()}, true);
    auto b = node({r2->url()}, true);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    EXPECT_EQ(b.ep.own_addr().relay_url, r2->url());

    auto out = connect(a, b);  // b's address names r2, where a is no client yet
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));
    auto r = run(round_trip(out, pattern(400'000)));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(400'000));
    EXPECT_EQ(r2->stats().clients, 2u);  // b, and a as a visitor
    EXPECT_EQ(a.ep.own_addr().relay_url, r1->url());  // a's home did not change
    EXPECT_GT(r2->stats().forwarded, 0u);
    EXPECT_EQ(r1->stats().forwarded, 0u);
}


// The address a connection is known by changes with its path (the made-up address while relayed,
// the peer's own once direct). What the endpoint counts per address (handshakes in progress per
// source, connections by remote address) must still be given back under the address it was
// counted at.
TEST_F(RelayNet, ConnectionsThatChangePathLeaveNoCountsBehind) {
    auto relay = start_relay();
    auto a = node({relay->url()}, false);
    auto b = node({relay->url()}, false);
    // A forgets a direct path soon after its last answer; B trusts one for the default time.
    p2p::detail::PeerPaths::Timings forgetful;
    forgetful.trust_ns = 150'000'000;
    forgetful.heartbeat_ns = 30'000'000;
    forgetful.tick_ns = 10'000'000;
    set_timings(rt_, a.ep, forgetful);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    auto impl_a = p2p::detail::EndpointAccess::impl(a.ep);
    auto impl_b = p2p::detail::EndpointAccess::impl(b.ep);
    const p2p::EndpointAddr target{b.ep.node_id(), relay->url(), {}};

    // The first connection starts on the relay and moves to the direct path.
    {
        auto c = run(a.ep.connect(target, kAlpn));
        ASSERT_TRUE(c) << to_string(c.error());
        auto in = accept(b);
        ASSERT_TRUE(eventually([&] { return c->path_kind() == PathKind::Direct && in.path_kind() == PathKind::Direct; }));
        c->close(0, "done");
        conns_.clear();
    }
    // A's direct path to B lapses; B still trusts its path to A.
    ASSERT_TRUE(eventually([&] {
        auto s = impl_a->peers->snapshot(b.ep.node_id());
        return s && !s->direct;
    }));
    auto sb = impl_b->peers->snapshot(a.ep.node_id());
    ASSERT_TRUE(sb && sb->direct);

    // So the second connection's first packets reach B through the relay, and B answers directly.
    auto c = run(a.ep.connect(target, kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));
    auto r = run(round_trip(*c, pattern(10'000)));
    ASSERT_TRUE(r) << to_string(r.error());
    auto half_open = on_strand(rt_, b.ep, [](p2p::detail::EndpointImpl& i) {
        return std::make_pair(i.admission.half_open, i.admission.per_source.size());
    });
    EXPECT_EQ(half_open.first, 0u);
    EXPECT_EQ(half_open.second, 0u) << "a source still counted with a handshake in progress";

    c->close(0, "done");
    conns_.clear();
    for (auto* n : {&a, &b}) {
        ASSERT_TRUE(eventually([&] {
            return on_strand(rt_, n->ep, [](p2p::detail::EndpointImpl& i) { return i.conns.empty(); });
        }));
        EXPECT_EQ(on_strand(rt_, n->ep, [](p2p::detail::EndpointImpl& i) { return i.by_remote.size(); }), 0u)
            << "connections of " << (n == &a ? "A" : "B") << " still listed by remote address";
    }
}

TEST_F(QuickPair, SecondConnectionOverAnAlreadyDirectPathFallsBackToTheRelayToo) {
    const p2p::EndpointAddr target{b.ep.node_id(), relay->url(), {}};
    auto first = run(a.ep.connect(target, kAlpn));
    ASSERT_TRUE(first) << to_string(first.error());
    conns_.push_back(*first);
    auto in1 = accept(b);
    ASSERT_TRUE(eventually([&] { return first->path_kind() == PathKind::Direct && in1.path_kind() == PathKind::Direct; }));

    // The path is direct already: the second connection's handshake goes straight over UDP.
    auto second = run(a.ep.connect(target, kAlpn));
    ASSERT_TRUE(second) << to_string(second.error());
    conns_.push_back(*second);
    auto in2 = accept(b);
    auto echo = spawn(echo_bi_streams(in2));
    auto r = run(round_trip(*second, pattern(50'000, 1)));
    ASSERT_TRUE(r) << to_string(r.error());

    // The direct path goes dark: both connections carry on through the relay.
    *a.firewall = true;
    *b.firewall = true;
    ASSERT_TRUE(eventually([&] { return second->path_kind() == PathKind::Relay; }));
    r = run(round_trip(*second, pattern(200'000, 2)), 10s);
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(200'000, 2));
    EXPECT_FALSE(second->close_reason().has_value());
}

// The peer lost the connection's state (it closed and its CONNECTION_CLOSE was lost) while the
// connection ran on the direct path: the peer's stateless reset comes from its own address, not
// the made-up one the connection began on, and must still end the connection at once.
TEST_F(RelayNet, StatelessResetOverTheDirectPathEndsARelayDialledConnection) {
    auto relay = start_relay();
    auto a = node({relay->url()}, false);
    auto b = node({relay->url()}, false);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    auto c = run(a.ep.connect({b.ep.node_id(), relay->url(), {}}, kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
    auto out = *c;
    auto in = run(b.ep.accept());
    ASSERT_TRUE(in);
    ASSERT_TRUE(eventually([&] { return out.path_kind() == PathKind::Direct && in->path_kind() == PathKind::Direct; }));

    // B closes while nothing it sends gets through, and forgets the connection.
    *b.firewall = true;
    in->close(3, "gone");
    in.reset();
    ASSERT_TRUE(eventually([&] {
        return on_strand(rt_, b.ep, [](p2p::detail::EndpointImpl& i) { return i.closing_periods.by_cid.empty() && i.conns.empty(); });
    }));
    *b.firewall = false;

    // A's next packet goes straight to B, which answers with a stateless reset.
    ASSERT_TRUE(out.send_datagram({1, 2, 3}));
    EXPECT_TRUE(eventually([&] { return out.close_reason().has_value(); }, 3s));
    EXPECT_GE(on_strand(rt_, b.ep, [](p2p::detail::EndpointImpl& i) { return i.stateless.resets_sent; }), 1u);
    ASSERT_TRUE(out.close_reason());
    EXPECT_EQ(out.close_reason()->detail, "stateless reset") << to_string(*out.close_reason());
}
