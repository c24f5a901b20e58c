// The voice link's tasks and the fan-out: the receive task driven with real Opus packets through a
// flow queue (the seam the RoQ session fills), the fan-out with plain peer queues, and the sweep with
// real links over loopback QUIC connections.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "net/node_fixture.h"
#include "net/voice_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/endpoint.h"
#include "platform/rt/rt.h"
#include "src/net/voice.h"

namespace {

using namespace std::chrono_literals;
using base::Bytes;
using kelu_net::SharedBytes;
namespace roq = kelu_net::roq;
namespace rtp = kelu_net::rtp;
namespace voice = kelu_net::voice;
using rt_test::eventually;

// Loud Opus packets of a tone, 20 ms each, from one encoder (so they decode as one stream).
std::vector<Bytes> opus_tone(int channels, int count) {
    int err = 0;
    // One encoder makes the whole run because Opus keeps state between frames: packets from
    // separate encoders would not continue each other when a single decoder reads them.
    OpusEncoder* enc = opus_encoder_create(48'000, channels, OPUS_APPLICATION_VOIP, &err);
    EXPECT_EQ(err, OPUS_OK);
    std::vector<Bytes> out;
    std::vector<std::int16_t> pcm(960 * static_cast<std::size_t>(channels));
    // Counts samples across packets and is not reset per packet, so the tone's phase runs on
    // through the frame borders: packet 1 starts at sample 960, not at 0.
    std::size_t t = 0;
    for (int f = 0; f < count; ++f) {
        for (std::size_t i = 0; i < 960; ++i, ++t) {
            const double ph = 2 * std::numbers::pi * static_cast<double>(t) / 48'000.0;
            for (int c = 0; c < channels; ++c)  // the right channel an octave up: L != R
                pcm[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                    static_cast<std::int16_t>(16'000 * std::sin(ph * 440.0 * (c + 1)));
        }
        std::array<std::uint8_t, 4000> buf{};
        const int n = opus_encode(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
        EXPECT_GT(n, 0);
        // A failed encode returns a negative code and EXPECT_GT does not leave the function, so
        // the length is clamped: an error gives an empty packet instead of an end iterator before
        // the beginning.
        out.emplace_back(buf.begin(), buf.begin() + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return out;
}

// One Opus packet of 40 ms: more than a 20 ms decode buffer takes.
Bytes opus_40ms() {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &err);
    // 1920 samples at 48 kHz are 40 ms in a single frame, twice the 960 samples of the packets
    // opus_tone makes. The constant level is enough, since only the duration matters to the case
    // that uses it.
    std::vector<std::int16_t> pcm(1920, 1000);
    std::array<std::uint8_t, 4000> buf{};
    const int n = opus_encode(enc, pcm.data(), 1920, buf.data(), static_cast<opus_int32>(buf.size()));
    opus_encoder_destroy(enc);
    EXPECT_GT(n, 0);
    return Bytes(buf.begin(), buf.begin() + std::max(n, 0));
}

Bytes rtp_bytes(std::uint16_t seq, std::uint8_t pt, const Bytes& payload) {
    rtp::Packet p;
    p.header.payload_type = pt;
    p.header.sequence_number = seq;
    // The timestamp follows from the sequence number alone, so it falls back to 0 together with
    // it: sequence 65535 gives 62913600 and the next packet, sequence 0, gives 0. The wrap case
    // therefore feeds a timestamp that jumps backwards.
    p.header.timestamp = 960u * seq;
    p.header.ssrc = 7;
    p.payload = SharedBytes(payload);
    // The buffer must have its full size before marshalling, which writes into it and does not
    // grow it.
    Bytes out(p.marshal_size());
    (void)p.marshal_to(out);
    return out;
}

std::size_t count_of(const logging::Capture& cap, std::string_view message) {
    // Counts only records under the voice log target. The text need not be the whole message:
    // callers pass beginnings such as "rtp recv error: " and match longer lines.
    return cap.find(message, voice::kLogTarget).size();
}

// One receive task reading a flow queue that the test fills, delivering into a real mixer.
class ReceiveTaskTest : public node_test::NodeTest {
protected:
    void start() {
        // Each start makes a new queue and a new task, so sequence and decoder state begin afresh,
        // while the mixer, the volume and the speaking flag are the fixture's own and carry over.
        // The task is given the counts_ object of this moment: a test that wants zeroed counts
        // must replace counts_ before calling this.
        auto [tx, rx] = rt::mpsc::channel<roq::FlowPacket>(roq::kFlowQueueCapacity);
        tx_ = std::move(tx);
        task_ = rt::spawn(rt_, voice::VoiceLink::rtp_receive_task(roq::ReceiveFlow(std::move(rx), 0), mixer_, peer_,
                                                                  speaking_, volume_, counts_),
                          rt::AbortOnDrop::Yes);
    }
    void feed(Bytes b) {
        // The coroutine borrows the sender by reference. That holds because run() waits for it to
        // finish and tx_ stays in place meanwhile.
        auto send = [](roq::FlowSender& tx, Bytes b) -> rt::Task<bool> {
            auto s = tx.send(roq::FlowPacket{SharedBytes(std::move(b)), {}});
            co_return co_await std::move(s);
        };
        ASSERT_TRUE(run(send(*tx_, std::move(b))));
    }
    // The frames queued in the peer's jitter buffer.
    std::vector<kelu_audio::AudioFrame> buffered() {
        // Copies the frames out under the mixer's lock. A peer with no entry gives an empty
        // vector, just as an empty queue does, so an empty result after close() shows that nothing
        // playable is left for the peer.
        std::vector<kelu_audio::AudioFrame> out;
        if (auto g = mixer_.lock()) {
            auto it = (*g)->peers.find(peer_);
            if (it != (*g)->peers.end()) out.assign(it->second.queue.begin(), it->second.queue.end());
        }
        return out;
    }
    // Closes the queue (as an ended session does) and waits for the task to end.
    void close() {
        // Dropping the only sender is what ends the queue. Waiting for the task afterwards makes
        // the counts, the flags and the log final, so tests can compare them exactly.
        tx_.reset();
        ASSERT_TRUE(eventually([&] { return task_.is_finished(); }));
    }

    // Must stay above mixer_: members are initialised in declaration order, and the mixer is built
    // from this flag.
    kelu_audio::SharedFlag deafened_ = std::make_shared<std::atomic<bool>>(false);
    kelu_audio::PeerMixer mixer_{deafened_};
    base::NodeId peer_ = node_test::valid_id();
    kelu_audio::SharedFlag speaking_ = std::make_shared<std::atomic<bool>>(false);
    voice::SharedVolume volume_ = std::make_shared<voice::VolumeCell>();
    std::shared_ptr<voice::ReceiveCounts> counts_ = std::make_shared<voice::ReceiveCounts>();
    std::optional<roq::FlowSender> tx_;
    rt::JoinHandle<void> task_;
};

// Each case runs on a fresh task and compares exact totals. Delivered frames include the concealed
// ones: for 0, 1, 3, 2, 4 the arrival of 3 conceals the missing 2, then the real 2 comes too late
// and is dropped, which gives 5 frames, 1 concealed and 1 dropped.
TEST_F(ReceiveTaskTest, SequencesConcealGapsDropLateAndRepeatedPacketsAndSkipWhatCannotPlay) {
    constexpr int kGarbage = -1;
    enum class Body { Tone, Empty, Opus40ms };
    struct In {
        // An int rather than a 16-bit number, so that the garbage marker -1 cannot collide with a
        // real sequence number.
        int seq;  // kGarbage: bytes that are not RTP
        std::uint8_t pt = 111;
        Body body = Body::Tone;
    };
    struct Case {
        const char* name;
        std::vector<In> packets;
        // The case rows fill these by position: frames, concealed, dropped, then the three warning
        // counts below, which default to 0 and can be left off.
        std::uint64_t frames, concealed, dropped;
        std::size_t unknown_pt_warnings = 0, malformed_warnings = 0, decode_warnings = 0;
    };
    // The stream starts at 1000, so 0 to 49 all lie behind it and are dropped, 50 in a row. The
    // next one, 50, is accepted as the new position without concealment, and 51 follows it
    // normally: frames 1000, 50 and 51 make 3, with 50 dropped.
    std::vector<In> late_then_resync{{1000}};
    for (int s = 0; s < 50; ++s) late_then_resync.push_back({s});
    late_then_resync.push_back({50});  // the 51st in a row: taken as a jump
    late_then_resync.push_back({51});
    // A gap is filled up to 99 missing packets: 0 then 100 gives 2 real frames plus 99 concealed,
    // 101 in all. From 100 missing on it counts as a jump and nothing is filled: 0 then 101 gives
    // 2. A packet of unknown type plays nothing but still moves the sequence: after 0, 1 (type 96)
    // and 3, only 2 is concealed. Before a first playable packet there is no decoder to conceal
    // with, so 0 (type 96) then 2 gives 1 frame.
    const Case cases[] = {
        {"in order", {{0}, {1}, {2}}, 3, 0, 0},
        {"first packet conceals nothing", {{500}, {501}}, 2, 0, 0},
        {"gap of 1", {{0}, {2}}, 3, 1, 0},
        {"gap of 99", {{0}, {100}}, 101, 99, 0},
        {"gap of 100 is a jump", {{0}, {101}}, 2, 0, 0},
        {"wrap", {{65534}, {65535}, {0}, {1}}, 4, 0, 0},
        {"duplicate", {{5}, {6}, {6}, {7}}, 3, 0, 1},
        {"late", {{0}, {1}, {3}, {2}, {4}}, 5, 1, 1},
        {"50 late then resync", late_then_resync, 3, 0, 50},
        {"payload 112", {{0, 112}, {1, 112}, {3, 112}}, 4, 1, 0},
        {"unknown type advances the sequence", {{0}, {1, 96}, {3}}, 3, 1, 0, 1},
        {"unknown type before any decoder", {{0, 96}, {2}}, 1, 0, 0, 1},
        {"unknown types in a burst warn once", {{0}, {1, 96}, {2, 97}, {3, 96}, {4}}, 2, 0, 0, 1},
        {"malformed datagram skipped", {{0}, {kGarbage}, {1}}, 2, 0, 0, 0, 1},
        {"malformed datagrams in a burst warn once", {{0}, {kGarbage}, {kGarbage}, {kGarbage}, {1}}, 2, 0, 0, 0, 1},
        {"empty and 40 ms payloads skipped", {{0}, {1, 111, Body::Empty}, {2, 111, Body::Opus40ms}, {3}}, 2, 0, 0, 0, 0, 1},
    };
    // 64 packets cover the longest case, which feeds 53, so no case reuses a packet and its audio
    // runs on without a break.
    const auto mono = opus_tone(1, 64);
    const auto stereo = opus_tone(2, 64);
    const Bytes long_packet = opus_40ms();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case keeps the warnings of earlier cases out of this one's counts.
        logging::Capture cap;
        // Replaced before start(), because the task keeps the pointer it is given there.
        counts_ = std::make_shared<voice::ReceiveCounts>();
        start();
        std::size_t i = 0;
        for (const auto& in : c.packets) {
            if (in.seq == kGarbage) {
                // The first two bytes look like version 2 and payload type 111, but three bytes
                // are far short of the 12-byte RTP header, so parsing must fail.
                feed(Bytes{0x80, 0x6F, 0x00});
                continue;
            }
            // The index advances with each RTP packet fed, not with the sequence number, so a gap
            // in the numbering does not skip audio. Types other than 112, the unknown ones
            // included, carry mono packets.
            const auto& tone = (in.pt == 112 ? stereo : mono)[i++ % 64];
            const Bytes payload = in.body == Body::Tone ? tone : in.body == Body::Empty ? Bytes{} : long_packet;
            feed(rtp_bytes(static_cast<std::uint16_t>(in.seq), in.pt, payload));
        }
        // Every case ends with a packet that plays, so its frame is the last thing delivered.
        ASSERT_TRUE(eventually([&] { return counts_->frames.load() == c.frames; })) << counts_->frames.load();
        // Still running: only a closed session ends it.
        EXPECT_FALSE(task_.is_finished());
        // 960 samples for two channels: concealed frames and frames from mono packets must have
        // the same stereo size as the others.
        for (const auto& f : buffered()) EXPECT_EQ(f.size(), 1920u);
        close();
        // Read again after the task has ended, so a surplus frame delivered after the wait above
        // would show here.
        EXPECT_EQ(counts_->frames.load(), c.frames);
        EXPECT_EQ(counts_->concealed.load(), c.concealed);
        EXPECT_EQ(counts_->dropped.load(), c.dropped);
        EXPECT_EQ(count_of(cap, "unknown RTP payload type, skipping"), c.unknown_pt_warnings);
        EXPECT_EQ(count_of(cap, "opus decode error (mono): "), c.decode_warnings);
        auto recv_errors = cap.find("rtp recv error: ", voice::kLogTarget);
        // The one on top of the malformed warnings is the task's closing message. It also means
        // the list cannot be empty when back() is called below.
        ASSERT_EQ(recv_errors.size(), c.malformed_warnings + 1);
        EXPECT_EQ(recv_errors.back().message, "rtp recv error: session is closed");
        EXPECT_EQ(recv_errors.back().level, logging::Level::Warn);
        // The end removed the peer's jitter buffer.
        EXPECT_TRUE(buffered().empty());
    }
}

// The stereo tone has its right channel an octave above the left, so equal channels in the result
// would mean that the stereo packet was mixed down or decoded as mono.
TEST_F(ReceiveTaskTest, StereoPacketsArriveAsDecodedAndMonoOnesWithEqualChannels) {
    for (std::uint8_t pt : {std::uint8_t{111}, std::uint8_t{112}}) {
        SCOPED_TRACE(static_cast<int>(pt));
        volume_->store(1.0f);
        start();
        const auto packets = opus_tone(pt == 112 ? 2 : 1, 3);
        for (std::uint16_t s = 0; s < 3; ++s) feed(rtp_bytes(s, pt, packets[s]));
        ASSERT_TRUE(eventually([&] { return counts_->frames.load() == 3; }));
        // Nothing in this test takes frames out of the mixer, so all three are still queued. They
        // must be copied before close(), which empties the peer's buffer.
        auto frames = buffered();
        ASSERT_EQ(frames.size(), 3u);
        bool channels_differ = false;
        // One differing pair anywhere in the third frame is enough. For mono all 960 pairs must be
        // equal.
        for (std::size_t i = 0; i < 1920; i += 2) channels_differ |= frames[2][i] != frames[2][i + 1];
        EXPECT_EQ(channels_differ, pt == 112);
        close();
        counts_ = std::make_shared<voice::ReceiveCounts>();
    }
}

// Decodes the packets separately with a decoder of its own and expects the delivered samples to be
// exactly those values times the gain. Exact float comparison works because both decoders start
// fresh and read the same packets in the same order.
TEST_F(ReceiveTaskTest, VolumeScalesFramesButNotTheSpeakingFlag) {
    const auto packets = opus_tone(1, 3);
    // What the decoder makes of the packets, as the receive task would deliver at gain 1.
    std::vector<std::vector<float>> plain;
    {
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(48'000, 1, &err);
        std::vector<std::int16_t> pcm(960);
        for (const auto& p : packets) {
            const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0);
            ASSERT_EQ(n, 960);
            std::vector<float> st;
            // Writes each sample twice, for left and right, and scales it to the range from -1 to
            // just below 1: 16384 becomes 0.5 and -32768 becomes -1.0.
            for (auto s : pcm) st.insert(st.end(), 2, static_cast<float>(s) / 32768.0f);
            plain.push_back(std::move(st));
        }
        opus_decoder_destroy(dec);
    }
    // Gain 0 is the telling case for the flag: the delivered frames are silent and yet the peer
    // must show as speaking. A negative sample times 0 gives -0.0, which still compares equal to
    // 0.
    for (float gain : {0.0f, 1.0f, 0.5f}) {
        SCOPED_TRACE(gain);
        volume_->store(gain);
        // Cleared each round, so that a true value later on can only come from this round's
        // packets.
        speaking_->store(false);
        counts_ = std::make_shared<voice::ReceiveCounts>();
        start();
        for (std::uint16_t s = 0; s < 3; ++s) feed(rtp_bytes(s, 111, packets[s]));
        ASSERT_TRUE(eventually([&] { return counts_->frames.load() == 3; }));
        auto frames = buffered();
        ASSERT_EQ(frames.size(), 3u);
        for (std::size_t f = 0; f < 3; ++f)
            for (std::size_t i = 0; i < 1920; ++i) ASSERT_EQ(frames[f][i], plain[f][i] * gain) << f << " " << i;
        EXPECT_TRUE(speaking_->load());  // judged before the gain
        close();
        // The ending task clears the flag itself, so a peer that has gone does not stay marked as
        // speaking.
        EXPECT_FALSE(speaking_->load());
    }
}

// The function sees only a frame's length, not its channel count: 960 samples are doubled to 1920,
// while 1920 samples come back as they are. The two-sample input is therefore treated as mono and
// becomes four samples.
TEST(ToStereo, DoublesMonoSamplesAndLeavesStereoFrames) {
    EXPECT_EQ(voice::to_stereo({}), kelu_audio::AudioFrame{});
    EXPECT_EQ(voice::to_stereo({0.5f, -0.25f}), (kelu_audio::AudioFrame{0.5f, 0.5f, -0.25f, -0.25f}));
    kelu_audio::AudioFrame mono(960, 0.1f);
    EXPECT_EQ(voice::to_stereo(mono).size(), 1920u);
    kelu_audio::AudioFrame stereo(1920, 0.2f);
    // Makes left and right differ in the first pair, so copying one channel over the other would
    // be noticed.
    stereo[1] = -0.2f;
    EXPECT_EQ(voice::to_stereo(stereo), stereo);
}

// ---- the fan-out ----

class FanoutTest : public node_test::NodeTest {
protected:
    FanoutTest() {
        // The test keeps the sending half and so plays the part of the audio engine: what packet()
        // sends is what the fan-out distributes.
        auto [tx, rx] = rt::mpsc::channel<voice::OpusPacket>(50);
        engine_tx_ = std::move(tx);
        fanout_.emplace(rt_.executor(), std::move(rx), mixer_);
    }
    // Drops the fan-out while the base class, and the runtime in it, still exists. Where a derived
    // TearDown has already reset it, this second reset does nothing.
    ~FanoutTest() override { fanout_.reset(); }

    // A peer registered with only a packet queue; the test holds the receiving end.
    voice::PacketReceiver add_peer(const base::NodeId& id) {
        // Registers only a queue and no link, so such a peer counts in the first number of sizes()
        // and not in the second.
        auto [tx, rx] = voice::peer_packet_channel();
        // The coroutine takes its arguments by value and captures nothing, so all it uses lives in
        // its own frame across the wait for the lock.
        auto reg = [](std::shared_ptr<voice::FanoutShared> s, base::NodeId id, voice::PacketSender tx) -> rt::Task<void> {
            auto lock = s->mu.lock();
            auto g = co_await std::move(lock);
            (void)s->peers.insert(id, std::move(tx));
        };
        run(reg(fanout_->shared, id, std::move(tx)));
        // The move must be spelled out: rx is a structured binding, and returning one does not
        // move it implicitly.
        return std::move(rx);
    }
    void packet(std::uint8_t tag) {
        auto send = [](voice::PacketSender& tx, std::uint8_t tag) -> rt::Task<bool> {
            // The tag is the first byte, by which tests recognise a packet and check its order.
            auto s = tx.send(voice::OpusPacket{tag, 1, 2, 3});
            co_return co_await std::move(s);
        };
        ASSERT_TRUE(run(send(*engine_tx_, tag)));
    }
    // The sizes of both maps, read under the lock.
    std::pair<std::size_t, std::size_t> sizes() {
        auto look = [](std::shared_ptr<voice::FanoutShared> s) -> rt::Task<std::pair<std::size_t, std::size_t>> {
            auto lock = s->mu.lock();
            auto g = co_await std::move(lock);
            // Both sizes come from a single hold of the lock, so they describe the same moment.
            // The order is peers first, then links.
            co_return std::pair{s->peers.size(), s->links.size()};
        };
        return run(look(fanout_->shared));
    }

    kelu_audio::PeerMixer mixer_{std::make_shared<std::atomic<bool>>(false)};
    std::optional<voice::PacketSender> engine_tx_;
    std::optional<voice::VoiceFanout> fanout_;
};

TEST_F(FanoutTest, EveryPacketReachesEveryPeerInOrder) {
    std::vector<voice::PacketReceiver> peers;
    // All peers are registered before the first packet is sent, since a later one would miss the
    // packets already distributed.
    for (int i = 0; i < 3; ++i) peers.push_back(add_peer(node_test::valid_id()));
    for (std::uint8_t t = 0; t < 20; ++t) packet(t);
    for (auto& rx : peers) {
        ASSERT_TRUE(eventually([&] { return rx.len() == 20; }));
        for (std::uint8_t t = 0; t < 20; ++t) EXPECT_EQ(rx.try_recv().value(), (voice::OpusPacket{t, 1, 2, 3}));
    }
}

TEST_F(FanoutTest, AFullQueueLosesOnlyItsOwnPackets) {
    logging::Capture cap;
    auto slow = add_peer(node_test::valid_id());
    auto quick = add_peer(node_test::valid_id());
    for (std::uint8_t t = 0; t < 50; ++t) packet(t);
    // Both queues must have reached 50 before one is drained. Otherwise packets of the first batch
    // could still arrive during the drain and spoil the count of 10 below.
    ASSERT_TRUE(eventually([&] { return slow.len() == 50 && quick.len() == 50; }));
    while (quick.try_recv()) {}
    for (std::uint8_t t = 50; t < 60; ++t) packet(t);
    ASSERT_TRUE(eventually([&] { return quick.len() == 10; }));
    for (std::uint8_t t = 50; t < 60; ++t) EXPECT_EQ(quick.try_recv().value()[0], t);
    EXPECT_EQ(slow.len(), 50u);
    EXPECT_EQ(slow.try_recv().value()[0], 0);  // the oldest stay; the new ones went
    const auto drops = cap.find("fanout: peer channel full or closed, dropping packet", voice::kLogTarget);
    // The 10 packets after the first 50 each miss the slow queue once, and the drained queue takes
    // all of them, hence exactly 10 drops.
    EXPECT_EQ(drops.size(), 10u);
    for (const auto& r : drops) {
        EXPECT_EQ(r.level, logging::Level::Debug);
        EXPECT_TRUE(r.fields.empty());
    }
    EXPECT_EQ(sizes().first, 2u);  // the slow peer stays registered
}

// Real links over loopback: one dialled connection per link, the accepting side running them.
class FanoutLinkTest : public FanoutTest {
protected:
    void SetUp() override {
        p2p::EndpointConfig cfg;
        // Port 0 lets the system choose a free port, so tests do not collide; the dialling side
        // reads the real one from bound_addrs().
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        cfg.alpns = {std::string(voice::kVoiceAlpn)};
        server_ = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
        client_ = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
    }
    void TearDown() override {
        // The fan-out goes first, with the links that use the connections, then the dialled ends.
        // The endpoints close last, in coroutines that still need the runtime.
        fanout_.reset();
        dialled_.clear();
        run(client_.close());
        run(server_.close());
    }

    // Starts a link on a new connection and registers it and its queue under `id`.
    void add_link(const base::NodeId& id) {
        p2p::EndpointAddr to{server_.node_id(), std::nullopt, server_.bound_addrs()};
        auto c = run(client_.connect(to, std::string(voice::kVoiceAlpn)));
        ASSERT_TRUE(c);
        // Keeps the client's end alive and in call order, so dialled_[1] belongs to the second
        // add_link. The link itself runs on the accepted end.
        dialled_.push_back(*c);
        auto accepted = run(server_.accept());
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(run(voice_test::link_up(fanout_->handle(), *accepted, id)));
    }
    bool link_live(const base::NodeId& id) {
        auto look = [](std::shared_ptr<voice::FanoutShared> s, base::NodeId id) -> rt::Task<bool> {
            auto lock = s->mu.lock();
            auto g = co_await std::move(lock);
            auto* l = s->links.find(id);
            // An id that is not registered also gives false, so this alone does not tell a dead
            // link from an evicted one.
            co_return l && l->is_live();
        };
        return run(look(fanout_->shared, id));
    }

    p2p::Endpoint server_, client_;
    std::vector<p2p::Connection> dialled_;
};

// A dead link stays registered until the sweep. With two links and the probe the maps hold 3 and 2
// entries, unchanged after 49 packets; the 50th brings them to 2 and 1.
TEST_F(FanoutLinkTest, TheSweepAtEveryFiftiethPacketEvictsLinksWhoseConnectionClosed) {
    logging::Capture cap;
    const auto live = node_test::valid_id(), dead = node_test::valid_id();
    add_link(live);
    add_link(dead);
    auto probe = add_peer(node_test::valid_id());  // counts the packets the fan-out handled
    // The peer closes the second connection: its session ends, the link's flow reads "session is
    // closed", the receive task ends, and the link is dead at once.
    dialled_[1].close(0, "bye");
    // The closing takes effect asynchronously, so the packets may start only once the link is seen
    // as dead. Otherwise the sweep could find it still live and leave it in place.
    ASSERT_TRUE(eventually([&] { return !link_live(dead); }));
    EXPECT_TRUE(link_live(live));

    for (std::uint8_t t = 0; t < 49; ++t) packet(t);
    ASSERT_TRUE(eventually([&] { return probe.len() == 49; }));
    EXPECT_EQ(sizes(), (std::pair<std::size_t, std::size_t>{3, 2}));
    EXPECT_TRUE(cap.find("evicted dead voice peer from fanout", voice::kLogTarget).empty());

    packet(49);
    ASSERT_TRUE(eventually([&] { return probe.len() == 50; }));
    // The probe has no link at all and still survives: the sweep removes peers whose link is dead,
    // not peers without one.
    EXPECT_EQ(sizes(), (std::pair<std::size_t, std::size_t>{2, 1}));
    const auto evicted = cap.find("evicted dead voice peer from fanout", voice::kLogTarget);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].level, logging::Level::Info);
    EXPECT_EQ(node_test::field(evicted[0], "peer"), p2p::short_id(dead));
    // This is the number of links left, 1, and not the 2 queues that are still registered.
    EXPECT_EQ(node_test::field(evicted[0], "remaining"), "1");
    EXPECT_TRUE(link_live(live));
}

TEST_F(FanoutLinkTest, RemovingAPeerDropsItsLinkSenderAndJitterBufferAndLogsEvenWhenAbsent) {
    logging::Capture cap;
    const auto a = node_test::valid_id(), b = node_test::valid_id();
    add_link(a);
    add_link(b);
    // Gives the peer a jitter buffer, since no audio arrives over the link here. Without it the
    // check that removal clears the mixer would prove nothing.
    mixer_.push_frame(a, kelu_audio::AudioFrame(1920, 0.1f));
    run(voice::VoiceFanout::remove_peer(fanout_->handle(), a));
    EXPECT_EQ(sizes(), (std::pair<std::size_t, std::size_t>{1, 1}));
    if (auto g = mixer_.lock()) {
        EXPECT_FALSE((*g)->peers.contains(a));
    }
    // The second removal finds nothing and changes nothing, but it logs the same line again with
    // the same remaining count of 1.
    run(voice::VoiceFanout::remove_peer(fanout_->handle(), a));
    const auto removed = cap.find("voice peer removed from fanout (via handle)", voice::kLogTarget);
    ASSERT_EQ(removed.size(), 2u);
    for (const auto& r : removed) {
        EXPECT_EQ(node_test::field(r, "peer"), p2p::short_id(a));
        EXPECT_EQ(node_test::field(r, "remaining"), "1");
    }
    EXPECT_TRUE(run(fanout_->speaking_peers()).empty());
}

// The send task's datagrams as the peer reads them off the connection: flow 0, then a fixed RTP
// header (version 2, payload type 111, numbering from 0 and +960 a packet, one SSRC per link).
TEST_F(FanoutLinkTest, EachLinkSendsItsPacketsAsNumberedRtpDatagramsOnFlowZero) {
    p2p::EndpointAddr to{server_.node_id(), std::nullopt, server_.bound_addrs()};
    std::vector<std::uint32_t> ssrcs;
    for (int link = 0; link < 2; ++link) {
        SCOPED_TRACE(link);
        auto dialled = run(client_.connect(to, std::string(voice::kVoiceAlpn)));
        ASSERT_TRUE(dialled);
        auto accepted = run(server_.accept());
        ASSERT_TRUE(accepted);
        const auto id = node_test::valid_id();
        ASSERT_TRUE(run(voice_test::link_up(fanout_->handle(), *accepted, id)));
        // The empty payload in the middle must still go out as a datagram and use up sequence
        // number 1, so that the third one carries 2.
        const voice::OpusPacket payloads[] = {{1, 2, 3}, {}, {9, 8, 7, 6}};
        for (std::uint8_t t = 0; t < 3; ++t) {
            // The fan-out copies every packet to every registered peer; the test peer is one.
            auto send = [](voice::PacketSender& tx, voice::OpusPacket p) -> rt::Task<bool> {
                auto s = tx.send(std::move(p));
                co_return co_await std::move(s);
            };
            ASSERT_TRUE(run(send(*engine_tx_, payloads[t])));
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            auto d = run(dialled->read_datagram());
            ASSERT_TRUE(d);
            // One flow byte plus the 12-byte RTP header. The empty payload reaches exactly 13, and
            // the check must come before the bytes are indexed.
            ASSERT_GE(d->size(), 13u);
            EXPECT_EQ((*d)[0], 0x00);  // flow 0
            EXPECT_EQ((*d)[1], 0x80);  // version 2, no padding, extension or CSRCs
            EXPECT_EQ((*d)[2], 0x6F);  // no marker, payload type 111
            // Parsing starts after the flow byte, which is not part of the RTP packet.
            auto p = rtp::parse(SharedBytes(Bytes(d->begin() + 1, d->end())));
            ASSERT_TRUE(p);
            EXPECT_EQ(p->header.sequence_number, k);
            EXPECT_EQ(p->header.timestamp, 960 * k);
            const auto body = p->payload.view();
            EXPECT_EQ(Bytes(body.begin(), body.end()), payloads[k]);
            // The first datagram of each link sets the reference and the other two must match it,
            // which leaves one entry per link for the comparison at the end.
            if (k == 0) ssrcs.push_back(p->header.ssrc);
            EXPECT_EQ(p->header.ssrc, ssrcs.back());
        }
        // Removes this round's link before the next one is made, so the second round's packets go
        // to the new link alone.
        run(voice::VoiceFanout::remove_peer(fanout_->handle(), id));
    }
    EXPECT_NE(ssrcs[0], ssrcs[1]);  // a fresh random SSRC per link
}

}  // namespace
