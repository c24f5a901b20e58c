// The relay server seen from raw clients: authentication, HTTP routes, and isolation of clients
// from each other's oversized frames and floods.
#include <fmt/format.h>

#include "platform/p2p/relay_http.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/relay_stream.h"
#include "relay_fixture.h"

using namespace relay_test;
namespace relay = p2p::relay;

namespace {

relay::ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A hand-driven relay client.
struct RawClient {
    relay::StreamPtr stream;
    std::unique_ptr<relay::StreamReader> reader;
};

// Connects to the relay on `port`, upgrades, and answers the challenge claiming `named` with a
// signature by `signer`. The first frame after that (Accepted or Refused) goes to `answer`.
Task<p2p::Result<std::shared_ptr<RawClient>>> raw_connect(std::uint16_t port, p2p::NodeId named,
                                                         std::shared_ptr<crypto::SigningKey> signer,
                                                         std::shared_ptr<relay::FrameHeaderAndBytes> answer) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = co_await relay::tcp_connect(ex, "127.0.0.1", port);
    if (!sock) co_return tl::unexpected(sock.error());
    auto c = std::make_shared<RawClient>();
    c->stream = relay::plain_stream(std::move(*sock));
    c->reader = std::make_unique<relay::StreamReader>(*c->stream);
    const std::string req = fmt::format(
        "GET /relay HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: kelu-relay/1\r\n\r\n", port);
    if (auto w = co_await c->stream->write_all(text_bytes(req)); !w) co_return tl::unexpected(w.error());
    auto head = co_await c->reader->head();
    if (!head || !p2p::http::parse_response(*head) || p2p::http::parse_response(*head)->status != 101)
        co_return p2p::fail(p2p::ErrorKind::Network, "no upgrade");
    relay::FrameHeaderAndBytes f;
    if (co_await c->reader->frame(f) != relay::StreamReader::Status::Frame) co_return p2p::fail(p2p::ErrorKind::Network, "no challenge");
    auto ch = relay::decode_challenge(f.body());
    if (!ch) co_return p2p::fail(p2p::ErrorKind::Network, "bad challenge");
    auto auth = relay::sign_auth(*signer, *ch);
    auth.node = named;
    const auto auth_frame = relay::encode_frame(relay::FrameType::Auth, relay::encode_auth(auth));
    if (auto w = co_await c->stream->write_all(auth_frame); !w) co_return tl::unexpected(w.error());
    if (co_await c->reader->frame(*answer) != relay::StreamReader::Status::Frame)
        co_return p2p::fail(p2p::ErrorKind::Network, "closed without an answer");
    co_return c;
}

// An authenticated raw client of a fresh key.
Task<p2p::Result<std::shared_ptr<RawClient>>> raw_member(std::uint16_t port, std::shared_ptr<crypto::SigningKey> key) {
    auto answer = std::make_shared<relay::FrameHeaderAndBytes>();
    auto c = co_await raw_connect(port, key->public_key(), key, answer);
    if (!c) co_return c;
    if (answer->header.type != static_cast<std::uint8_t>(relay::FrameType::Accepted))
        co_return p2p::fail(p2p::ErrorKind::Refused, "not accepted");
    co_return c;
}

// Whether the stream ends (the server closed it) before `limit`.
Task<bool> ends(std::shared_ptr<RawClient> c) {
    relay::FrameHeaderAndBytes f;
    for (;;) {
        auto st = co_await c->reader->frame(f);
        if (st != relay::StreamReader::Status::Frame) co_return true;
    }
}

// One HTTP GET; the status and the body.
Task<std::pair<int, std::string>> http_get(std::uint16_t port, std::string target, std::string method = "GET") {
    auto ex = co_await asio::this_coro::executor;
    auto sock = co_await relay::tcp_connect(ex, "127.0.0.1", port);
    if (!sock) co_return std::pair<int, std::string>{0, ""};
    auto s = relay::plain_stream(std::move(*sock));
    const std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n\r\n", method, target);
    co_await s->write_all(text_bytes(req));
    relay::StreamReader reader(*s);
    auto head = co_await reader.head();
    if (!head) co_return std::pair<int, std::string>{0, ""};
    auto h = p2p::http::parse_response(*head);
    if (!h) co_return std::pair<int, std::string>{0, ""};
    std::size_t len = std::stoul(std::string(h->header("content-length").value_or("0")));
    relay::Bytes body;
    co_await reader.bytes(len, body);
    co_return std::pair<int, std::string>{h->status, std::string(body.begin(), body.end())};
}

std::shared_ptr<crypto::SigningKey> new_key() { return std::make_shared<crypto::SigningKey>(crypto::SigningKey::generate()); }

}  // namespace

TEST_F(RelayNet, ClientSigningWithTheWrongKeyIsRefused) {
    auto relay = start_relay();
    const auto port = relay->tcp_port();
    auto claimed = new_key();
    auto signer = new_key();
    auto answer = std::make_shared<relay::FrameHeaderAndBytes>();
    auto c = run(raw_connect(port, claimed->public_key(), signer, answer));
    ASSERT_TRUE(c) << to_string(c.error());
    EXPECT_EQ(answer->header.type, static_cast<std::uint8_t>(relay::FrameType::Refused));
    EXPECT_EQ(std::string(answer->body().begin(), answer->body().end()), "authentication failed");
    EXPECT_TRUE(run(ends(*c)));
    EXPECT_EQ(relay->stats().clients, 0u);
    EXPECT_GE(relay->stats().refused, 1u);

    // The key's owner gets in.
    auto ok = run(raw_member(port, claimed));
    ASSERT_TRUE(ok) << to_string(ok.error());
    EXPECT_EQ(relay->stats().clients, 1u);
}

TEST_F(RelayNet, HealthPageAndRecordsShareThePort) {
    auto relay = start_relay();
    const auto port = relay->tcp_port();
    struct Case {
        std::string method, target;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/", 200},
        {"GET", "/health", 200},
        {"GET", "/v1/record/" + std::string(64, '0'), 404},
        {"GET", "/v1/record/zz", 404},
        {"GET", "/relay", 426},  // without the upgrade headers
        {"GET", "/elsewhere", 404},
        {"POST", "/", 405},
    };
    for (const auto& c : cases) {
        auto [status, body] = run(http_get(port, c.target, c.method));
        EXPECT_EQ(status, c.status) << c.method << " " << c.target;
        if (c.status == 200) {
            EXPECT_NE(body.find("kelu-relay: ok"), std::string::npos) << body;
        }
    }
}

TEST_F(RelayNet, OversizedFramesAndFloodsFromOneClientDoNotReachAnother) {
    relay_server::Config cfg;
    cfg.client_queue_frames = 64;
    auto relay = start_relay(cfg);
    const auto port = relay->tcp_port();
    auto a = node({relay->url()}, true);
    auto b = node({relay->url()}, true);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    auto out = connect(a, b);
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));

    // A client that declares a frame above the limit is cut off at once.
    auto big = run(raw_member(port, new_key()));
    ASSERT_TRUE(big) << to_string(big.error());
    std::array<std::uint8_t, 5> header = {static_cast<std::uint8_t>(relay::FrameType::Send), 0, 0, 0x10, 0};  // 1 MiB
    ASSERT_TRUE(run((*big)->stream->write_all(header)));
    EXPECT_TRUE(run(ends(*big)));

    // A victim that never reads, and a flood aimed at it.
    auto victim_key = new_key();
    auto victim = run(raw_member(port, victim_key));
    ASSERT_TRUE(victim);
    auto flooder = run(raw_member(port, new_key()));
    ASSERT_TRUE(flooder);
    auto flood = [](std::shared_ptr<RawClient> f, p2p::NodeId to) -> Task<std::size_t> {
        auto frame = relay::encode_packet_frame(relay::FrameType::Send, to, pattern(16 << 10));
        std::size_t sent = 0;
        for (int i = 0; i < 4000; ++i) {
            if (!co_await f->stream->write_all(frame)) break;
            ++sent;
        }
        co_return sent;
    };
    auto flooding = spawn(flood(*flooder, victim_key->public_key()));

    // Meanwhile the pair's traffic goes through untouched.
    for (int i = 0; i < 5; ++i) {
        auto r = run(round_trip(out, pattern(300'000, static_cast<std::uint8_t>(i))), 10s);
        ASSERT_TRUE(r) << to_string(r.error());
        EXPECT_EQ(*r, pattern(300'000, static_cast<std::uint8_t>(i)));
    }
    auto joined = run(flooding.join(), 30s);
    ASSERT_TRUE(joined.is_ok());
    EXPECT_EQ(joined.value(), 4000u);  // the server kept reading the flood: it never blocks on a full queue
    EXPECT_GT(relay->stats().dropped, 0u);
}

TEST_F(RelayNet, PublishesPastTheRateAndRecordsOfOtherNodesAreIgnored) {
    relay_server::Config cfg;
    cfg.publish_burst = 3;
    cfg.publish_refill = std::chrono::hours(1);
    auto relay = start_relay(cfg);
    const auto port = relay->tcp_port();
    auto key = new_key();
    auto c = run(raw_member(port, key));
    ASSERT_TRUE(c);
    auto other = new_key();
    auto publish = [](std::shared_ptr<RawClient> cl, relay::Bytes record) -> Task<bool> {
        const auto frame = relay::encode_frame(relay::FrameType::Publish, record);
        co_return static_cast<bool>(co_await cl->stream->write_all(frame));
    };
    // Someone else's record first: refused, and it costs a publish.
    ASSERT_TRUE(run(publish(*c, relay::encode_record(relay::sign_record(*other, 1, std::nullopt, {})))));
    for (std::uint64_t v = 1; v <= 6; ++v)
        ASSERT_TRUE(run(publish(*c, relay::encode_record(relay::sign_record(*key, v, std::nullopt, {})))));
    ASSERT_TRUE(eventually([&] { return relay->stats().records == 1; }));
    // Let the relay read everything sent: a Ping is answered after the publishes before it.
    std::array<std::uint8_t, 8> nonce{1};
    ASSERT_TRUE(run((*c)->stream->write_all(relay::encode_frame(relay::FrameType::Ping, nonce))));
    relay::FrameHeaderAndBytes f;
    ASSERT_EQ(run((*c)->reader->frame(f)), relay::StreamReader::Status::Frame);
    EXPECT_EQ(f.header.type, static_cast<std::uint8_t>(relay::FrameType::Pong));

    auto [status, body] = run(http_get(port, "/v1/record/" + crypto::hex_encode(key->public_key())));
    ASSERT_EQ(status, 200);
    auto rec = relay::decode_record(relay::Bytes(body.begin(), body.end()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->version, 2u);  // three publishes allowed: the other node's, then versions 1 and 2
    auto [other_status, other_body] = run(http_get(port, "/v1/record/" + crypto::hex_encode(other->public_key())));
    EXPECT_EQ(other_status, 404);
}

TEST_F(RelayNet, SilentConnectionsAreDroppedAtTheHandshakeLimitAndTheClientCapHolds) {
    relay_server::Config cfg;
    cfg.handshake_timeout = 300ms;
    cfg.max_clients = 1;
    auto relay = start_relay(cfg);
    const auto port = relay->tcp_port();

    auto silent = [](std::uint16_t p) -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto sock = co_await relay::tcp_connect(ex, "127.0.0.1", p);
        if (!sock) co_return false;
        auto s = relay::plain_stream(std::move(*sock));
        std::array<std::uint8_t, 16> buf{};
        auto r = co_await s->read_some(buf);  // nothing sent: the server must end it
        co_return !r || *r == 0;
    };
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(silent(port), 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // The server counts the handshake as over once its task has seen the close, just after the client did.
    EXPECT_TRUE(eventually([&] { return relay->stats().handshakes == 0; }, 2s));

    auto first = run(raw_member(port, new_key()));
    ASSERT_TRUE(first) << to_string(first.error());
    auto second = run(raw_member(port, new_key()));
    EXPECT_FALSE(second);  // answered 503 instead of upgrading
    EXPECT_EQ(relay->stats().clients, 1u);
}
