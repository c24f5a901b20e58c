// Endpoints that meet through a relay: relayed traffic, the move to a direct path, relay
// restarts, and finding a node by its published record.
#include "relay_fixture.h"

#include <asio/post.hpp>

#include "platform/p2p/peer_paths.h"
#include "platform/p2p/relay_lookup.h"

using namespace relay_test;
using p2p::PathKind;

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

TEST_F(RelayNet, DirectPathThatStopsAnsweringFallsBackToTheRelayAndReturns) {
    auto relay = start_relay();
    auto a = node({relay->url()}, false);
    auto b = node({relay->url()}, false);
    // Short trust so that a dead direct path shows within a second.
    for (auto* n : {&a, &b}) {
        auto impl = p2p::detail::EndpointAccess::impl(n->ep);
        rt::block_on(rt_, [](std::shared_ptr<p2p::detail::EndpointImpl> i) -> Task<void> {
            co_await asio::post(i->strand, asio::use_awaitable);
            i->peers->timings.trust_ns = 600'000'000;
            i->peers->timings.heartbeat_ns = 150'000'000;
            i->peers->timings.round_ns = 300'000'000;
            i->peers->timings.tick_ns = 50'000'000;
        }(impl));
    }
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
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
