// The relay server seen from raw clients: authentication, HTTP routes, and isolation of clients
// from each other's oversized frames and floods.
#include <fmt/format.h>

#include "platform/p2p/relay_http.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/relay_stream.h"
#include "relay_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

using namespace relay_test;
namespace relay = p2p::relay;

namespace {

relay::ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A hand-driven relay client.
struct RawClient {
    relay::StreamPtr stream;
    std::unique_ptr<relay::StreamReader> reader;
    relay::Challenge challenge;  // the relay's
};

// How a raw client asks: the Host header (default 127.0.0.1:<port>) and the relay name it signs
// over (default the one the challenge gives).
struct Ask {
    std::string host;
    std::optional<std::string> sign_for;
};

// Connects to the relay on `port`, upgrades, and answers the challenge claiming `named` with a
// signature by `signer`. The first frame after that (Accepted or Refused) goes to `answer`.
Task<p2p::Result<std::shared_ptr<RawClient>>> raw_connect(std::uint16_t port, p2p::NodeId named,
                                                         std::shared_ptr<crypto::SigningKey> signer,
                                                         std::shared_ptr<relay::FrameHeaderAndBytes> answer, Ask ask) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = co_await relay::tcp_connect(ex, "127.0.0.1", port);
    if (!sock) co_return tl::unexpected(sock.error());
    auto c = std::make_shared<RawClient>();
    c->stream = relay::plain_stream(std::move(*sock));
    c->reader = std::make_unique<relay::StreamReader>(*c->stream);
    if (ask.host.empty()) ask.host = fmt::format("127.0.0.1:{}", port);
    const std::string req = fmt::format("GET /relay HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                        ask.host, relay::kUpgradeToken);
    if (auto w = co_await c->stream->write_all(text_bytes(req)); !w) co_return tl::unexpected(w.error());
    auto head = co_await c->reader->head();
    if (!head || !p2p::http::parse_response(*head) || p2p::http::parse_response(*head)->status != 101)
        co_return p2p::fail(p2p::ErrorKind::Network, "no upgrade");
    relay::FrameHeaderAndBytes f;
    if (co_await c->reader->frame(f) != relay::StreamReader::Status::Frame) co_return p2p::fail(p2p::ErrorKind::Network, "no challenge");
    auto ch = relay::decode_challenge(f.body());
    if (!ch) co_return p2p::fail(p2p::ErrorKind::Network, "bad challenge");
    c->challenge = *ch;
    auto auth = relay::sign_auth(*signer, ask.sign_for.value_or(ch->relay), *ch);
    auth.node = named;
    const auto auth_frame = relay::encode_frame(relay::FrameType::Auth, relay::encode_auth(auth));
    if (auto w = co_await c->stream->write_all(auth_frame); !w) co_return tl::unexpected(w.error());
    if (co_await c->reader->frame(*answer) != relay::StreamReader::Status::Frame)
        co_return p2p::fail(p2p::ErrorKind::Network, "closed without an answer");
    co_return c;
}

// (No default argument: g++ 12 destroys a coroutine's defaulted argument twice.)
Task<p2p::Result<std::shared_ptr<RawClient>>> raw_connect(std::uint16_t port, p2p::NodeId named,
                                                         std::shared_ptr<crypto::SigningKey> signer,
                                                         std::shared_ptr<relay::FrameHeaderAndBytes> answer) {
    return raw_connect(port, named, std::move(signer), std::move(answer), Ask{});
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

// Publishes a record of `key`'s node (no addresses) over `c`.
Task<bool> publish_record(std::shared_ptr<RawClient> c, std::shared_ptr<crypto::SigningKey> key, std::uint64_t version) {
    const auto frame = relay::encode_frame(relay::FrameType::Publish,
                                           relay::encode_record(relay::sign_record(*key, version, std::nullopt, {})));
    co_return static_cast<bool>(co_await c->stream->write_all(frame));
}

// A relay that passes every connection through to another relay, byte for byte both ways: what a
// node dialling it says reaches the other relay. Everything runs on one strand.
class PassThrough {
public:
    PassThrough(asio::any_io_executor ex, std::uint16_t to) : s_(std::make_shared<State>(asio::make_strand(ex), to)) {
        asio::co_spawn(s_->strand, accept_loop(s_), asio::detached);
    }
    ~PassThrough() {
        std::promise<void> done;
        asio::post(s_->strand, [&] {
            std::error_code ec;
            s_->acceptor.close(ec);
            for (auto& w : s_->socks)
                if (auto s = w.lock()) s->close(ec);
            done.set_value();
        });
        done.get_future().wait();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/", s_->port); }

private:
    using Sock = std::shared_ptr<asio::ip::tcp::socket>;
    struct State {
        State(asio::strand<asio::any_io_executor> s, std::uint16_t t)
            : strand(s), acceptor(strand, {asio::ip::make_address("127.0.0.1"), 0}), to(t),
              port(acceptor.local_endpoint().port()) {}
        asio::strand<asio::any_io_executor> strand;
        asio::ip::tcp::acceptor acceptor;
        std::uint16_t to, port;
        std::vector<std::weak_ptr<asio::ip::tcp::socket>> socks;
    };

    static Task<void> accept_loop(std::shared_ptr<State> s) {
        for (;;) {
            std::error_code ec;
            auto in = std::make_shared<asio::ip::tcp::socket>(s->strand);
            co_await s->acceptor.async_accept(*in, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto out = std::make_shared<asio::ip::tcp::socket>(s->strand);
            s->socks.push_back(in);
            s->socks.push_back(out);
            co_await out->async_connect({asio::ip::make_address("127.0.0.1"), s->to}, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) continue;
            asio::co_spawn(s->strand, pump(in, out), asio::detached);
            asio::co_spawn(s->strand, pump(out, in), asio::detached);
        }
    }

    static Task<void> pump(Sock from, Sock to) {
        std::array<std::uint8_t, 16 << 10> buf;
        for (;;) {
            std::error_code ec;
            auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        std::error_code ignore;
        from->close(ignore);
        to->close(ignore);
    }

    std::shared_ptr<State> s_;
};

}  // namespace

// A node that dials a relay passing another relay's challenge through does not sign in at that
// other relay (where it would replace the node's own connection).
TEST_F(RelayNet, NodeDoesNotSignInAtARelayItDidNotDial) {
    auto relay = start_relay();
    PassThrough middle(rt_.executor(), relay->tcp_port());
    logging::Capture logs;
    auto n = node({middle.url()}, true);
    ASSERT_TRUE(eventually([&] { return !logs.find("relay names itself differently", "p2p::relay").empty(); }))
        << "the node signed in through the relay in the middle";
    EXPECT_EQ(relay->stats().clients, 0u);
    EXPECT_FALSE(n.ep.own_addr().relay_url.has_value());
}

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

// A node signs in for the relay it dialled. A relay that passes another relay's challenge through
// gets a signature over its own name, which the other relay refuses.
TEST_F(RelayNet, ClientSignedInForAnotherRelayIsRefused) {
    auto relay = start_relay();
    const auto port = relay->tcp_port();
    auto key = new_key();
    auto answer = std::make_shared<relay::FrameHeaderAndBytes>();
    auto c = run(raw_connect(port, key->public_key(), key, answer, {.host = {}, .sign_for = "http://relay-m.test"}));
    ASSERT_TRUE(c) << to_string(c.error());
    EXPECT_EQ((*c)->challenge.relay, relay::relay_name(relay->url()));
    EXPECT_EQ(answer->header.type, static_cast<std::uint8_t>(relay::FrameType::Refused));
    EXPECT_TRUE(run(ends(*c)));
    EXPECT_EQ(relay->stats().clients, 0u);

    // Signed for this relay's own name, the same node gets in.
    auto ok = run(raw_member(port, key));
    ASSERT_TRUE(ok) << to_string(ok.error());
    EXPECT_EQ(relay->stats().clients, 1u);
}

// A relay given its URLs names the one the request's Host header names (else its first), and
// signs nodes in for those names only.
TEST_F(RelayNet, RelayWithUrlsOfItsOwnSignsInForThoseOnly) {
    relay_server::Config cfg;
    cfg.urls = {"https://Relay-A.test:443/", "http://relay-b.test:8080/x"};
    auto relay = start_relay(cfg);
    const auto port = relay->tcp_port();
    EXPECT_EQ(relay->url(), "https://relay-a.test/");
    struct Case {
        std::string host;
        std::optional<std::string> sign_for;
        std::string named;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"relay-b.test:8080", {}, "http://relay-b.test:8080", true},
        {"RELAY-A.test", {}, "https://relay-a.test", true},
        {"relay-a.test:443", {}, "https://relay-a.test", true},
        {fmt::format("127.0.0.1:{}", port), {}, "https://relay-a.test", true},
        {"relay-b.test", {}, "https://relay-a.test", true},  // another port: not that URL
        // The address the connection came in on is no name of a relay that has URLs.
        {fmt::format("127.0.0.1:{}", port), fmt::format("http://127.0.0.1:{}", port), "https://relay-a.test", false},
    };
    for (const auto& t : cases) {
        auto key = new_key();
        auto answer = std::make_shared<relay::FrameHeaderAndBytes>();
        auto c = run(raw_connect(port, key->public_key(), key, answer, {t.host, t.sign_for}));
        ASSERT_TRUE(c) << to_string(c.error());
        EXPECT_EQ((*c)->challenge.relay, t.named) << t.host;
        const auto want = t.accepted ? relay::FrameType::Accepted : relay::FrameType::Refused;
        EXPECT_EQ(answer->header.type, static_cast<std::uint8_t>(want)) << t.host;
    }
    relay_server::Config bad;
    bad.urls = {"ftp://relay.test/"};
    bad.bind = asio::ip::make_address("127.0.0.1");
    EXPECT_FALSE(relay_server::Server::start(rt_.executor(), bad));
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

TEST_F(RelayNet, RecordGoesWithTheLastConnectionOfItsNodeEvenAfterAReplacement) {
    auto relay = start_relay();
    const auto port = relay->tcp_port();
    auto key = new_key();
    auto first = run(raw_member(port, key));
    ASSERT_TRUE(first);
    ASSERT_TRUE(run(publish_record(*first, key, 1)));
    ASSERT_TRUE(eventually([&] { return relay->stats().records == 1; }));

    // A second connection of the same node replaces the first, publishes nothing, and leaves.
    auto second = run(raw_member(port, key));
    ASSERT_TRUE(second);
    EXPECT_TRUE(run(ends(*first)));
    (*second)->stream->close();
    ASSERT_TRUE(eventually([&] { return relay->stats().clients == 0; }));

    // The node is gone: so is its record.
    EXPECT_TRUE(eventually([&] { return relay->stats().records == 0; }, 2s)) << relay->stats().records;
    auto [status, body] = run(http_get(port, "/v1/record/" + crypto::hex_encode(key->public_key())));
    EXPECT_EQ(status, 404);
}

// A client whose connection went dead without a FIN (a NAT that forgot it, a machine that lost
// power) sends nothing more: the relay must not keep its place and its record for ever.
TEST_F(RelayNet, AuthenticatedClientThatFallsSilentIsDropped) {
    relay_server::Config cfg;
    cfg.idle_timeout = 300ms;
    auto relay = start_relay(cfg);
    const auto port = relay->tcp_port();
    auto talker = run(raw_member(port, new_key()));
    ASSERT_TRUE(talker);
    auto key = new_key();
    auto silent = run(raw_member(port, key));
    ASSERT_TRUE(silent);
    ASSERT_TRUE(run(publish_record(*silent, key, 1)));
    ASSERT_TRUE(eventually([&] { return relay->stats().records == 1; }));
    const auto t0 = std::chrono::steady_clock::now();

    // A client that keeps talking stays, well past the limit.
    for (int i = 0; i < 6; ++i) {
        std::array<std::uint8_t, 8> nonce{static_cast<std::uint8_t>(i)};
        ASSERT_TRUE(run((*talker)->stream->write_all(relay::encode_frame(relay::FrameType::Ping, nonce))));
        relay::FrameHeaderAndBytes f;
        ASSERT_EQ(run((*talker)->reader->frame(f)), relay::StreamReader::Status::Frame);
        EXPECT_EQ(f.header.type, static_cast<std::uint8_t>(relay::FrameType::Pong));
        std::this_thread::sleep_for(100ms);
    }
    // The silent one is gone, with its record.
    EXPECT_TRUE(run(ends(*silent), 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_TRUE(eventually([&] { return relay->stats().records == 0 && relay->stats().clients == 1; }))
        << relay->stats().records << " records, " << relay->stats().clients << " clients";
}

// One host opening connections and saying nothing must not fill the relay's room for handshakes
// and keep everyone else out for the handshake limit.
TEST_F(RelayNet, SilentConnectionsFromOneHostDoNotKeepOthersOut) {
    relay_server::Config cfg;
    cfg.max_handshakes = 8;
    cfg.max_handshakes_per_source = 2;
    auto relay = start_relay(cfg);
    const auto port = relay->tcp_port();
    // Another address of this machine: Linux answers for all of 127/8 on loopback.
    auto open_silent = [](std::uint16_t p) -> Task<std::optional<asio::ip::tcp::socket>> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket s(ex);
        std::error_code ec;
        s.open(asio::ip::tcp::v4(), ec);
        if (!ec) s.bind({asio::ip::make_address("127.0.0.2"), 0}, ec);
        if (ec) co_return std::nullopt;
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), p}, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        co_return std::move(s);
    };
    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 12; ++i) {
        auto s = run(open_silent(port));
        if (!s) GTEST_SKIP() << "cannot connect from 127.0.0.2";
        silent.push_back(std::move(*s));
    }
    ASSERT_TRUE(eventually([&] { return relay->stats().refused >= 10; }, 2s)) << relay->stats().refused;
    EXPECT_EQ(relay->stats().handshakes, 2u);

    // A node from elsewhere gets in at once, not after the silent ones time out.
    auto member = run(raw_member(port, new_key()), 3s);
    ASSERT_TRUE(member) << to_string(member.error());
    EXPECT_EQ(relay->stats().clients, 1u);
}

// Each client's queue is bounded, but a relay of thousands of clients that all stop reading would
// hold thousands of full queues: what waits in all queues together is bounded too.
TEST_F(RelayNet, FramesWaitingForSlowReadersAreBoundedAcrossAllClients) {
    relay_server::Config cfg;
    cfg.client_queue_bytes = 1 << 20;
    cfg.max_queued_bytes = 3 << 19;  // one and a half client queues
    auto relay = start_relay(cfg);
    const auto port = relay->tcp_port();
    std::vector<std::shared_ptr<RawClient>> victims;
    std::vector<p2p::NodeId> ids;
    for (int i = 0; i < 3; ++i) {
        auto k = new_key();
        auto v = run(raw_member(port, k));
        ASSERT_TRUE(v);
        victims.push_back(*v);  // never read from
        ids.push_back(k->public_key());
    }
    auto reader_key = new_key();
    auto reader = run(raw_member(port, reader_key));
    ASSERT_TRUE(reader);
    auto flooder = run(raw_member(port, new_key()));
    ASSERT_TRUE(flooder);
    // More than the socket buffers on the way can take, to each victim; then a Ping, whose Pong
    // says the relay has handled every frame before it.
    auto flood = [](std::shared_ptr<RawClient> f, std::vector<p2p::NodeId> to) -> Task<bool> {
        for (int i = 0; i < 1200; ++i) {
            for (const auto& id : to) {
                auto frame = relay::encode_packet_frame(relay::FrameType::Send, id, pattern(32 << 10));
                if (!co_await f->stream->write_all(frame)) co_return false;
            }
        }
        std::array<std::uint8_t, 8> nonce{9};
        if (!co_await f->stream->write_all(relay::encode_frame(relay::FrameType::Ping, nonce))) co_return false;
        relay::FrameHeaderAndBytes pong;
        co_return co_await f->reader->frame(pong) == relay::StreamReader::Status::Frame;
    };
    ASSERT_TRUE(run(flood(*flooder, ids), 30s));
    const auto s = relay->stats();
    EXPECT_GT(s.dropped, 0u);
    EXPECT_LE(s.queued_bytes, cfg.max_queued_bytes) << s.queued_bytes;
    EXPECT_GT(s.queued_bytes, 0u);

    // A client that reads still gets its packets while the slow ones hold the bound.
    auto frame = relay::encode_packet_frame(relay::FrameType::Send, reader_key->public_key(), pattern(16 << 10, 5));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(run((*flooder)->stream->write_all(frame)));
    for (int i = 0; i < 8; ++i) {
        relay::FrameHeaderAndBytes f;
        ASSERT_EQ(run((*reader)->reader->frame(f), 5s), relay::StreamReader::Status::Frame);
        EXPECT_EQ(f.header.type, static_cast<std::uint8_t>(relay::FrameType::Recv));
    }

    // Once the victims go, what they held is given back.
    for (auto& v : victims) v->stream->close();
    EXPECT_TRUE(eventually([&] { return relay->stats().clients == 2 && relay->stats().queued_bytes == 0; }))
        << relay->stats().queued_bytes;
}

// Out of file descriptors, accepting fails at once for as long as connections wait: the relay
// must wait a little between tries instead of spinning on the failure (and logging each one).
TEST_F(RelayNet, AcceptFailingForWantOfFileDescriptorsDoesNotSpin) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need file descriptors of their own to report";
#endif
    auto relay = start_relay();
    const auto port = relay->tcp_port();
    logging::Capture logs;
    // Sockets made while descriptors are left; they connect once none are.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> socks;
    for (int i = 0; i < 4; ++i) {
        socks.emplace_back(io);
        socks.back().open(asio::ip::tcp::v4());
    }
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every descriptor below the limit in use (holes filled).
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    struct Restore {
        rlimit r;
        std::vector<int>& fds;
        ~Restore() {
            setrlimit(RLIMIT_NOFILE, &r);
            for (int fd : fds) ::close(fd);
            fds.clear();
        }
    } restore{saved, fillers};
    for (auto& s : socks) {
        std::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);  // completes in the kernel's backlog
        ASSERT_FALSE(ec) << ec.message();
    }
    ASSERT_TRUE(eventually([&] { return !logs.find("accept failed", "kelu_relay").empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    const auto failures = logs.find("accept failed", "kelu_relay").size();
    EXPECT_LT(failures, 30u) << "accept retried " << failures << " times in 0.3 s";

    // With descriptors back, the waiting connections are served.
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
    socks.clear();
    auto [status, body] = run(http_get(port, "/health"));
    EXPECT_EQ(status, 200);
}
