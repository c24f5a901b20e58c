/*
 * Pins the byte format of node address records and document tickets by comparing the encoder's
 * output with bytes assembled by hand, then decoding them again. Small builders write the
 * integers, headers and entries without using the encoder, and they also produce the malformed
 * inputs for the fault tables. A ticket embeds whole records, so its tests build on the record
 * builders. Other tests fix the set order that decides how entries are written and which relay is
 * reported, and use an allocation tracker to bound what encoding and decoding request from the
 * heap.
 */
#include "src/net/endpoint_addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "net/alloc_tracker.h"

namespace {

using namespace kelu_net::endpoint_addr;
using base::Bytes;
using base::NodeId;

// ---- byte builders ----

void put_u32(Bytes& b, std::uint32_t v) {
    // Least significant byte first, so 1 becomes 01 00 00 00. Shifting makes the result
    // independent of the host's byte order.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) put(out, p);
    return out;
}

// Gives a real public key, which the decoder requires: an id that is not a curve point is rejected
// before its entries matter.
NodeId node_id(std::uint8_t seed_byte) {
    crypto::Seed seed;
    seed.data()[0] = seed_byte;
    return crypto::public_key_from_seed(seed);
}

// 02 00 .. 00 is not the y coordinate of any curve point.
NodeId not_a_point() {
    NodeId id{};
    id[0] = 2;
    return id;
}

// The 32-byte id and the 8-byte count make the 40 bytes that other tests skip or add up. The count
// is written as given, so a fault case can declare more entries than it supplies.
Bytes record_header(const NodeId& id, std::uint64_t count) {
    Bytes b(id.begin(), id.end());
    put_u64(b, count);
    return b;
}

Bytes relay_bytes(std::string_view text) {
    Bytes b;
    put_u32(b, 0);
    put_u64(b, text.size());
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// Variant 1 for a direct entry, then family 0, then address and port: 4 + 4 + 4 + 2 = 14 bytes.
// The octets keep their written order but the port goes low byte first, so 11204 (0x2bc4) becomes
// c4 2b.
Bytes v4_bytes(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 0);
    b.insert(b.end(), ip.begin(), ip.end());
    b.push_back(static_cast<std::uint8_t>(port));
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    return b;
}

// Same shape with family 1 and 16 address bytes, 26 in total. There is no field for flow or scope.
Bytes v6_bytes(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, 1);
    b.insert(b.end(), ip.begin(), ip.end());
    b.push_back(static_cast<std::uint8_t>(port));
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    return b;
}

url::Url U(std::string_view s) {
    auto u = url::Url::parse(s);
    EXPECT_TRUE(u.has_value()) << s;
    return *u;
}

constexpr std::array<std::uint8_t, 16> kDocV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Ipv4Socket v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return Ipv4Socket{{a, b, c, d}, port};
}
// Flow comes before scope, in the order of the struct's own fields.
Ipv6Socket v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flow = 0, std::uint32_t scope = 0) {
    return Ipv6Socket{ip, port, flow, scope};
}

// ---- records: layout ----

struct EntryLayout {
    const char* name;
    AddrEntry entry;
    // The entry alone, without the 40-byte record header that the test puts in front.
    Bytes bytes;
};

class EntryLayoutTest : public ::testing::TestWithParam<EntryLayout> {};

TEST_P(EntryLayoutTest, SingleEntryRecordIsByteExactAndReadsBack) {
    const auto& c = GetParam();
    NodeAddress addr{node_id(1), {c.entry}};
    auto encoded = encode_endpoint_addr(addr);
    EXPECT_EQ(encoded, cat({record_header(addr.id, 1), c.bytes}));
    // encoded_size has to predict the real length exactly, as the single-allocation tests depend
    // on the buffer being sized up front.
    EXPECT_EQ(encoded.size(), encoded_size(addr));
    auto back = decode_endpoint_addr(encoded);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, addr);
}

// The bytes are spelled out rather than made with the builders, so a mistake shared by a builder
// and the encoder cannot hide. In the relay case, 22 is the length of the text in bytes.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryLayoutTest,
    ::testing::Values(
        EntryLayout{"ipv4", direct_entry(v4(192, 0, 2, 10, 11204)),
                    {0x01, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x00, 0x02, 0x0a, 0xc4, 0x2b}},
        EntryLayout{"ipv6", direct_entry(v6(kDocV6, 443)),
                    {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                     0xbb, 0x01}},
        EntryLayout{"relay", relay_entry(U("https://relay.example/")),
                    {0, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 'h', 't', 't', 'p', 's', ':', '/', '/', 'r', 'e', 'l',
                     'a', 'y', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '/'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointAddr, EmptyRecordIsFortyBytesAndReadsBackUnchanged) {
    NodeAddress addr{node_id(7), {}};
    auto encoded = encode_endpoint_addr(addr);
    // 32 bytes of id plus an 8-byte count of zero.
    ASSERT_EQ(encoded.size(), 40u);
    EXPECT_EQ(encoded, record_header(addr.id, 0));
    auto back = decode_endpoint_addr(encoded);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, addr);
    EXPECT_FALSE(back->has_relay());
    EXPECT_FALSE(back->relay_url());
    EXPECT_TRUE(back->direct_addresses().empty());
}

TEST(EndpointAddr, RepeatedSocketAddressDecodesToOneEntry) {
    auto id = node_id(2);
    auto input = cat({record_header(id, 2), v4_bytes({10, 0, 0, 1}, 9), v4_bytes({10, 0, 0, 1}, 9)});
    auto addr = decode_endpoint_addr(input);
    ASSERT_TRUE(addr) << to_string(addr.error());
    EXPECT_EQ(addr->addrs.size(), 1u);
    auto again = encode_endpoint_addr(*addr);
    // The input declares two entries but the set keeps one, so writing the record again drops one
    // 14-byte IPv4 entry. Decoding and encoding need not reproduce the input.
    EXPECT_EQ(again.size(), input.size() - 14);
}

TEST(EndpointAddr, EntriesInAnyOrderAreWrittenBackInSetOrder) {
    auto id = node_id(3);
    auto relay = relay_bytes("https://relay.example/");
    auto a4 = v4_bytes({192, 0, 2, 10}, 11204);
    auto a6 = v6_bytes(kDocV6, 443);
    // The input order is IPv6, relay, IPv4. The decoder accepts it, and the order on output comes
    // from the set alone.
    auto addr = decode_endpoint_addr(cat({record_header(id, 3), a6, relay, a4}));
    ASSERT_TRUE(addr) << to_string(addr.error());
    EXPECT_EQ(encode_endpoint_addr(*addr), cat({record_header(id, 3), relay, a4, a6}));
}

TEST(EndpointAddr, PrefixRelayUrlIsWrittenFirst) {
    NodeAddress addr{node_id(4), {}};
    // The longer URL goes in first, so insertion order would give the wrong answer. "/a" is a
    // prefix of "/ab" and therefore sorts lower, which also makes it the relay that relay_url
    // returns.
    addr.addrs.insert(relay_entry(U("https://relay.example/ab")));
    addr.addrs.insert(relay_entry(U("https://relay.example/a")));
    EXPECT_EQ(encode_endpoint_addr(addr), cat({record_header(addr.id, 2), relay_bytes("https://relay.example/a"),
                                                 relay_bytes("https://relay.example/ab")}));
    EXPECT_EQ(addr.relay_url()->href(), "https://relay.example/a");
}

TEST(EndpointAddr, RelayUrlIsReadNormalisedAndWrittenInItsSerialisation) {
    auto id = node_id(5);
    auto addr = decode_endpoint_addr(cat({record_header(id, 1), relay_bytes("HTTPS://Relay.Example:443")}));
    ASSERT_TRUE(addr) << to_string(addr.error());
    ASSERT_TRUE(addr->relay_url());
    EXPECT_EQ(addr->relay_url()->href(), "https://relay.example/");
    // The text read was 25 bytes long and the text written is 22, so the length field must come
    // from the normalised URL and not from the input.
    EXPECT_EQ(encode_endpoint_addr(*addr), cat({record_header(id, 1), relay_bytes("https://relay.example/")}));
}

TEST(EndpointAddr, Ipv6FlowInfoAndScopeIdAreNotCarried) {
    // Flow 3 and scope 7 are both nonzero, so the zeros found after decoding show that neither was
    // written.
    NodeAddress addr{node_id(6), {direct_entry(v6(kDocV6, 443, 3, 7))}};
    auto encoded = encode_endpoint_addr(addr);
    EXPECT_EQ(encoded, cat({record_header(addr.id, 1), v6_bytes(kDocV6, 443)}));
    auto back = decode_endpoint_addr(encoded);
    ASSERT_TRUE(back) << to_string(back.error());
    auto direct = back->direct_addresses();
    ASSERT_EQ(direct.size(), 1u);
    auto s = std::get<Ipv6Socket>(direct[0]);
    EXPECT_EQ(s.scope_id, 0u);
    EXPECT_EQ(s.flowinfo, 0u);
    EXPECT_EQ(s.port, 443);
}

TEST(EndpointAddr, TrailingBytesAreLeftUnread) {
    NodeAddress addr{node_id(8), {direct_entry(v4(1, 2, 3, 4, 5))}};
    auto bytes = encode_endpoint_addr(addr);
    const auto record_size = bytes.size();
    bytes.push_back(0xff);
    bytes.push_back(0xee);
    // The Reader overload must stop exactly at the end of the record so that a caller can go on
    // reading what follows. Here that is 40 + 14 = 54 of 56 bytes.
    wire::Reader r(bytes);
    auto back = decode_endpoint_addr(r);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, addr);
    EXPECT_EQ(r.position(), record_size);
}

// ---- set order ----

struct OrderCase {
    const char* name;
    // Must sort strictly before the other entry: the test checks the comparison in both
    // directions.
    AddrEntry lower;
    AddrEntry higher;
};

class SetOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SetOrderTest, LowerEntryIsWrittenFirst) {
    const auto& c = GetParam();
    EXPECT_LT(c.lower, c.higher);
    EXPECT_FALSE(c.higher < c.lower);
    // Listed with the higher entry first, so an encoder that kept this order would fail.
    NodeAddress addr{node_id(9), {c.higher, c.lower}};
    NodeAddress lower_only{addr.id, {c.lower}};
    auto both = encode_endpoint_addr(addr);
    auto first = encode_endpoint_addr(lower_only);
    // The lower entry's bytes come right after the header.
    ASSERT_GE(both.size(), first.size());
    // The first 40 bytes are left out because the two headers differ in their count, 2 against 1.
    EXPECT_TRUE(std::equal(first.begin() + 40, first.end(), both.begin() + 40));
}

// Splits each group high byte first, as IPv6 addresses are stored, so 0x0100 becomes 01 00. The
// twelve bytes between stay zero.
std::array<std::uint8_t, 16> v6_ip(std::uint16_t first_group, std::uint16_t last_group) {
    std::array<std::uint8_t, 16> ip{};
    ip[0] = static_cast<std::uint8_t>(first_group >> 8);
    ip[1] = static_cast<std::uint8_t>(first_group);
    ip[14] = static_cast<std::uint8_t>(last_group >> 8);
    ip[15] = static_cast<std::uint8_t>(last_group);
    return ip;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SetOrderTest,
    ::testing::Values(
        OrderCase{"relay_before_direct", relay_entry(U("https://z.example/")), direct_entry(v4(0, 0, 0, 0, 0))},
        OrderCase{"relay_bytes", relay_entry(U("https://a.example/")), relay_entry(U("https://b.example/"))},
        OrderCase{"relay_prefix", relay_entry(U("https://a.example/")), relay_entry(U("https://a.example/x"))},
        OrderCase{"ipv4_before_ipv6", direct_entry(v4(255, 255, 255, 255, 65535)),
                  direct_entry(v6(v6_ip(0, 0), 0))},
        OrderCase{"ipv4_address_before_port", direct_entry(v4(10, 0, 0, 1, 65535)),
                  direct_entry(v4(10, 0, 0, 2, 1))},
        OrderCase{"ipv4_octets_big_endian", direct_entry(v4(1, 255, 255, 255, 0)), direct_entry(v4(2, 0, 0, 0, 0))},
        OrderCase{"ipv4_port", direct_entry(v4(10, 0, 0, 1, 1)), direct_entry(v4(10, 0, 0, 1, 2))},
        OrderCase{"ipv6_groups_big_endian", direct_entry(v6(v6_ip(0x00ff, 0xffff), 9)),
                  direct_entry(v6(v6_ip(0x0100, 0), 1))},
        OrderCase{"ipv6_port", direct_entry(v6(kDocV6, 1)), direct_entry(v6(kDocV6, 2))}),
    [](const auto& info) { return std::string(info.param.name); });

// Relays and direct addresses are inserted interleaved and out of order. relay_url returns the
// lowest relay, while direct_addresses skips the relays and keeps the order of the rest.
TEST(EndpointAddr, DerivedViewsFollowSetOrder) {
    NodeAddress addr{node_id(10), {}};
    addr.addrs.insert(direct_entry(v6(kDocV6, 443)));
    addr.addrs.insert(relay_entry(U("https://b.example/")));
    addr.addrs.insert(direct_entry(v4(192, 0, 2, 10, 11204)));
    addr.addrs.insert(relay_entry(U("https://a.example/")));
    EXPECT_TRUE(addr.has_relay());
    EXPECT_EQ(addr.relay_url()->href(), "https://a.example/");
    auto direct = addr.direct_addresses();
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(to_string(direct[0]), "192.0.2.10:11204");
    EXPECT_EQ(to_string(direct[1]), "[2001:db8::1]:443");
}

// ---- records: faults ----

struct RecordFault {
    const char* name;
    Bytes input;
    wire::Error::Kind kind;
    std::string text;  // empty: only the kind is checked
};

class RecordFaultTest : public ::testing::TestWithParam<RecordFault> {};

TEST_P(RecordFaultTest, FailsTheWholeRecord) {
    const auto& c = GetParam();
    auto r = decode_endpoint_addr(c.input);
    // On failure no partial record is returned. If one was decoded after all, the message says how
    // many entries it had.
    ASSERT_FALSE(r) << "decoded " << r->addrs.size() << " entries";
    EXPECT_EQ(r.error().kind, c.kind) << to_string(r.error());
    if (!c.text.empty()) {
        EXPECT_EQ(to_string(r.error()), c.text);
    }
}

// The input must not be empty, as pop_back on an empty vector is undefined.
Bytes drop_last(Bytes b) {
    b.pop_back();
    return b;
}

Bytes with_u32s(Bytes b, std::initializer_list<std::uint32_t> words) {
    for (auto w : words) put_u32(b, w);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecordFaultTest,
    ::testing::Values(
        RecordFault{"entry_variant_2", with_u32s(record_header(node_id(1), 1), {2}), wire::Error::Kind::InvalidValue,
                    "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        RecordFault{"family_variant_2", cat({with_u32s(record_header(node_id(1), 1), {1, 2}), Bytes(18, 0)}),
                    wire::Error::Kind::InvalidValue, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        RecordFault{"entry_variant_huge", with_u32s(record_header(node_id(1), 1), {0xffffffff}),
                    wire::Error::Kind::InvalidValue,
                    "invalid value: integer `4294967295`, expected variant index 0 <= i < 2"},
        RecordFault{"id_not_a_point", record_header(not_a_point(), 0), wire::Error::Kind::Custom,
                    "invalid node id: not an Ed25519 public key"},
        RecordFault{"short_id", Bytes(31, 1), wire::Error::Kind::EndOfInput, ""},
        RecordFault{"count_past_end", record_header(node_id(1), 1u << 20), wire::Error::Kind::EndOfInput, ""},
        RecordFault{"relay_length_past_end",
                    drop_last(cat({record_header(node_id(1), 1), relay_bytes("https://x/")})),
                    wire::Error::Kind::EndOfInput, ""},
        RecordFault{"relay_not_utf8", cat({record_header(node_id(1), 1), relay_bytes("https://\xff/")}),
                    wire::Error::Kind::InvalidUtf8, ""},
        RecordFault{"relay_relative", cat({record_header(node_id(1), 1), relay_bytes("relay.example")}),
                    wire::Error::Kind::Custom, "relative URL without a base"},
        RecordFault{"relay_bad_port", cat({record_header(node_id(1), 1), relay_bytes("https://h:70000/")}),
                    wire::Error::Kind::Custom, "invalid port number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointAddr, EveryTruncationFailsAsEndOfInput) {
    NodeAddress addr{node_id(11),
                     {relay_entry(U("https://relay.example/")), direct_entry(v4(192, 0, 2, 10, 11204)),
                      direct_entry(v6(kDocV6, 443))}};
    auto bytes = encode_endpoint_addr(addr);
    // The record is 40 + 34 + 14 + 26 = 114 bytes, so the prefixes run from 0 to 113. A cut inside
    // the relay text must also report end of input, which means the length is checked before the
    // text is parsed as a URL.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto r = decode_endpoint_addr(base::ByteView(bytes.data(), n));
        ASSERT_FALSE(r) << "prefix of " << n << " bytes decoded";
        EXPECT_EQ(r.error().kind, wire::Error::Kind::EndOfInput) << n << ": " << to_string(r.error());
    }
}

TEST(EndpointAddr, EncodingAllocatesExactlyOnce) {
    NodeAddress addr{node_id(12),
                     {relay_entry(U("https://relay.example/")), direct_entry(v4(192, 0, 2, 10, 11204)),
                      direct_entry(v6(kDocV6, 443))}};
    std::size_t allocations = 0;
    Bytes out;
    {
        // The tracker lives just for this block, so building the record and the allocations of the
        // test framework are not counted. The returned buffer is moved into out, not copied.
        test_support::AllocTracker t;
        out = encode_endpoint_addr(addr);
        allocations = t.count();
    }
    EXPECT_EQ(allocations, 1u);
    // Equal capacity and size show that the buffer was reserved at the exact length, with no
    // growth and no slack.
    EXPECT_EQ(out.capacity(), out.size());
}

// ---- tickets ----

crypto::Seed doc_secret() {
    crypto::Seed s;
    // Bytes run from 0x40 to 0x5f, all different, so a shifted or reordered secret would not
    // match.
    for (std::size_t i = 0; i < 32; ++i) s.data()[i] = static_cast<std::uint8_t>(0x40 + i);
    return s;
}

TEST(RoomDocTicket, ReadAccessWithoutNodesIsFortyFourBytes) {
    DocId doc{};
    doc.fill(0xab);
    RoomDocTicket t{DocAccess::read(doc), {}};
    auto bytes = encode_room_doc_ticket(t);
    Bytes expected;
    put_u32(expected, 1);
    expected.insert(expected.end(), doc.begin(), doc.end());
    put_u64(expected, 0);
    // 4 bytes of access variant, 32 of document id and 8 of node count. The id has a fixed size
    // and carries no length prefix.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(bytes, expected);
    auto back = decode_room_doc_ticket(bytes);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->access.doc_id(), doc);
    EXPECT_FALSE(back->access.is_write());
}

TEST(RoomDocTicket, WriteAccessCarriesTheSecretAndDerivesTheDocId) {
    auto secret = doc_secret();
    RoomDocTicket t{DocAccess::write(secret), {}};
    auto bytes = encode_room_doc_ticket(t);
    Bytes expected;
    put_u32(expected, 0);
    // Unlike the read id, the secret is preceded by its 64-bit length, which makes an empty write
    // ticket 4 + 8 + 32 + 8 = 52 bytes.
    put_u64(expected, 32);
    expected.insert(expected.end(), secret.data(), secret.data() + 32);
    put_u64(expected, 0);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(bytes, expected);
    auto back = decode_room_doc_ticket(bytes);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_TRUE(back->access.is_write());
    // The document id is not in the bytes. It is derived from the secret, so it must agree with
    // the key computed here.
    EXPECT_EQ(back->access.doc_id(), crypto::public_key_from_seed(secret));
    EXPECT_EQ(*back, t);
}

TEST(RoomDocTicket, NodesKeepTheirOrderAndRepeats) {
    NodeAddress a{node_id(1), {relay_entry(U("https://relay.example/"))}};
    NodeAddress b{node_id(2), {direct_entry(v4(192, 0, 2, 10, 11204))}};
    RoomDocTicket t{DocAccess::write(doc_secret()), {b, a, b}};
    auto bytes = encode_room_doc_ticket(t);
    // Nodes are a list and not a set, so b is written twice in full: 52 + 74 + 2 * 54 = 234 bytes.
    EXPECT_EQ(bytes.size(), 52 + encoded_size(a) + 2 * encoded_size(b));
    auto back = decode_room_doc_ticket(bytes);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(back->nodes, (std::vector<NodeAddress>{b, a, b}));
}

TEST(RoomDocTicket, TrailingBytesAreIgnored) {
    RoomDocTicket t{DocAccess::write(doc_secret()), {NodeAddress{node_id(3), {}}}};
    auto bytes = encode_room_doc_ticket(t);
    // The ticket decoder succeeds with four bytes left over, so callers cannot take success as
    // proof that the input was used up.
    bytes.insert(bytes.end(), {0x01, 0x02, 0x03, 0xff});
    auto back = decode_room_doc_ticket(bytes);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, t);
}

TEST(RoomDocTicket, EncodingAllocatesExactlyOnce) {
    NodeAddress a{node_id(1), {relay_entry(U("https://relay.example/")), direct_entry(v6(kDocV6, 443))}};
    // Two nodes with two entries each, so the size must be summed over all nested records before
    // the first byte is written.
    RoomDocTicket t{DocAccess::write(doc_secret()), {a, a}};
    std::size_t allocations = 0;
    {
        test_support::AllocTracker tr;
        auto out = encode_room_doc_ticket(t);
        allocations = tr.count();
    }
    EXPECT_EQ(allocations, 1u);
}

struct TicketFault {
    const char* name;
    Bytes input;
    wire::Error::Kind kind;
    // When empty, the kind alone is checked, as for the record faults.
    std::string text;
};

class TicketFaultTest : public ::testing::TestWithParam<TicketFault> {};

TEST_P(TicketFaultTest, FailsTheWholeTicket) {
    const auto& c = GetParam();
    auto r = decode_room_doc_ticket(c.input);
    ASSERT_FALSE(r) << "decoded a ticket with " << r->nodes.size() << " nodes";
    EXPECT_EQ(r.error().kind, c.kind) << to_string(r.error());
    if (!c.text.empty()) {
        EXPECT_EQ(to_string(r.error()), c.text);
    }
}

// The declared length and the number of bytes present are separate, so a case can make them
// disagree.
Bytes write_ticket_head(std::uint64_t declared_len, std::size_t present) {
    Bytes b;
    put_u32(b, 0);
    put_u64(b, declared_len);
    b.insert(b.end(), present, 0x11);
    return b;
}

// The count is written as given and not taken from the records, so a ticket can promise more nodes
// than it holds.
Bytes read_ticket(std::uint64_t count, std::initializer_list<Bytes> records) {
    Bytes b;
    put_u32(b, 1);
    b.insert(b.end(), 32, 0x22);
    put_u64(b, count);
    for (const auto& r : records) put(b, r);
    return b;
}

// The secrets of 31 and 33 bytes are complete, so their length itself is refused. With 33 declared
// and 32 present the result is end of input, so presence is checked before length. A length of
// 2^64 - 1 must not wrap round when compared with what remains. A valid first node does not rescue
// a ticket whose second is bad, and seven zero bytes are one short of a node count.
INSTANTIATE_TEST_SUITE_P(
    Faults, TicketFaultTest,
    ::testing::Values(
        TicketFault{"secret_31", cat({write_ticket_head(31, 31), Bytes(8, 0)}), wire::Error::Kind::Custom,
                    "signature error"},
        TicketFault{"secret_33", cat({write_ticket_head(33, 33), Bytes(8, 0)}), wire::Error::Kind::Custom,
                    "signature error"},
        TicketFault{"secret_33_with_32_present", write_ticket_head(33, 32), wire::Error::Kind::EndOfInput, ""},
        TicketFault{"secret_32_with_10_present", write_ticket_head(32, 10), wire::Error::Kind::EndOfInput, ""},
        TicketFault{"secret_length_huge", write_ticket_head(~std::uint64_t{0}, 40), wire::Error::Kind::EndOfInput,
                    ""},
        TicketFault{"access_variant_2", with_u32s({}, {2}), wire::Error::Kind::InvalidValue,
                    "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        TicketFault{"empty", {}, wire::Error::Kind::EndOfInput, ""},
        TicketFault{"read_id_short", with_u32s(Bytes{}, {1}), wire::Error::Kind::EndOfInput, ""},
        TicketFault{"node_count_missing", cat({write_ticket_head(32, 32), Bytes(7, 0)}),
                    wire::Error::Kind::EndOfInput, ""},
        TicketFault{"node_not_a_point", read_ticket(2, {record_header(node_id(1), 0), record_header(not_a_point(), 0)}),
                    wire::Error::Kind::Custom, "invalid node id: not an Ed25519 public key"},
        TicketFault{"node_entry_variant_2", read_ticket(1, {with_u32s(record_header(node_id(1), 1), {2})}),
                    wire::Error::Kind::InvalidValue,
                    "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        TicketFault{"huge_count_one_record", read_ticket(std::uint64_t{1} << 40, {record_header(node_id(1), 0)}),
                    wire::Error::Kind::EndOfInput, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoomDocTicket, HugeNodeCountNeverReservesPastTheCap) {
    // 2^40 declared records, one real one, then 2 MiB of input that could hold many more: the decoder
    // must fail without any single allocation larger than the capped reservation.
    auto input = read_ticket(std::uint64_t{1} << 40, {record_header(node_id(1), 0)});
    input.resize(input.size() + (2u << 20), 0);
    // The cap counts nodes, so it is multiplied by their size in memory, which is not their size
    // on the wire.
    const std::size_t cap_bytes = kMaxTicketNodesReserved * sizeof(NodeAddress);
    // The second length is the 44-byte ticket head plus one 40-byte record, so that input ends
    // right after the real node. Both runs face the same declared count with very different
    // amounts of data behind it.
    for (std::size_t len : {input.size(), std::size_t{44 + 40}}) {
        std::size_t largest = 0;
        bool failed = false;
        {
            test_support::AllocTracker t;
            auto r = decode_room_doc_ticket(base::ByteView(input.data(), len));
            // Results are copied out so that they can be checked once the tracker is gone, which
            // keeps allocations made for failure messages out of the measurement.
            failed = !r.has_value();
            largest = t.largest();
        }
        EXPECT_TRUE(failed);
        EXPECT_LE(largest, cap_bytes) << "input of " << len << " bytes";
    }
}

}  // namespace
