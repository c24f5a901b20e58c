#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "p2p_test_util.h"
#include "platform/p2p/quic_internal.h"

using namespace p2p_test;
using p2p::Connection;
using p2p::ErrorKind;
using p2p::Task;
using base::Bytes;

namespace {

constexpr const char* kAlpn = "kelu/test/1";

Task<void> echo_bi(p2p::SendStream send, p2p::RecvStream recv) {
    auto d = co_await recv.read_to_end(64 << 20);
    if (!d) co_return;
    if (co_await send.write_all(*d)) co_await send.finish();
}

Task<void> echo_uni(Connection c, p2p::RecvStream recv) {
    auto d = co_await recv.read_to_end(64 << 20);
    if (!d) co_return;
    auto s = co_await c.open_uni();
    if (!s) co_return;
    if (co_await s->write_all(*d)) co_await s->finish();
}

Task<void> echo_streams(Connection c, bool uni) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (uni) {
            auto r = co_await c.accept_uni();
            if (!r) co_return;
            rt::spawn(ex, echo_uni(c, std::move(*r)));
        } else {
            auto r = co_await c.accept_bi();
            if (!r) co_return;
            rt::spawn(ex, echo_bi(std::move(r->first), std::move(r->second)));
        }
    }
}

Task<void> echo_datagrams(Connection c) {
    for (;;) {
        auto d = co_await c.read_datagram();
        if (!d) co_return;
        (void)c.send_datagram(std::move(*d));
    }
}

// Serves echo on every connection the endpoint accepts, until the endpoint closes.
Task<void> echo_server(p2p::Endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto c = co_await ep.accept();
        if (!c) co_return;
        rt::spawn(ex, echo_streams(*c, false));
        rt::spawn(ex, echo_streams(*c, true));
        rt::spawn(ex, echo_datagrams(*c));
    }
}

Task<p2p::Result<Bytes>> bi_round_trip(Connection c, Bytes payload) {
    auto s = co_await c.open_bi();
    if (!s) co_return tl::unexpected(s.error());
    if (auto w = co_await s->first.write_all(payload); !w) co_return tl::unexpected(w.error());
    if (auto f = co_await s->first.finish(); !f) co_return tl::unexpected(f.error());
    co_return co_await s->second.read_to_end(64 << 20);
}

Task<p2p::Result<Bytes>> uni_round_trip(Connection c, Bytes payload) {
    auto s = co_await c.open_uni();
    if (!s) co_return tl::unexpected(s.error());
    if (auto w = co_await s->write_all(payload); !w) co_return tl::unexpected(w.error());
    if (auto f = co_await s->finish(); !f) co_return tl::unexpected(f.error());
    auto back = co_await c.accept_uni();
    if (!back) co_return tl::unexpected(back.error());
    co_return co_await back->read_to_end(64 << 20);
}

}  // namespace

TEST_F(Net, HandshakeBothWaysNamesBothNodes) {
    auto a = make({kAlpn});
    auto b = make({kAlpn});
    for (auto [dialler, acceptor] : {std::pair{a, b}, std::pair{b, a}}) {
        auto out = run(dialler.connect(addr_of(acceptor), kAlpn));
        ASSERT_TRUE(out) << to_string(out.error());
        auto in = run(acceptor.accept());
        ASSERT_TRUE(in);
        EXPECT_EQ(out->remote_node_id(), acceptor.node_id());
        EXPECT_EQ(in->remote_node_id(), dialler.node_id());
        EXPECT_EQ(out->alpn(), kAlpn);
        EXPECT_EQ(in->alpn(), kAlpn);
    }
}

TEST_F(Net, DialToWrongNodeIdFails) {
    auto a = make({kAlpn});
    auto b = make();
    auto target = addr_of(a);
    target.id = crypto::SigningKey::generate().public_key();
    auto r = run(b.connect(target, kAlpn));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::WrongNodeId) << to_string(r.error());
}

TEST_F(Net, UnknownAlpnIsRefused) {
    auto a = make({kAlpn});
    auto b = make();
    auto r = run(b.connect(addr_of(a), "other/1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::AlpnRefused) << to_string(r.error());
}

TEST_F(Net, EndpointWithoutAlpnsRefusesAtOnce) {
    auto a = make();
    auto b = make();
    auto r = run(b.connect(addr_of(a), kAlpn), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Refused) << to_string(r.error());
}

TEST_F(Net, DialByIdUsesTheAddressBook) {
    auto a = make({kAlpn});
    auto b = make();
    auto bare = p2p::EndpointAddr{a.node_id(), std::nullopt, {}};
    auto r = run(b.connect(bare, kAlpn));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NoAddress);
    b.address_book()->insert(addr_of(a));
    r = run(b.connect(bare, kAlpn));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(r->remote_node_id(), a.node_id());
    auto info = b.remote_info(a.node_id());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->connected);
    EXPECT_EQ(info->direct, a.bound_addrs());
}

struct EchoCase {
    const char* name;
    std::size_t size;
    bool uni;
    bool network_packets = false;  // loopback with the packet sizes of a real network
};

// Makes connections opened while it lives use network-sized packets on loopback too.
struct NetworkSizedPackets {
    explicit NetworkSizedPackets(bool on) : on_(on) {
        if (on_) p2p::detail::loopback_large_packets = false;
    }
    ~NetworkSizedPackets() {
        if (on_) p2p::detail::loopback_large_packets = true;
    }
    bool on_;
};

class Echo : public Net, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Echo, PayloadComesBackIntact) {
    NetworkSizedPackets small(GetParam().network_packets);
    auto a = make({kAlpn});
    auto b = make();
    spawn(echo_server(a));
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
    if (GetParam().network_packets) {
        EXPECT_LT(c->max_datagram_size().value_or(0), 1500u);
    }
    auto payload = pattern(GetParam().size);
    auto r = GetParam().uni ? run(uni_round_trip(*c, payload)) : run(bi_round_trip(*c, payload));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(r->size(), payload.size());
    EXPECT_TRUE(*r == payload);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Echo,
                         ::testing::Values(EchoCase{"bi_0", 0, false}, EchoCase{"bi_1", 1, false},
                                           EchoCase{"bi_10MiB", 10 << 20, false}, EchoCase{"uni_0", 0, true},
                                           EchoCase{"uni_1", 1, true}, EchoCase{"uni_10MiB", 10 << 20, true},
                                           EchoCase{"bi_10MiB_network_packets", 10 << 20, false, true},
                                           EchoCase{"uni_10MiB_network_packets", 10 << 20, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Net, ManyConcurrentStreamsAllEcho) {
    auto a = make({kAlpn});
    auto b = make();
    spawn(echo_server(a));
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    // More streams than the remote allows at once: later opens wait for earlier ones to close.
    constexpr int kStreams = 300;
    auto all = [](Connection conn) -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<rt::JoinHandle<bool>> hs;
        for (int i = 0; i < kStreams; ++i) {
            hs.push_back(rt::spawn(ex, [](Connection c2, int i2) -> Task<bool> {
                auto p = pattern(1000 + i2 * 37, static_cast<std::uint8_t>(i2));
                auto r = co_await bi_round_trip(c2, p);
                co_return r && *r == p;
            }(conn, i)));
        }
        int ok = 0;
        for (auto& h : hs) ok += (co_await h.join()).value() ? 1 : 0;
        co_return ok;
    };
    EXPECT_EQ(run(all(*c)), kStreams);
}

TEST_F(Net, DatagramsBothWaysAndTheirLimit) {
    auto a = make({kAlpn});
    auto b = make();
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    auto in = run(a.accept());
    ASSERT_TRUE(in);
    auto limit = c->max_datagram_size();
    ASSERT_TRUE(limit);
    EXPECT_GE(*limit, 1000u);
    EXPECT_TRUE(in->max_datagram_size());

    ASSERT_TRUE(c->send_datagram(pattern(100, 1)));
    auto got = run(in->read_datagram());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pattern(100, 1));

    auto in_limit = *in->max_datagram_size();
    ASSERT_TRUE(in->send_datagram(pattern(in_limit, 2)));
    got = run(c->read_datagram());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pattern(in_limit, 2));

    // The limit may grow while path MTU discovery runs, never past what a UDP packet holds.
    auto too_big = c->send_datagram(pattern(65536));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, ErrorKind::DatagramTooLarge);
    EXPECT_TRUE(c->send_datagram({}));  // an empty datagram is fine
    got = run(in->read_datagram());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST_F(Net, ReadDatagramCanBeTimedOut) {
    auto a = make({kAlpn});
    auto b = make();
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    auto r = run(rt::timeout(50ms, c->read_datagram()));
    EXPECT_FALSE(r);  // Elapsed: the pending read gave way
    ASSERT_TRUE(c->send_datagram(pattern(10)));
    auto in = run(a.accept());
    ASSERT_TRUE(in);
    auto got = run(in->read_datagram());
    EXPECT_TRUE(got);
}

TEST_F(Net, RttExistsAfterTraffic) {
    auto a = make({kAlpn});
    auto b = make();
    spawn(echo_server(a));
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    ASSERT_TRUE(run(bi_round_trip(*c, pattern(1000))));
    auto rtt = c->rtt();
    ASSERT_TRUE(rtt);
    EXPECT_GT(rtt->count(), 0);
    EXPECT_LT(*rtt, 1s);
}

TEST_F(Net, CloseIsSeenByTheOtherSideWithCodeAndReason) {
    auto a = make({kAlpn});
    auto b = make();
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    auto in = run(a.accept());
    ASSERT_TRUE(in);
    in->close(42, "bye now");
    auto why = run(c->closed());
    EXPECT_EQ(why.kind, ErrorKind::ApplicationClosed);
    EXPECT_EQ(why.code, 42u);
    EXPECT_EQ(why.detail, "bye now");
    auto local = run(in->closed());
    EXPECT_EQ(local.kind, ErrorKind::LocallyClosed);
    // Operations on a closed connection fail at once.
    auto s = run(c->open_bi());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::ApplicationClosed);
    EXPECT_FALSE(c->send_datagram({1}));
}

TEST_F(Net, DroppingTheLastHandleClosesTheConnection) {
    auto a = make({kAlpn});
    auto b = make();
    auto in_task = spawn(a.accept());
    {
        auto c = run(b.connect(addr_of(a), kAlpn));
        ASSERT_TRUE(c);
    }
    auto in = run(in_task.join()).value();
    ASSERT_TRUE(in);
    auto why = run(in->closed());
    EXPECT_EQ(why.kind, ErrorKind::ApplicationClosed);
    EXPECT_EQ(why.code, 0u);
}

TEST_F(Net, IdleTimeoutIsSeenByBothSides) {
    auto cfg = loopback_config();
    cfg.idle_timeout = 300ms;
    cfg.keep_alive = 0ms;
    auto a = make({kAlpn}, cfg);
    auto b = make({}, cfg);
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    auto in = run(a.accept());
    ASSERT_TRUE(in);
    EXPECT_EQ(run(c->closed(), 5s).kind, ErrorKind::TimedOut);
    EXPECT_EQ(run(in->closed(), 5s).kind, ErrorKind::TimedOut);
}

TEST_F(Net, KeepAliveHoldsAnIdleConnectionOpen) {
    auto cfg = loopback_config();
    cfg.idle_timeout = 300ms;
    cfg.keep_alive = 50ms;
    auto a = make({kAlpn}, cfg);
    auto b = make({}, cfg);
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    auto r = run(rt::timeout(1s, c->closed()));
    EXPECT_FALSE(r) << to_string(*r);  // still open after three idle time-outs
}

TEST_F(Net, ClosingTheEndpointEndsItsConnections) {
    auto a = make({kAlpn});
    auto b = make();
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    auto in = run(a.accept());
    ASSERT_TRUE(in);
    run(a.close());
    EXPECT_EQ(run(in->closed()).kind, ErrorKind::EndpointClosed);
    auto why = run(c->closed());
    EXPECT_EQ(why.kind, ErrorKind::ApplicationClosed);
    EXPECT_FALSE(run(a.accept()));
    auto again = run(a.connect(addr_of(b), kAlpn));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::EndpointClosed);
}

TEST_F(Net, ReadToEndPastTheLimitFails) {
    auto r = finished_uni_stream(pattern(5000), kAlpn);
    auto d = run(r.read_to_end(4999));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::TooLong);
}

TEST_F(Net, ReadExactReportsAnEarlyEnd) {
    auto r = finished_uni_stream(pattern(10), kAlpn);
    Bytes four(4);
    ASSERT_TRUE(run(r.read_exact(four)));
    auto ten_sent = pattern(10);
    EXPECT_EQ(four, Bytes(ten_sent.begin(), ten_sent.begin() + 4));
    Bytes ten(10);
    auto e = run(r.read_exact(ten));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ErrorKind::FinishedEarly);
}

TEST_F(Net, ResetAndStopReachTheOtherSide) {
    auto a = make({kAlpn});
    auto b = make();
    auto c = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(c);
    auto s = run(c->open_bi());
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(s->first.write_all(pattern(10))));
    auto in = run(a.accept());
    ASSERT_TRUE(in);
    auto peer = run(in->accept_bi());
    ASSERT_TRUE(peer);
    s->first.reset(7);
    auto got = run(peer->second.read_to_end(1 << 20));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::StreamReset);
    EXPECT_EQ(got.error().code, 7u);

    s->second.stop(9);
    // The remote's writes fail once the stop arrives.
    auto writer = [](p2p::SendStream w) -> Task<p2p::Error> {
        for (int i = 0; i < 1000; ++i) {
            auto r = co_await w.write_all(pattern(1000));
            if (!r) co_return r.error();
            co_await rt::sleep(1ms);
        }
        co_return p2p::Error{};
    };
    auto err = run(writer(peer->first));
    EXPECT_EQ(err.kind, ErrorKind::StreamStopped) << to_string(err);
}

TEST_F(Net, TenEndpointsAllReachEachOther) {
    std::vector<p2p::Endpoint> eps;
    for (int i = 0; i < 10; ++i) eps.push_back(make({kAlpn}));
    for (auto& e : eps) spawn(echo_server(e));
    auto all = [](std::vector<p2p::Endpoint> list) -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<rt::JoinHandle<bool>> hs;
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = 0; j < list.size(); ++j) {
                if (i == j) continue;
                hs.push_back(rt::spawn(ex, [](p2p::Endpoint from, p2p::Endpoint to) -> Task<bool> {
                    auto c = co_await from.connect(addr_of(to), kAlpn);
                    if (!c || c->remote_node_id() != to.node_id()) co_return false;
                    auto p = pattern(3000, to.node_id()[0]);
                    auto r = co_await bi_round_trip(*c, p);
                    co_return r && *r == p;
                }(list[i], list[j])));
            }
        int ok = 0;
        for (auto& h : hs) ok += (co_await h.join()).value() ? 1 : 0;
        co_return ok;
    };
    EXPECT_EQ(run(all(eps)), 90);
}

TEST_F(Net, OwnAddressListsTheBoundPortAndLoopback) {
    p2p::EndpointConfig cfg;  // any address, OS-chosen ports
    auto a = make({kAlpn}, cfg);
    auto own = a.own_addr();
    EXPECT_EQ(own.id, a.node_id());
    auto bound = a.bound_addrs();
    ASSERT_FALSE(bound.empty());
    bool has_loopback = false;
    for (auto& d : own.direct) {
        EXPECT_FALSE(d.address().is_unspecified());
        bool port_ok = false;
        for (auto& b : bound) port_ok |= b.port() == d.port() && b.address().is_v4() == d.address().is_v4();
        EXPECT_TRUE(port_ok) << d.address().to_string();
        has_loopback |= d.address().is_loopback();
    }
    EXPECT_TRUE(has_loopback);
    // Reachable through the IPv4 loopback entry alone.
    auto b = make();
    p2p::EndpointAddr target{a.node_id(), std::nullopt, {}};
    for (auto& d : own.direct)
        if (d.address() == asio::ip::address_v4::loopback()) target.direct.push_back(d);
    auto c = run(b.connect(target, kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
}

TEST_F(Net, Ipv6LoopbackWorksWhenAvailable) {
    p2p::EndpointConfig cfg;
    cfg.bind_v4.reset();
    cfg.bind_v6 = p2p::SocketAddr(asio::ip::address_v6::loopback(), 0);
    auto key = crypto::SigningKey::generate();
    auto a = p2p::Endpoint::bind(rt_.executor(), key, cfg);
    if (!a) GTEST_SKIP() << "no IPv6 loopback: " << to_string(a.error());
    endpoints_.push_back(*a);
    a->set_alpns({kAlpn});
    auto b = make({}, cfg);
    auto c = run(b.connect(addr_of(*a), kAlpn));
    ASSERT_TRUE(c) << to_string(c.error());
    EXPECT_TRUE(c->remote_address().address().is_v6());
}

// Streams the remote opens and ends at once, without this side ever accepting them, must not
// pile up: the remote gets no new stream credit until the application takes one.
TEST_F(Net, UnacceptedStreamsHoldTheRemotesStreamCredit) {
    struct Case {
        const char* name;
        bool bidi;
    };
    for (auto cs : {Case{"uni finished", false}, Case{"bi reset and stopped", true}}) {
        SCOPED_TRACE(cs.name);
        auto a = make({kAlpn});
        auto b = make();
        auto c = run(b.connect(addr_of(a), kAlpn));
        ASSERT_TRUE(c);
        auto in = run(a.accept());
        ASSERT_TRUE(in);
        // Opens and ends streams until an open has waited 300 ms for credit.
        auto flood = [](Connection conn, bool bidi) -> Task<int> {
            for (int n = 0; n < 400; ++n) {
                if (bidi) {
                    auto s = co_await rt::timeout(300ms, conn.open_bi());
                    if (!s) co_return n;
                    if (!*s) co_return -1;
                    (*s)->first.reset(1);
                    (*s)->second.stop(1);
                } else {
                    auto s = co_await rt::timeout(300ms, conn.open_uni());
                    if (!s) co_return n;
                    if (!*s) co_return -1;
                    co_await (*s)->finish();
                }
            }
            co_return 400;
        };
        // 128 streams are allowed at once; QUIC itself may retire a few reset before they carried
        // anything, but the flood must stall long before it ends.
        auto opened = run(flood(*c, cs.bidi));
        EXPECT_GE(opened, 128);
        EXPECT_LT(opened, 200);
        // Taking one stream gives one credit back.
        if (cs.bidi) {
            ASSERT_TRUE(run(in->accept_bi()));
            EXPECT_TRUE(run(c->open_bi()));
        } else {
            ASSERT_TRUE(run(in->accept_uni()));
            EXPECT_TRUE(run(c->open_uni()));
        }
    }
}

// Read-to-end streams give their credit back: a connection carries many more streams over its
// life than the remote allows at once.
TEST_F(Net, ManyMoreStreamsOverTimeThanAllowedAtOnce) {
    for (bool uni : {true, false}) {
        SCOPED_TRACE(uni ? "uni" : "bi");
        auto a = make({kAlpn});
        auto b = make();
        spawn(echo_server(a));
        auto c = run(b.connect(addr_of(a), kAlpn));
        ASSERT_TRUE(c);
        auto many = [](Connection conn, bool u) -> Task<int> {
            for (int i = 0; i < 300; ++i) {
                auto p = pattern(100, static_cast<std::uint8_t>(i));
                p2p::Result<Bytes> r;
                if (u) {
                    r = co_await uni_round_trip(conn, p);
                } else {
                    r = co_await bi_round_trip(conn, p);
                }
                if (!r || *r != p) co_return i;
            }
            co_return 300;
        };
        EXPECT_EQ(run(many(*c, uni), 10s), 300);
    }
}

// Closing the endpoint ends a dial in progress, even one that still has addresses to try.
TEST_F(Net, ClosingTheEndpointEndsADialInProgress) {
    // Two addresses where nothing answers.
    asio::io_context silent_io;
    std::vector<asio::ip::udp::socket> silent;
    auto target = p2p::EndpointAddr{crypto::SigningKey::generate().public_key(), std::nullopt, {}};
    for (int i = 0; i < 2; ++i) {
        silent.emplace_back(silent_io, p2p::SocketAddr(asio::ip::address_v4::loopback(), 0));
        target.direct.push_back(silent.back().local_endpoint());
    }
    auto cfg = loopback_config();
    cfg.dial_stagger = 100ms;
    auto b = make({}, cfg);
    auto dial = spawn(b.connect(target, kAlpn));
    run(rt::sleep(20ms));
    run(b.close());
    auto r = run(dial.join(), 3s).value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::EndpointClosed) << to_string(r.error());
}

// Reads that start after much of the stream is already buffered get all of it, in order.
TEST_F(Net, ReadsOfAnAlreadyBufferedStreamGetEverything) {
    for (bool to_end : {true, false}) {
        SCOPED_TRACE(to_end ? "read_to_end" : "read_chunk");
        auto a = make({kAlpn});
        auto b = make();
        auto c = run(b.connect(addr_of(a), kAlpn));
        ASSERT_TRUE(c);
        auto payload = pattern(300'000, 3);
        auto send = [](Connection conn, Bytes p) -> Task<bool> {
            auto s = co_await conn.open_uni();
            if (!s || !co_await s->write_all(p) || !co_await s->finish()) co_return false;
            // A second stream, sent after the first, tells the reader much of the first is there.
            auto marker = co_await conn.open_uni();
            if (!marker || !co_await marker->write_all(pattern(1)) || !co_await marker->finish()) co_return false;
            co_return true;
        };
        ASSERT_TRUE(run(send(*c, payload)));
        auto in = run(a.accept());
        ASSERT_TRUE(in);
        auto first = run(in->accept_uni());
        ASSERT_TRUE(first);
        auto marker = run(in->accept_uni());
        ASSERT_TRUE(marker);
        ASSERT_TRUE(run(marker->read_to_end(10)));
        // The streams share packets, so the marker is no proof: give the rest time to land (the
        // test passes without it, but then it may not show a fault).
        run(rt::sleep(100ms));
        Bytes got;
        if (to_end) {
            auto r = run(first->read_to_end(1 << 20));
            ASSERT_TRUE(r) << to_string(r.error());
            got = std::move(*r);
        } else {
            for (;;) {
                auto r = run(first->read_chunk(100'000));
                ASSERT_TRUE(r) << to_string(r.error());
                if (!*r) break;
                EXPECT_LE((*r)->size(), 100'000u);
                got.insert(got.end(), (*r)->begin(), (*r)->end());
            }
        }
        EXPECT_EQ(got.size(), payload.size());
        EXPECT_TRUE(got == payload);
    }
}

namespace {

// What the streams of the tests below carry: `size` bytes that the stream id picks.
Bytes stream_payload(std::int64_t id, std::size_t size) { return pattern(size, static_cast<std::uint8_t>(id >> 2)); }

// Opens `count` streams of one kind, one after another, each filled and finished without waiting
// for the remote to read it; the number sent, or the first failure.
Task<p2p::Result<int>> send_streams(Connection c, bool uni, std::size_t size, int count) {
    for (int i = 0; i < count; ++i) {
        p2p::SendStream out;
        if (uni) {
            auto s = co_await c.open_uni();
            if (!s) co_return tl::unexpected(s.error());
            out = std::move(*s);
        } else {
            auto s = co_await c.open_bi();
            if (!s) co_return tl::unexpected(s.error());
            out = std::move(s->first);
        }
        auto data = stream_payload(out.id(), size);
        if (auto w = co_await out.write_all(data); !w) co_return tl::unexpected(w.error());
        if (auto f = co_await out.finish(); !f) co_return tl::unexpected(f.error());
    }
    co_return count;
}

// Takes the remote's streams of one kind one at a time, reading each to its end in pieces before
// accepting the next, up to `count` of them; the number that arrived whole, or -1 on a wrong one.
Task<int> read_one_after_another(Connection c, bool uni, std::size_t size, int count) {
    for (int n = 0; n < count; ++n) {
        p2p::RecvStream in;
        if (uni) {
            auto s = co_await c.accept_uni();
            if (!s) co_return n;
            in = std::move(*s);
        } else {
            auto s = co_await c.accept_bi();
            if (!s) co_return n;
            in = std::move(s->second);
        }
        Bytes got;
        for (;;) {
            auto chunk = co_await in.read_chunk(1 << 20);
            if (!chunk) co_return -1;
            if (!*chunk) break;
            got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
        }
        if (got != stream_payload(in.id(), size)) co_return -1;
    }
    co_return count;
}

}  // namespace

// A reader that finishes each of the remote's streams before it accepts the next gets them all,
// while the sender opens and fills the next streams without waiting: the streams waiting to be
// accepted never hold so much of the connection's window that the one being read cannot get its
// data, and every stream read returns its credit for another.
TEST_F(Net, StreamsReadOneAfterAnotherAllArriveWhileTheSenderRunsAhead) {
    struct Case {
        bool uni;
        std::size_t size;
        int count;
    };
    for (auto [uni, size, count] : {Case{true, 20 << 10, 400}, Case{true, 1 << 20, 20}, Case{false, 20 << 10, 400},
                                    Case{false, 1 << 20, 20}}) {
        SCOPED_TRACE(testing::Message() << (uni ? "uni " : "bi ") << count << " x " << size);
        auto [out, in] = connected_pair(kAlpn);
        auto reading = spawn(read_one_after_another(in, uni, size, count));
        auto sent = run(send_streams(out, uni, size, count), 10s);
        ASSERT_TRUE(sent) << to_string(sent.error());
        EXPECT_EQ(*sent, count);
        EXPECT_EQ(run(reading.join(), 10s).value(), count);
    }
}

// The remote's one-way streams over a connection's life are bounded also for a reader that takes
// them one at a time: once that many are done the connection closes, after all of them arrived.
TEST_F(Net, OneWayStreamLifetimeLimitClosesTheConnectionForAReaderTakingOneAtATime) {
    auto cfg = loopback_config();
    cfg.max_remote_uni_streams = 200;
    auto [out, in] = connected_pair(kAlpn, cfg);
    auto reading = spawn(read_one_after_another(in, true, 20 << 10, 1000));
    auto sent = run(send_streams(out, true, 20 << 10, 1000), 10s);
    EXPECT_EQ(run(reading.join(), 10s).value(), 200);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::ApplicationClosed) << to_string(sent.error());
    EXPECT_EQ(sent.error().detail, "stream ids used up");
}
