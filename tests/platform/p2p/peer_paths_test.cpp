// The path probes a node answers and the ones it believes, driven over the in-memory network with a
// manual clock: Pings must be fresh, for this node and from a peer it knows; Pongs must answer a
// Ping of its own still outstanding, from the address that Ping went to.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "memory_net.h"
#include "platform/p2p/peer_paths.h"
#include "platform/p2p/relay_protocol.h"

using namespace p2p_test;
namespace relay = p2p::relay;
using p2p::SocketAddr;

namespace {

SocketAddr at(std::uint8_t host, std::uint16_t port) { return {asio::ip::address_v4({10, 0, 9, host}), port}; }

// Node B on the in-memory network, which knows peer A (as it does once A has dialled it): A's key
// is the test's, so the test speaks for A from any address it likes.
class PeerPathsProbes : public ::testing::Test {
protected:
    PeerPathsProbes() : b(net.bind({"kelu/paths/1"})), impl(p2p::detail::EndpointAccess::impl(b)) {
        impl->peers->address_for(a_key.public_key(), "", {});
    }
    ~PeerPathsProbes() override { net.close_all(); }

    std::uint64_t now_ms() const { return net.clock->unix_ms(); }

    relay::Bytes ping_from_a(std::uint64_t sent_ms, std::optional<p2p::NodeId> to = {}) {
        return relay::encode_ping(a_key, to.value_or(b.node_id()), sent_ms, crypto::random_array<relay::kTxIdSize>());
    }

    // Delivers `data` to B as sent from `from`, and everything B sends back to `from` meanwhile (no
    // time passes).
    std::vector<relay::ControlPacket> exchange(const SocketAddr& from, const relay::Bytes& data) {
        net.undelivered.clear();
        net.inject({from, b.bound_addrs().at(0), data});
        net.settle([] { return false; }, std::chrono::nanoseconds(0));
        std::vector<relay::ControlPacket> out;
        for (const auto& p : net.undelivered) {
            if (p.to != from) continue;
            if (auto c = relay::decode_control(p.data)) out.push_back(*c);
        }
        return out;
    }

    // The transaction id of a Ping B has outstanding to `to`: B probes back an address a fresh Ping
    // of A came from.
    relay::TxId outstanding_ping(const SocketAddr& to) {
        for (const auto& c : exchange(to, ping_from_a(now_ms())))
            if (const auto* p = std::get_if<relay::Ping>(&c)) return p->tx;
        ADD_FAILURE() << "B sent no Ping back";
        return {};
    }

    std::optional<SocketAddr> direct_path_to_a() const {
        auto s = impl->peers->snapshot(a_key.public_key());
        return s ? s->direct : std::nullopt;
    }

    MemoryNet net;
    crypto::SigningKey a_key = crypto::SigningKey::generate();
    p2p::Endpoint b;
    std::shared_ptr<p2p::detail::EndpointImpl> impl;
};

bool has_pong(const std::vector<relay::ControlPacket>& out) {
    return std::any_of(out.begin(), out.end(), [](const auto& c) { return std::holds_alternative<relay::Pong>(c); });
}

}  // namespace

TEST_F(PeerPathsProbes, FreshPingIsAnsweredAndProbedBack) {
    const auto from = at(1, 7000);
    auto out = exchange(from, ping_from_a(now_ms()));
    ASSERT_TRUE(has_pong(out));
    for (const auto& c : out) {
        if (const auto* p = std::get_if<relay::Pong>(&c)) {
            EXPECT_EQ(p->receiver, a_key.public_key());
            EXPECT_EQ(p->observed, from);
        }
    }
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const auto& c) { return std::holds_alternative<relay::Ping>(c); }));
}

// A Ping recorded and sent again (from its first source, or spoofed from a victim's address) gets
// no Pong and no probe back: the victim is not made a probe target.
TEST_F(PeerPathsProbes, ReplayedPingIsNotAnsweredFromAnyAddress) {
    const auto ping = ping_from_a(now_ms());
    ASSERT_TRUE(has_pong(exchange(at(1, 7000), ping)));
    EXPECT_TRUE(exchange(at(2, 9999), ping).empty()) << "the replay from a victim's address was answered";
    EXPECT_TRUE(exchange(at(1, 7000), ping).empty());
    // A while later, still within the window.
    net.advance(std::chrono::seconds(20));
    EXPECT_TRUE(exchange(at(3, 1234), ping).empty());
}

TEST_F(PeerPathsProbes, PingsOutsideTheTimeWindowOrNotForThisNodeAreDropped) {
    const auto window = relay::kPingWindowMs;
    const auto stranger = crypto::SigningKey::generate();
    struct Case {
        const char* what;
        relay::Bytes ping;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"just within the window, late", ping_from_a(now_ms() - window + 1000), true},
        {"just within the window, early", ping_from_a(now_ms() + window - 1000), true},
        {"older than the window", ping_from_a(now_ms() - window - 1000), false},
        {"from too far ahead", ping_from_a(now_ms() + window + 1000), false},
        {"for another node", ping_from_a(now_ms(), stranger.public_key()), false},
        {"from a node not known here",
         relay::encode_ping(stranger, b.node_id(), now_ms(), crypto::random_array<relay::kTxIdSize>()), false},
    };
    std::uint8_t host = 10;
    for (const auto& c : cases) EXPECT_EQ(has_pong(exchange(at(host++, 7000), c.ping)), c.answered) << c.what;
}

TEST_F(PeerPathsProbes, PongAnsweringAnOutstandingPingMakesThatAddressTheDirectPath) {
    const auto addr = at(1, 7000);
    const auto tx = outstanding_ping(addr);
    exchange(addr, relay::encode_pong(a_key, b.node_id(), tx, b.bound_addrs().at(0)));
    EXPECT_EQ(direct_path_to_a(), addr);
}

// Pongs that answer no Ping of B's to the address they come from, or come past the Ping's time
// limit, leave B without a direct path (a relay of probes in the middle cannot make itself one).
TEST_F(PeerPathsProbes, PongsForNoOutstandingPingOfThatAddressOrTooLateAreDropped) {
    const auto me = b.bound_addrs().at(0);
    {
        SCOPED_TRACE("from another address than the Ping went to");
        const auto tx = outstanding_ping(at(1, 7000));
        exchange(at(2, 7000), relay::encode_pong(a_key, b.node_id(), tx, me));
        EXPECT_EQ(direct_path_to_a(), std::nullopt);
    }
    {
        SCOPED_TRACE("for another node");
        const auto tx = outstanding_ping(at(3, 7000));
        exchange(at(3, 7000), relay::encode_pong(a_key, crypto::SigningKey::generate().public_key(), tx, me));
        EXPECT_EQ(direct_path_to_a(), std::nullopt);
    }
    {
        SCOPED_TRACE("a transaction id never sent");
        outstanding_ping(at(4, 7000));
        exchange(at(4, 7000), relay::encode_pong(a_key, b.node_id(), crypto::random_array<relay::kTxIdSize>(), me));
        EXPECT_EQ(direct_path_to_a(), std::nullopt);
    }
    {
        SCOPED_TRACE("after the Ping's time limit");
        const auto tx = outstanding_ping(at(5, 7000));
        net.advance(std::chrono::nanoseconds(impl->peers->timings.ping_timeout_ns + 1'000'000));
        exchange(at(5, 7000), relay::encode_pong(a_key, b.node_id(), tx, me));
        EXPECT_EQ(direct_path_to_a(), std::nullopt) << "a stale Pong was believed";
    }
    {
        SCOPED_TRACE("just within the time limit");
        const auto tx = outstanding_ping(at(6, 7000));
        net.advance(std::chrono::nanoseconds(impl->peers->timings.ping_timeout_ns - 1'000'000));
        exchange(at(6, 7000), relay::encode_pong(a_key, b.node_id(), tx, me));
        EXPECT_EQ(direct_path_to_a(), at(6, 7000));
    }
}
