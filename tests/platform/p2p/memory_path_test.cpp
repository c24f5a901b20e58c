// Two endpoints over the in-memory network with a manual clock: the connection logic alone, with
// lost and reordered packets and time-outs that pass without real waiting.
#include <gtest/gtest.h>

#include <chrono>

#include "memory_net.h"
#include "p2p_test_util.h"

using namespace p2p_test;
using p2p::Connection;
using p2p::ErrorKind;
using p2p::Task;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Only the accepting endpoint is bound with this name; the client is bound with an empty list and
// names the protocol when it dials.
constexpr const char* kAlpn = "kelu/memory/1";

// Holds both endpoints next to the two ends of the connection, so a test that keeps the Pair keeps
// the endpoints too.
struct Pair {
    p2p::Endpoint server, client;
    Connection out, in;
};

Pair connected(MemoryNet& net, p2p::EndpointConfig cfg = {}) {
    auto server = net.bind({kAlpn}, cfg);
    auto client = net.bind({}, cfg);
    auto r = start(net, connect_pair(client, server, kAlpn));
    // The outer value says the task has finished and the inner one that it connected; the order
    // matters, as `**r` may only be read once the first holds. It throws because ASSERT macros
    // cannot be used in a function that returns a value.
    if (!net.settle([&] { return r->has_value(); }) || !**r) throw std::runtime_error("no connection");
    return {server, client, (**r)->first, (**r)->second};
}

// Reads to the end of the stream before writing anything, so nothing comes back until the peer has
// finished its side. The limit of 1 << 24 (16,777,216) bytes leaves ample room for the 300,000
// sent here.
Task<p2p::Result<Bytes>> echo_once(Connection c) {
    auto s = co_await c.accept_bi();
    if (!s) co_return tl::unexpected(s.error());
    auto d = co_await s->second.read_to_end(1 << 24);
    if (!d) co_return tl::unexpected(d.error());
    if (auto w = co_await s->first.write_all(*d); !w) co_return tl::unexpected(w.error());
    if (auto f = co_await s->first.finish(); !f) co_return tl::unexpected(f.error());
    co_return std::move(*d);
}

// Must finish its sending side before it reads: echo_once waits for the end of the stream, and
// without it both tasks would wait for each other. The payload is taken by value so that it lives
// in the coroutine frame across suspensions.
Task<p2p::Result<Bytes>> round_trip(Connection c, Bytes payload) {
    auto s = co_await c.open_bi();
    if (!s) co_return tl::unexpected(s.error());
    if (auto w = co_await s->first.write_all(payload); !w) co_return tl::unexpected(w.error());
    if (auto f = co_await s->first.finish(); !f) co_return tl::unexpected(f.error());
    co_return co_await s->second.read_to_end(1 << 24);
}

// A deterministic pseudo-random choice of packets to drop, by a fraction in percent.
std::function<bool(const MemoryPacket&)> lose(unsigned percent, std::uint32_t seed) {
    // The state is shared, so a copy of the returned function carries on the same sequence instead
    // of starting it again.
    auto x = std::make_shared<std::uint32_t>(seed);
    return [x, percent](const MemoryPacket&) {
        *x = *x * 1664525u + 1013904223u;
        // True lets the packet through: at 25 percent, remainders 0 to 24 drop it and 25 to 99
        // pass, and at 0 nothing is dropped. The high bits are used because the low ones repeat
        // quickly; the lowest merely alternates, both constants being odd.
        return (*x >> 16) % 100 >= percent;
    };
}

class MemoryPath : public ::testing::Test {
protected:
    ~MemoryPath() override { net.close_all(); }
    MemoryNet net;
};

}  // namespace

TEST_F(MemoryPath, StreamCrossesALossyReorderingPathIntact) {
    struct Case {
        unsigned loss;
        bool reorder;
    };
    for (Case c : {Case{0, false}, Case{0, true}, Case{10, false}, Case{25, true}}) {
        SCOPED_TRACE(testing::Message() << "loss " << c.loss << "% reorder " << c.reorder);
        MemoryNet n;
        // Set before connecting, so the handshake has to survive the losses as well. The fixed
        // seed, 12370 for 25 percent, repeats the same choices on each run.
        n.pass = lose(c.loss, 12345 + c.loss);
        n.reorder = c.reorder;
        auto p = connected(n);
        const Bytes payload = pattern(300'000, 9);
        auto echoed = start(n, echo_once(p.in));
        auto back = start(n, round_trip(p.out, payload));
        ASSERT_TRUE(n.settle([&] { return back->has_value() && echoed->has_value(); }));
        ASSERT_TRUE(**back) << to_string((**back).error());
        EXPECT_EQ(***back, payload);
        if (c.loss > 0) {
            EXPECT_GT(n.dropped, 0u);
        }
        // This network is local to the case, so the fixture's destructor does not close it.
        n.close_all();
    }
}

TEST_F(MemoryPath, IdleTimeOutPassesOnTheClockAlone) {
    p2p::EndpointConfig cfg;
    cfg.idle_timeout = std::chrono::seconds(30);
    cfg.keep_alive = std::chrono::milliseconds(0);
    auto p = connected(net, cfg);
    auto out_closed = start(net, p.out.closed());
    auto in_closed = start(net, p.in.closed());

    const auto wall = std::chrono::steady_clock::now();
    // One second short of the idle limit; the 5 seconds allowed below then reach past it, to 34.
    net.advance(std::chrono::seconds(29));
    EXPECT_FALSE(out_closed->has_value());
    EXPECT_FALSE(in_closed->has_value());
    ASSERT_TRUE(net.settle([&] { return out_closed->has_value() && in_closed->has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ((*out_closed)->kind, ErrorKind::TimedOut) << to_string(**out_closed);
    EXPECT_EQ((*in_closed)->kind, ErrorKind::TimedOut) << to_string(**in_closed);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(5));
}

TEST_F(MemoryPath, KeepAliveHoldsTheConnectionAcrossManyIdleTimeOuts) {
    p2p::EndpointConfig cfg;
    cfg.idle_timeout = std::chrono::seconds(30);
    cfg.keep_alive = std::chrono::seconds(10);
    auto p = connected(net, cfg);
    auto closed = start(net, p.out.closed());
    // Five minutes is ten idle time-outs; settle returning false means the connection was still
    // open at the end of them.
    EXPECT_FALSE(net.settle([&] { return closed->has_value(); }, std::chrono::minutes(5)));
}

TEST_F(MemoryPath, AHandshakeThatNeverGetsThroughTimesOut) {
    p2p::EndpointConfig cfg;
    cfg.handshake_timeout = std::chrono::seconds(10);
    auto server = net.bind({kAlpn}, cfg);
    auto client = net.bind({}, cfg);
    net.pass = [](const MemoryPacket&) { return false; };
    auto r = start(net, client.connect(MemoryNet::addr_of(server), kAlpn));
    const std::uint64_t t0 = net.clock->now_ns();
    ASSERT_TRUE(net.settle([&] { return r->has_value(); }));
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().kind, ErrorKind::TimedOut) << to_string((*r)->error());
    // The lower bound tells a real time-out from a connect that fails at once.
    EXPECT_GE(net.clock->now_ns() - t0, 10'000'000'000ull);
}

TEST_F(MemoryPath, DatagramsArriveInTheOrderTheNetworkGivesThem) {
    auto p = connected(net);
    net.reorder = true;
    auto got = std::make_shared<std::vector<Bytes>>();
    // Everything comes in as parameters, which are copied into the coroutine frame; captures would
    // stay behind in the lambda object.
    auto reader = [](Connection c, std::shared_ptr<std::vector<Bytes>> out) -> Task<bool> {
        for (int i = 0; i < 3; ++i) {
            auto d = co_await c.read_datagram();
            if (!d) co_return false;
            out->push_back(std::move(*d));
        }
        co_return true;
    };
    auto done = start(net, reader(p.in, got));
    // The condition never holds, so this just runs pending work for 1 ms of manual time, letting
    // the reader start before anything is sent.
    net.settle([] { return false; }, std::chrono::milliseconds(1));
    // Sent in separate rounds so that each leaves in a packet of its own, then delivered together
    // in reverse.
    for (std::uint8_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(p.out.send_datagram({i}));
        // An io_context that has run out of work must be restarted before poll will run handlers
        // again.
        net.ioc.restart();
        net.ioc.poll();
    }
    ASSERT_TRUE(net.settle([&] { return done->has_value(); }));
    EXPECT_EQ(*got, (std::vector<Bytes>{{3}, {2}, {1}}));
}
