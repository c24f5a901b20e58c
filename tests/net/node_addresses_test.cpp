// The node's address operations: the relay wait on a counted clock, the dial address of a peer,
// and registering peers in the address book.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "node_fixture.h"
#include "platform/crypto/crypto.h"
#include "src/net/iroh_transport.h"
#include "tools/relay/relay_server.h"

using namespace node_test;
namespace it = kelu_net::iroh_transport;
using kelu_net::NodeAddress;
using kelu_net::endpoint_addr::direct_entry;
using kelu_net::endpoint_addr::Ipv4Socket;
using kelu_net::endpoint_addr::relay_entry;

namespace {

// The lines() helper in the fixture defaults to the same text. The two must stay equal, or
// cap.find and lines() would read records of different targets.
constexpr std::string_view kTarget = "kelu_net::iroh_transport";

// Counts sleeps instead of waiting.
struct FakeClock {
    // Shared, so the test reads the very list that the callable from sleep() fills, however often
    // that callable is copied.
    std::shared_ptr<std::vector<rt::Duration>> sleeps = std::make_shared<std::vector<rt::Duration>>();
    // Gives the code under test a sleep that notes the requested duration and finishes at once, so
    // a hundred sleeps of 100 ms cost no real time. The coroutine reaches the list through the
    // closure object, not through its own frame, so the callable has to stay alive until the task
    // it returned has finished.
    it::detail::Sleep sleep() const {
        return [s = sleeps](rt::Duration d) -> rt::Task<void> {
            s->push_back(d);
            co_return;
        };
    }
};

// Builds the expected warning. Line compares its fields as an ordered vector, so elapsed_ms must
// stay before direct_addrs.
Line waiting(int ms, int direct) {
    return {logging::Level::Warn,
            "still waiting for relay URL...",
            {{"elapsed_ms", std::to_string(ms)}, {"direct_addrs", std::to_string(direct)}}};
}

}  // namespace

// ---- wait_for_relay -----------------------------------------------------------------------------------

struct RelayWaitCase {
    const char* name;
    int relay_from_read;  // the 0-based read that first shows the relay; -1: never
    // One more than sleeps in each case: the first read happens before any sleep, and each sleep
    // is followed by another read.
    std::size_t reads;
    std::size_t sleeps;
    // The complete list of records under the transport's target, in order; an extra or missing
    // record fails the case.
    std::vector<Line> expected;
};

// Found by googletest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes instead of its name.
void PrintTo(const RelayWaitCase& c, std::ostream* os) { *os << c.name; }

class RelayWait : public NodeTest, public ::testing::WithParamInterface<RelayWaitCase> {};

// Drives the wait with a scripted address source and the counted clock, then checks reads, sleeps,
// result and log together. They have to agree: 25 sleeps of 100 ms mean 26 reads and a record
// saying 2500.
TEST_P(RelayWait, RecordsAndSleepsFollowTheTries) {
    const auto& c = GetParam();
    const base::NodeId id = valid_id();
    // The counter lives outside the callable because wait_for_relay may copy or move it; the test
    // still sees the total.
    auto reads = std::make_shared<int>(0);
    auto read = [&c, id, reads] {
        const int i = (*reads)++;
        NodeAddress a{id, {direct_entry(Ipv4Socket{{127, 0, 0, 1}, 4000})}};
        // With relay_from_read at 25, reads 0 to 24 give only the direct address and read 25 is
        // the first to add the relay. Later reads keep it, so a relay once shown does not vanish
        // again.
        if (c.relay_from_read >= 0 && i >= c.relay_from_read)
            a.addrs.insert(relay_entry(url_of("https://relay.example/")));
        return a;
    };
    FakeClock clock;
    logging::Capture cap;
    auto got = run(it::detail::wait_for_relay(read, clock.sleep()));
    EXPECT_EQ(static_cast<std::size_t>(*reads), c.reads);
    EXPECT_EQ(clock.sleeps->size(), c.sleeps);
    for (auto d : *clock.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(100));
    EXPECT_EQ(got.id, id);
    // The result is judged by the last read, not by the log. With relay_from_read at 100 and 101
    // reads, 100 < 101 holds, so the relay is expected in the result although an error was logged.
    EXPECT_EQ(got.has_relay(), c.relay_from_read >= 0 && static_cast<std::size_t>(c.relay_from_read) < c.reads);
    EXPECT_EQ(lines(cap), c.expected);
}

namespace {

// One warning per full second, from 1000 to 9000. There is none for 10000, because the tries end
// there and the closing error takes its place. The direct count is 1 as no relay has been seen
// yet.
std::vector<Line> nine_warnings() {
    std::vector<Line> v;
    for (int ms = 1000; ms <= 9000; ms += 1000) v.push_back(waiting(ms, 1));
    return v;
}

std::vector<RelayWaitCase> relay_wait_cases() {
    // direct_addrs is 2 although the scripted source has a single direct entry: the number covers
    // the whole address set, so the relay entry counts too. That is why it goes from 1 in the
    // warnings to 2 here.
    const Line acquired0{
        logging::Level::Info,
        "relay URL acquired",
        {{"elapsed_ms", "0"}, {"relay_url", "Some(\"https://relay.example/\")"}, {"direct_addrs", "2"}}};
    // 2500 is 25 sleeps of 100 ms. The fake clock takes no time, so the figure can only come from
    // counting sleeps, not from measuring them.
    const Line acquired2500{
        logging::Level::Info,
        "relay URL acquired",
        {{"elapsed_ms", "2500"}, {"relay_url", "Some(\"https://relay.example/\")"}, {"direct_addrs", "2"}}};
    auto never = nine_warnings();
    never.push_back({logging::Level::Error,
                     "relay URL NOT acquired after 10s — WAN connectivity will fail",
                     {{"direct_addrs", "1"}, {"has_relay", "false"}}});
    // The relay shows up on read 100, after the hundredth sleep. The wait still closes with the
    // error, but its fields describe that final read: two addresses and has_relay true.
    auto last_sleep = nine_warnings();
    last_sleep.push_back({logging::Level::Error,
                          "relay URL NOT acquired after 10s — WAN connectivity will fail",
                          {{"direct_addrs", "2"}, {"has_relay", "true"}}});
    // The cases cover both ends of the wait and its middle: no sleep at all, a relay after two
    // warnings, all 100 sleeps without a relay, and a relay that is there only on the final read.
    return {
        {"RelayAlreadyUp", 0, 1, 0, {acquired0}},
        {"RelayOnTheTwentySixthRead", 25, 26, 25, {waiting(1000, 1), waiting(2000, 1), acquired2500}},
        {"RelayNeverComes", -1, 101, 100, never},
        {"RelayComesDuringTheLastSleep", 100, 101, 100, last_sleep},
    };
}

}  // namespace

// The name becomes part of the test's name, so it must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RelayWait, ::testing::ValuesIn(relay_wait_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixture's default config disables relays, so the wait runs through all its tries and must
// still hand back a usable address.
TEST_F(NodeTest, RelayWaitOnARealNodeReturnsItsOwnAddress) {
    // Reads the real endpoint; the wait itself is the counted one so the test takes no ten seconds.
    auto node = start();
    FakeClock clock;
    auto ep = node.endpoint();
    auto got = run(it::detail::wait_for_relay([ep] { return it::detail::own_address(ep); }, clock.sleep()));
    EXPECT_EQ(got.id, node.node_id());
    EXPECT_FALSE(got.has_relay());
    // Exactly one, because loopback_config binds a single IPv4 address and clears the IPv6 one.
    ASSERT_EQ(got.direct_addresses().size(), 1u);
    // addr_of builds the expected value from the node id and bound addresses, a separate route
    // from own_address.
    EXPECT_EQ(got, *kelu_net::from_endpoint_addr(addr_of(node)));
}

// ---- peer_dial_addr -----------------------------------------------------------------------------------

struct DialCase {
    const char* name;
    // The answers to the first request and to any later one. An empty optional means that nothing
    // is known about the peer, which differs from an info without relays.
    std::optional<p2p::RemoteInfo> first, second;
    int requests;
    std::size_t sleeps;
    std::optional<std::string> relay;  // the relay URL of the result; nullopt: bare
    const char* record;
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class DialAddr : public NodeTest, public ::testing::WithParamInterface<DialCase> {};

// Scripts the two possible answers about a peer and checks that a relay in the first answer ends
// the search without a sleep, while anything else leads to one sleep of 200 ms and a second
// request.
TEST_P(DialAddr, AsksAtMostTwiceAndKeepsOnlyTheFirstRelay) {
    const auto& c = GetParam();
    const base::NodeId peer = valid_id();
    auto requests = std::make_shared<int>(0);
    it::detail::PeerInfo info = [&c, requests, peer](base::NodeId id) -> rt::Task<std::optional<p2p::RemoteInfo>> {
        EXPECT_EQ(id, peer);
        // The old value picks the answer, so request 0 gets first and all others get second; a
        // third request would show up in the count checked below.
        const int n = (*requests)++;
        co_return n == 0 ? c.first : c.second;
    };
    FakeClock clock;
    logging::Capture cap;
    auto got = run(it::detail::peer_dial_addr(peer, info, clock.sleep()));
    EXPECT_EQ(*requests, c.requests);
    // Compares number and length at once: a case with one sleep expects a list holding just 200
    // ms, a case with none an empty list.
    EXPECT_EQ(*clock.sleeps, std::vector<rt::Duration>(c.sleeps, std::chrono::milliseconds(200)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, peer);
    if (c.relay) {
        // Compares the whole set, so a direct address or a second relay slipping into the result
        // fails the case.
        EXPECT_EQ(got->addrs, (std::set<kelu_net::AddrEntry>{relay_entry(url_of(*c.relay))}));
    } else {
        EXPECT_TRUE(got->addrs.empty());
    }
    auto recs = lines(cap);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Debug);
    EXPECT_EQ(recs[0].message, c.record);
    std::vector<std::pair<std::string, std::string>> fields{{"peer", p2p::short_id(peer)}};
    // The field is absent for a bare address, not empty or "None". The URL stands as plain text
    // here, unlike the Some("...") form in the records of the relay wait.
    if (c.relay) fields.emplace_back("relay_url", *c.relay);
    EXPECT_EQ(recs[0].fields, fields);
}

namespace {

// With direct false and no relays this gives an info that exists but holds no address, which is
// not the same as std::nullopt.
p2p::RemoteInfo info_with(std::vector<std::string> relays, bool direct) {
    p2p::RemoteInfo i;
    i.relay_urls = std::move(relays);
    if (direct) i.direct = {p2p::SocketAddr(asio::ip::address_v4::loopback(), 4000)};
    return i;
}

// The relay order in the first case matters: a.example stands before b.example and must win. In
// the last case the first text does not parse as a URL, so the next one is taken, still from the
// first answer and without a second request.
std::vector<DialCase> dial_cases() {
    const char* with = "got peer EndpointAddr with relay";
    const char* bare = "bare EndpointAddr (no relay URL)";
    return {
        {"RelayKnownAtOnce", info_with({"https://a.example/", "https://b.example/"}, true), std::nullopt, 1, 0,
         "https://a.example/", with},
        {"RelayKnownOnTheSecondAsk", std::nullopt, info_with({"https://b.example/"}, false), 2, 1, "https://b.example/",
         with},
        {"OnlyDirectAddresses", info_with({}, true), info_with({}, true), 2, 1, std::nullopt, bare},
        {"NothingKnown", std::nullopt, std::nullopt, 2, 1, std::nullopt, bare},
        {"RelayTextThatIsNoUrlIsSkipped", info_with({"not a url", "https://c.example/"}, false), std::nullopt, 1, 0,
         "https://c.example/", with},
    };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cases, DialAddr, ::testing::ValuesIn(dial_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeTest, DialAddrOfAnInvalidKeyIsNothingWithoutAskingOrLogging) {
    base::NodeId not_a_point{};
    not_a_point.fill(0xff);  // y >= p: no canonical point
    // Guards the premise: if the key counted as valid, the checks below would test something else.
    ASSERT_FALSE(crypto::is_valid_public_key(not_a_point));
    auto requests = std::make_shared<int>(0);
    it::detail::PeerInfo info = [requests](base::NodeId) -> rt::Task<std::optional<p2p::RemoteInfo>> {
        ++*requests;
        co_return std::nullopt;
    };
    FakeClock clock;
    logging::Capture cap;
    EXPECT_FALSE(run(it::detail::peer_dial_addr(not_a_point, info, clock.sleep())).has_value());
    EXPECT_EQ(*requests, 0);
    EXPECT_TRUE(clock.sleeps->empty());
    EXPECT_TRUE(lines(cap).empty());

    // The same key through the overload that takes a node, which must refuse it as well.
    auto node = start();
    EXPECT_FALSE(run(it::peer_dial_addr(node, not_a_point)).has_value());
}

// Runs the real lookup instead of a scripted one: the peer was never contacted, so the relay can
// only come from the registration. The direct address on port 5000 must not appear in the result.
TEST_F(NodeTest, DialAddrUsesTheRelayRegisteredForThePeer) {
    auto node = start();
    const base::NodeId peer = valid_id();
    node.register_peer_addr(NodeAddress{
        peer, {relay_entry(url_of("https://relay.example/")), direct_entry(Ipv4Socket{{127, 0, 0, 1}, 5000})}});
    auto got = run(it::peer_dial_addr(node, peer));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (NodeAddress{peer, {relay_entry(url_of("https://relay.example/"))}}));
}

TEST_F(NodeTest, DialAddrOfAPeerKnownOnlyByDirectAddressesIsBare) {
    auto node = start();
    const base::NodeId peer = valid_id();
    node.register_peer_addr(NodeAddress{peer, {direct_entry(Ipv4Socket{{127, 0, 0, 1}, 5000})}});
    const auto t0 = std::chrono::steady_clock::now();
    auto got = run(it::peer_dial_addr(node, peer));
    // Only a lower bound: the real sleep between the two requests has to take place, while a slow
    // machine may take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (NodeAddress{peer, {}}));
}

// ---- register_peer_addr -----------------------------------------------------------------------------

TEST_F(NodeTest, RegisteringMergesAddressesAndRestampsTheEntry) {
    auto node = start();
    const base::NodeId peer = valid_id();
    // Created after the node has started, so that startup records stay out of the exact list
    // compared at the end.
    logging::Capture cap;
    // Taken from system_clock because the entry's updated stamp is compared with it; steady_clock
    // has a different time point type.
    const auto t0 = std::chrono::system_clock::now();
    node.register_peer_addr(NodeAddress{peer, {relay_entry(url_of("https://a.example/"))}});
    auto first = node.address_book()->get(peer);
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(first->updated, t0);

    // Puts a measurable gap between the stamps, as the check below wants a strictly later one.
    std::this_thread::sleep_for(2ms);
    node.register_peer_addr(NodeAddress{
        peer, {relay_entry(url_of("https://b.example/")), direct_entry(Ipv4Socket{{192, 0, 2, 7}, 11204})}});
    auto merged = node.address_book()->get(peer);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->relay_urls, (std::set<std::string>{"https://a.example/", "https://b.example/"}));
    EXPECT_EQ(merged->direct, (std::set<p2p::SocketAddr>{p2p::SocketAddr(asio::ip::make_address("192.0.2.7"), 11204)}));
    EXPECT_GT(merged->updated, first->updated);

    // A record with fewer addresses never shrinks the entry; only the stamp moves.
    std::this_thread::sleep_for(2ms);
    node.register_peer_addr(NodeAddress{peer, {}});
    auto again = node.address_book()->get(peer);
    EXPECT_EQ(again->relay_urls, merged->relay_urls);
    EXPECT_EQ(again->direct, merged->direct);
    EXPECT_GT(again->updated, merged->updated);

    // Each record names the relay of the address just passed in, not of the merged entry: the
    // second shows only b.example, and the third says None although the book still holds both
    // relays.
    EXPECT_EQ(lines(cap), (std::vector<Line>{
                              {logging::Level::Debug,
                               "registered peer in MemoryLookup",
                               {{"peer", p2p::short_id(peer)}, {"relay_url", "https://a.example/"}}},
                              {logging::Level::Debug,
                               "registered peer in MemoryLookup",
                               {{"peer", p2p::short_id(peer)}, {"relay_url", "https://b.example/"}}},
                              {logging::Level::Debug,
                               "registered peer in MemoryLookup",
                               {{"peer", p2p::short_id(peer)}, {"relay_url", "None"}}},
                          }));
}

// Both relays come in one record here, whereas the merge test brings them in by separate calls.
TEST_F(NodeTest, RecordWithTwoRelaysPutsBothInTheBook) {
    auto node = start();
    const base::NodeId peer = valid_id();
    node.register_peer_addr(
        NodeAddress{peer, {relay_entry(url_of("https://a.example/")), relay_entry(url_of("https://b.example/"))}});
    auto entry = node.address_book()->get(peer);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->relay_urls, (std::set<std::string>{"https://a.example/", "https://b.example/"}));
}

TEST_F(NodeTest, RegisteredPeerIsDialledByIdAlone) {
    auto a = start();
    auto b = start();
    // b learns a's loopback address; a dial by id alone then finds it through the address book.
    b.register_peer_addr(*kelu_net::from_endpoint_addr(addr_of(a)));
    // Neither relay nor direct address is given, so the connection succeeds only if the endpoint
    // looks the id up in the address book.
    auto c = run(b.endpoint().connect(p2p::EndpointAddr{a.node_id(), std::nullopt, {}},
                                      std::string(kelu_net::voice::kVoiceAlpn)));
    ASSERT_TRUE(c.has_value()) << to_string(c.error());
    EXPECT_EQ(c->remote_node_id(), a.node_id());
}

// ---- with a relay started in the test ----------------------------------------------------------------

class NodeWithRelay : public NodeTest {
protected:
    // Runs before the base destructor, while the runtime still exists. Nodes go down first so that
    // their relays are still up at that time, and the list is cleared so that NodeTest does not
    // shut the same nodes down again.
    ~NodeWithRelay() override {
        for (auto& n : nodes_) run(it::shutdown(n));
        nodes_.clear();
        for (auto& s : relays_) run(s->stop());
    }
    // Throws on failure because googletest's ASSERT macros cannot be used in a function that
    // returns a value.
    std::string start_relay() {
        relay_server::Config cfg;
        cfg.bind = asio::ip::make_address("127.0.0.1");
        auto s = relay_server::Server::start(rt_.executor(), cfg);
        if (!s) throw std::runtime_error("relay: " + to_string(s.error()));
        relays_.push_back(*s);
        return (*s)->url();
    }
    // Keeps the loopback binding and replaces just the relay mode, so the given relay is the only
    // one configured.
    TransportConfig relayed(const std::string& url) {
        auto cfg = loopback_config();
        cfg.relay_mode = p2p::RelayMode::custom({url});
        return cfg;
    }
    // Holds the servers until the destructor has stopped them.
    std::vector<std::shared_ptr<relay_server::Server>> relays_;
};

TEST_F(NodeWithRelay, RelayWaitReturnsTheHomeRelayAndAPeerIsDialledThroughIt) {
    const auto url = start_relay();
    // Must exist before the nodes start, since the ready records are written during start.
    logging::Capture cap;
    auto a = start(relayed(url));
    auto b = start(relayed(url));
    auto ready = cap.find("iroh transport ready", kTarget);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(field(ready[0], "relay_mode"), "custom");

    auto own = run(it::wait_for_relay(a));
    ASSERT_TRUE(own.has_relay());
    EXPECT_EQ(own.relay_url()->href(), url);
    EXPECT_EQ(own.id, a.node_id());
    auto acquired = cap.find("relay URL acquired", kTarget);
    ASSERT_EQ(acquired.size(), 1u);
    EXPECT_EQ(field(acquired[0], "relay_url"), "Some(\"" + url + "\")");
    // The time is counted in steps of 100 ms, so even with the real clock it is a multiple of 100,
    // such as 0 or 300.
    EXPECT_EQ(std::stoi(field(acquired[0], "elapsed_ms")) % 100, 0);
    EXPECT_EQ(field(acquired[0], "direct_addrs"), std::to_string(own.addrs.size()));
    EXPECT_TRUE(cap.find("relay URL NOT acquired", kTarget).empty());

    // b learns a's record (as from an invite), then dials what peer_dial_addr gives: the relay alone.
    b.register_peer_addr(own);
    auto dial = run(it::peer_dial_addr(b, a.node_id()));
    ASSERT_TRUE(dial.has_value());
    EXPECT_EQ(*dial, (NodeAddress{a.node_id(), {relay_entry(url_of(url))}}));
    auto rx = run(it::take_voice_receiver(a));
    // The address handed over has no direct entry, so the relay is the only route the dial itself
    // names.
    auto conn = run(b.endpoint().connect(kelu_net::to_endpoint_addr(*dial), std::string(kelu_net::voice::kVoiceAlpn)));
    ASSERT_TRUE(conn.has_value()) << to_string(conn.error());
    auto got = run(rx->recv());
    ASSERT_TRUE(got.has_value());
    // Shows that the connection a received on its voice receiver is the one b dialled, not merely
    // that some connection came in.
    EXPECT_EQ(got->remote_node_id(), b.node_id());
}
