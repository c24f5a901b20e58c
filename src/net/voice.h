// Voice between nodes: one QUIC connection per peer under kVoiceAlpn, RTP over QUIC datagrams on
// flow 0 in each direction, and the hub that copies this node's Opus packets to every peer.
//
//   // the node: incoming voice connections, for the application
//   auto [tx, rx] = voice::voice_conn_channel();                // capacity 32
//   builder.accept(std::string(voice::kVoiceAlpn), std::make_shared<voice::RoqAcceptor>(tx));
//
//   // one voice session (on the runtime)
//   voice::VoiceFanout fanout(*engine.take_packet_receiver(), *engine.take_fanout_mixer());
//   auto [ptx, prx] = voice::peer_packet_channel();              // capacity 50
//   auto link = co_await voice::VoiceLink::start(conn, std::move(prx), fanout.peer_mixer(), peer,
//                                                voice::kPayloadMono);
//   {
//       auto g = co_await fanout.shared->mu.lock();
//       fanout.shared->peers.insert(peer, std::move(ptx));
//       fanout.shared->links.insert(peer, std::move(*link));
//   }
//   auto speaking = co_await fanout.speaking_peers();
//   co_await voice::VoiceFanout::remove_peer(fanout.handle(), peer);
//
// Ownership: dropping a VoiceLink aborts its send and receive tasks and releases its RoQ session;
// dropping the VoiceFanout aborts the fan-out task. The links and senders live in FanoutShared as
// long as any holder keeps it (the fan-out, its handles, a link set-up); the last one drops them.
//
// Locks: FanoutShared::mu (asynchronous) guards both maps; the fan-out task holds it for one
// packet's copy loop and never waits under it. The PeerMixer lock is taken inside it (peer
// removal), never the other way round; the receive task takes only the mixer lock, per frame.
//
// Log target `kelu_net::voice`; records about a peer carry `peer` (8 hex digits of its id).
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/mpsc.h"
#include "platform/rt/sync.h"
#include "platform/rt/task.h"
#include "src/audio/error.h"
#include "src/audio/mixer.h"
#include "src/net/roq/session.h"

namespace kelu_net::voice {

inline constexpr std::string_view kLogTarget = "kelu_net::voice";
// The ALPN of voice connections (RTP over QUIC datagrams).
inline constexpr std::string_view kVoiceAlpn = "/iroh/roq/1";
inline constexpr std::size_t kVoiceConnCapacity = 32;

// RTP payload types: one 20 ms mono Opus packet; the stereo form is accepted too.
inline constexpr std::uint8_t kPayloadMono = 111;
inline constexpr std::uint8_t kPayloadStereo = 112;
// Packets waiting for one peer's send task.
inline constexpr std::size_t kPeerQueueCapacity = 50;
inline constexpr float kDefaultVolume = 0.8f;
// The fan-out looks for dead links once per this many packets.
inline constexpr std::uint32_t kSweepEvery = 50;
// The receive task waits this long per read; this many empty waits in a row end it (30 s).
inline constexpr std::chrono::milliseconds kReadTimeout{500};
inline constexpr std::uint32_t kIdleReads = 60;

using VoiceConnSender = rt::mpsc::Sender<p2p::Connection>;
using VoiceConnReceiver = rt::mpsc::Receiver<p2p::Connection>;

// A new channel of accepted voice connections with room for kVoiceConnCapacity.
std::pair<VoiceConnSender, VoiceConnReceiver> voice_conn_channel();

class RoqAcceptor final : public p2p::ProtocolHandler {
public:
    explicit RoqAcceptor(VoiceConnSender tx) : tx(std::move(tx)) {}

    // Passes the connection into the channel, waiting while it is full.
    rt::Task<void> accept(p2p::Connection conn) override;

    VoiceConnSender tx;
};

// One Opus packet, as the audio engine makes it.
using OpusPacket = std::vector<std::uint8_t>;
using PacketSender = rt::mpsc::Sender<OpusPacket>;
using PacketReceiver = rt::mpsc::Receiver<OpusPacket>;

// A peer's packet queue (kPeerQueueCapacity): the fan-out keeps the sender, the link the receiver.
std::pair<PacketSender, PacketReceiver> peer_packet_channel();

using kelu_audio::AudioFrame;
using kelu_audio::PeerMixer;
using kelu_audio::SharedFlag;

// A peer's playback gain, read by its receive task once per frame without a lock.
class VolumeCell {
public:
    explicit VolumeCell(float v = kDefaultVolume) : bits_(std::bit_cast<std::uint32_t>(v)) {}
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    void store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> bits_;
};
using SharedVolume = std::shared_ptr<VolumeCell>;

// What a receive task handed to the mixer, counted as it goes (relaxed; for figures).
struct ReceiveCounts {
    std::atomic<std::uint64_t> frames{0};     // frames delivered, concealment included
    std::atomic<std::uint64_t> concealed{0};  // of which concealment frames
    std::atomic<std::uint64_t> dropped{0};    // packets dropped as late or repeated
};

// A mono frame (at most 960 samples) with every sample doubled (left = right); a longer frame as
// it is.
AudioFrame to_stereo(AudioFrame frame);

// The voice connection to one peer: its RoQ session, an RTP send task draining the peer's packet
// queue into flow 0, and an RTP receive task decoding the peer's flow 0 into the mixer. Live while
// neither task has finished. Move-only; dropping it aborts both tasks.
class VoiceLink {
public:
    // Opens send and receive flow 0 on a new session over `connection` (claiming a receive flow
    // the peer started first) and spawns both tasks on the calling worker's runtime. Fails with
    // the session's error ("duplicated flow ID: {}").
    static rt::Task<tl::expected<VoiceLink, roq::Error>> start(p2p::Connection connection, PacketReceiver packets,
                                                               PeerMixer mixer, base::NodeId peer,
                                                               std::uint8_t payload_type);

    bool is_live() const { return !send_task.is_finished() && !receive_task.is_finished(); }

    // Sends every queued packet as one RTP datagram (sequence number and timestamp from 0, +1 and
    // +960 per packet sent); a packet that cannot be sent is dropped. Ends when the queue closes.
    static rt::Task<void> rtp_send_task(roq::SendFlow flow, PacketReceiver packets, std::uint32_t ssrc,
                                        std::uint8_t payload_type);
    // Decodes the flow's packets into 20 ms stereo frames for the peer's jitter buffer, conceals
    // lost ones, drops late and repeated ones, and keeps `speaking` up to date. Ends after
    // kIdleReads empty reads or once the session is closed, removing the peer's jitter buffer.
    static rt::Task<void> rtp_receive_task(roq::ReceiveFlow flow, PeerMixer mixer, base::NodeId peer,
                                           SharedFlag speaking, SharedVolume volume,
                                           std::shared_ptr<ReceiveCounts> counts);
    // Pushes one frame into the peer's jitter buffer (discarded while the user is deafened).
    static void deliver_frame(PeerMixer& mixer, const base::NodeId& peer, AudioFrame frame);

    // In release order from the bottom: the tasks are aborted before the session goes.
    roq::RoqSession session;
    p2p::Connection connection;
    SharedFlag speaking;
    SharedVolume volume;
    std::shared_ptr<ReceiveCounts> counts;
    rt::JoinHandle<void> receive_task;
    rt::JoinHandle<void> send_task;
    // Whether this node dialled the connection (set by whoever registers the link); of two links
    // between the same nodes, both ends keep the one the smaller node id dialled.
    bool outbound = false;
};

// A map from peer id to one value per peer.
template <class V>
class PeerMap {
public:
    using Map = std::unordered_map<base::NodeId, V, kelu_audio::NodeIdHash>;
    // Stores `value`; the one it replaces, for the caller to drop.
    std::optional<V> insert(const base::NodeId& peer, V value) {
        std::optional<V> old = remove(peer);
        map.emplace(peer, std::move(value));
        return old;
    }
    std::optional<V> remove(const base::NodeId& peer) {
        auto node = map.extract(peer);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    }
    V* find(const base::NodeId& peer) {
        auto it = map.find(peer);
        return it == map.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return map.size(); }
    Map map;
};

// Peer id -> its link; at most one per peer.
using VoiceLinks = PeerMap<VoiceLink>;
// Peer id -> the sending end of its packet queue.
using FanoutPeers = PeerMap<PacketSender>;

struct FanoutShared {
    rt::Mutex mu;
    // Under mu:
    FanoutPeers peers;
    VoiceLinks links;
};

// What the network handlers keep of a fan-out: its shared state and the mixer.
struct VoiceFanoutHandle {
    std::shared_ptr<FanoutShared> shared;
    PeerMixer mixer;
};

class VoiceFanout {
public:
    // Spawns the fan-out task on `executor` (or the calling worker's runtime).
    VoiceFanout(rt::mpsc::Receiver<OpusPacket> packets, PeerMixer mixer);
    VoiceFanout(const asio::any_io_executor& executor, rt::mpsc::Receiver<OpusPacket> packets, PeerMixer mixer);
    VoiceFanout(VoiceFanout&&) noexcept = default;
    VoiceFanout& operator=(VoiceFanout&&) = delete;
    ~VoiceFanout();

    const PeerMixer& peer_mixer() const { return mixer_; }
    VoiceFanoutHandle handle() const { return {shared, mixer_}; }

    // Drops the peer's sender and link and its jitter buffer; logs even when it was not there.
    static rt::Task<void> remove_peer(VoiceFanoutHandle handle, base::NodeId peer);
    // The peers whose link's speaking flag is set.
    rt::Task<std::unordered_set<base::NodeId, kelu_audio::NodeIdHash>> speaking_peers() const;
    // The largest round-trip time over every link's connection; nothing before any estimate.
    rt::Task<std::optional<std::chrono::nanoseconds>> max_rtt() const;

    // Copies every packet into each peer's queue (never waiting) and evicts dead links on every
    // kSweepEvery-th packet. Ends when the packet channel ends.
    static rt::Task<void> fanout_task(rt::mpsc::Receiver<OpusPacket> packets, std::shared_ptr<FanoutShared> shared);

    std::shared_ptr<FanoutShared> shared = std::make_shared<FanoutShared>();

private:
    PeerMixer mixer_;
    rt::JoinHandle<void> task_;
};

}  // namespace kelu_net::voice
