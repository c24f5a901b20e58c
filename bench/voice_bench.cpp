// Voice transport figures that need no audio engine: what the receive side spends per packet on
// framing, RTP parsing and the sequence rule (beside a bare copy of the datagram), and the round
// trip of one voice packet through two RoQ sessions on loopback (beside bare QUIC datagrams on the
// same kind of connection).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "platform/rt/rt.h"
#include "src/net/roq/session.h"
#include "src/net/rtp.h"
#include "src/net/rtp_sequence.h"
#include "src/net/voice.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Bytes;
namespace roq = kelu_net::roq;
namespace rtp = kelu_net::rtp;

// A typical 20 ms Opus voice packet is 60 to 160 bytes; the loudest seen was about 740.
constexpr std::size_t kOpusBytes = 120;

rtp::Packet voice(std::uint16_t seq, std::size_t size = kOpusBytes) {
    rtp::Packet p;
    p.header.payload_type = 111;
    p.header.sequence_number = seq;
    p.header.timestamp = 960u * seq;
    p.header.ssrc = 0x01020304;
    p.payload = kelu_net::SharedBytes(Bytes(size, 0x5A));
    return p;
}

Bytes datagram(std::uint16_t seq) {
    Bytes out;
    roq::encode_varint(0, out);
    auto p = voice(seq);
    const auto start = out.size();
    out.resize(start + p.marshal_size());
    (void)p.marshal_to(std::span(out).subspan(start));
    return out;
}

// The baseline: the copy the QUIC layer makes of every received datagram.
void BM_ReceiveCopyOnly(benchmark::State& state) {
    const Bytes d = datagram(1);
    for (auto _ : state) {
        Bytes copy(d);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveCopyOnly);

// The same copy, then the flow id, the RTP header and the sequence rule, as the session and the
// receive task do for each packet.
void BM_ReceiveParseAndSequence(benchmark::State& state) {
    const Bytes d = datagram(1);
    rtp::SequenceGate gate;
    std::uint16_t seq = 0;
    for (auto _ : state) {
        Bytes copy(d);
        copy[1 + 2] = static_cast<std::uint8_t>(seq >> 8);  // the sequence number, behind the flow id
        copy[1 + 3] = static_cast<std::uint8_t>(seq);
        ++seq;
        auto framed = roq::RoqDatagram::decode(kelu_net::SharedBytes(std::move(copy)));
        auto packet = rtp::parse(std::move(framed->packet));
        auto verdict = gate.on_packet(packet->header.sequence_number);
        benchmark::DoNotOptimize(verdict);
        benchmark::DoNotOptimize(packet->payload.view().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveParseAndSequence);

struct Pair {
    rt::Runtime rt{4};
    p2p::Endpoint server, client;
    p2p::Connection dialled, accepted;

    Pair() {
        p2p::EndpointConfig cfg;
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        cfg.alpns = {std::string(kelu_net::voice::kVoiceAlpn)};
        server = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), cfg);
        client = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), cfg);
        p2p::EndpointAddr to{server.node_id(), std::nullopt, server.bound_addrs()};
        dialled = *rt::block_on(rt, client.connect(to, std::string(kelu_net::voice::kVoiceAlpn)));
        accepted = *rt::block_on(rt, server.accept());
    }
    ~Pair() {
        dialled = {};
        accepted = {};
        rt::block_on(rt, server.close());
        rt::block_on(rt, client.close());
    }
};

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["lost"] = static_cast<double>(state.iterations() - us.size());
}

// Times `one(seq)` (a task that is true when the packet came back) once per iteration.
template <class One>
void time_round_trips(benchmark::State& state, rt::Runtime& runtime, One one) {
    std::vector<double> us;
    std::uint16_t seq = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = rt::block_on(runtime, one(seq++));
        auto t1 = Clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        if (ok) us.push_back(s * 1e6);
    }
    report(state, std::move(us));
}

rt::Task<void> echo_datagrams(p2p::Connection conn) {
    for (;;) {
        auto read = conn.read_datagram();
        auto d = co_await std::move(read);
        if (!d) co_return;
        (void)conn.send_datagram(std::move(*d));
    }
}

// The baseline: the same bytes as a bare datagram, echoed by the peer.
void BM_DatagramRoundTrip(benchmark::State& state) {
    Pair p;
    auto echo = rt::spawn(p.rt, echo_datagrams(p.accepted), rt::AbortOnDrop::Yes);
    auto one = [](p2p::Connection conn, Bytes d) -> rt::Task<bool> {
        const Bytes sent = d;
        if (!conn.send_datagram(std::move(d))) co_return false;
        for (;;) {
            auto read = rt::timeout(1s, conn.read_datagram());
            auto r = co_await std::move(read);
            if (!r || !*r) co_return false;
            if (**r == sent) co_return true;  // an older reply that came late is skipped
        }
    };
    time_round_trips(state, p.rt, [&](std::uint16_t seq) { return one(p.dialled, datagram(seq)); });
}
BENCHMARK(BM_DatagramRoundTrip)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The peer's receive flow 0 hands each packet straight back on its send flow 0.
rt::Task<void> echo_flow(roq::RoqSession s) {
    auto open_rx = s.new_receive_flow(0);
    auto rx = co_await std::move(open_rx);
    auto open_tx = s.new_send_flow(0);
    auto tx = co_await std::move(open_tx);
    if (!rx || !tx) co_return;
    for (;;) {
        auto read = rx->read_rtp_packet();
        auto p = co_await std::move(read);
        if (!p) {
            if (p.error().kind == roq::ErrorKind::SessionClosed) co_return;
            continue;
        }
        (void)tx->send_rtp_packet(*p);
    }
}

// One voice packet out through a send flow, through the peer's session and back into a receive
// flow, parsed at both ends.
void BM_RoqRoundTrip(benchmark::State& state) {
    Pair p;
    roq::RoqSession near(p.rt.executor(), p.dialled);
    roq::RoqSession far(p.rt.executor(), p.accepted);
    auto echo = rt::spawn(p.rt, echo_flow(far), rt::AbortOnDrop::Yes);
    auto tx = rt::block_on(p.rt, near.new_send_flow(0));
    auto rx = rt::block_on(p.rt, near.new_receive_flow(0));
    if (!tx || !rx) {
        state.SkipWithError("flows");
        return;
    }
    auto one = [](roq::SendFlow& tx, roq::ReceiveFlow& rx, std::uint16_t seq) -> rt::Task<bool> {
        if (!tx.send_rtp_packet(voice(seq))) co_return false;
        for (;;) {
            auto read = rt::timeout(1s, rx.read_rtp_packet());
            auto r = co_await std::move(read);
            if (!r || !*r) co_return false;
            if ((*r)->header.sequence_number == seq) co_return true;
        }
    };
    time_round_trips(state, p.rt, [&](std::uint16_t seq) { return one(*tx, *rx, seq); });
}
BENCHMARK(BM_RoqRoundTrip)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
