/*
 * Runs both directions of voice for each peer. Outgoing, fanout_task copies each Opus packet into
 * the peers' queues under FanoutShared::mu, and each link's rtp_send_task wraps what it takes from
 * its queue in RTP. Incoming, rtp_receive_task reads packets and hands them to Receiver, which
 * applies the sequence gate, conceals gaps, decodes, updates the speaking flag, applies the gain
 * and pushes frames to the mixer. The receive task shares its flag, volume and counters with the
 * VoiceLink through relaxed atomics. When either task ends, its link is no longer live and the
 * fan-out's periodic sweep evicts it.
 */
#include "src/net/voice.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <span>

#include "platform/log/log.h"
#include "platform/rt/time.h"
#include "src/net/rate_limited.h"
#include "src/net/rtp_sequence.h"

namespace kelu_net::voice {

namespace {

constexpr std::size_t kFrameSamples = 960;  // 20 ms at 48 kHz, per channel
constexpr std::uint32_t kTimestampStep = 960;
// Compared with the mean square of samples scaled to [-1, 1): 0.001 is an RMS level of about
// 0.032, or -30 dB relative to full scale.
constexpr float kSpeakingPower = 0.001f;
constexpr std::uint64_t kQuietFramesToStop = 15;

std::uint32_t random_ssrc() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>{}(gen);
}

std::string peer_field(const base::NodeId& id) { return p2p::short_id(id); }

struct DecoderFree {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using DecoderPtr = std::unique_ptr<OpusDecoder, DecoderFree>;

DecoderPtr make_decoder(int channels) {
    int err = OPUS_OK;
    DecoderPtr d(opus_decoder_create(48'000, channels, &err));
    if (err != OPUS_OK) d.reset();
    return d;
}

// The receive task's state between packets: the decoders (made on first use), their buffers, the
// sequence rule and the speaking detector.
class Receiver {
public:
    Receiver(PeerMixer mixer, base::NodeId peer, SharedFlag speaking, SharedVolume volume,
             std::shared_ptr<ReceiveCounts> counts)
        : mixer_(std::move(mixer)), peer_(peer), speaking_(std::move(speaking)), volume_(std::move(volume)),
          counts_(std::move(counts)) {}

    // false when a decoder cannot be made (the task ends).
    bool on_packet(const rtp::Packet& p) {
        const auto verdict = gate_.on_packet(p.header.sequence_number);
        if (verdict.action == rtp::SequenceGate::Action::Drop) {
            if (counts_) counts_->dropped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // Concealment comes first so that the filler frames reach the mixer ahead of this packet's
        // own audio. The gap is filled even if the payload type then turns out to be unknown.
        if (verdict.action == rtp::SequenceGate::Action::Conceal && !conceal(verdict.conceal)) return false;

        const std::uint8_t pt = p.header.payload_type;
        // The gate has already moved past this number, so a packet skipped from here on leaves a
        // gap that no later packet conceals.
        if (pt != kPayloadMono && pt != kPayloadStereo) {
            if (auto n = unknown_pt_.hit())
                logging::warn(kLogTarget, {{"pt", static_cast<unsigned>(pt)}, {"count", *n}},
                              "unknown RTP payload type, skipping");
            return true;
        }
        last_pt_ = pt;
        const bool stereo = pt == kPayloadStereo;
        OpusDecoder* dec = decoder(stereo);
        if (!dec) return false;
        const char* what = stereo ? "opus decode error (stereo): {}" : "opus decode error (mono): {}";
        const auto payload = p.payload.view();
        // opus_decode takes an empty payload for a lost packet and would synthesise audio, so this
        // case is reported as an invalid packet instead.
        if (payload.empty()) {
            if (auto k = undecodable_.hit())
                logging::warn(kLogTarget, {{"count", *k}}, fmt::runtime(what), kelu_audio::opus_error_text(OPUS_INVALID_PACKET));
            return true;
        }
        std::int16_t* buf = stereo ? stereo_buf_.data() : mono_buf_.data();
        // The capacity is per channel: a packet holding more than 20 ms does not fit and gives a
        // negative error. The result is per channel too, so n = 960 means 1920 samples in stereo.
        const int n = opus_decode(dec, payload.data(), static_cast<opus_int32>(payload.size()), buf,
                                  static_cast<int>(kFrameSamples), 0);
        if (n < 0) {
            if (auto k = undecodable_.hit())
                logging::warn(kLogTarget, {{"count", *k}}, fmt::runtime(what), kelu_audio::opus_error_text(n));
            return true;
        }
        const std::size_t samples = static_cast<std::size_t>(n) * (stereo ? 2 : 1);
        // Stereo must not be widened: a 10 ms stereo packet decodes to 2 * 480 = 960 samples,
        // which to_stereo would take for a mono frame and double.
        deliver(std::span<const std::int16_t>(buf, samples), /*widen=*/!stereo, /*concealed=*/false);
        return true;
    }

    // The end of the task: silent, and the peer's buffer gone.
    void finish() {
        speaking_->store(false, std::memory_order_relaxed);
        mixer_.remove_buffer(peer_);
    }

private:
    OpusDecoder* decoder(bool stereo) {
        auto& d = stereo ? stereo_ : mono_;
        if (!d) {
            d = make_decoder(stereo ? 2 : 1);
            if (!d) logging::warn(kLogTarget, "{}", stereo ? "stereo opus decoder" : "mono opus decoder");
        }
        return d.get();
    }

    // Lost packets cannot tell their payload type, so the decoder of the last known type fills in
    // for them. With 10 expected and 13 received, `lost` is 3: three frames are synthesised here,
    // then on_packet decodes 13 itself. A failed frame is skipped and the rest are still tried.
    bool conceal(std::uint16_t lost) {
        const bool stereo = last_pt_ == kPayloadStereo;
        OpusDecoder* dec = (stereo ? stereo_ : mono_).get();
        if (!dec) return true;  // nothing decoded yet: nothing to conceal with
        std::int16_t* buf = stereo ? stereo_buf_.data() : mono_buf_.data();
        for (std::uint16_t i = 0; i < lost; ++i) {
            const int n = opus_decode(dec, nullptr, 0, buf, static_cast<int>(kFrameSamples), 0);
            if (n < 0) {
                if (auto k = plc_failed_.hit())
                    logging::warn(kLogTarget, {{"count", *k}}, "opus PLC error: {}", kelu_audio::opus_error_text(n));
                continue;
            }
            const std::size_t samples = static_cast<std::size_t>(n) * (stereo ? 2 : 1);
            // Widening can be asked for in both cases because concealment produces full frames:
            // 960 mono samples are doubled, while 1920 stereo samples exceed to_stereo's limit and
            // pass unchanged.
            deliver(std::span<const std::int16_t>(buf, samples), /*widen=*/true, /*concealed=*/true);
        }
        return true;
    }

    void deliver(std::span<const std::int16_t> pcm, bool widen, bool concealed) {
        AudioFrame frame(pcm.size());
        float power = 0.0f;
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            const float x = static_cast<float>(pcm[i]) * (1.0f / 32768.0f);
            frame[i] = x;
            power += x * x;
        }
        if (!frame.empty()) power /= static_cast<float>(frame.size());
        // The level is measured before the gain, so turning a peer down does not hide that they
        // are speaking. One loud frame sets the flag; clearing it takes 15 quiet frames in a row,
        // 300 ms at 20 ms each, which bridges short pauses.
        if (power > kSpeakingPower) {
            quiet_frames_ = 0;
            speaking_->store(true, std::memory_order_relaxed);
        } else if (++quiet_frames_ >= kQuietFramesToStop) {
            speaking_->store(false, std::memory_order_relaxed);
        }
        const float g = volume_->load();
        // A gain above 1 can push samples past full scale, hence the clamp. At gain 1 the pass is
        // skipped, since scaled 16-bit samples are already in range.
        if (std::fabs(g - 1.0f) > std::numeric_limits<float>::epsilon() && !frame.empty()) {
            for (float& x : frame) x = std::clamp(x * g, -1.0f, 1.0f);
        }
        if (widen) frame = to_stereo(std::move(frame));
        if (counts_) {
            counts_->frames.fetch_add(1, std::memory_order_relaxed);
            if (concealed) counts_->concealed.fetch_add(1, std::memory_order_relaxed);
        }
        VoiceLink::deliver_frame(mixer_, peer_, std::move(frame));
    }

    PeerMixer mixer_;
    base::NodeId peer_;
    SharedFlag speaking_;
    SharedVolume volume_;
    std::shared_ptr<ReceiveCounts> counts_;

    // An Opus decoder carries state from one packet to the next, so each channel layout keeps its
    // own for as long as the task runs.
    DecoderPtr mono_, stereo_;
    std::array<std::int16_t, kFrameSamples> mono_buf_{};
    std::array<std::int16_t, 2 * kFrameSamples> stereo_buf_{};
    rtp::SequenceGate gate_;
    std::uint8_t last_pt_ = kPayloadMono;
    // Starts at the threshold, so a peer counts as quiet until the first loud frame.
    std::uint64_t quiet_frames_ = kQuietFramesToStop;
    // What a peer's packets can make us write once per packet: at most once a second each.
    RateLimited unknown_pt_, undecodable_, plc_failed_;
};

}  // namespace

std::pair<VoiceConnSender, VoiceConnReceiver> voice_conn_channel() {
    return rt::mpsc::channel<p2p::Connection>(kVoiceConnCapacity);
}

rt::Task<void> RoqAcceptor::accept(p2p::Connection conn) {
    logging::info(kLogTarget, {{"peer", p2p::short_id(conn.remote_node_id())}},
                  "accepted incoming roq voice connection");
    auto sent = tx.send(std::move(conn));
    if (!co_await std::move(sent)) {
        logging::warn(kLogTarget, "voice acceptor channel closed, dropping incoming connection");
    }
}

std::pair<PacketSender, PacketReceiver> peer_packet_channel() {
    return rt::mpsc::channel<OpusPacket>(kPeerQueueCapacity);
}

AudioFrame to_stereo(AudioFrame frame) {
    if (frame.size() > kFrameSamples) return frame;
    AudioFrame out(frame.size() * 2);
    for (std::size_t i = 0; i < frame.size(); ++i) out[2 * i] = out[2 * i + 1] = frame[i];
    return out;
}

// ---- VoiceLink ----

rt::Task<tl::expected<VoiceLink, roq::Error>> VoiceLink::start(p2p::Connection connection, PacketReceiver packets,
                                                                PeerMixer mixer, base::NodeId peer,
                                                                std::uint8_t payload_type) {
    roq::RoqSession session(connection);
    auto open_tx = session.new_send_flow(0);
    auto tx = co_await std::move(open_tx);
    if (!tx) co_return tl::unexpected(tx.error());
    auto open_rx = session.new_receive_flow(0);
    auto rx = co_await std::move(open_rx);
    if (!rx) co_return tl::unexpected(rx.error());

    const std::uint32_t ssrc = random_ssrc();
    auto speaking = std::make_shared<std::atomic<bool>>(false);
    auto volume = std::make_shared<VolumeCell>(kDefaultVolume);
    auto counts = std::make_shared<ReceiveCounts>();
    // Both tasks start only after both flows are open, so a failed start leaves neither running.
    // The receive task gets copies of the shared pointers and the link keeps the others, which is
    // how a volume change reaches the running task.
    auto send = rt::spawn(rtp_send_task(std::move(*tx), std::move(packets), ssrc, payload_type), rt::AbortOnDrop::Yes);
    auto recv = rt::spawn(rtp_receive_task(std::move(*rx), std::move(mixer), peer, speaking, volume, counts),
                          rt::AbortOnDrop::Yes);
    co_return VoiceLink{std::move(session), std::move(connection), std::move(speaking), std::move(volume),
                        std::move(counts),  std::move(recv),       std::move(send),     false};
}

rt::Task<void> VoiceLink::rtp_send_task(roq::SendFlow flow, PacketReceiver packets, std::uint32_t ssrc,
                                        std::uint8_t payload_type) {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    for (;;) {
        auto next = packets.recv();
        auto opus = co_await std::move(next);
        // The queue has closed. Ending here makes is_live() false, which lets the sweep in
        // fanout_task evict the link.
        if (!opus) co_return;
        rtp::Packet p;
        p.header.payload_type = payload_type & 0x7F;
        p.header.sequence_number = seq;
        p.header.timestamp = timestamp;
        p.header.ssrc = ssrc;
        p.payload = SharedBytes(std::move(*opus));
        // After a failed send the next packet reuses this sequence number and timestamp. The
        // receiver therefore sees no gap and conceals nothing for the dropped packet.
        if (auto sent = flow.send_rtp_packet(p); !sent) {
            logging::debug(kLogTarget, "rtp send error (dropping packet): {}", roq::to_string(sent.error()));
            continue;
        }
        ++seq;
        timestamp += kTimestampStep;
    }
}

rt::Task<void> VoiceLink::rtp_receive_task(roq::ReceiveFlow flow, PeerMixer mixer, base::NodeId peer,
                                           SharedFlag speaking, SharedVolume volume,
                                           std::shared_ptr<ReceiveCounts> counts) {
    Receiver rx(std::move(mixer), peer, speaking, std::move(volume), std::move(counts));
    RateLimited malformed;
    std::uint32_t idle = 0;
    for (;;) {
        // The timeout serves two purposes: each empty 500 ms wait clears the speaking flag, which
        // no frame would do once packets stop, and 60 of them in a row (30 s) end the task.
        auto read = rt::timeout(kReadTimeout, flow.read_rtp_packet());
        auto r = co_await std::move(read);
        if (!r) {
            speaking->store(false, std::memory_order_relaxed);
            if (++idle < kIdleReads) continue;
            logging::info(kLogTarget, "RTP idle timeout (30s), closing voice link");
            break;
        }
        if (!*r) {
            const auto& err = r->error();
            if (err.kind == roq::ErrorKind::SessionClosed) {
                logging::warn(kLogTarget, "rtp recv error: {}", roq::to_string(err));
                break;
            }
            // Bytes that are not RTP: skipped; the next packet may be fine.
            if (auto n = malformed.hit()) logging::warn(kLogTarget, {{"count", *n}}, "rtp recv error: {}", roq::to_string(err));
            continue;
        }
        // Any packet that parses as RTP counts as a sign of life, even one that on_packet then
        // drops or skips. Malformed ones neither reset nor raise the count.
        idle = 0;
        if (!rx.on_packet(**r)) break;
    }
    rx.finish();
}

void VoiceLink::deliver_frame(PeerMixer& mixer, const base::NodeId& peer, AudioFrame frame) {
    mixer.push_frame(peer, std::move(frame));
}

// ---- VoiceFanout ----

VoiceFanout::VoiceFanout(rt::mpsc::Receiver<OpusPacket> packets, PeerMixer mixer) : mixer_(std::move(mixer)) {
    // The task holds its own reference to the shared state and none to `this`, so a VoiceFanout
    // can be moved while its task runs.
    task_ = rt::spawn(fanout_task(std::move(packets), shared), rt::AbortOnDrop::Yes);
}

VoiceFanout::VoiceFanout(const asio::any_io_executor& executor, rt::mpsc::Receiver<OpusPacket> packets, PeerMixer mixer)
    : mixer_(std::move(mixer)) {
    task_ = rt::spawn(executor, fanout_task(std::move(packets), shared), rt::AbortOnDrop::Yes);
}

VoiceFanout::~VoiceFanout() { task_.abort(); }

rt::Task<void> VoiceFanout::fanout_task(rt::mpsc::Receiver<OpusPacket> packets, std::shared_ptr<FanoutShared> shared) {
    std::uint32_t counter = 0;
    for (;;) {
        auto next = packets.recv();
        auto packet = co_await std::move(next);
        if (!packet) co_return;
        auto lock = shared->mu.lock();
        auto guard = co_await std::move(lock);
        // Dead ids are collected first because removing entries while iterating would invalidate
        // the iterator. The sweep comes before the copy loop, so on the 50th packet an evicted
        // peer is no longer served. The guard is released at the end of each iteration, so the
        // lock is not held while waiting for the next packet.
        if (++counter >= kSweepEvery) {
            counter = 0;
            std::vector<base::NodeId> dead;
            for (const auto& [id, link] : shared->links.map)
                if (!link.is_live()) dead.push_back(id);
            for (const auto& id : dead) {
                (void)shared->links.remove(id);
                (void)shared->peers.remove(id);
                logging::info(kLogTarget, {{"peer", peer_field(id)}, {"remaining", shared->links.size()}},
                              "evicted dead voice peer from fanout");
            }
        }
        for (auto& [id, tx] : shared->peers.map) {
            // try_send keeps one slow peer from delaying the others: when its queue is full, only
            // that peer misses this packet. Each peer gets its own copy of the bytes.
            if (tx.try_send(OpusPacket(*packet)) != rt::mpsc::TrySendResult::Ok)
                logging::debug(kLogTarget, "fanout: peer channel full or closed, dropping packet");
        }
    }
}

rt::Task<void> VoiceFanout::remove_peer(VoiceFanoutHandle handle, base::NodeId peer) {
    auto lock = handle.shared->mu.lock();
    auto guard = co_await std::move(lock);
    (void)handle.shared->peers.remove(peer);
    (void)handle.shared->links.remove(peer);
    // The receive task removes the buffer only when its loop ends by itself. Dropping the link
    // aborts that task, so the buffer is removed here as well.
    handle.mixer.remove_buffer(peer);  // does nothing on a poisoned mixer
    logging::info(kLogTarget, {{"peer", peer_field(peer)}, {"remaining", handle.shared->links.size()}},
                  "voice peer removed from fanout (via handle)");
}

rt::Task<std::unordered_set<base::NodeId, kelu_audio::NodeIdHash>> VoiceFanout::speaking_peers() const {
    // The local copy keeps the maps and their mutex alive across the wait for the lock; from here
    // on the coroutine does not touch `this`.
    auto s = shared;
    auto lock = s->mu.lock();
    auto guard = co_await std::move(lock);
    std::unordered_set<base::NodeId, kelu_audio::NodeIdHash> out;
    for (const auto& [id, link] : s->links.map)
        if (link.speaking->load(std::memory_order_relaxed)) out.insert(id);
    co_return out;
}

rt::Task<std::optional<std::chrono::nanoseconds>> VoiceFanout::max_rtt() const {
    auto s = shared;
    auto lock = s->mu.lock();
    auto guard = co_await std::move(lock);
    std::optional<std::chrono::nanoseconds> best;
    for (const auto& [id, link] : s->links.map) {
        auto rtt = link.connection.rtt();
        // Links without an estimate are passed over: 40 ms, none and 75 ms give 75 ms.
        if (rtt && (!best || *rtt > *best)) best = rtt;
    }
    co_return best;
}

}  // namespace kelu_net::voice
