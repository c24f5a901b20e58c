// Voice transport figures that need no audio engine: what the receive side spends per packet on
// framing, RTP parsing and the sequence rule (beside a bare copy of the datagram), and the round
// trip of one voice packet through two RoQ sessions on loopback (beside bare QUIC datagrams on the
// same kind of connection). Then the voice links themselves: one packet from the fan-out to
// deliver_frame on the peer, the fan-out's cost per packet by number of peers, and the receive
// task's time per packet (beside libopus decoding alone). The audio engine's mouth-to-ear time is
// bench_audio's BM_MouthToEarDiskDriver.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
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
#include "tests/net/voice_fixture.h"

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

// Real 20 ms mono Opus packets of a voice-like tone (about 100 bytes each at the engine's rate).
std::vector<kelu_net::voice::OpusPacket> opus_packets(int count) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &err);
    std::vector<kelu_net::voice::OpusPacket> out;
    std::array<std::int16_t, 960> pcm{};
    std::array<std::uint8_t, 4000> buf{};
    std::size_t t = 0;
    for (int f = 0; f < count; ++f) {
        for (auto& s : pcm) s = static_cast<std::int16_t>(12'000 * std::sin(2 * 3.14159265 * 220.0 * static_cast<double>(t++) / 48'000.0));
        const int n = opus_encode(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
        out.emplace_back(buf.begin(), buf.begin() + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return out;
}

kelu_audio::PeerMixer new_mixer() { return kelu_audio::PeerMixer(std::make_shared<std::atomic<bool>>(false)); }

// One packet from the engine's channel through the fan-out, the link's send task, QUIC, the peer's
// session and receive task (Opus decode) to deliver_frame on the peer.
void BM_FanoutToPeerDeliverFrame(benchmark::State& state) {
    namespace voice = kelu_net::voice;
    Pair p;
    auto [engine_tx, engine_rx] = rt::mpsc::channel<voice::OpusPacket>(50);
    voice::VoiceFanout near(p.rt.executor(), std::move(engine_rx), new_mixer());
    voice::VoiceFanout far(p.rt.executor(), rt::mpsc::channel<voice::OpusPacket>(50).second, new_mixer());
    auto sent_counts = rt::block_on(p.rt, voice_test::link_up(near.handle(), p.dialled, p.server.node_id()));
    auto counts = rt::block_on(p.rt, voice_test::link_up(far.handle(), p.accepted, p.client.node_id()));
    if (!sent_counts || !counts) {
        state.SkipWithError("links");
        return;
    }
    if (auto m = p.dialled.max_datagram_size()) state.counters["max_datagram"] = static_cast<double>(*m);
    const auto packets = opus_packets(50);
    std::vector<double> us;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto before = counts->frames.load();
        auto t0 = Clock::now();
        (void)engine_tx.try_send(voice::OpusPacket(packets[i++ % packets.size()]));
        const auto deadline = t0 + 1s;
        while (counts->frames.load() == before && Clock::now() < deadline) {}
        auto t1 = Clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        if (counts->frames.load() != before) us.push_back(s * 1e6);
    }
    state.counters["concealed"] = static_cast<double>(counts->concealed.load());
    report(state, std::move(us));
}
BENCHMARK(BM_FanoutToPeerDeliverFrame)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The fan-out task's time per packet with N registered peers: 50 queued packets copied into every
// peer's queue, timed until the last queue holds them all, divided by 50.
void BM_FanoutPerPacket(benchmark::State& state) {
    namespace voice = kelu_net::voice;
    rt::Runtime runtime(2);
    const auto peers = static_cast<std::size_t>(state.range(0));
    auto [engine_tx, engine_rx] = rt::mpsc::channel<voice::OpusPacket>(50);
    voice::VoiceFanout fanout(runtime.executor(), std::move(engine_rx), new_mixer());
    std::vector<voice::PacketReceiver> queues;
    for (std::size_t i = 0; i < peers; ++i) {
        auto [tx, rx] = voice::peer_packet_channel();
        auto reg = [](std::shared_ptr<voice::FanoutShared> s, voice::PacketSender tx) -> rt::Task<void> {
            auto lock = s->mu.lock();
            auto g = co_await std::move(lock);
            (void)s->peers.insert(crypto::SigningKey::generate().public_key(), std::move(tx));
        };
        rt::block_on(runtime, reg(fanout.shared, std::move(tx)));
        queues.push_back(std::move(rx));
    }
    const auto packet = opus_packets(1).front();
    std::vector<voice::OpusPacket> batch(50, packet);
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (auto& b : batch) (void)engine_tx.try_send(voice::OpusPacket(b));
        while (queues.back().len() < 50) {}
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / 50);
        for (auto& q : queues)
            while (q.try_recv()) {}
    }
}
BENCHMARK(BM_FanoutPerPacket)->Arg(1)->Arg(10)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The receive task's time per packet: 50 queued RTP packets (real Opus) read, decoded, measured,
// widened and delivered into a mixer, timed until the last frame is delivered, divided by 50.
void BM_ReceiveTaskPerPacket(benchmark::State& state) {
    namespace voice = kelu_net::voice;
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::mpsc::channel<roq::FlowPacket>(roq::kFlowQueueCapacity);
    auto counts = std::make_shared<voice::ReceiveCounts>();
    auto mixer = new_mixer();
    auto task = rt::spawn(runtime,
                          voice::VoiceLink::rtp_receive_task(roq::ReceiveFlow(std::move(rx), 0), mixer,
                                                             base::NodeId{}, std::make_shared<std::atomic<bool>>(false),
                                                             std::make_shared<voice::VolumeCell>(), counts),
                          rt::AbortOnDrop::Yes);
    const auto packets = opus_packets(50);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        std::vector<Bytes> batch;
        for (const auto& op : packets) {
            rtp::Packet v;
            v.header.payload_type = 111;
            v.header.sequence_number = seq++;
            v.payload = kelu_net::SharedBytes(op);
            Bytes b(v.marshal_size());
            (void)v.marshal_to(b);
            batch.push_back(std::move(b));
        }
        const auto target = counts->frames.load() + 50;
        auto t0 = Clock::now();
        for (auto& b : batch) (void)tx.try_send(roq::FlowPacket{kelu_net::SharedBytes(std::move(b)), {}});
        while (counts->frames.load() < target) {}
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / 50);
    }
    state.counters["concealed"] = static_cast<double>(counts->concealed.load());
}
BENCHMARK(BM_ReceiveTaskPerPacket)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The baseline: libopus decoding the same packets alone.
void BM_OpusDecodeOnly(benchmark::State& state) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48'000, 1, &err);
    const auto packets = opus_packets(50);
    std::array<std::int16_t, 960> pcm{};
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i++ % packets.size()];
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0));
    }
    opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusDecodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
