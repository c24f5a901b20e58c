// Gossip topics on the node: subscribe_topic's registrations and records, two nodes meeting on a
// topic through the bootstrap record, the overlay's message limit, and the router's protocols.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "node_fixture.h"
#include "src/net/iroh_transport.h"

using namespace node_test;
namespace it = kelu_net::iroh_transport;
using kelu_net::NetError;
using kelu_net::NodeAddress;
using kelu_net::endpoint_addr::direct_entry;
using kelu_net::endpoint_addr::Ipv4Socket;
using kelu_net::endpoint_addr::relay_entry;

namespace {

// Every byte of the topic is b, so two calls with the same b name the same topic and different
// values never collide.
gossip::TopicId topic_of(std::uint8_t b) {
    gossip::TopicId t{};
    t.fill(b);
    return t;
}

// The Info line expected for one bootstrap record. `url` is "None" when the record has no relay,
// and `n` counts all its address entries, relay included: one relay plus one direct socket gives
// 2.
Line registering(const base::NodeId& id, bool relay, const std::string& url, std::size_t n) {
    return {logging::Level::Info,
            "subscribe_topic: registering bootstrap peer",
            {{"peer", p2p::short_id(id, 6)},
             {"has_relay", relay ? "true" : "false"},
             {"relay_url", url},
             {"direct_addrs", std::to_string(n)}}};
}

Line no_relay(const base::NodeId& id) {
    return {logging::Level::Warn,
            "bootstrap peer has NO relay URL — WAN connectivity to this peer will depend on PKARR DNS",
            {{"peer", p2p::short_id(id, 6)}}};
}

// `peers` is the number of records passed in, not of distinct nodes, so a node listed twice counts
// twice.
Line subscribing(std::size_t peers) {
    return {logging::Level::Info,
            "subscribe_topic: subscribing (mesh forms in background)",
            {{"peers", std::to_string(peers)}}};
}

// The next event that is not a neighbour change, or the first NeighborUp when asked for it.
rt::Task<std::optional<gossip::Event>> next_event(gossip::Receiver* rx, bool neighbour_up) {
    // Events that do not match are consumed, not put back. Asking for a NeighborUp while a message
    // is queued ahead of it loses that message, so callers must ask in the order they expect
    // things to arrive.
    for (;;) {
        auto r = rx->recv();
        auto item = co_await std::move(r);
        // An empty outer result means the stream has ended; an inner one without an event is
        // skipped on the next line and reading goes on.
        if (!item) co_return std::nullopt;
        if (!*item) continue;
        const bool up = std::holds_alternative<gossip::NeighborUp>(**item);
        // With neighbour_up false this returns anything that is neither NeighborUp nor
        // NeighborDown; with true, only a NeighborUp.
        if (up == neighbour_up && !std::holds_alternative<gossip::NeighborDown>(**item)) co_return std::move(**item);
    }
}

}  // namespace

TEST_F(NodeTest, SubscribingWithoutBootstrapLogsOnlyThePeerCount) {
    auto node = start();
    // The capture starts after the node does, so startup lines stay out of the exact comparison
    // below.
    logging::Capture cap;
    auto sub = run(node.subscribe_topic(topic_of(1), {}));
    ASSERT_TRUE(sub.has_value()) << to_string(sub.error());
    EXPECT_EQ(sub->sender.topic(), topic_of(1));
    EXPECT_EQ(lines(cap), std::vector<Line>{subscribing(0)});
    EXPECT_EQ(node.address_book()->size(), 0u);
}

TEST_F(NodeTest, BootstrapRecordsAreRegisteredBeforeSubscribing) {
    auto node = start();
    const auto relay_only = valid_id(), bare = valid_id(), twice = valid_id();
    // Four records for three nodes: relay only, no address at all, and one node given twice with
    // different addresses.
    const std::vector<NodeAddress> bootstrap{
        {relay_only, {relay_entry(url_of("https://relay.example/"))}},
        {bare, {}},
        {twice, {direct_entry(Ipv4Socket{{127, 0, 0, 1}, 4001})}},
        {twice, {relay_entry(url_of("https://b.example/")), direct_entry(Ipv4Socket{{127, 0, 0, 1}, 4002})}},
    };
    logging::Capture cap;
    auto sub = run(node.subscribe_topic(topic_of(2), bootstrap));
    ASSERT_TRUE(sub.has_value()) << to_string(sub.error());
    // Lines come per record, in input order, with the warning straight after the record it belongs
    // to. `twice` is warned about for its first record although the second one brings a relay.
    EXPECT_EQ(lines(cap), (std::vector<Line>{
                              registering(relay_only, true, "https://relay.example/", 1),
                              registering(bare, false, "None", 0),
                              no_relay(bare),
                              registering(twice, false, "None", 1),
                              no_relay(twice),
                              registering(twice, true, "https://b.example/", 2),
                              subscribing(4),
                          }));
    auto& book = *node.address_book();
    EXPECT_EQ(book.size(), 3u);
    ASSERT_TRUE(book.get(bare).has_value());  // an entry with no addresses
    EXPECT_TRUE(book.get(bare)->relay_urls.empty() && book.get(bare)->direct.empty());
    // The second record adds to the first instead of replacing it: the relay comes from the
    // second, and both ports, 4001 and 4002, remain.
    auto merged = book.get(twice);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->relay_urls, (std::set<std::string>{"https://b.example/"}));
    EXPECT_EQ(merged->direct.size(), 2u);
}

TEST_F(NodeTest, RefusedSubscriptionIsANodeErrorAndKeepsTheRegistrations) {
    auto node = start();
    // Shutting the overlay down first makes the subscription fail after the peer was registered,
    // which is why the address book still holds it below.
    run(node.gossip().shutdown());
    const auto peer = valid_id();
    auto sub = run(node.subscribe_topic(topic_of(3), {NodeAddress{peer, {}}}));
    ASSERT_FALSE(sub.has_value());
    EXPECT_EQ(sub.error(), NetError::node("gossip overlay closed"));
    EXPECT_EQ(to_string(sub.error()), "iroh error: gossip overlay closed");
    EXPECT_TRUE(node.address_book()->get(peer).has_value());
}

TEST_F(NodeTest, TwoNodesMeetOnATopicThroughTheBootstrapRecord) {
    auto a = start();
    auto b = start();
    auto sub_a = run(a.subscribe_topic(topic_of(4), {}));
    ASSERT_TRUE(sub_a.has_value());
    // b knows a only from its record, as from an invite.
    auto sub_b = run(b.subscribe_topic(topic_of(4), {*kelu_net::from_endpoint_addr(addr_of(a))}));
    ASSERT_TRUE(sub_b.has_value());

    auto up = run(next_event(&sub_b->receiver, true));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(std::get<gossip::NeighborUp>(*up).node, a.node_id());
    // Both sides must report the link before anything is broadcast, so the message has a neighbour
    // to go to.
    auto up_a = run(next_event(&sub_a->receiver, true));
    ASSERT_TRUE(up_a.has_value());

    // The largest message the overlay carries goes through; one byte more is refused.
    const base::Bytes biggest(it::kMaxGossipMessage, 0x42);
    ASSERT_TRUE(run(sub_b->sender.broadcast(biggest)).has_value());
    auto got = run(next_event(&sub_a->receiver, false));
    ASSERT_TRUE(got.has_value());
    // This refers into `got`, which therefore has to stay alive and unchanged through the checks.
    const auto& received = std::get<gossip::Received>(*got);
    EXPECT_EQ(received.content, biggest);
    EXPECT_EQ(received.delivered_from, b.node_id());
    auto too_big = run(sub_b->sender.broadcast(base::Bytes(it::kMaxGossipMessage + 1, 0)));
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().kind, gossip::ErrorKind::MessageTooLarge);
}

TEST_F(NodeTest, RouterServesGossipBlobsDocsAndVoiceInThatOrder) {
    auto node = start();
    // Vectors compare in order, so adding or moving a protocol in the router fails here.
    EXPECT_EQ(node.router().alpns(), (std::vector<std::string>{std::string(gossip::kAlpn), std::string(blobs::kAlpn),
                                                               std::string(docs::kAlpn), "/iroh/roq/1"}));
    EXPECT_EQ(node.gossip().config().max_message_size, 2u * 1024 * 1024);
}
