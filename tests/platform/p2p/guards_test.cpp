// The endpoint on an open network: floods of handshakes that never finish, Retry, remotes that
// never read, unknown versions, stateless resets and closing periods. Over the in-memory network,
// where a test can forge source addresses and time passes on a manual clock.
#include <gtest/gtest.h>

#include <chrono>

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "memory_net.h"
#include "p2p_test_util.h"

using namespace p2p_test;
using p2p::Connection;
using p2p::ErrorKind;
using p2p::Task;
using p2p::detail::EndpointAccess;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kAlpn = "kelu/guards/1";

// Runs a task that gives nothing back.
void go(MemoryNet& net, Task<void> task) { asio::co_spawn(net.ioc, std::move(task), asio::detached); }

p2p::SocketAddr host(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned short port = 4433) {
    return p2p::SocketAddr(asio::ip::address_v4({a, b, c, d}), port);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

class Guards : public ::testing::Test {
protected:
    ~Guards() override { net.close_all(); }

    // Starts `count` dials from `attacker` that never hear back: every packet they send leaves
    // from `source(i)` for the i-th packet, an address where nobody listens.
    void flood(p2p::Endpoint attacker, const p2p::Endpoint& target, int count,
               std::function<p2p::SocketAddr(std::size_t)> source) {
        const auto from = attacker.bound_addrs().front();
        auto n = std::make_shared<std::size_t>(0);
        net.rewrite = [from, n, source](MemoryPacket& p) {
            if (p.from == from) p.from = source((*n)++);
        };
        auto dial = [](p2p::Endpoint from_ep, p2p::EndpointAddr to) -> Task<p2p::Result<Connection>> {
            co_return co_await from_ep.connect(std::move(to), kAlpn);
        };
        for (int i = 0; i < count; ++i) start(net, dial(attacker, MemoryNet::addr_of(target)));
    }

    MemoryNet net;
};

// The fault seen on the first endpoint: ~4,100 Initials from spoofed or silent sources filled the
// connection cap and refused every new peer for the whole handshake time-out.
TEST_F(Guards, FloodOfSilentInitialsFromManySourcesDoesNotKeepOutARealPeer) {
    auto server = net.bind({kAlpn});
    auto attacker = net.bind({});
    auto peer = net.bind({});
    flood(attacker, server, 4100, [](std::size_t i) {
        return host(10, 200 + static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                    static_cast<unsigned char>(i), 5000);
    });
    // Every Initial of the flood has reached the server.
    net.settle([&] { return net.sent >= 4100 && net.undelivered.size() >= 4100; }, std::chrono::milliseconds(1));
    auto s = EndpointAccess::impl(server);
    EXPECT_LE(s->admission.half_open, 64u);  // the Retry threshold
    EXPECT_GE(s->admission.retries_sent, 4000u);

    const std::uint64_t t0 = net.clock->now_ns();
    auto r = start(net, connect_pair(peer, server, kAlpn));
    ASSERT_TRUE(net.settle([&] { return r->has_value(); }));
    ASSERT_TRUE(**r) << to_string((**r).error());
    EXPECT_EQ((**r)->second.remote_node_id(), peer.node_id());
    // In the time of a few round trips, not after the flood's handshakes time out.
    EXPECT_LT(net.clock->now_ns() - t0, 1'000'000'000ull);
}

TEST_F(Guards, SilentHandshakesFromOneSourceAreHeldToThePerSourceLimit) {
    p2p::EndpointConfig cfg;
    cfg.max_half_open_per_source = 4;
    auto server = net.bind({kAlpn}, cfg);
    auto attacker = net.bind({});
    auto peer = net.bind({});
    // Real handshakes from one address whose answers never arrive.
    flood(attacker, server, 40, [](std::size_t) { return host(10, 9, 9, 9, 5000); });
    auto s = EndpointAccess::impl(server);
    net.settle([&] { return s->admission.half_open + s->admission.dropped >= 40; }, std::chrono::milliseconds(1));
    EXPECT_EQ(s->admission.half_open, 4u);
    EXPECT_GE(s->admission.dropped, 36u);

    auto r = start(net, connect_pair(peer, server, kAlpn));
    ASSERT_TRUE(net.settle([&] { return r->has_value(); }, std::chrono::seconds(1)));
    ASSERT_TRUE(**r) << to_string((**r).error());
    // Handshakes in progress do not count against established connections, and finished ones
    // leave the half-open count.
    EXPECT_EQ(s->admission.half_open, 4u);
}

Task<p2p::Result<Bytes>> echo_round_trip(Connection out, Connection in, Bytes payload) {
    auto s = co_await out.open_bi();
    if (!s) co_return tl::unexpected(s.error());
    if (auto w = co_await s->first.write_all(payload); !w) co_return tl::unexpected(w.error());
    if (auto f = co_await s->first.finish(); !f) co_return tl::unexpected(f.error());
    auto peer = co_await in.accept_bi();
    if (!peer) co_return tl::unexpected(peer.error());
    auto d = co_await peer->second.read_to_end(1 << 24);
    if (!d) co_return tl::unexpected(d.error());
    if (auto w = co_await peer->first.write_all(*d); !w) co_return tl::unexpected(w.error());
    if (auto f = co_await peer->first.finish(); !f) co_return tl::unexpected(f.error());
    co_return co_await s->second.read_to_end(1 << 24);
}

TEST_F(Guards, RetryRoundTripThenAWorkingConnection) {
    p2p::EndpointConfig cfg;
    cfg.retry_threshold = 0;  // every new source proves its address first
    auto server = net.bind({kAlpn}, cfg);
    auto client = net.bind({});
    auto r = start(net, connect_pair(client, server, kAlpn));
    ASSERT_TRUE(net.settle([&] { return r->has_value(); }));
    ASSERT_TRUE(**r) << to_string((**r).error());
    EXPECT_EQ(EndpointAccess::impl(server)->admission.retries_sent, 1u);
    const Bytes payload = pattern(50'000, 4);
    auto back = start(net, echo_round_trip((**r)->first, (**r)->second, payload));
    ASSERT_TRUE(net.settle([&] { return back->has_value(); }));
    ASSERT_TRUE(**back) << to_string((**back).error());
    EXPECT_EQ(***back, payload);
}

TEST_F(Guards, RetryTokenShownFromAnotherAddressOpensNothing) {
    p2p::EndpointConfig cfg;
    cfg.retry_threshold = 0;
    auto server = net.bind({kAlpn}, cfg);
    auto client = net.bind({});
    const auto client_addr = client.bound_addrs().front();
    // After the Retry, the client's packets seem to come from elsewhere. The rewrite outlives this
    // body (the endpoints close through it), so it owns what it uses.
    net.rewrite = [client_addr, from_client = std::size_t{0}](MemoryPacket& p) mutable {
        if (p.from == client_addr && from_client++ > 0) p.from = host(10, 7, 7, 7, 6000);
    };
    auto r = start(net, client.connect(MemoryNet::addr_of(server), kAlpn));
    net.settle([&] { return r->has_value(); }, std::chrono::seconds(1));
    auto s = EndpointAccess::impl(server);
    EXPECT_EQ(s->admission.retries_sent, 1u);
    EXPECT_GE(s->admission.refused, 1u);
    EXPECT_TRUE(s->conns.empty());
}

// A remote that opens streams and never reads the echo: the echoing side's send buffers stay
// within the bounds, its writers wait instead of dropping data, and everything is given back
// when the connections end.
TEST_F(Guards, ARemoteThatNeverReadsCannotPushSendBuffersPastTheBounds) {
    p2p::EndpointConfig cfg;
    cfg.stream_send_buffer = 128 << 10;
    cfg.conn_send_buffer = 512 << 10;
    cfg.endpoint_send_buffer = 768 << 10;
    auto echo = net.bind({kAlpn}, cfg);
    auto remote = net.bind({});
    constexpr int kConns = 3, kStreams = 8;
    constexpr std::size_t kPerStream = 1 << 20;

    auto echoed = std::make_shared<int>(0);
    auto serve = [](p2p::Endpoint ep, std::shared_ptr<int> done) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto c = co_await ep.accept();
            if (!c) co_return;
            asio::co_spawn(ex, [](Connection conn, std::shared_ptr<int> d) -> Task<void> {
                auto ex2 = co_await asio::this_coro::executor;
                for (;;) {
                    auto s = co_await conn.accept_bi();
                    if (!s) co_return;
                    asio::co_spawn(ex2, [](p2p::SendStream tx, p2p::RecvStream rx, std::shared_ptr<int> d2) -> Task<void> {
                        for (;;) {
                            auto chunk = co_await rx.read_chunk(64 << 10);
                            if (!chunk || !*chunk) break;
                            if (!co_await tx.write_all(**chunk)) co_return;
                        }
                        if (co_await tx.finish()) ++*d2;
                    }(std::move(s->first), std::move(s->second), d), asio::detached);
                }
            }(*c, done), asio::detached);
        }
    };
    go(net, serve(echo, echoed));

    // The remote writes everything and reads nothing yet.
    std::vector<Connection> conns;
    std::vector<std::pair<p2p::SendStream, p2p::RecvStream>> streams;
    for (int i = 0; i < kConns; ++i) {
        auto c = start(net, remote.connect(MemoryNet::addr_of(echo), kAlpn));
        ASSERT_TRUE(net.settle([&] { return c->has_value(); }));
        ASSERT_TRUE(**c);
        conns.push_back(***c);
        for (int j = 0; j < kStreams; ++j) {
            auto s = start(net, conns.back().open_bi());
            ASSERT_TRUE(net.settle([&] { return s->has_value(); }));
            ASSERT_TRUE(**s);
            streams.push_back(***s);
        }
    }
    auto written = std::make_shared<int>(0);
    for (std::size_t k = 0; k < streams.size(); ++k) {
        go(net, [](p2p::SendStream tx, Bytes data, std::shared_ptr<int> w) -> Task<void> {
            if (co_await tx.write_all(data) && co_await tx.finish()) ++*w;
        }(streams[k].first, pattern(kPerStream, static_cast<std::uint8_t>(k)), written));
    }
    net.settle([] { return false; }, std::chrono::seconds(2));

    auto e = EndpointAccess::impl(echo);
    EXPECT_LE(e->budget.peak, cfg.endpoint_send_buffer);
    EXPECT_GT(e->budget.peak, cfg.endpoint_send_buffer / 2);  // the bound was what held it
    std::uint64_t total = 0;
    for (auto& [id, c] : e->conns) {
        EXPECT_LE(c->send_charged, cfg.conn_send_buffer);
        total += c->send_charged;
    }
    EXPECT_LE(total, cfg.endpoint_send_buffer + kConns * (64u << 10));
    EXPECT_EQ(*echoed, 0);  // the echo writers wait

    // Reading the echoes frees room: every byte comes back, in order.
    auto ok = std::make_shared<int>(0);
    for (std::size_t k = 0; k < streams.size(); ++k) {
        go(net, [](p2p::RecvStream rx, Bytes want, std::shared_ptr<int> good) -> Task<void> {
            auto got = co_await rx.read_to_end(4 << 20);
            if (got && *got == want) ++*good;
        }(streams[k].second, pattern(kPerStream, static_cast<std::uint8_t>(k)), ok));
    }
    ASSERT_TRUE(net.settle([&] { return *ok == kConns * kStreams; }));
    EXPECT_EQ(*echoed, kConns * kStreams);
    EXPECT_EQ(*written, kConns * kStreams);

    // Stuck again, then the remote goes away: every byte of budget comes back.
    auto again = start(net, conns[0].open_bi());
    ASSERT_TRUE(net.settle([&] { return again->has_value(); }));
    ASSERT_TRUE(**again);
    go(net, [](p2p::SendStream tx) -> Task<void> { co_await tx.write_all(pattern(2 << 20)); }((***again).first));
    net.settle([] { return false; }, std::chrono::seconds(1));
    std::uint64_t held = 0;
    for (auto& [id, c] : e->conns) held += c->send_charged;
    EXPECT_GT(held, 0u);
    for (auto& c : conns) c.close(0, "bye");
    ASSERT_TRUE(net.settle([&] { return e->conns.empty(); }));
    EXPECT_EQ(e->budget.charged, 0u);
}

TEST_F(Guards, UnknownVersionIsAnsweredWithVersionNegotiation) {
    auto server = net.bind({kAlpn});
    const auto probe = host(10, 5, 5, 5, 7000);
    const auto to = server.bound_addrs().front();
    auto packet = [](std::uint32_t version, std::size_t size) {
        Bytes p(size, 0);
        p[0] = 0xc0;
        p[1] = static_cast<std::uint8_t>(version >> 24);
        p[2] = static_cast<std::uint8_t>(version >> 16);
        p[3] = static_cast<std::uint8_t>(version >> 8);
        p[4] = static_cast<std::uint8_t>(version);
        p[5] = 8;  // destination id
        for (int i = 0; i < 8; ++i) p[6 + i] = static_cast<std::uint8_t>(0xd0 + i);
        p[14] = 4;  // source id
        for (int i = 0; i < 4; ++i) p[15 + i] = static_cast<std::uint8_t>(0x50 + i);
        return p;
    };
    struct Case {
        const char* name;
        std::uint32_t version;
        std::size_t size;
        bool answered;
    };
    for (Case c : {Case{"unknown version", 0x1a2a3a4a, 1200, true}, Case{"too short for an Initial", 0x1a2a3a4a, 600, false},
                   Case{"a version negotiation itself", 0, 1200, false}}) {
        SCOPED_TRACE(c.name);
        net.undelivered.clear();
        net.inject({probe, to, packet(c.version, c.size)});
        net.settle([] { return false; }, std::chrono::milliseconds(10));
        if (!c.answered) {
            EXPECT_TRUE(net.undelivered.empty());
            continue;
        }
        ASSERT_EQ(net.undelivered.size(), 1u);
        const auto& vn = net.undelivered[0];
        EXPECT_EQ(vn.to, probe);
        ASSERT_GE(vn.data.size(), 1u + 4 + 1 + 4 + 1 + 8 + 4);
        EXPECT_TRUE(vn.data[0] & 0x80);
        EXPECT_EQ(be32(&vn.data[1]), 0u);
        // The ids come back swapped.
        EXPECT_EQ(vn.data[5], 4);
        EXPECT_EQ(Bytes(vn.data.begin() + 6, vn.data.begin() + 10), (Bytes{0x50, 0x51, 0x52, 0x53}));
        EXPECT_EQ(vn.data[10], 8);
        bool lists_v1 = false;
        for (std::size_t off = 19; off + 4 <= vn.data.size(); off += 4) lists_v1 |= be32(&vn.data[off]) == 1;
        EXPECT_TRUE(lists_v1);
    }
}

struct Closing : Guards {
    // A connected pair; `drop_from_server` decides which packets of the server are lost.
    void connect(p2p::EndpointConfig cfg = {}) {
        cfg.keep_alive = std::chrono::milliseconds(0);
        server = net.bind({kAlpn}, cfg);
        client = net.bind({}, cfg);
        auto r = start(net, connect_pair(client, server, kAlpn));
        ASSERT_TRUE(net.settle([&] { return r->has_value(); }));
        ASSERT_TRUE(**r);
        out = (**r)->first;
        in = (**r)->second;
        const auto from = server.bound_addrs().front();
        net.pass = [this, from](const MemoryPacket& p) { return !(p.from == from && drop_from_server); };
    }
    p2p::Endpoint server, client;
    Connection out, in;
    bool drop_from_server = false;
};

// The remote lost our connection's state: a packet of ours gets a stateless reset, and the
// connection ends at once rather than at the idle time-out.
TEST_F(Closing, StatelessResetEndsTheConnectionPromptly) {
    connect();
    auto s = EndpointAccess::impl(server);
    // The server closes and its CONNECTION_CLOSE is lost; its closing period passes.
    drop_from_server = true;
    in.close(3, "gone");
    net.settle([] { return false; }, std::chrono::seconds(2));
    EXPECT_TRUE(s->closing_periods.by_cid.empty());
    drop_from_server = false;

    auto closed = start(net, out.closed());
    const std::uint64_t t0 = net.clock->now_ns();
    ASSERT_TRUE(out.send_datagram({1, 2, 3}));
    ASSERT_TRUE(net.settle([&] { return closed->has_value(); }));
    EXPECT_EQ((*closed)->kind, ErrorKind::TransportError) << to_string(**closed);
    EXPECT_EQ((*closed)->detail, "stateless reset");
    EXPECT_GE(s->stateless.resets_sent, 1u);
    EXPECT_LT(net.clock->now_ns() - t0, 100'000'000ull);
}

TEST_F(Closing, LatePacketsInTheClosingPeriodGetTheCloseAgain) {
    connect();
    auto s = EndpointAccess::impl(server);
    drop_from_server = true;
    in.close(7, "done");
    net.settle([] { return false; }, std::chrono::milliseconds(1));
    drop_from_server = false;
    ASSERT_FALSE(s->closing_periods.by_cid.empty());

    // The client has not heard; what it sends next is answered with the same close.
    auto closed = start(net, out.closed());
    ASSERT_TRUE(out.send_datagram({1}));
    ASSERT_TRUE(net.settle([&] { return closed->has_value(); }, std::chrono::milliseconds(50)));
    EXPECT_EQ((*closed)->kind, ErrorKind::ApplicationClosed) << to_string(**closed);
    EXPECT_EQ((*closed)->code, 7u);
    EXPECT_EQ((*closed)->detail, "done");
    EXPECT_GE(s->closing_periods.closes_repeated, 1u);
    EXPECT_EQ(s->stateless.resets_sent, 0u);
}

// A remote that closed first is not answered at all while its ids drain.
TEST_F(Closing, ARemoteThatClosedFirstIsNotAnswered) {
    connect();
    out.close(1, "bye");
    auto closed = start(net, in.closed());
    ASSERT_TRUE(net.settle([&] { return closed->has_value(); }));
    auto s = EndpointAccess::impl(server);
    EXPECT_FALSE(s->closing_periods.by_cid.empty());
    auto answers = std::make_shared<std::vector<MemoryPacket>>();
    const auto from = server.bound_addrs().front();
    net.pass = [answers, from](const MemoryPacket& p) {
        if (p.from == from) answers->push_back(p);
        return true;
    };
    // A late packet with one of the drained ids.
    auto id = s->closing_periods.by_cid.begin()->first;
    Bytes late(60, 0x41);
    late[0] = 0x40;
    std::copy(id.begin(), id.end(), late.begin() + 1);
    net.inject({client.bound_addrs().front(), server.bound_addrs().front(), late});
    net.settle([] { return false; }, std::chrono::milliseconds(1));
    for (auto& a : *answers) ADD_FAILURE() << "answered with " << a.data.size() << " bytes, first " << int(a.data[0]);
    EXPECT_EQ(s->closing_periods.closes_repeated, 0u);
    EXPECT_EQ(s->stateless.resets_sent, 0u);
}

}  // namespace

namespace {

// Every finished one-way stream of the remote leaves a little state in the QUIC library until the
// connection ends; a connection takes a bounded number of them over its life and is then closed
// once they are all done, without losing any of their data.
TEST_F(Guards, OneWayStreamIdsOverAConnectionsLifeAreBounded) {
    p2p::EndpointConfig cfg;
    cfg.max_remote_uni_streams = 200;
    auto server = net.bind({kAlpn}, cfg);
    auto client = net.bind({});
    auto r = start(net, connect_pair(client, server, kAlpn));
    ASSERT_TRUE(net.settle([&] { return r->has_value(); }));
    ASSERT_TRUE(**r);
    auto [out, in] = ***r;
    auto send = [](Connection c) -> Task<p2p::Result<int>> {
        for (int i = 0;; ++i) {
            auto s = co_await c.open_uni();
            if (!s) co_return tl::unexpected(s.error());
            // Streams may be accepted in another order than they were opened: the id names the data.
            if (!co_await s->write_all(pattern(100, static_cast<std::uint8_t>(s->id() >> 2))) || !co_await s->finish())
                co_return i;
        }
    };
    auto read = [](Connection c) -> Task<int> {
        for (int i = 0;; ++i) {
            auto s = co_await c.accept_uni();
            if (!s) co_return i;
            auto d = co_await s->read_to_end(1000);
            if (!d || *d != pattern(100, static_cast<std::uint8_t>(s->id() >> 2))) co_return -1;
        }
    };
    auto sent = start(net, send(out));
    auto got = start(net, read(in));
    ASSERT_TRUE(net.settle([&] { return sent->has_value() && got->has_value(); }));
    EXPECT_EQ(**got, 200);
    ASSERT_FALSE(**sent);
    EXPECT_EQ((**sent).error().kind, ErrorKind::ApplicationClosed) << to_string((**sent).error());
    EXPECT_EQ((**sent).error().detail, "stream ids used up");
}

}  // namespace
