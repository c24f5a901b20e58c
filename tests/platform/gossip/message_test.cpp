// The overlay's frames: every kind survives a round trip, and the decoder refuses what a peer
// could use to make it allocate or misread.
#include <gtest/gtest.h>

#include "platform/gossip/gossip.h"
#include "platform/gossip/message.h"
#include "platform/wire/wire.h"

using namespace gossip;

namespace {

// Checks the byte format of gossip frames and of the peer address records carried inside them,
// then the filter applied to addresses before dialling. One list of sample messages feeds both the
// round-trip and the truncation tests, so a new kind added there is covered by both. Refusal tests
// build their bytes by hand instead, because the encoder is no source of broken input. Expected
// error texts include the numbers, so changing a bound or a wording in the codec means changing
// the tables here.
NodeId id_of(std::uint8_t b) {
    NodeId id{};
    id.fill(b);
    return id;
}

// Neighbouring bytes differ, so a topic decoded at the wrong offset or in reverse would not
// compare equal.
const TopicId kTopic = [] {
    TopicId t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 7);
    return t;
}();

// Samples include the edge shapes: empty peer data, an empty peer record within a shuffle, and a
// Push both with and without content.
std::vector<Message> every_kind() {
    MessageId mid{};
    mid.fill(0x5A);
    return {
        Join{500, {1, 2, 3}},
        ForwardJoin{id_of(4), 6, {9, 9}},
        Neighbor{true, 0, {}},
        NeighborReply{false, 9, {7}},
        Disconnect{true},
        Shuffle{PeerInfo{id_of(1), {1}}, 3, {PeerInfo{id_of(2), {}}, PeerInfo{id_of(3), {3, 3, 3}}}},
        ShuffleReply{{PeerInfo{id_of(8), {8}}}},
        Push{std::make_shared<const base::Bytes>(base::Bytes{'h', 'i'})},
        Push{std::make_shared<const base::Bytes>()},
        IHave{{mid, id_of(6)}},
        Graft{mid},
        Prune{},
    };
}

// A frame header (topic, kind) followed by a hand-written body.
base::Bytes frame(std::uint8_t kind, const base::Bytes& body) {
    // The topic goes in raw, with no length before it; the kind is the single byte after it.
    base::Bytes f(kTopic.begin(), kTopic.end());
    f.push_back(kind);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Lengths and counts travel as eight bytes, lowest first: 1025 (0x401) becomes 1, 4 and six zeros.
base::Bytes u64le(std::uint64_t v) {
    base::Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

}  // namespace

TEST(GossipMessage, EveryKindRoundTrips) {
    for (const auto& m : every_kind()) {
        auto bytes = encode_frame(kTopic, m);
        auto back = decode_frame(bytes);
        ASSERT_TRUE(back) << kind_name(m) << ": " << back.error().text;
        EXPECT_EQ(back->topic, kTopic);
        // A decoded Push owns a new buffer, so this holds only if equality compares the bytes
        // behind the pointer, not the pointer.
        EXPECT_TRUE(back->message == m) << kind_name(m);
    }
}

TEST(GossipMessage, GossipFrameIsTopicKindAndContentOnly) {
    auto content = std::make_shared<const base::Bytes>(base::Bytes(100, 0xEE));
    auto bytes = encode_frame(kTopic, Push{content});
    // Push content has no length field of its own: anything beyond the fixed overhead would break
    // this sum.
    EXPECT_EQ(bytes.size(), kFrameOverhead + 100);
}

TEST(GossipMessage, EveryTruncationIsRefused) {
    for (const auto& m : every_kind()) {
        if (std::holds_alternative<Push>(m)) continue;  // its content runs to the end of the frame
        auto bytes = encode_frame(kTopic, m);
        // Tries every strict prefix, from no bytes to one byte short; the whole frame is left out
        // because it must decode.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(decode_frame(base::ByteView(bytes).first(n))) << kind_name(m) << " cut at " << n;
    }
}

TEST(GossipMessage, MalformedFramesAreRefusedWithAReason) {
    struct Case {
        const char* what;
        base::Bytes bytes;
        const char* text;
    };
    // A Join body: u32 missing_ms, then the peer data.
    base::Bytes big_data = {0, 0, 0, 0};
    for (auto b : u64le(kMaxPeerData + 1)) big_data.push_back(b);
    // The 1025 declared bytes are really there, so only the bound can refuse this frame, not the
    // end of the input.
    big_data.resize(big_data.size() + kMaxPeerData + 1);
    // No ids follow the count, so it must be refused before anything is reserved for it.
    // Multiplied by an entry size of 16 bytes or more, it would also overflow 64 bits.
    base::Bytes huge_count = u64le(1ull << 60);
    // One over the bound with no entries behind it: the expected text names the count, so the
    // bound has to be checked before the first entry is read.
    base::Bytes many_nodes = u64le(kMaxShuffleNodes + 1);
    base::Bytes many_ids = u64le(kMaxIHaveIds + 1);
    base::Bytes claims_more = {0, 0, 0, 0};
    for (auto b : u64le(5)) claims_more.push_back(b);
    // Five bytes are declared but one is present.
    claims_more.push_back(1);
    // Kind bytes follow the order of the samples above: 0 is Join, 4 Disconnect, 6 ShuffleReply, 8
    // IHave and 10 Prune, whose body is empty, so a single byte is already trailing. 11 is the
    // first number without a kind.
    const Case cases[] = {
        {"unknown kind", frame(11, {}), "unknown message kind 11"},
        {"trailing bytes", frame(10, {0}), "1 trailing bytes"},
        {"peer data over the bound", frame(0, big_data), "peer data of 1025 bytes"},
        {"declared length past the end", frame(0, claims_more), "end of input"},
        {"a huge id count", frame(8, huge_count), "ids in an announcement"},
        {"too many ids", frame(8, many_ids), "1025 ids in an announcement"},
        {"too many shuffle nodes", frame(6, many_nodes), "33 nodes in a shuffle"},
        {"not a boolean", frame(4, {2}), "invalid value"},
        {"short topic", base::Bytes(31, 0), "end of input"},
    };
    for (const auto& c : cases) {
        auto r = decode_frame(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().text.find(c.text), std::string::npos) << c.what << ": " << r.error().text;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(to_string(r.error()).rfind("malformed gossip frame: ", 0), 0u);
    }
}

TEST(GossipMessage, OversizedControlFrameIsRefusedBeforeDecoding) {
    base::Bytes body = u64le(0);
    // The body alone fills the limit, so the header pushes the frame over it. Read as a Join it
    // would have zero-length peer data and then trailing bytes; the expected text shows that the
    // size is checked first.
    body.resize(kMaxControlFrame);
    auto r = decode_frame(frame(0, body));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("control frame"), std::string::npos);
}

TEST(GossipMessage, IdDependsOnTopicAndContent) {
    const base::Bytes a{1, 2, 3};
    TopicId other = kTopic;
    // A single flipped bit in the topic must change the id of the same content.
    other[0] ^= 1;
    EXPECT_EQ(message_id(kTopic, a), message_id(kTopic, a));
    EXPECT_NE(message_id(kTopic, a), message_id(other, a));
    EXPECT_NE(message_id(kTopic, a), message_id(kTopic, base::Bytes{1, 2, 4}));
}

// ---- addressing data carried for nodes

TEST(GossipPeerAddr, RoundTripsRelayAndBothFamilies) {
    p2p::EndpointAddr a;
    a.relay_url = "https://relay.example/";
    a.direct = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 4000),
                p2p::SocketAddr(asio::ip::make_address("::1"), 5000)};
    auto back = decode_peer_addr(encode_peer_addr(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->relay_url, a.relay_url);
    EXPECT_EQ(back->direct, a.direct);
    auto none = decode_peer_addr(encode_peer_addr(p2p::EndpointAddr{}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->relay_url);
    EXPECT_TRUE(none->direct.empty());
}

TEST(GossipPeerAddr, KeepsAtMostTheBoundOfAddresses) {
    p2p::EndpointAddr a;
    // The ports differ, so the addresses are distinct and only the bound can shorten the list. The
    // encoder has to do the cutting, since the decoder refuses a longer count.
    for (int i = 0; i < 40; ++i)
        a.direct.emplace_back(asio::ip::make_address("10.0.0.1"), static_cast<std::uint16_t>(1000 + i));
    auto back = decode_peer_addr(encode_peer_addr(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->direct.size(), kMaxPeerAddrs);
}

TEST(GossipPeerAddr, RefusesMalformedRecords) {
    // A record is an option tag (0 or 1) with the relay url if present, a one-byte address count,
    // then for each address a family byte, its bytes and a two-byte port.
    const std::vector<std::pair<const char*, base::Bytes>> cases = {
        {"empty", {}},
        {"bad option tag", {2}},
        {"too many addresses", {0, static_cast<std::uint8_t>(kMaxPeerAddrs + 1)}},
        {"unknown family", {0, 1, 5, 1, 2, 3, 4, 0, 80}},
        {"short address", {0, 1, 4, 1, 2}},
        {"trailing bytes", {0, 0, 9}},
        {"relay url over the bound", [] {
             base::Bytes b{1};
             const std::uint64_t n = kMaxRelayUrl + 1;
             for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
             b.resize(b.size() + n, 'a');
             // A zero address count completes the record, leaving the url length as its only
             // fault.
             b.push_back(0);
             return b;
         }()},
    };
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(decode_peer_addr(bytes)) << what;
}

TEST(GossipPeerAddr, AddressesTakenOnAPeersWordNeverMeanThisHostOrNoHost) {
    using asio::ip::make_address;
    const p2p::SocketAddr far(make_address("203.0.113.7"), 4000);
    const p2p::SocketAddr local(make_address("127.0.0.1"), 4000);
    const p2p::SocketAddr local_mapped(make_address("::ffff:127.0.0.1"), 4000);
    const p2p::SocketAddr relayed(make_address("100::5"), 1);  // the endpoint's stand-in for a relayed path
    struct Case {
        const char* addr;
        std::uint16_t port;
        // Whether the address is kept when told by a peer elsewhere, and when told by one on this
        // host.
        bool from_far, from_local;
    };
    const std::vector<Case> cases = {
        {"198.51.100.4", 7000, true, true},     // public
        {"10.1.2.3", 7000, true, true},         // private: a peer on the same network
        {"2001:db8::1", 7000, true, true},
        {"fd00::1", 7000, true, true},
        {"127.0.0.1", 7000, false, true},       // loopback: only when the peer is on this host
        {"127.9.9.9", 7000, false, true},
        {"::1", 7000, false, true},
        {"::ffff:127.0.0.1", 7000, false, true},
        {"0.0.0.0", 7000, false, false},        // no host (this one, to the system)
        {"0.1.2.3", 7000, false, false},
        {"::", 7000, false, false},
        {"198.51.100.4", 0, false, false},      // no port
        {"169.254.169.254", 80, false, false},  // link-local: no interface in the record
        {"fe80::1", 7000, false, false},
        {"224.0.0.251", 5353, false, false},    // multicast, broadcast
        {"ff02::1", 7000, false, false},
        {"255.255.255.255", 7000, false, false},
        {"::ffff:169.254.169.254", 80, false, false},
    };
    for (const auto& c : cases) {
        const p2p::SocketAddr a(make_address(c.addr), c.port);
        // A relayed teller counts as remote, and an IPv4-mapped loopback teller as local. For a
        // loopback address the four results are therefore 0, 0, 1 and 1.
        for (auto [told_by, want] : {std::pair{far, c.from_far}, std::pair{relayed, c.from_far},
                                     std::pair{local, c.from_local}, std::pair{local_mapped, c.from_local}}) {
            PeerAddr in;
            in.relay_url = "https://relay.example/";
            in.direct = {a};
            auto out = dialable(in, told_by);
            // The relay url must survive even when every direct address is dropped.
            EXPECT_EQ(out.relay_url, in.relay_url);
            EXPECT_EQ(out.direct.size(), want ? 1u : 0u) << c.addr << ":" << c.port << " told by " << told_by;
        }
    }
}
