// Endpoints that meet through a relay: relayed traffic, the move to a direct path, relay
// restarts, and finding a node by its published record.
#include "relay_fixture.h"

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
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, pattern(size));
    }
    auto d = run(datagram_round_trip(out, pattern(500, 3)));
    ASSERT_TRUE(d) << d.error().to_string();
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
    ASSERT_TRUE(c) << c.error().to_string();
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
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, pattern(1'000'000));
    EXPECT_EQ(out.path_kind(), PathKind::Direct);
    EXPECT_FALSE(out.close_reason().has_value());
}
