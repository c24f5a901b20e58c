// A room's gossip side: the payloads members send each other, the sealed envelope that carries
// them, sealing and opening, the room events a room reports, the receive loop's per-event
// decisions (checks in order, member-list changes, the address exchange and its rate limits) as a
// synchronous unit, and the live room built on them: ChatRoom, its send family and the supervised
// receive loop that drives those decisions on the room's gossip topic.
//
// Payload (RoomPayload): u32 variant index, then the kind's fields in order (texts and byte strings
// as u64 length + bytes, u64 integers little-endian, the optional MIME type as a 0/1 tag byte):
//   0 ChatMessage   text, timestamp_ns, author_name           28 + lengths
//   1 Join          display_name                              12 + length
//   2 Leave         -                                          4
//   3 Typing        name                                      12 + length
//   4 AddrExchange  endpoint_addr (a node address record)     12 + length
//   5 MemberListUpdate  member_list (an encoded MemberList)   12 + length
//   6 RoomRenamed   name                                      12 + length
//   7 VoiceJoined   name                                      12 + length
//   8 VoiceLeft     -                                          4
//   9 Image         data, file_name, mime_type, timestamp_ns, author_name          44 + lengths
//  10 File          data, file_name, size, mime_type?, timestamp_ns, author_name   45 or 53 + lengths
// Envelope (WireMessage): sender[32] | nonce[24] | u64 len | ciphertext (payload + 16-byte tag)
//   | u64 len | signature (64 bytes when made here): 152 bytes plus the encoded payload.
// The signature is Ed25519 by the sender's node key over nonce ‖ ciphertext.
//
// Readers never trust a declared length: a byte string or text is copied only after its length
// has been found in the remaining input (so a reader never allocates more than its input holds),
// a member list reserves at most 16,384 entries ahead, and bytes after the last field are ignored.
//
//   auto bytes = seal_message_inner(RoomPayload{RoomPayload::Join{"Ada"}}, *node_key, room_key);
//   auto ev = open_message(entry_value, room_key, own_id, /*accept_own=*/true);  // chat/image/file only
//
//   auto [chat, gossip_events] = start_chat_room(topic, sub.sender, std::move(sub.receiver), ids.room_key,
//                                                room_public_key, std::move(members), node_key, endpoint);
//   co_await announce_join(*chat, "Ada");             // seal + broadcast one payload
//   chat->close();                                    // or drop the last handle: the loop stops
//
// The codecs, sealing and opening are pure; ReceiveState belongs to the room's receive loop alone.
// The ChatRoom part needs the runtime: see its own block below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto.h"
#include "platform/gossip/gossip.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/types.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/cancel.h"
#include "platform/rt/sync.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "platform/url/url.h"
#include "platform/wire/wire.h"
#include "src/core/room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/net_error.h"

namespace kelu_net::gossip {

using kelu_core::room::MemberList;
using kelu_core::room::RoomKey;
using kelu_core::room::TopicId;

inline constexpr std::string_view kLogTarget = "kelu_net::gossip";

// Longest envelope that is opened; a longer one is refused before anything is decoded.
inline constexpr std::size_t kMaxEnvelopeSize = 20'971'520;
inline constexpr std::size_t kSignatureSize = 64;
// Slots of a room's event broadcast channels.
inline constexpr std::size_t kEventChannelSlots = 2048;

// ---- payloads ---------------------------------------------------------------------------------

struct RoomPayload {
    struct ChatMessage {
        std::string text;
        std::uint64_t timestamp_ns = 0;  // sender's clock, nanoseconds since the Unix epoch
        std::string author_name;
        bool operator==(const ChatMessage&) const = default;
    };
    struct Join {
        std::string display_name;
        bool operator==(const Join&) const = default;
    };
    struct Leave {
        bool operator==(const Leave&) const = default;
    };
    struct Typing {
        std::string name;
        bool operator==(const Typing&) const = default;
    };
    struct AddrExchange {
        base::Bytes endpoint_addr;  // a node address record, opaque here
        bool operator==(const AddrExchange&) const = default;
    };
    struct MemberListUpdate {
        base::Bytes member_list;  // an encoded MemberList, opaque here
        bool operator==(const MemberListUpdate&) const = default;
    };
    struct RoomRenamed {
        std::string name;
        bool operator==(const RoomRenamed&) const = default;
    };
    struct VoiceJoined {
        std::string name;
        bool operator==(const VoiceJoined&) const = default;
    };
    struct VoiceLeft {
        bool operator==(const VoiceLeft&) const = default;
    };
    struct Image {
        base::Bytes data;
        std::string file_name;
        std::string mime_type;
        std::uint64_t timestamp_ns = 0;
        std::string author_name;
        bool operator==(const Image&) const = default;
    };
    struct File {
        base::Bytes data;
        std::string file_name;
        std::uint64_t size = 0;  // as the sender states it; never compared with data
        std::optional<std::string> mime_type;
        std::uint64_t timestamp_ns = 0;
        std::string author_name;
        bool operator==(const File&) const = default;
    };

    // In wire order: the alternative's index is the variant index on the wire.
    using Kind = std::variant<ChatMessage, Join, Leave, Typing, AddrExchange, MemberListUpdate, RoomRenamed,
                              VoiceJoined, VoiceLeft, Image, File>;
    Kind value;

    bool operator==(const RoomPayload&) const = default;
};

inline constexpr std::uint32_t kPayloadKinds = std::variant_size_v<RoomPayload::Kind>;
static_assert(kPayloadKinds == 11);

// ---- the envelope -----------------------------------------------------------------------------

struct WireMessage {
    base::NodeId sender{};  // the signer's node id (compressed Ed25519 public key); not signed itself
    crypto::XNonce nonce{};
    base::Bytes ciphertext;  // the encrypted payload followed by its 16-byte tag
    base::Bytes signature;   // 64 bytes when made here; any length when decoded
    bool operator==(const WireMessage&) const = default;
};

// ---- room events ------------------------------------------------------------------------------

// What a room reports to the application. Every `sender` and the `peer` of PeerAddrExchanged is
// the key that signed the envelope, verified before the event was made; nothing else in a payload
// is checked. NeighborUp and NeighborDown come from the gossip overlay, not from a signed message.
struct RoomEvent {
    struct ChatMessage {
        base::NodeId sender{};
        std::string author_name;
        std::string text;
        std::uint64_t timestamp_ns = 0;
        bool operator==(const ChatMessage&) const = default;
    };
    struct NeighborUp {
        std::vector<base::NodeId> peers;  // the receive loop sends exactly one
        bool operator==(const NeighborUp&) const = default;
    };
    struct NeighborDown {
        base::NodeId peer{};
        bool operator==(const NeighborDown&) const = default;
    };
    struct MemberJoined {
        std::string display_name;
        bool operator==(const MemberJoined&) const = default;
    };
    struct MemberLeft {
        std::string display_name;
        bool operator==(const MemberLeft&) const = default;
    };
    struct MembersUpdated {
        MemberList member_list;
        bool operator==(const MembersUpdated&) const = default;
    };
    struct Typing {
        std::string name;  // carries no node id
        bool operator==(const Typing&) const = default;
    };
    struct PeerAddrExchanged {
        base::NodeId peer{};
        base::Bytes endpoint_addr;  // the record as it arrived, undecoded
        bool operator==(const PeerAddrExchanged&) const = default;
    };
    struct RemovedFromRoom {
        bool operator==(const RemovedFromRoom&) const = default;
    };
    struct RoomRenamed {
        base::NodeId sender{};
        std::string name;
        bool operator==(const RoomRenamed&) const = default;
    };
    struct VoiceJoined {
        base::NodeId sender{};
        std::string name;
        bool operator==(const VoiceJoined&) const = default;
    };
    struct VoiceLeft {
        base::NodeId sender{};
        bool operator==(const VoiceLeft&) const = default;
    };
    struct ImageMessage {
        base::NodeId sender{};
        base::Bytes data;
        std::string file_name;
        std::string mime_type;
        std::uint64_t timestamp_ns = 0;
        std::string author_name;
        bool operator==(const ImageMessage&) const = default;
    };
    struct FileMessage {
        base::NodeId sender{};
        base::Bytes data;
        std::string file_name;
        std::uint64_t size = 0;
        std::optional<std::string> mime_type;
        std::uint64_t timestamp_ns = 0;
        std::string author_name;
        bool operator==(const FileMessage&) const = default;
    };
    struct ChatError {
        std::string message;
        bool operator==(const ChatError&) const = default;
    };

    using Kind = std::variant<ChatMessage, NeighborUp, NeighborDown, MemberJoined, MemberLeft, MembersUpdated, Typing,
                              PeerAddrExchanged, RemovedFromRoom, RoomRenamed, VoiceJoined, VoiceLeft, ImageMessage,
                              FileMessage, ChatError>;
    Kind value;

    bool operator==(const RoomEvent&) const = default;
};

static_assert(std::variant_size_v<RoomEvent::Kind> == 15);

// ---- helpers ----------------------------------------------------------------------------------

// The first 4 bytes of an id as 8 lower-case hex digits, high nibble first (fewer for a shorter id).
std::string hex_prefix4(base::ByteView id);
// The `relay_url` log field: the URL's text, or "none".
std::string relay_field(const std::optional<std::string>& url);

// ---- encoding ---------------------------------------------------------------------------------

// Exact-size encodings; they cannot fail.
base::Bytes encode_payload(const RoomPayload& payload);
base::Bytes encode_wire_message(const WireMessage& message);

// Readers. decode_payload refuses a variant index of 11 or more with "invalid value: integer `{i}`,
// expected variant index 0 <= i < 11" and a MIME-type tag other than 0 or 1. decode_wire_message
// takes a signature of any length. decode_member_list refuses a signature that is not 64 bytes
// ("expected 64 bytes") and checks no signature.
wire::Result<RoomPayload> decode_payload(base::ByteView bytes);
wire::Result<WireMessage> decode_wire_message(base::ByteView bytes);
wire::Result<MemberList> decode_member_list(base::ByteView bytes);

// ---- sealing ----------------------------------------------------------------------------------

// Encodes, encrypts under the room key with a fresh nonce, signs nonce ‖ ciphertext with the node
// key. A failed encryption is a Serialization error around the crypto error's display text.
NetResult<WireMessage> seal_envelope(const RoomPayload& payload, const crypto::SigningKey& node_key,
                                     const RoomKey& room_key);
// The same, then the envelope's encoding: the bytes that go on the topic and into the document.
NetResult<base::Bytes> seal_message_inner(RoomPayload payload, const crypto::SigningKey& node_key,
                                          const RoomKey& room_key);

// What sealing adds to the encoded payload: sender, nonce, the two length prefixes, the tag and a
// 64-byte signature.
inline constexpr std::size_t kSealOverhead = 32 + 24 + 8 + 16 + 8 + kSignatureSize;
// The length of the payload's encoding, counted without encoding it.
std::size_t encoded_payload_size(const RoomPayload& payload);
// The length of the envelope seal_message_inner makes of this payload (compare with
// kMaxEnvelopeSize before sealing something large).
std::size_t sealed_size(const RoomPayload& payload);

// ---- opening ----------------------------------------------------------------------------------

struct OpenedEnvelope {
    base::NodeId sender{};  // verified: it signed the envelope
    RoomPayload payload;
};

// The first check an envelope failed, in the order they are applied.
struct OpenFailure {
    enum class Check { Oversized, Envelope, SenderKey, SignatureLength, Signature, Decryption, Payload };
    Check check = Check::Oversized;
    std::size_t size = 0;  // the envelope's length (Oversized)
    wire::Error error;     // the decoder's error (Envelope, Payload)
};

// Checks and opens one envelope: size, envelope decode, sender key, signature length, signature,
// decryption, payload decode, in that order. Logs nothing.
tl::expected<OpenedEnvelope, OpenFailure> open_envelope(base::ByteView envelope, const RoomKey& room_key);

// One stored envelope as a room event: a ChatMessage, ImageMessage or FileMessage carrying the
// verified sender, or nothing (any failed check, another payload kind, or the node's own message
// when `accept_own` is false). Logs nothing, never fails otherwise.
std::optional<RoomEvent> open_message(base::ByteView envelope, const RoomKey& room_key, const base::NodeId& own_id,
                                      bool accept_own);

// A chat, image or file payload as its room event from `sender`; nothing for the other kinds.
std::optional<RoomEvent> message_event(const base::NodeId& sender, RoomPayload&& payload);

// A message's timestamp: nanoseconds since the Unix epoch by the system clock; 0 for a clock set
// before 1970.
std::uint64_t timestamp_ns(std::chrono::system_clock::time_point t);
std::uint64_t timestamp_ns_now();

// ---- the node's own address -------------------------------------------------------------------

struct AddrSealError {
    enum class Stage { Encode, Seal };
    Stage stage = Stage::Encode;
    std::string text;  // the URL parser's or the sealing error's display text
};

// The node's current address as a sealed AddrExchange envelope (announcements, replies, retries).
tl::expected<base::Bytes, AddrSealError> seal_own_addr(const p2p::EndpointAddr& own,
                                                       const crypto::SigningKey& node_key, const RoomKey& room_key);

// ---- the receive loop's decisions ---------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Replies to first contacts allowed per window; the window restarts once this much time (in whole
// seconds) has passed since it opened.
inline constexpr std::uint32_t kFirstContactReplies = 5;
inline constexpr std::chrono::seconds kFirstContactWindow{31};
// Least time between two replies to the same peer. A peer not heard from for this long is forgotten.
inline constexpr std::chrono::seconds kReplyInterval{61};
// Most peers the address exchange remembers; beyond it the one heard from longest ago is forgotten.
inline constexpr std::size_t kMaxTrackedPeers = 1024;

// The address exchange's memory: which senders it has heard from, when it last replied to each,
// and the first-contact window. Elapsed times are whole seconds of the monotonic clock; a clock
// that reads earlier than a stored time counts as 0 elapsed.
class AddrExchangeLimits {
public:
    enum class Decision { Reply, Skip, RateLimited };
    struct Verdict {
        Decision decision = Decision::Skip;
        bool first_contact = false;  // the sender was not known before this exchange
    };

    explicit AddrExchangeLimits(Instant start);

    // An exchange from `sender` at `now`. A decided reply is recorded at once (a reply that later
    // fails still counts).
    Verdict on_exchange(const base::NodeId& sender, Instant now);
    // A neighbour went down: its next exchange is a first contact again.
    void forget(const base::NodeId& peer);

    std::size_t tracked() const { return peers_.size(); }
    bool knows(const base::NodeId& peer) const { return peers_.contains(peer); }

private:
    struct Peer {
        Instant last_seen;
        std::optional<Instant> last_reply;
    };
    void prune(Instant now);

    std::map<base::NodeId, Peer> peers_;
    Instant window_start_;
    std::uint32_t window_count_ = 0;
};

// A change of the room's member list, applied under the list's lock with apply_member_change.
struct MemberChange {
    struct Join {
        base::NodeId sender{};
        std::string display_name;
    };
    struct Leave {
        base::NodeId sender{};
    };
    struct Replace {  // a verified, newer list from the room's owner
        MemberList list;
    };
    std::variant<Join, Leave, Replace> value;
};

// Reply to an address exchange with the node's own address.
struct AddrReply {
    base::NodeId peer{};
    bool first_contact = false;
};

// What to do with one received gossip message, in this order (a dropped message leaves all empty):
//   1. member_change: lock the member list, apply_member_change, send the events it returns on
//      gossip_events while still holding the lock, release;
//   2. events: send them on gossip_events in order;
//   3. reply: reply_envelope(own address); broadcast it; reply_failed or reply_sent.
struct MessageStep {
    std::optional<MemberChange> member_change;
    std::vector<RoomEvent> events;
    std::optional<AddrReply> reply;
};

// What to do for a neighbour that came up, in this order:
//   1. send `event` on gossip_events;
//   2. join_peers([join]); on an error, join_peers_failed;
//   3. when `announce`: announcement_envelope(own address); if it gives bytes, broadcast them,
//      announcement_failed or announcement_sent, then start "gossip::retry_addr_exchange" whatever
//      the broadcast's result. No bytes: no broadcast and no retry task.
struct NeighborUpStep {
    RoomEvent event;
    base::NodeId join{};
    bool announce = false;
};

struct ReceiveConfig {
    TopicId topic_id{};
    RoomKey room_key;
    crypto::PublicKey room_public_key{};  // signs member-list updates
    std::shared_ptr<const crypto::SigningKey> node_key;
    bool has_endpoint = true;  // without the node's endpoint no address is ever sent
};

// The receive loop's state and decisions. Every method writes its own log records (target
// kelu_net::gossip); the loop only awaits, calls and carries out the returned steps.
//
//   ReceiveState st(cfg, Clock::now());
//   item = next topic event or cancellation:
//     cancelled          -> st.on_cancelled(); end
//     stream ended       -> end
//     error(text)        -> st.on_receiver_error(text)
//     lagged             -> st.on_lagged()
//     neighbour up P     -> NeighborUpStep (above)
//     neighbour down P   -> send st.on_neighbor_down(P)
//     message(bytes, from) -> MessageStep (above), from st.on_message(bytes, from, Clock::now())
class ReceiveState {
public:
    ReceiveState(ReceiveConfig config, Instant start);

    void on_cancelled() const;
    void on_receiver_error(std::string_view error) const;
    void on_lagged() const;
    NeighborUpStep on_neighbor_up(const base::NodeId& peer) const;
    RoomEvent on_neighbor_down(const base::NodeId& peer);

    // Opens and acts on one message delivered by neighbour `delivered_from`.
    MessageStep on_message(base::ByteView content, const base::NodeId& delivered_from, Instant now);
    // Applies a member change to the locked list; returns the events to send before unlocking.
    std::vector<RoomEvent> apply_member_change(MemberChange change, MemberList& list) const;

    // Announcement on a neighbour up.
    void join_peers_failed(std::string_view error) const;
    std::optional<base::Bytes> announcement_envelope(const p2p::EndpointAddr& own) const;
    void announcement_failed(std::string_view error) const;
    void announcement_sent(const p2p::EndpointAddr& own) const;

    // Reply to an exchange.
    std::optional<base::Bytes> reply_envelope(const p2p::EndpointAddr& own) const;
    void reply_failed(std::string_view error) const;
    void reply_sent(const AddrReply& reply, const p2p::EndpointAddr& own) const;

    const std::string& topic_prefix() const { return topic_prefix_; }
    const AddrExchangeLimits& limits() const { return limits_; }

private:
    std::optional<MemberChange> member_list_update(const base::NodeId& sender, base::ByteView bytes);
    void addr_exchange(const base::NodeId& sender, base::Bytes record, Instant now, MessageStep& step);

    ReceiveConfig config_;
    base::NodeId own_id_{};
    TopicId room_id_{};
    std::string topic_prefix_;
    AddrExchangeLimits limits_;
    std::optional<std::uint64_t> accepted_version_;  // of the last member-list update applied
};

// ---- the live room ------------------------------------------------------------------------------
//
// A ChatRoom is a joined room's gossip side, shared (std::shared_ptr) by the application and the
// room's document side. start_chat_room starts the room's receive loop as the supervised task
// "gossip::receive_loop": it reads the topic's events one at a time, carries out ReceiveState's
// steps, and reports on `gossip_events` (a broadcast of 2048 slots: a send never waits, a reader
// more than 2048 events behind is told how many it lost). A neighbour that comes up starts a
// "gossip::retry_addr_exchange" task that broadcasts the node's address twice more, 3 s apart.
//
// Closing: close() (or dropping the last handle) cancels the receive loop and the retry tasks and
// releases the room's own sender of `gossip_events`. The loop then ends with its INFO record and
// lets go of the topic's receiving half, which leaves the topic; once it has, `gossip_events`
// ends for its readers. A closed room's sends fail ("iroh error: not subscribed to the topic").
//
// Threads: every method and the send family may be called from any thread, by any number of tasks
// at once. The send family seals when it is called (the keys never change) and the returned task
// only broadcasts, holding its own copies: the handle need not outlive the task.

using EventSender = rt::broadcast::Sender<RoomEvent>;
using EventReceiver = rt::broadcast::Receiver<RoomEvent>;

// The room's live member list. The receive loop takes the lock for one Join, Leave or accepted
// update and sends the resulting events before it lets go; other holders take it the same way.
struct SharedMemberList {
    rt::Mutex mutex;
    MemberList list;  // guarded by `mutex`
};

// Pause before each of the two repeated address broadcasts after a neighbour came up.
inline constexpr std::chrono::seconds kAddrRetryDelay{3};

class ChatRoom {
public:
    struct Parts {
        TopicId topic_id{};
        RoomKey room_key;
        std::shared_ptr<const crypto::SigningKey> node_key;
        ::gossip::Sender sender;
        std::shared_ptr<SharedMemberList> members;
        EventSender events;
        rt::CancellationToken cancel;
    };
    explicit ChatRoom(Parts parts);
    ~ChatRoom();
    ChatRoom(const ChatRoom&) = delete;
    ChatRoom& operator=(const ChatRoom&) = delete;

    const TopicId& topic_id() const { return topic_id_; }
    const RoomKey& room_key() const { return room_key_; }
    const std::shared_ptr<const crypto::SigningKey>& node_key() const { return node_key_; }
    const base::NodeId& node_id() const { return node_key_->public_key(); }
    // The topic's sending half (copies address the same topic).
    const ::gossip::Sender& topic_sender() const { return sender_; }
    const std::shared_ptr<SharedMemberList>& members() const { return members_; }

    // A reader of `gossip_events` that sees the events sent from now on; after close, one that
    // reports the channel's end.
    EventReceiver subscribe() const;

    // Stops the receive loop and the retry tasks (see above). Idempotent; never waits.
    void close();
    bool is_closed() const { return cancel_.is_cancelled(); }

private:
    TopicId topic_id_{};
    RoomKey room_key_;
    std::shared_ptr<const crypto::SigningKey> node_key_;
    ::gossip::Sender sender_;
    std::shared_ptr<SharedMemberList> members_;
    rt::CancellationToken cancel_;
    mutable std::mutex mu_;
    std::optional<EventSender> events_;  // guarded by mu_; released by close
};

struct StartedChatRoom {
    std::shared_ptr<ChatRoom> room;
    EventReceiver events;  // the first reader of `gossip_events`, made with it
};

// Builds the room's handle and starts its receive loop (supervised, detached). `room_public_key`
// checks member-list updates; without `endpoint` the loop never sends the node's address. Must be
// called on the runtime. Cannot fail.
StartedChatRoom start_chat_room(const TopicId& topic_id, ::gossip::Sender sender, ::gossip::Receiver receiver,
                                RoomKey room_key, const crypto::PublicKey& room_public_key, MemberList members,
                                const crypto::SigningKey& node_key, std::optional<p2p::Endpoint> endpoint);

// The receive loop's task body: the loop, then WARN "ChatRoom receive loop ended: {}" if it ended
// with an error (it never does).
struct ReceiveLoopInputs {
    ::gossip::Receiver receiver;
    ::gossip::Sender sender;
    EventSender events;
    std::shared_ptr<SharedMemberList> members;
    ReceiveConfig config;
    std::optional<p2p::Endpoint> endpoint;
    rt::CancellationToken cancel;
    rt::Duration addr_retry_delay = kAddrRetryDelay;
};
rt::Task<NetResult<void>> receive_loop(ReceiveLoopInputs in);
rt::Task<void> run_receive_loop(ReceiveLoopInputs in);

// Two rounds of: wait `delay`, then seal the endpoint's current address and broadcast it. Ends
// silently at the first failure, and at once when `cancel` is cancelled.
rt::Task<void> retry_addr_exchange(::gossip::Sender sender, p2p::Endpoint endpoint,
                                   std::shared_ptr<const crypto::SigningKey> node_key, RoomKey room_key,
                                   rt::CancellationToken cancel, rt::Duration delay = kAddrRetryDelay);

// ---- sending ----------------------------------------------------------------------------------

// Seals with the room's keys. A failed encryption is a Serialization error.
NetResult<WireMessage> seal_message(const ChatRoom& room, RoomPayload payload);

// Broadcasts already sealed bytes on the room's topic. Refused by the overlay: kind Node, carrying
// the overlay's error text ("iroh error: message of … bytes exceeds …").
rt::Task<NetResult<void>> broadcast(const ChatRoom& room, base::Bytes envelope);
// Asks the overlay to take these peers into the room's topic. Refused: kind Node.
rt::Task<NetResult<void>> join_peers(const ChatRoom& room, std::vector<base::NodeId> peers);

// One payload each: seal (a failure is returned and nothing is sent), then broadcast. Nothing of
// them is written to the room document.
rt::Task<NetResult<void>> announce_join(const ChatRoom& room, std::string display_name);
rt::Task<NetResult<void>> announce_leave(const ChatRoom& room);
rt::Task<NetResult<void>> send_typing(const ChatRoom& room, std::string name);
rt::Task<NetResult<void>> announce_rename(const ChatRoom& room, std::string name);
// The list as signed by the room's owner; neither changed nor checked here.
rt::Task<NetResult<void>> send_member_list(const ChatRoom& room, const MemberList& list);
rt::Task<NetResult<void>> announce_voice_joined(const ChatRoom& room, std::string name);
rt::Task<NetResult<void>> announce_voice_left(const ChatRoom& room);

}  // namespace kelu_net::gossip
