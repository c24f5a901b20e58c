// The relay wire formats, the HTTP head parser and relay URLs: what decoders refuse, and that
// signatures bind what they should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/p2p/relay_http.h"
#include "platform/p2p/relay_mode.h"
#include "platform/p2p/relay_protocol.h"

namespace relay = p2p::relay;
namespace http = p2p::http;
using relay::Bytes;

namespace {

p2p::SocketAddr v4(const char* a, std::uint16_t port) { return {asio::ip::make_address(a), port}; }

// Views the caller's bytes without copying: the buffer must hold at least kFrameHeader bytes and
// outlive the span.
std::span<const std::uint8_t, relay::kFrameHeader> header_of(const Bytes& b) {
    return std::span<const std::uint8_t, relay::kFrameHeader>(b.data(), relay::kFrameHeader);
}

}  // namespace

// The decoder is given the header alone, so an oversized length is refused without looking at a
// body.
TEST(RelayFrames, LengthsUpToTheLimitAreAcceptedAndAboveRefused) {
    auto at_limit = relay::encode_frame(relay::FrameType::Send, Bytes(relay::kMaxFrameBody));
    auto h = relay::decode_frame_header(header_of(at_limit));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, relay::kMaxFrameBody);
    EXPECT_EQ(h->type, static_cast<std::uint8_t>(relay::FrameType::Send));
    // The type byte comes first, then the length in four bytes, lowest first: 1 + 0 * 256 + 1 *
    // 65,536 + 0.
    Bytes over = {0x10, 0x01, 0x00, 0x01, 0x00};  // 65,537
    EXPECT_FALSE(relay::decode_frame_header(header_of(over)));
    Bytes huge = {0x10, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(relay::decode_frame_header(header_of(huge)));
}

TEST(RelayFrames, PacketBodiesNeedAPacketWithinTheLimit) {
    auto key = crypto::SigningKey::generate();
    auto frame = relay::encode_packet_frame(relay::FrameType::Send, key.public_key(), Bytes{1, 2, 3});
    auto body = relay::decode_packet_body(relay::ByteView(frame).subspan(relay::kFrameHeader));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->node, key.public_key());
    // The packet is compared by content, through a copy, because the decoded body need not have
    // the same type as the literal.
    EXPECT_EQ(Bytes(body->packet.begin(), body->packet.end()), (Bytes{1, 2, 3}));
    EXPECT_FALSE(relay::decode_packet_body(Bytes(32)));       // no packet
    EXPECT_FALSE(relay::decode_packet_body(Bytes(31)));       // no full node id
    // The 32 bytes are the node id, so this body carries a packet of exactly the limit and the
    // next one a single byte more.
    EXPECT_TRUE(relay::decode_packet_body(Bytes(32 + relay::kMaxPacket)));
    EXPECT_FALSE(relay::decode_packet_body(Bytes(33 + relay::kMaxPacket)));
}

TEST(RelayAuth, OnlyTheNamedKeysSignatureOverThisChallengeIsAccepted) {
    auto key = crypto::SigningKey::generate();
    auto other = crypto::SigningKey::generate();
    relay::Challenge ch;
    ch.udp_port = 4242;
    ch.nonce = crypto::random_array<32>();
    ch.relay = "https://relay.example";
    // The challenge goes through its wire form first, so a field lost or swapped in encoding shows
    // here and not as a puzzling signature failure later.
    auto decoded = relay::decode_challenge(relay::encode_challenge(ch));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->udp_port, 4242);
    EXPECT_EQ(decoded->nonce, ch.nonce);
    EXPECT_EQ(decoded->relay, ch.relay);

    auto auth = relay::sign_auth(key, ch.relay, ch);
    auto round = relay::decode_auth(relay::encode_auth(auth));
    ASSERT_TRUE(round);
    EXPECT_TRUE(relay::verify_auth(*round, ch.relay, ch));

    // Each refusal below changes one thing in a copy of a login that was just accepted, so that
    // change alone explains the result.
    auto claimed = auth;
    claimed.node = other.public_key();  // someone else's id, our signature
    EXPECT_FALSE(relay::verify_auth(claimed, ch.relay, ch));
    auto replayed = ch;
    replayed.nonce[0] ^= 1;  // a signature of another challenge
    EXPECT_FALSE(relay::verify_auth(auth, ch.relay, replayed));
    auto garbage = auth;
    // Verification has to report such a key as a plain refusal, since the id comes from the other
    // side and may be any 32 bytes.
    garbage.node.fill(0xff);  // not a point
    EXPECT_FALSE(relay::verify_auth(garbage, ch.relay, ch));
    // An encoded login has one fixed size, 96 bytes; one byte less or more is refused.
    EXPECT_FALSE(relay::decode_auth(Bytes(95)));
    EXPECT_FALSE(relay::decode_auth(Bytes(97)));
}

// A relay M that a node dials can hand it relay R's challenge; the node signs over M's name (the
// one it dialled), which R refuses: the signature does not log the node in at R.
TEST(RelayAuth, SignatureOverAnotherRelaysNameIsRefused) {
    auto key = crypto::SigningKey::generate();
    relay::Challenge ch;
    ch.nonce = crypto::random_array<32>();
    ch.relay = "https://r.example";
    // The dialled name is passed apart from the challenge, whose own relay field says R. Signing
    // uses the argument, not that field, and this is what keeps the two relays apart.
    const auto passed_through = relay::sign_auth(key, "https://m.example", ch);
    // Shows that the signature itself is good, so the refusal on the next line comes from the name
    // alone.
    EXPECT_TRUE(relay::verify_auth(passed_through, "https://m.example", ch));
    EXPECT_FALSE(relay::verify_auth(passed_through, "https://r.example", ch));
}

TEST(RelayAuth, ChallengesNameTheRelayWithinBounds) {
    relay::Challenge ch;
    // The name is no URL at all, only the longest string allowed: decoding a challenge checks its
    // length and not its form.
    ch.relay = std::string(relay::kMaxRelayUrl, 'a');
    auto body = relay::encode_challenge(ch);
    ASSERT_TRUE(relay::decode_challenge(body));
    EXPECT_EQ(relay::decode_challenge(body)->relay.size(), relay::kMaxRelayUrl);
    // A declared length over the limit, or past the body, is refused; so is anything after it.
    auto over = body;
    // The name's length is at offsets 35 and 36, low byte first. The extra character pushed below
    // makes the body really as long as it declares, so only the limit can refuse it.
    over[35] = static_cast<std::uint8_t>((relay::kMaxRelayUrl + 1) & 0xff);
    over[36] = static_cast<std::uint8_t>((relay::kMaxRelayUrl + 1) >> 8);
    over.push_back('a');
    EXPECT_FALSE(relay::decode_challenge(over));
    // With the last byte cut off, the declared length is one more than the bytes that follow it.
    EXPECT_FALSE(relay::decode_challenge(relay::ByteView(body).first(body.size() - 1)));
    auto trailing = body;
    trailing.push_back(0);
    EXPECT_FALSE(relay::decode_challenge(trailing));
    EXPECT_FALSE(relay::decode_challenge(relay::ByteView(body).first(35)));  // no name length
}

// One relay has one name whatever form its URL is written in; other URLs have none.
TEST(RelayAuth, RelayNamesAreTheOriginsOfTheirUrls) {
    // The name is what logins are signed over, so both sides must arrive at the same spelling.
    // Case is folded, path and query are dropped, a port goes when it is the scheme's default (443
    // for https, 80 for http), and IPv6 is written in its short form, 0:0::1 becoming ::1.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://relay.example.org/", "https://relay.example.org"},
        {"HTTPS://Relay.Example.org:443/some/path?q", "https://relay.example.org"},
        {"https://relay.example.org:8443", "https://relay.example.org:8443"},
        {"http://127.0.0.1:3340/", "http://127.0.0.1:3340"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"http://[::1]:3340/", "http://[::1]:3340"},
        {"http://[0:0::1]:3340/", "http://[::1]:3340"},
        {"ftp://relay.example.org/", std::nullopt},
        {"relay.example.org", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(relay::relay_name(url), name) << url;
}

TEST(AddressRecords, RoundTripAndEveryAlteredByteIsRefused) {
    auto key = crypto::SigningKey::generate();
    auto rec = relay::sign_record(key, 1234567, std::string("https://relay.example/"),
                                  {v4("192.0.2.10", 11204), {asio::ip::make_address("2001:db8::1"), 443}});
    auto bytes = relay::encode_record(rec);
    auto back = relay::decode_record(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, rec);
    // Flips the lowest bit of each byte in turn, signature included. A change may break the layout
    // or only the signature; either way no record may come back.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto bad = bytes;
        bad[i] ^= 0x01;
        EXPECT_FALSE(relay::decode_record(bad)) << "byte " << i;
    }
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(relay::decode_record(longer));
    // Tries each proper prefix, from the empty input to the record without its last byte, so no
    // field may be read before its length is checked.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(relay::decode_record(relay::ByteView(bytes).first(n)));
}

TEST(AddressRecords, BoundsAreKeptWhenSigningAndDecoding) {
    auto key = crypto::SigningKey::generate();
    std::vector<p2p::SocketAddr> many;
    for (int i = 0; i < 40; ++i) many.push_back(v4("10.0.0.1", static_cast<std::uint16_t>(1000 + i)));
    auto rec = relay::sign_record(key, 1, std::nullopt, many);
    // Signing cuts a list of forty down to the limit instead of failing, and the record that
    // results must still decode.
    EXPECT_EQ(rec.direct.size(), relay::kMaxRecordAddrs);
    ASSERT_TRUE(relay::decode_record(relay::encode_record(rec)));

    // A count above the limit is refused even when correctly signed.
    Bytes body(key.public_key().begin(), key.public_key().end());
    // The record is put together by hand because sign_record would shorten the list. The order is
    // key, eight bytes of number, relay flag, address count, addresses, signature.
    body.resize(body.size() + 8, 0);
    body.push_back(0);   // no relay
    body.push_back(17);  // seventeen addresses
    for (int i = 0; i < 17; ++i) {
        body.insert(body.end(), {4, 10, 0, 0, 1});
        body.insert(body.end(), {0x10, 0x27});
    }
    // The context is signed in front of the body but is not sent, so the decoder must add the same
    // prefix. It keeps a signature made for another kind of message from passing as one over a
    // record.
    std::string ctx(relay::kRecordContext);
    Bytes msg(ctx.begin(), ctx.end());
    msg.insert(msg.end(), body.begin(), body.end());
    auto sig = key.sign(msg);
    // Appended only after the message was copied and signed, as the signature covers the body
    // without itself.
    body.insert(body.end(), sig.begin(), sig.end());
    EXPECT_FALSE(relay::decode_record(body));
}

TEST(ControlPackets, NodeMessagesRoundTripOnlyWithTheirSendersSignature) {
    auto key = crypto::SigningKey::generate();
    auto tx = crypto::random_array<relay::kTxIdSize>();
    const auto from = v4("198.51.100.7", 40000);

    const auto receiver = crypto::SigningKey::generate().public_key();
    auto ping = relay::encode_ping(key, receiver, 1'700'000'000'123, tx);
    auto pong = relay::encode_pong(key, receiver, tx, {asio::ip::make_address("2001:db8::2"), 40000});
    auto cmm = relay::encode_call_me_maybe(key, {from, v4("10.1.2.3", 5)});
    // Were the answer larger, a Ping with a forged source address would turn the node into an
    // amplifier of traffic. The pong here carries an IPv6 address, the longer kind.
    EXPECT_LE(pong.size(), ping.size()) << "a pong must not be larger than the ping it answers";
    for (const auto* p : {&ping, &pong, &cmm}) {
        EXPECT_TRUE(relay::is_control_packet(*p));
        ASSERT_TRUE(relay::decode_control(*p));
        // Starts past the magic and the byte after it, and alters each remaining byte in turn; a
        // change in any of them must stop the packet from decoding.
        for (std::size_t i = relay::kMagic.size() + 1; i < p->size(); ++i) {
            auto bad = *p;
            bad[i] ^= 0x80;
            EXPECT_FALSE(relay::decode_control(bad)) << "byte " << i;
        }
    }
    // The loop above has already asserted that all three packets decode, so the optional holds a
    // value; the pointer taken next points into it.
    auto c = relay::decode_control(cmm);
    auto* m = std::get_if<relay::CallMeMaybe>(&*c);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sender, key.public_key());
    EXPECT_EQ(m->addrs, (std::vector<p2p::SocketAddr>{from, v4("10.1.2.3", 5)}));
    auto pi = relay::decode_control(ping);
    const auto* in = std::get_if<relay::Ping>(&*pi);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->sender, key.public_key());
    EXPECT_EQ(in->receiver, receiver);
    EXPECT_EQ(in->sent_ms, 1'700'000'000'123u);
    EXPECT_EQ(in->tx, tx);
    auto po = relay::decode_control(pong);
    ASSERT_TRUE(std::get_if<relay::Pong>(&*po));
    EXPECT_EQ(std::get<relay::Pong>(*po).receiver, receiver);
}

// What a node would drop anyway costs it no signature check: the admission sees a message whose
// signature does not hold (so it runs first), and a message it refuses is dropped even when
// correctly signed.
TEST(ControlPackets, AdmissionDecidesBeforeTheSignatureIsChecked) {
    auto key = crypto::SigningKey::generate();
    const auto me = crypto::SigningKey::generate().public_key();
    auto ping = relay::encode_ping(key, me, 5, crypto::random_array<relay::kTxIdSize>());
    auto forged = ping;
    // The last byte belongs to the signature, so the fields stay readable and the admission can
    // still be shown the right receiver.
    forged.back() ^= 1;
    int asked = 0;
    std::optional<p2p::NodeId> seen_receiver;
    // Counts its calls and notes the receiver, so the test can tell a refusal after admission from
    // one made before it was asked.
    auto admit_all = [&](const relay::ControlPacket& c) {
        ++asked;
        seen_receiver = std::get<relay::Ping>(c).receiver;
        return true;
    };
    EXPECT_FALSE(relay::decode_control(forged, admit_all));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seen_receiver, me);
    EXPECT_TRUE(relay::decode_control(ping, admit_all));
    // The same packet passes on the line above, so only the admission's answer can have dropped
    // it.
    EXPECT_FALSE(relay::decode_control(ping, [](const relay::ControlPacket&) { return false; }));
    EXPECT_TRUE(relay::decode_control(ping));
}

TEST(ControlPackets, RelayProbesAreAnsweredNoLargerThanTheyAre) {
    relay::RelayProbe probe{crypto::random_array<relay::kTxIdSize>()};
    auto p = relay::encode_relay_probe(probe);
    EXPECT_EQ(p.size(), relay::kProbeSize);
    ASSERT_TRUE(relay::decode_control(p));
    // A shortened probe is refused, which keeps a sender from getting a reply larger than what it
    // sent.
    EXPECT_FALSE(relay::decode_control(relay::ByteView(p).first(relay::kProbeSize - 1)));
    // An IPv6 address makes this the longest reply, so the size comparison below covers the worst
    // case.
    relay::RelayProbeReply reply{probe.tx, {asio::ip::make_address("2001:db8::ffff"), 65535}};
    auto r = relay::encode_relay_probe_reply(reply);
    EXPECT_LE(r.size(), p.size());
    auto back = relay::decode_control(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<relay::RelayProbeReply>(*back).observed, reply.observed);
    // QUIC packets are never taken for control packets: their first byte has the 0x40 bit.
    EXPECT_FALSE(relay::is_control_packet(Bytes{0x40, 'k', 'e', 'l', 'u', 1}));
}

TEST(HttpHeads, RequestsAndResponsesParseAndMalformedOnesDoNot) {
    // The head mixes what a parser must even out: a list of tokens in one header, a name in
    // capitals, and spaces on both sides of a value. Names and tokens are then looked up in lower
    // case.
    auto req = http::parse_request(
        "GET /relay HTTP/1.1\r\nHost: relay.example\r\nConnection: keep-alive, Upgrade\r\nUPGRADE:  kelu-relay/2 \r\n\r\n");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->target, "/relay");
    EXPECT_EQ(req->header("host"), "relay.example");
    EXPECT_TRUE(req->has_token("connection", "upgrade"));
    EXPECT_TRUE(req->has_token("upgrade", "kelu-relay/2"));
    EXPECT_FALSE(req->has_token("upgrade", "websocket"));

    auto resp = http::parse_response("HTTP/1.1 101 Switching Protocols\r\nUpgrade: kelu-relay/2\r\n\r\n");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 101);
    EXPECT_EQ(resp->reason, "Switching Protocols");

    // Each entry breaks one rule: version, empty target, space in the target, missing colon, empty
    // or spaced header name, control character, missing end, bytes past the end, and a head over
    // kMaxHead. In "a\x01z" the escape stops at z because z is no hex digit.
    const std::vector<std::string> bad_requests = {
        "GET /relay HTTP/2\r\n\r\n",
        "GET  HTTP/1.1\r\n\r\n",
        "GET /a b HTTP/1.1\r\n\r\n",
        "GET /relay HTTP/1.1\r\nNo-Colon\r\n\r\n",
        "GET /relay HTTP/1.1\r\n: empty name\r\n\r\n",
        "GET /relay HTTP/1.1\r\nBad Name: x\r\n\r\n",
        "GET /relay HTTP/1.1\r\nX: a\x01z\r\n\r\n",
        "GET /relay HTTP/1.1\r\nX: y\r\n",  // no blank line
        "GET /relay HTTP/1.1\r\n\r\nbody",   // more than the head
        "GET /relay HTTP/1.1\r\n" + std::string(http::kMaxHead, 'a') + ": b\r\n\r\n",
    };
    for (const auto& r : bad_requests) EXPECT_FALSE(http::parse_request(r)) << r;
    std::string many = "GET / HTTP/1.1\r\n";
    // The <= adds one header more than the limit allows.
    for (std::size_t i = 0; i <= http::kMaxHeaders; ++i) many += "X: y\r\n";
    EXPECT_FALSE(http::parse_request(many + "\r\n"));
    // A status must be exactly three digits, so 10, 1000 and 2x0 all fail; the third entry fails
    // on its version.
    for (const char* r : {"HTTP/1.1 10 x\r\n\r\n", "HTTP/1.1 1000\r\n\r\n", "HTTP/9 200 OK\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n"})
        EXPECT_FALSE(http::parse_response(r)) << r;
    // 14 characters of request line and two line ends of 2 make 18; what follows the head is not
    // counted. The 0 below means the blank line has not arrived yet.
    EXPECT_EQ(http::head_length("GET / HTTP/1.1\r\n\r\nrest"), 18u);
    EXPECT_EQ(http::head_length("GET / HTTP/1.1\r\n"), 0u);
}

TEST(RelayUrls, OneNormalFormAndOnlyHttpUrlsWithAHost) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Unlike relay_name, this keeps the path: /path stays, while /x/../ resolves to / and a
    // missing path becomes /. Surrounding spaces are trimmed. The entry relay.example:3340 has no
    // http scheme, since by URL syntax the part before the colon reads as the scheme.
    const std::vector<Case> cases = {
        {"http://relay.example", "http://relay.example/"},
        {"HTTPS://Relay.EXAMPLE:443/", "https://relay.example/"},
        {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
        {"http://[::1]:80/x/../", "http://[::1]/"},
        {" https://relay.example/path ", "https://relay.example/path"},
        {"ftp://relay.example/", std::nullopt},
        {"relay.example:3340", std::nullopt},
        {"/relative", std::nullopt},
        {"mailto:x@example.org", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(p2p::normalize_relay_url(c.in), c.out) << c.in;
}

TEST(RelayUrls, DefaultRelaysComeFromTheEnvironmentElseNone) {
    ::unsetenv(p2p::kRelaysEnv);
    // With the variable unset the list is empty but the mode is still called default, which keeps
    // it distinct from disabled.
    auto none = p2p::RelayMode::defaults();
    EXPECT_TRUE(none.urls.empty());
    EXPECT_EQ(none.name(), "default");
    ::setenv(p2p::kRelaysEnv, " http://a.example , not a url,https://B.example:443,http://a.example/,, ", 1);
    // The variable is read during this call, so it can be cleared right after, before any check,
    // and does not reach other tests.
    auto some = p2p::RelayMode::defaults();
    ::unsetenv(p2p::kRelaysEnv);
    // Items are split at commas, trimmed and normalized; empty ones and "not a url" are dropped.
    // The two spellings of a.example become equal only once normalized, so duplicates are judged
    // after that step, and the first one keeps its place.
    EXPECT_EQ(some.urls, (std::vector<std::string>{"http://a.example/", "https://b.example/"}));
    EXPECT_EQ(p2p::RelayMode::disabled().name(), "disabled");
    EXPECT_TRUE(p2p::RelayMode::disabled().urls.empty());
}
