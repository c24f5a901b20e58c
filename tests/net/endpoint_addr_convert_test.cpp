// A node address record and the endpoint's address, converted both ways.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/net/endpoint_addr.h"

namespace {

using namespace kelu_net::endpoint_addr;

// Expected and actual values each call this separately, so the comparisons need the same seed byte
// to give the same id. That relies on a default-constructed Seed starting from the same bytes each
// time.
base::NodeId node_id(std::uint8_t seed_byte) {
    crypto::Seed seed;
    seed.data()[0] = seed_byte;
    return crypto::public_key_from_seed(seed);
}

// The text must be an absolute URL that the parser accepts. If it is not, the expectation names
// the text that failed.
url::Url U(const char* s) {
    auto u = url::Url::parse(s);
    EXPECT_TRUE(u.has_value()) << s;
    return *u;
}

p2p::SocketAddr udp4(const char* ip, std::uint16_t port) { return {asio::ip::make_address_v4(ip), port}; }
// The scope belongs to the address rather than to the address and port pair, so it has to be set
// before the pair is built.
p2p::SocketAddr udp6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
    auto a = asio::ip::make_address_v6(ip);
    a.scope_id(scope);
    return {a, port};
}

AddrEntry wire4(std::array<std::uint8_t, 4> ip, std::uint16_t port) { return direct_entry(Ipv4Socket{ip, port}); }
// Scope comes before flow here, but Ipv6Socket takes flow first, so the two are swapped in the
// initialiser. A call ending in 443, 0, 9 means scope 0 and flow 9.
AddrEntry wire6(const char* ip, std::uint16_t port, std::uint32_t scope = 0, std::uint32_t flow = 0) {
    return direct_entry(Ipv6Socket{asio::ip::make_address_v6(ip).to_bytes(), port, flow, scope});
}

// Entries go into a set, so the order in which a case lists them does not matter and a repeated
// entry counts once.
NodeAddress record(std::uint8_t node, std::initializer_list<AddrEntry> entries) {
    return NodeAddress{node_id(node), std::set<AddrEntry>(entries)};
}

// Readable forms for failure messages.
std::string show(const p2p::EndpointAddr& a) {
    std::string s = fmt::format("{} relay={} direct=[", p2p::short_id(a.id), a.relay_url.value_or("-"));
    for (const auto& d : a.direct) {
        s += fmt::format(" {}:{}", d.address().to_string(), d.port());
        // Printed for scope 0 as well, so two addresses that differ in nothing but their scope can
        // be told apart in a failure message.
        if (d.address().is_v6()) s += fmt::format("%{}", d.address().to_v6().scope_id());
    }
    return s + " ]";
}
std::string show(const NodeAddress& a) {
    std::string s = fmt::format("{} [", p2p::short_id(a.id));
    for (const auto& e : a.addrs) {
        if (const auto* r = std::get_if<RelayEntry>(&e)) {
            s += " relay " + r->url.href();
        } else {
            // An entry that is not a relay has to be a direct one; std::get would throw if the
            // variant held anything else.
            const auto& w = std::get<DirectEntry>(e).addr;
            s += " " + to_string(w);
            // Scope and flow follow as %scope/flow, so scope 0 with flow 9 adds "%0/9". Both
            // fields take part in the comparisons here.
            if (const auto* v6 = std::get_if<Ipv6Socket>(&w))
                s += fmt::format("%{}/{}", v6->scope_id, v6->flowinfo);
        }
    }
    return s + " ]";
}

// A record and the endpoint's address that should convert into each other, in one or both directions.
struct Case {
    // Becomes the suffix of the test's name, so within a suite it must be unique and use only
    // letters, digits and underscores.
    const char* name;
    NodeAddress record;
    p2p::EndpointAddr endpoint;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it, a failing case would be
// described by a dump of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

void expect_to_endpoint(const Case& c) {
    const p2p::EndpointAddr to = to_endpoint_addr(c.record);
    EXPECT_EQ(to, c.endpoint) << show(to) << "\nwant " << show(c.endpoint);
}

void expect_from_endpoint(const Case& c) {
    // This direction can fail, because the endpoint holds its relay as plain text that must parse
    // as a URL. The assertion ends the helper before the result is dereferenced.
    const auto from = from_endpoint_addr(c.endpoint);
    ASSERT_TRUE(from) << to_string(from.error());
    EXPECT_EQ(*from, c.record) << show(*from) << "\nwant " << show(c.record);
}

// ---- exact both ways ----

class BothWaysTest : public ::testing::TestWithParam<Case> {};

// Each direction is compared with a value written out by hand, not with the result of the other
// direction, so two mistakes that cancel out in a round trip would still show.
TEST_P(BothWaysTest, RecordAndEndpointAddressConvertIntoEachOther) {
    expect_to_endpoint(GetParam());
    expect_from_endpoint(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BothWaysTest,
    ::testing::Values(
        Case{"empty", record(1, {}), {node_id(1), std::nullopt, {}}},
        Case{"ipv4", record(2, {wire4({192, 0, 2, 10}, 11204)}),
             {node_id(2), std::nullopt, {udp4("192.0.2.10", 11204)}}},
        Case{"ipv6", record(3, {wire6("2001:db8::1", 443)}), {node_id(3), std::nullopt, {udp6("2001:db8::1", 443)}}},
        Case{"ipv6_scope_id", record(4, {wire6("fe80::1", 7, 3)}),
             {node_id(4), std::nullopt, {udp6("fe80::1", 7, 3)}}},
        Case{"relay", record(5, {relay_entry(U("https://relay.example/"))}),
             {node_id(5), "https://relay.example/", {}}},
        Case{"relay_and_several_direct",
             record(6, {relay_entry(U("https://relay.example/eu")), wire4({10, 0, 0, 1}, 9), wire4({10, 0, 0, 2}, 1),
                        wire6("::1", 9), wire6("fe80::2", 9, 2)}),
             {node_id(6),
              "https://relay.example/eu",
              {udp4("10.0.0.1", 9), udp4("10.0.0.2", 1), udp6("::1", 9), udp6("fe80::2", 9, 2)}}}),
    case_name);

// ---- from the endpoint: what the record's shape changes ----

class FromEndpointTest : public ::testing::TestWithParam<Case> {};

TEST_P(FromEndpointTest, EndpointAddressBecomesTheRecordsSetForm) { expect_from_endpoint(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, FromEndpointTest,
    ::testing::Values(
        Case{"repeats_collapse_and_ipv4_sorts_first",
             record(1, {wire4({10, 0, 0, 1}, 9), wire4({10, 0, 0, 2}, 1), wire6("2001:db8::1", 443)}),
             {node_id(1),
              std::nullopt,
              {udp6("2001:db8::1", 443), udp4("10.0.0.2", 1), udp4("10.0.0.1", 9), udp4("10.0.0.2", 1)}}},
        Case{"same_ipv6_in_two_scopes_stays_two", record(2, {wire6("fe80::1", 7, 1), wire6("fe80::1", 7, 2)}),
             {node_id(2), std::nullopt, {udp6("fe80::1", 7, 2), udp6("fe80::1", 7, 1)}}},
        Case{"relay_text_is_normalised", record(3, {relay_entry(U("https://relay.example/"))}),
             {node_id(3), "HTTPS://Relay.Example:443", {}}}),
    case_name);

struct BadRelay {
    const char* name;
    const char* text;
    url::UrlError error;
};

void PrintTo(const BadRelay& c, std::ostream* os) { *os << c.name; }

class BadRelayTest : public ::testing::TestWithParam<BadRelay> {};

TEST_P(BadRelayTest, RelayTextThatIsNotAUrlIsAnError) {
    const auto& c = GetParam();
    // The direct address is valid, so the relay text alone causes the failure: a bad relay is
    // reported, not dropped in favour of the usable address.
    const auto from = from_endpoint_addr({node_id(1), c.text, {udp4("10.0.0.1", 9)}});
    ASSERT_FALSE(from) << show(*from);
    EXPECT_EQ(from.error(), c.error) << to_string(from.error());
}

// Without a scheme, "relay.example" reads as a relative URL and there is no base to resolve it
// against. Port 65536 is one past the largest 16-bit value, 65535.
INSTANTIATE_TEST_SUITE_P(
    Relays, BadRelayTest,
    ::testing::Values(BadRelay{"empty", "", url::UrlError::RelativeUrlWithoutBase},
                      BadRelay{"host_only", "relay.example", url::UrlError::RelativeUrlWithoutBase},
                      BadRelay{"no_host", "https://", url::UrlError::EmptyHost},
                      BadRelay{"port_too_big", "https://relay.example:65536/", url::UrlError::InvalidPort}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- to the endpoint: what the endpoint's shape leaves out ----

class ToEndpointTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToEndpointTest, RecordBecomesTheEndpointsForm) { expect_to_endpoint(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, ToEndpointTest,
    ::testing::Values(
        Case{"first_relay_in_set_order_only",
             record(1, {relay_entry(U("https://b.example/")), relay_entry(U("https://a.example/x")),
                        relay_entry(U("https://a.example/"))}),
             {node_id(1), "https://a.example/", {}}},
        Case{"direct_in_set_order", record(2, {wire6("::1", 1), wire4({192, 0, 2, 1}, 2), wire4({10, 0, 0, 1}, 3)}),
             {node_id(2), std::nullopt, {udp4("10.0.0.1", 3), udp4("192.0.2.1", 2), udp6("::1", 1)}}}),
    case_name);

TEST(EndpointAddrConversion, Ipv6FlowInfoIsNotKept) {
    // Flow 9 goes in and the expected record has flow 0, while address, port and scope are
    // unchanged.
    const NodeAddress with_flow = record(1, {wire6("2001:db8::1", 443, 0, 9)});
    const auto back = from_endpoint_addr(to_endpoint_addr(with_flow));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record(1, {wire6("2001:db8::1", 443)})) << show(*back);
}

// The record's bytes carry no scope id: a link-local address sent through a record arrives without
// the interface it was reachable on.
TEST(EndpointAddrConversion, ScopeIdDoesNotSurviveTheRecordsBytes) {
    const p2p::EndpointAddr mine{node_id(1), "https://relay.example/",
                                 {udp4("10.0.0.1", 9), udp6("fe80::1", 7, 3)}};
    const auto rec = from_endpoint_addr(mine);
    ASSERT_TRUE(rec);
    const auto decoded = decode_endpoint_addr(encode_endpoint_addr(*rec));
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    const p2p::EndpointAddr theirs = to_endpoint_addr(*decoded);
    const p2p::EndpointAddr want{node_id(1), "https://relay.example/",
                                 {udp4("10.0.0.1", 9), udp6("fe80::1", 7, 0)}};
    EXPECT_EQ(theirs, want) << show(theirs);
    // Guards the check above: if address comparison ignored the scope, scope 3 and scope 0 would
    // count as equal and the loss would go unnoticed.
    EXPECT_NE(theirs, mine);
}

// ---- the document store's ticket ----------------------------------------------------------------------

TEST(DocTicketConversion, AccessAndNodesSurviveBothWays) {
    crypto::Seed secret;
    secret.data()[0] = 42;
    // Node 1 appears twice with different addresses and node 2 has none. All three must come back
    // in this order, so nodes must not be merged by id or dropped for being empty.
    const std::vector<NodeAddress> nodes{record(1, {relay_entry(U("https://a.example/")), wire4({10, 0, 0, 1}, 3)}),
                                         record(2, {}), record(1, {})};
    for (const auto& access : {DocAccess::write(secret), DocAccess::read(node_id(9))}) {
        const RoomDocTicket ticket{access, nodes};
        const docs::DocTicket theirs = to_doc_ticket(ticket);
        EXPECT_EQ(theirs.capability.kind(),
                  access.is_write() ? docs::Capability::Kind::Write : docs::Capability::Kind::Read);
        // With write access doc_id is the public key of the secret, so the capability must report
        // that same key and not the secret.
        EXPECT_EQ(theirs.capability.id(), access.doc_id());
        ASSERT_EQ(theirs.nodes.size(), 3u);
        EXPECT_EQ(theirs.nodes[0], to_endpoint_addr(nodes[0]));
        const auto back = from_doc_ticket(theirs);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, ticket);
    }
}

TEST(DocTicketConversion, NodeWhoseRelayIsNoUrlFailsTheTicket) {
    crypto::Seed secret;
    // The access part is valid and the single node carries the bad relay. One such node fails the
    // whole conversion; the ticket is not returned with the node left out.
    docs::DocTicket theirs{docs::Capability::write(secret), {{node_id(1), std::string("not a url"), {}}}};
    EXPECT_FALSE(from_doc_ticket(theirs).has_value());
}

}  // namespace
