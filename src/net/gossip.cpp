/*
 * Seals room payloads into signed and encrypted envelopes, opens the envelopes that arrive, and
 * runs the task that turns them into room events and member list changes. A payload is encoded,
 * encrypted with the room key, signed with the node key and broadcast; opening undoes these steps
 * in reverse. The receive loop handles one overlay item at a time: ReceiveState decides and
 * returns a step, and the loop's helpers do the sending and locking. The loop shares the member
 * list, the event channel and a cancellation token with ChatRoom, but holds no reference to the
 * room itself. Closing or destroying the room therefore cancels the loop.
 */
#include "src/net/gossip.h"

#include <algorithm>
#include <limits>
#include <ratio>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/log/log.h"
#include "platform/rt/select.h"
#include "src/net/supervised.h"

namespace kelu_net::gossip {

namespace room = kelu_core::room;

// ---- helpers ----------------------------------------------------------------------------------

std::string hex_prefix4(base::ByteView id) { return crypto::hex_encode(id.first(std::min<std::size_t>(4, id.size()))); }

// Gives the log fields a readable value when the endpoint has no relay.
std::string relay_field(const std::optional<std::string>& url) { return url ? *url : std::string("none"); }

// ---- encoding ---------------------------------------------------------------------------------

namespace {

// Writes the kind as a number and then the fields of that kind in a fixed order. read_payload
// repeats both by hand, so a change to either has to be made in the two functions together.
template <class Sink>
void write_payload(Sink& s, const RoomPayload& payload) {
    // The number is the alternative's position in the variant, which makes the order of
    // alternatives part of the wire format. Image, for instance, has to stay at 9, where
    // read_payload expects it. Inserting a kind in the middle would renumber those after it.
    s.variant(static_cast<std::uint32_t>(payload.value.index()));
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, RoomPayload::ChatMessage>) {
                s.str(p.text);
                s.u64(p.timestamp_ns);
                s.str(p.author_name);
            } else if constexpr (std::is_same_v<P, RoomPayload::Join>) {
                s.str(p.display_name);
            } else if constexpr (std::is_same_v<P, RoomPayload::Typing> || std::is_same_v<P, RoomPayload::RoomRenamed> ||
                                 std::is_same_v<P, RoomPayload::VoiceJoined>) {
                // These kinds have identical bodies, so only the number in front tells them apart.
                s.str(p.name);
            } else if constexpr (std::is_same_v<P, RoomPayload::AddrExchange>) {
                s.bytes(p.endpoint_addr);
            } else if constexpr (std::is_same_v<P, RoomPayload::MemberListUpdate>) {
                s.bytes(p.member_list);
            } else if constexpr (std::is_same_v<P, RoomPayload::Image>) {
                s.bytes(p.data);
                s.str(p.file_name);
                s.str(p.mime_type);
                s.u64(p.timestamp_ns);
                s.str(p.author_name);
            } else if constexpr (std::is_same_v<P, RoomPayload::File>) {
                s.bytes(p.data);
                s.str(p.file_name);
                s.u64(p.size);
                // The tag is written in both cases and the string only when there is one. The
                // reader needs the tag to know whether the next bytes are a MIME type or the
                // timestamp.
                s.option_tag(p.mime_type.has_value());
                if (p.mime_type) s.str(*p.mime_type);
                s.u64(p.timestamp_ns);
                s.str(p.author_name);
            } else {
                // Keeps the list complete: a new kind without a branch of its own fails to compile
                // here instead of being sent without its fields.
                static_assert(std::is_same_v<P, RoomPayload::Leave> || std::is_same_v<P, RoomPayload::VoiceLeft>);
            }
        },
        payload.value);
}

// Sender and nonce have fixed sizes and carry no length. The ciphertext and the signature are
// length-prefixed, so a signature of the wrong length can still be parsed and is refused later by
// open_envelope.
template <class Sink>
void write_wire_message(Sink& s, const WireMessage& m) {
    s.fixed(m.sender);
    s.fixed(m.nonce);
    s.bytes(m.ciphertext);
    s.bytes(m.signature);
}

// Each KELU_TRY leaves with the reader's error, so a payload is returned only when all its fields
// were read. The reads are in the order of write_payload, since nothing in the bytes names a
// field.
wire::Result<RoomPayload> read_payload(wire::Reader& r) {
    const std::uint32_t index = KELU_TRY(r.variant(kPayloadKinds));
    switch (index) {
        case 0: {
            RoomPayload::ChatMessage m;
            m.text = KELU_TRY(r.str());
            m.timestamp_ns = KELU_TRY(r.u64());
            m.author_name = KELU_TRY(r.str());
            return RoomPayload{std::move(m)};
        }
        case 1: return RoomPayload{RoomPayload::Join{KELU_TRY(r.str())}};
        // Nothing follows the number for this kind, so there is nothing to read.
        case 2: return RoomPayload{RoomPayload::Leave{}};
        case 3: return RoomPayload{RoomPayload::Typing{KELU_TRY(r.str())}};
        case 4: return RoomPayload{RoomPayload::AddrExchange{KELU_TRY(r.bytes())}};
        case 5: return RoomPayload{RoomPayload::MemberListUpdate{KELU_TRY(r.bytes())}};
        case 6: return RoomPayload{RoomPayload::RoomRenamed{KELU_TRY(r.str())}};
        case 7: return RoomPayload{RoomPayload::VoiceJoined{KELU_TRY(r.str())}};
        case 8: return RoomPayload{RoomPayload::VoiceLeft{}};
        case 9: {
            RoomPayload::Image m;
            m.data = KELU_TRY(r.bytes());
            m.file_name = KELU_TRY(r.str());
            m.mime_type = KELU_TRY(r.str());
            m.timestamp_ns = KELU_TRY(r.u64());
            m.author_name = KELU_TRY(r.str());
            return RoomPayload{std::move(m)};
        }
        default: {  // 10: the variant check allows nothing above it
            RoomPayload::File m;
            m.data = KELU_TRY(r.bytes());
            m.file_name = KELU_TRY(r.str());
            m.size = KELU_TRY(r.u64());
            // Reads the string only when the tag says it is there; otherwise mime_type stays empty
            // and the timestamp comes next.
            if (KELU_TRY(r.option_tag())) m.mime_type = KELU_TRY(r.str());
            m.timestamp_ns = KELU_TRY(r.u64());
            m.author_name = KELU_TRY(r.str());
            return RoomPayload{std::move(m)};
        }
    }
}

// An envelope whose byte strings borrow from the input.
struct EnvelopeView {
    base::NodeId sender{};
    crypto::XNonce nonce{};
    // The views are valid only while the input buffer lives. open_envelope finishes with them
    // before it returns, and decode_wire_message copies them.
    base::ByteView ciphertext;
    base::ByteView signature;
};

// Checks only that the fields are there. Whether the key, the signature and the ciphertext are any
// good is decided in open_envelope.
wire::Result<EnvelopeView> read_envelope(wire::Reader& r) {
    EnvelopeView v;
    v.sender = KELU_TRY(r.array<32>());
    v.nonce = KELU_TRY(r.array<24>());
    v.ciphertext = KELU_TRY(r.bytes_view());
    v.signature = KELU_TRY(r.bytes_view());
    return v;
}

}  // namespace

base::Bytes encode_payload(const RoomPayload& payload) {
    return wire::encode_exact([&](auto& s) { write_payload(s, payload); });
}

base::Bytes encode_wire_message(const WireMessage& message) {
    return wire::encode_exact([&](auto& s) { write_wire_message(s, message); });
}

wire::Result<RoomPayload> decode_payload(base::ByteView bytes) {
    wire::Reader r(bytes);
    return read_payload(r);
}

// Parses and copies without checking the signature or decrypting, so the result says nothing about
// who really sent it.
wire::Result<WireMessage> decode_wire_message(base::ByteView bytes) {
    wire::Reader r(bytes);
    const EnvelopeView v = KELU_TRY(read_envelope(r));
    return WireMessage{v.sender, v.nonce, base::Bytes(v.ciphertext.begin(), v.ciphertext.end()),
                       base::Bytes(v.signature.begin(), v.signature.end())};
}

wire::Result<MemberList> decode_member_list(base::ByteView bytes) { return room::decode_member_list(bytes); }

// ---- sealing ----------------------------------------------------------------------------------

namespace {

// nonce ‖ ciphertext, the bytes a room message signature covers, in one buffer.
base::Bytes signed_part(const crypto::XNonce& nonce, base::ByteView ciphertext) {
    // Sealing and opening both build the signed bytes here, which keeps them identical. The nonce
    // has a fixed size, so a given buffer splits into nonce and ciphertext in only one way.
    base::Bytes msg;
    msg.reserve(nonce.size() + ciphertext.size());
    msg.insert(msg.end(), nonce.begin(), nonce.end());
    msg.insert(msg.end(), ciphertext.begin(), ciphertext.end());
    return msg;
}

}  // namespace

// Encrypts first and signs the result, so a receiver can check the signature before it decrypts
// anything. The sender field is not among the signed bytes; it takes effect as the key that the
// signature is checked against.
NetResult<WireMessage> seal_envelope(const RoomPayload& payload, const crypto::SigningKey& node_key,
                                     const RoomKey& room_key) {
    auto sealed = room::encrypt_payload(encode_payload(payload), room_key);
    if (!sealed) return tl::unexpected(NetError::serialization(room::to_string(sealed.error())));
    // The signature has to be computed before the return below moves the ciphertext away.
    const crypto::Signature sig = node_key.sign(signed_part(sealed->nonce, sealed->ciphertext));
    return WireMessage{node_key.public_key(), sealed->nonce, std::move(sealed->ciphertext),
                       base::Bytes(sig.begin(), sig.end())};
}

// A failure to seal passes through map untouched; only a finished envelope is encoded.
NetResult<base::Bytes> seal_message_inner(RoomPayload payload, const crypto::SigningKey& node_key,
                                          const RoomKey& room_key) {
    return seal_envelope(payload, node_key, room_key).map(encode_wire_message);
}

// Runs the writer against a counter, so the size is known without building the bytes.
std::size_t encoded_payload_size(const RoomPayload& payload) {
    wire::SizeCounter counter;
    write_payload(counter, payload);
    return counter.size();
}

// Adds a constant for everything sealing puts around the payload. The constant must change along
// with the envelope layout or the cipher, or the result will no longer match what
// seal_message_inner produces.
std::size_t sealed_size(const RoomPayload& payload) { return encoded_payload_size(payload) + kSealOverhead; }

// ---- opening ----------------------------------------------------------------------------------

tl::expected<OpenedEnvelope, OpenFailure> open_envelope(base::ByteView envelope, const RoomKey& room_key) {
    using Check = OpenFailure::Check;
    // Each refusal carries the full envelope size, which the log line for oversized messages
    // prints.
    const auto fail = [&](Check c, wire::Error e = {}) {
        return tl::unexpected(OpenFailure{c, envelope.size(), std::move(e)});
    };
    // Comes before the parsing, hashing and copying, so a huge envelope costs no more than this
    // comparison.
    if (envelope.size() > kMaxEnvelopeSize) return fail(Check::Oversized);

    wire::Reader r(envelope);
    auto v = read_envelope(r);
    if (!v) return fail(Check::Envelope, std::move(v).error());

    // Also refuses the eight small-order points: no honest node has such a key.
    if (!crypto::is_valid_public_key(v->sender)) return fail(Check::SenderKey);
    // Must stand before the copy below: the signature's length comes from the input, and the array
    // it is copied into has a fixed size.
    if (v->signature.size() != kSignatureSize) return fail(Check::SignatureLength);

    // The one Ed25519 verify of the project: S must be canonical and [S]B - [k]A must encode to R,
    // and beyond that it refuses a small-order key or R (libsodium's rule). Signatures of that kind
    // are never made by an honest signer, so the stricter check costs no real message.
    crypto::Signature sig{};
    std::copy(v->signature.begin(), v->signature.end(), sig.begin());
    // Decryption starts only after this holds. The signature ties the ciphertext to the sender
    // key, so from here on the sender id can be used as the author of the payload.
    if (!crypto::verify(v->sender, signed_part(v->nonce, v->ciphertext), sig)) return fail(Check::Signature);

    auto plaintext = room::decrypt_payload(v->ciphertext, v->nonce, room_key);
    if (!plaintext) return fail(Check::Decryption);

    // A failure here concerns content that was properly signed and decrypted, which is why it has
    // a check value of its own and keeps the decoder's error.
    auto payload = decode_payload(*plaintext);
    if (!payload) return fail(Check::Payload, std::move(payload).error());
    return OpenedEnvelope{v->sender, std::move(*payload)};
}

// Moves fields out only when the payload is a chat, image or file message. For other kinds it
// returns nullopt and leaves the payload whole, and on_message depends on that when it goes on
// using the payload. The sender is the verified key, while author_name is whatever the message
// says.
std::optional<RoomEvent> message_event(const base::NodeId& sender, RoomPayload&& payload) {
    if (auto* m = std::get_if<RoomPayload::ChatMessage>(&payload.value)) {
        return RoomEvent{RoomEvent::ChatMessage{sender, std::move(m->author_name), std::move(m->text), m->timestamp_ns}};
    }
    if (auto* m = std::get_if<RoomPayload::Image>(&payload.value)) {
        return RoomEvent{RoomEvent::ImageMessage{sender, std::move(m->data), std::move(m->file_name),
                                                 std::move(m->mime_type), m->timestamp_ns, std::move(m->author_name)}};
    }
    if (auto* m = std::get_if<RoomPayload::File>(&payload.value)) {
        return RoomEvent{RoomEvent::FileMessage{sender, std::move(m->data), std::move(m->file_name), m->size,
                                                std::move(m->mime_type), m->timestamp_ns, std::move(m->author_name)}};
    }
    return std::nullopt;
}

// Opens a single envelope without a ReceiveState. A refused envelope, an own message and a payload
// that is not a chat, image or file message all give nullopt, and nothing is logged.
std::optional<RoomEvent> open_message(base::ByteView envelope, const RoomKey& room_key, const base::NodeId& own_id,
                                      bool accept_own) {
    auto opened = open_envelope(envelope, room_key);
    if (!opened) return std::nullopt;
    // After the full check: a refused own message was verified and decrypted like any other.
    if (!accept_own && opened->sender == own_id) return std::nullopt;
    return message_event(opened->sender, std::move(opened->payload));
}

std::uint64_t timestamp_ns(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    // Times at or before the epoch become 0. Without this the cast to unsigned below would turn a
    // negative count into a huge one.
    if (since <= system_clock::duration::zero()) return 0;
    // In the clock's own ticks first: a time_point far in the future must not overflow on the way.
    using Ticks = system_clock::duration;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto ticks = static_cast<std::uint64_t>(since.count());
    if constexpr (std::ratio_less_equal_v<Ticks::period, std::nano>) {
        // For a clock as fine as nanoseconds or finer, the divisor is the number of ticks in one
        // nanosecond: 1 for a nanosecond clock, 1000 for a picosecond one, where 5999 ticks give
        // 5. Fractions are cut off.
        return ticks / static_cast<std::uint64_t>(std::ratio_divide<std::nano, Ticks::period>::num);
    } else {
        constexpr auto kScale = static_cast<std::uint64_t>(std::ratio_divide<Ticks::period, std::nano>::num);
        // For a coarser clock the count is multiplied, and a result that would not fit becomes the
        // largest value. With microsecond ticks the scale is 1000: 3 ticks give 3000, and counts
        // above 18446744073709551 saturate.
        return ticks > kMax / kScale ? kMax : ticks * kScale;
    }
}

std::uint64_t timestamp_ns_now() { return timestamp_ns(std::chrono::system_clock::now()); }

// ---- the node's own address -------------------------------------------------------------------

tl::expected<base::Bytes, AddrSealError> seal_own_addr(const p2p::EndpointAddr& own,
                                                       const crypto::SigningKey& node_key, const RoomKey& room_key) {
    // The endpoint's address is first turned into a record, which fails only when the relay text
    // is not a URL. The stage in the error separates this from a sealing failure, because
    // reply_envelope logs only the latter.
    auto record = from_endpoint_addr(own);
    if (!record) return tl::unexpected(AddrSealError{AddrSealError::Stage::Encode, std::string(url::to_string(record.error()))});
    auto sealed = seal_message_inner(RoomPayload{RoomPayload::AddrExchange{encode_endpoint_addr(*record)}}, node_key,
                                     room_key);
    if (!sealed) return tl::unexpected(AddrSealError{AddrSealError::Stage::Seal, to_string(sealed.error())});
    return std::move(*sealed);
}

// ---- rate limits --------------------------------------------------------------------------------

namespace {

// Whole seconds from `then` to `now`; 0 when the clock reads earlier than `then`.
std::chrono::seconds elapsed(Instant now, Instant then) {
    if (now <= then) return std::chrono::seconds{0};
    // In the unsigned type: two instants far apart differ by more than the signed count holds.
    const auto ticks = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                       static_cast<std::uint64_t>(then.time_since_epoch().count());
    using Tick = Instant::duration::period;
    // With a numerator of 1 the denominator is the number of ticks per second, so one division
    // gives seconds. At 1000 ticks or more per second the quotient also fits the signed result. On
    // a nanosecond clock 1999999999 ticks count as 1 second.
    static_assert(Tick::num == 1 && Tick::den >= 1'000);
    return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(ticks / Tick::den)};
}

}  // namespace

AddrExchangeLimits::AddrExchangeLimits(Instant start) : window_start_(start) {}

// Drops peers not heard from for a full reply interval. This cannot shorten a running reply limit:
// whenever last_reply is set, last_seen is set to the same instant, so it is never the older of
// the two. A dropped peer counts as a first contact when it returns.
void AddrExchangeLimits::prune(Instant now) {
    std::erase_if(peers_, [&](const auto& p) { return elapsed(now, p.second.last_seen) >= kReplyInterval; });
}

// Applies one of two limits. A peer not in the table uses up a place in a window shared by all new
// peers; a peer in the table is limited only by the time since its own last reply.
AddrExchangeLimits::Verdict AddrExchangeLimits::on_exchange(const base::NodeId& sender, Instant now) {
    prune(now);
    auto it = peers_.find(sender);
    const bool first_contact = it == peers_.end();
    if (first_contact) {
        // Makes room before the insert, so the table never grows past the cap. The peer that has
        // been silent longest goes, and its next exchange is a first contact again.
        if (peers_.size() >= kMaxTrackedPeers) {
            peers_.erase(std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                return a.second.last_seen < b.second.last_seen;
            }));
        }
        // Entered before the window is checked and without a reply time. A peer turned away below
        // is therefore a known one at its next exchange, which is answered.
        it = peers_.emplace(sender, Peer{now, std::nullopt}).first;

        // The window does not slide. The first new peer after it has run out starts the next one
        // and is counted as 1. If kFirstContactReplies is 5, five new peers are answered and the
        // sixth within the same window is not.
        if (elapsed(now, window_start_) >= kFirstContactWindow) {
            window_start_ = now;
            window_count_ = 0;
        } else if (window_count_ >= kFirstContactReplies) {
            return {Decision::RateLimited, true};
        }
        ++window_count_;
    } else {
        // Updated even when the answer is Skip, so a peer that keeps sending is not pruned while
        // its reply limit runs.
        it->second.last_seen = now;
        // Measured from the last reply, which a skipped exchange leaves alone. With an interval of
        // T seconds after a reply at 0, an exchange at T-1 is skipped and one at T is answered,
        // however many came in between.
        if (it->second.last_reply && elapsed(now, *it->second.last_reply) < kReplyInterval) {
            return {Decision::Skip, false};
        }
    }
    // Set as soon as the reply is decided, before anything is sent, so a broadcast that fails
    // still counts against the interval.
    it->second.last_reply = now;
    return {Decision::Reply, first_contact};
}

void AddrExchangeLimits::forget(const base::NodeId& peer) { peers_.erase(peer); }

// ---- the receive loop's decisions ---------------------------------------------------------------

ReceiveState::ReceiveState(ReceiveConfig config, Instant start)
    : config_(std::move(config)),
      own_id_(config_.node_key->public_key()),
      room_id_(room::derive_room_ids(config_.room_public_key).topic_id),
      topic_prefix_(hex_prefix4(config_.topic_id)),
      limits_(start) {}

void ReceiveState::on_cancelled() const {
    logging::info(kLogTarget, {{"topic", topic_prefix_}}, "receive_loop cancelled — exiting cleanly");
}

void ReceiveState::on_receiver_error(std::string_view error) const {
    logging::warn(kLogTarget, "gossip receiver error: {}", error);
}

void ReceiveState::on_lagged() const {
    logging::warn(kLogTarget, "gossip receiver lagged — some messages may have been missed");
}

NeighborUpStep ReceiveState::on_neighbor_up(const base::NodeId& peer) const {
    logging::info(kLogTarget, {{"topic", topic_prefix_}, {"peer", hex_prefix4(peer)}}, "neighbor UP");
    // The last value asks the loop to announce the node's address; without an endpoint there is no
    // address to announce.
    return NeighborUpStep{RoomEvent{RoomEvent::NeighborUp{{peer}}}, peer, config_.has_endpoint};
}

RoomEvent ReceiveState::on_neighbor_down(const base::NodeId& peer) {
    logging::info(kLogTarget, {{"topic", topic_prefix_}, {"peer", hex_prefix4(peer)}}, "neighbor DOWN");
    // A peer that drops out and reconnects is then treated as new and can get the address at once,
    // within the shared window, instead of waiting for its reply interval.
    limits_.forget(peer);
    return RoomEvent{RoomEvent::NeighborDown{peer}};
}

namespace {

// Logs the neighbour that delivered the bytes, not the sender named in them: in most of these
// cases that name was never verified.
void log_open_failure(const OpenFailure& f, const base::NodeId& from) {
    using Check = OpenFailure::Check;
    std::string message;
    switch (f.check) {
        case Check::Oversized: message = fmt::format("dropping oversized message ({} bytes)", f.size); break;
        case Check::Envelope: message = fmt::format("failed to deserialize message: {}", f.error); break;
        case Check::SenderKey: message = "invalid sender public key"; break;
        case Check::SignatureLength: message = "invalid signature length"; break;
        case Check::Signature: message = "message signature verification failed"; break;
        case Check::Decryption: message = "message decryption failed"; break;
        case Check::Payload:
            message = fmt::format("payload deserialization failed (peer may be running a different version): {}", f.error);
            break;
    }
    logging::warn(kLogTarget, {{"from", hex_prefix4(from)}}, "{}", message);
}

}  // namespace

// Decides what one message leads to, but sends nothing and takes no lock; carry_out does both with
// the returned step. The time is a parameter, so the rate limits depend only on what is passed in.
MessageStep ReceiveState::on_message(base::ByteView content, const base::NodeId& delivered_from, Instant now) {
    MessageStep step;
    auto opened = open_envelope(content, config_.room_key);
    if (!opened) {
        log_open_failure(opened.error(), delivered_from);
        // The step is still empty here, so a refused message has no effect beyond its log line.
        return step;
    }
    const base::NodeId sender = opened->sender;
    RoomPayload& payload = opened->payload;

    if (auto ev = message_event(sender, std::move(payload))) {
        step.events.push_back(std::move(*ev));
        return step;
    }
    // The payload is still whole at this point, because message_event moves from it only when it
    // returns an event.
    std::visit(
        [&](auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, RoomPayload::Join>) {
                step.member_change = MemberChange{MemberChange::Join{sender, std::move(p.display_name)}};
            } else if constexpr (std::is_same_v<P, RoomPayload::Leave>) {
                step.member_change = MemberChange{MemberChange::Leave{sender}};
            } else if constexpr (std::is_same_v<P, RoomPayload::Typing>) {
                // This event carries the name alone; the sender's id is not passed on.
                step.events.push_back(RoomEvent{RoomEvent::Typing{std::move(p.name)}});
            } else if constexpr (std::is_same_v<P, RoomPayload::AddrExchange>) {
                addr_exchange(sender, std::move(p.endpoint_addr), now, step);
            } else if constexpr (std::is_same_v<P, RoomPayload::MemberListUpdate>) {
                step.member_change = member_list_update(sender, p.member_list);
            } else if constexpr (std::is_same_v<P, RoomPayload::RoomRenamed>) {
                step.events.push_back(RoomEvent{RoomEvent::RoomRenamed{sender, std::move(p.name)}});
            } else if constexpr (std::is_same_v<P, RoomPayload::VoiceJoined>) {
                step.events.push_back(RoomEvent{RoomEvent::VoiceJoined{sender, std::move(p.name)}});
            } else if constexpr (std::is_same_v<P, RoomPayload::VoiceLeft>) {
                step.events.push_back(RoomEvent{RoomEvent::VoiceLeft{sender}});
            }
            // Chat, image and file messages were turned into their events above.
        },
        payload.value);
    return step;
}

// Accepts a list only when it decodes, carries the owner's signature, belongs to this room and is
// newer than the last one accepted. Each refusal logs a warning and leaves the state as it was.
std::optional<MemberChange> ReceiveState::member_list_update(const base::NodeId& sender, base::ByteView bytes) {
    auto list = decode_member_list(bytes);
    if (!list) {
        logging::warn(kLogTarget, "failed to deserialize member list update: {}", list.error());
        return std::nullopt;
    }
    const logging::Field field("sender", hex_prefix4(sender));
    // Only the room's owner can sign a list; anyone holding the room key can send one.
    if (!room::verify_member_list(*list, config_.room_public_key)) {
        logging::warn(kLogTarget, {field}, "member list update signature verification failed");
        return std::nullopt;
    }
    // The expected id was derived from the room's public key when the state was built, so a
    // validly signed list still has to name this room.
    if (list->room_id != room_id_) {
        logging::warn(kLogTarget, {field}, "member list update for another room");
        return std::nullopt;
    }
    // An older signed list replayed by anyone must not undo a later change (a removal above all).
    if (accepted_version_ && list->version <= *accepted_version_) {
        logging::warn(kLogTarget, {field}, "member list update version {} not newer than {}", list->version,
                      *accepted_version_);
        return std::nullopt;
    }
    // Recorded only after all checks have passed. It follows the signed lists alone and not
    // list.version, which joins and leaves seen locally also raise; comparing with that one could
    // refuse a genuine update. After version 7, another 7 or a 6 is refused and an 8 is taken.
    // Until a first list is accepted, any version passes.
    accepted_version_ = list->version;
    return MemberChange{MemberChange::Replace{std::move(*list)}};
}

void ReceiveState::addr_exchange(const base::NodeId& sender, base::Bytes record, Instant now, MessageStep& step) {
    // A member may only tell the room its own address: a record naming another node would let it
    // redirect everyone's traffic for that node.
    if (auto addr = decode_endpoint_addr(record); addr && addr->id != sender) {
        logging::warn(kLogTarget, {{"peer", hex_prefix4(sender)}, {"record", hex_prefix4(addr->id)}},
                      "dropping addr exchange whose record names another node");
        return;
    }
    logging::debug(kLogTarget, "received addr exchange from {}", hex_prefix4(sender));
    // Also reached when the record did not decode, since only a readable record with a foreign id
    // is dropped above. Readers of the event get the raw bytes and have to decode them.
    step.events.push_back(RoomEvent{RoomEvent::PeerAddrExchanged{sender, std::move(record)}});
    // A node without an endpoint has no address to send back, so it leaves the limits untouched.
    if (!config_.has_endpoint) return;

    // No switch around the record: clang 14's ASan reports a false stack-use-after-scope for log
    // fields built inside switch cases.
    const auto verdict = limits_.on_exchange(sender, now);
    if (verdict.decision == AddrExchangeLimits::Decision::Reply) {
        step.reply = AddrReply{sender, verdict.first_contact};
    } else if (verdict.decision == AddrExchangeLimits::Decision::RateLimited) {
        logging::warn(kLogTarget, {{"topic", topic_prefix_}}, "first-contact rate limit reached (5/30s)");
    }
}

// Applies the change to the list and returns the events it causes. The caller must hold the list's
// lock for the whole call, because the list is read, edited and copied here.
std::vector<RoomEvent> ReceiveState::apply_member_change(MemberChange change, MemberList& list) const {
    std::vector<RoomEvent> events;
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, MemberChange::Join>) {
                // A member already listed (restores announce a Join at every start) keeps its entry
                // under the new name, and joins only once.
                bool listed = false;
                bool renamed = false;
                for (auto& m : list.members) {
                    if (m.node_id != c.sender) continue;
                    listed = true;
                    if (m.name != c.display_name) {
                        m.name = c.display_name;
                        renamed = true;
                    }
                }
                // One change of name raises the version once, however many entries carry the
                // node's id. An unchanged name leaves it alone.
                if (renamed) list.version += 1;
                if (!listed) {
                    room::add_member(list, c.sender, c.display_name);
                    // The name is moved only now, after add_member has used it.
                    events.push_back(RoomEvent{RoomEvent::MemberJoined{std::move(c.display_name)}});
                }
            } else if constexpr (std::is_same_v<C, MemberChange::Leave>) {
                std::string name;
                // The name has to be read before the entries are erased. A node that is not listed
                // leaves it empty, so no MemberLeft is sent and the version stays the same.
                auto first = std::find_if(list.members.begin(), list.members.end(),
                                          [&](const auto& m) { return m.node_id == c.sender; });
                if (first != list.members.end()) name = first->name;
                // Removes every entry with this id, not just the first, and counts that as one
                // change of version.
                if (std::erase_if(list.members, [&](const auto& m) { return m.node_id == c.sender; }) > 0) {
                    list.version += 1;
                }
                if (!name.empty()) events.push_back(RoomEvent{RoomEvent::MemberLeft{std::move(name)}});
            } else {
                // The owner's list replaces the local one entirely, version included, so joins and
                // leaves recorded only here are gone unless the owner's list has them too.
                list = std::move(c.list);
                // There is no separate removal message: being absent from the owner's list is how
                // this node learns that it was removed.
                const bool listed = std::any_of(list.members.begin(), list.members.end(),
                                                [&](const auto& m) { return m.node_id == own_id_; });
                if (!listed) events.push_back(RoomEvent{RoomEvent::RemovedFromRoom{}});
            }
        },
        change.value);
    // Sent after each change, even one that altered nothing, and placed last so that a reader sees
    // the specific event first. It carries its own copy of the list, which later changes do not
    // touch.
    events.push_back(RoomEvent{RoomEvent::MembersUpdated{list}});
    return events;
}

void ReceiveState::join_peers_failed(std::string_view error) const {
    logging::warn(kLogTarget, "join_peers on NeighborUp failed: {}", error);
}

// Returns nullopt when sealing fails, after logging it, so the caller only has to stop.
std::optional<base::Bytes> ReceiveState::announcement_envelope(const p2p::EndpointAddr& own) const {
    auto sealed = seal_own_addr(own, *config_.node_key, config_.room_key);
    if (sealed) return std::move(*sealed);
    if (sealed.error().stage == AddrSealError::Stage::Encode) {
        logging::warn(kLogTarget, "failed to serialize endpoint addr: {}", sealed.error().text);
    } else {
        logging::warn(kLogTarget, "failed to encode addr exchange: {}", sealed.error().text);
    }
    return std::nullopt;
}

void ReceiveState::announcement_failed(std::string_view error) const {
    logging::warn(kLogTarget, "failed to broadcast addr exchange: {}", error);
}

void ReceiveState::announcement_sent(const p2p::EndpointAddr& own) const {
    logging::debug(kLogTarget, {{"relay_url", relay_field(own.relay_url)}},
                   "broadcast fresh addr exchange on neighbor up");
}

std::optional<base::Bytes> ReceiveState::reply_envelope(const p2p::EndpointAddr& own) const {
    auto sealed = seal_own_addr(own, *config_.node_key, config_.room_key);
    if (sealed) return std::move(*sealed);
    // An address that cannot be encoded ends the reply without a record.
    if (sealed.error().stage == AddrSealError::Stage::Seal) {
        logging::warn(kLogTarget, "failed to encode addr exchange response: {}", sealed.error().text);
    }
    return std::nullopt;
}

void ReceiveState::reply_failed(std::string_view error) const {
    logging::warn(kLogTarget, "addr exchange response failed: {}", error);
}

void ReceiveState::reply_sent(const AddrReply& reply, const p2p::EndpointAddr& own) const {
    logging::info(kLogTarget,
                  {{"topic", topic_prefix_},
                   {"peer", hex_prefix4(reply.peer)},
                   {"first_contact", reply.first_contact},
                   {"relay_url", relay_field(own.relay_url)}},
                  "responded to addr exchange");
}

// ---- the live room ------------------------------------------------------------------------------

ChatRoom::ChatRoom(Parts parts)
    : topic_id_(parts.topic_id),
      room_key_(std::move(parts.room_key)),
      node_key_(std::move(parts.node_key)),
      sender_(std::move(parts.sender)),
      members_(std::move(parts.members)),
      cancel_(std::move(parts.cancel)),
      events_(std::move(parts.events)) {}

ChatRoom::~ChatRoom() { close(); }

// Locks because close can take the sender away from another thread at the same moment.
EventReceiver ChatRoom::subscribe() const {
    std::lock_guard lock(mu_);
    if (events_) return events_->subscribe();
    // A channel whose only sender is gone at once: its reader reports the end.
    return rt::broadcast::channel<RoomEvent>(1).second;
}

// Can run more than once, as it does when the destructor follows an explicit close: the second
// swap finds nothing to release. The loop has its own copy of the event sender, so readers reach
// the end of the channel only after the loop has stopped as well.
void ChatRoom::close() {
    cancel_.cancel();
    // Declared outside the locked block so that the sender is destroyed after the mutex is
    // released, not while it is held.
    std::optional<EventSender> released;
    {
        std::lock_guard lock(mu_);
        released.swap(events_);
    }
}

StartedChatRoom start_chat_room(const TopicId& topic_id, ::gossip::Sender sender, ::gossip::Receiver receiver,
                                RoomKey room_key, const crypto::PublicKey& room_public_key, MemberList members,
                                const crypto::SigningKey& node_key, std::optional<p2p::Endpoint> endpoint) {
    // The first reader exists before the loop is spawned, so it misses none of the loop's early
    // events.
    auto [events, first_reader] = rt::broadcast::channel<RoomEvent>(kEventChannelSlots);
    auto shared_key = std::make_shared<const crypto::SigningKey>(node_key);
    auto shared_members = std::make_shared<SharedMemberList>();
    shared_members->list = std::move(members);
    rt::CancellationToken cancel;

    const bool has_endpoint = endpoint.has_value();
    // The loop gets copies of what the room also uses: topic sender, event sender, list pointer,
    // keys and token. The receiver and the endpoint are moved in, as the room needs neither. The
    // originals must stay intact here because they are moved into the room further down.
    ReceiveLoopInputs loop{std::move(receiver),
                           sender,
                           events,
                           shared_members,
                           ReceiveConfig{topic_id, room_key, room_public_key, shared_key, has_endpoint},
                           std::move(endpoint),
                           cancel};
    supervised::spawn("gossip::receive_loop", run_receive_loop(std::move(loop)));

    // The loop is not given this pointer, so it cannot keep the room alive. When the last holder
    // lets go, the destructor cancels the loop.
    auto room = std::make_shared<ChatRoom>(ChatRoom::Parts{topic_id, std::move(room_key), std::move(shared_key),
                                                           std::move(sender), std::move(shared_members),
                                                           std::move(events), std::move(cancel)});
    return StartedChatRoom{std::move(room), std::move(first_reader)};
}

namespace {

std::string gossip_error_text(const ::gossip::Error& e) { return ::gossip::to_string(e); }

// Carries out one received message's step: the member change under the list's lock (its events
// sent before the lock is released), then the events, then the reply.
rt::Task<void> carry_out(MessageStep step, ReceiveState& st, ReceiveLoopInputs& in) {
    if (step.member_change) {
        auto guard = co_await in.members->mutex.lock();
        // A Replace has used its version already: it is applied whatever else happens.
        for (auto& ev : st.apply_member_change(std::move(*step.member_change), in.members->list)) {
            // Sending under the lock keeps the list copies in the channel in the order in which
            // the changes were made.
            in.events.send(std::move(ev));
        }
    }
    for (auto& ev : step.events) in.events.send(std::move(ev));
    // The reply comes last, so readers have their events even when the broadcast is slow or fails.
    // The loop takes no new item until it is done.
    if (step.reply && in.endpoint) {
        const p2p::EndpointAddr own = in.endpoint->own_addr();
        if (auto bytes = st.reply_envelope(own)) {
            auto sent = co_await in.sender.broadcast(std::move(*bytes));
            if (sent) {
                st.reply_sent(*step.reply, own);
            } else {
                st.reply_failed(gossip_error_text(sent.error()));
            }
        }
    }
}

// A neighbour came up: report it, take it into the topic, announce the node's address and leave
// a retry task behind.
rt::Task<void> neighbor_up(const base::NodeId& peer, ReceiveState& st, ReceiveLoopInputs& in) {
    NeighborUpStep step = st.on_neighbor_up(peer);
    in.events.send(std::move(step.event));
    std::vector<base::NodeId> join{step.join};
    auto joined = co_await in.sender.join_peers(std::move(join));
    // A failed join is only logged; the announcement below goes ahead anyway.
    if (!joined) st.join_peers_failed(gossip_error_text(joined.error()));
    if (!step.announce || !in.endpoint) co_return;

    const p2p::EndpointAddr own = in.endpoint->own_addr();
    auto bytes = st.announcement_envelope(own);
    // If the address cannot be sealed, no retry task is started either.
    if (!bytes) co_return;
    auto sent = co_await in.sender.broadcast(std::move(*bytes));
    if (sent) {
        st.announcement_sent(own);
    } else {
        st.announcement_failed(gossip_error_text(sent.error()));
    }
    // Started even when the broadcast failed, since the retries may still get through. The task
    // runs beside the loop and may outlast this call, so it gets copies instead of references, and
    // a child token that ends it together with the room.
    supervised::spawn("gossip::retry_addr_exchange",
                      retry_addr_exchange(in.sender, *in.endpoint, in.config.node_key, in.config.room_key,
                                          in.cancel.child_token(), in.addr_retry_delay));
}

}  // namespace

rt::Task<NetResult<void>> receive_loop(ReceiveLoopInputs in) {
    // The state gets a copy of the config, because neighbor_up still reads the keys from the
    // loop's inputs.
    ReceiveState st(in.config, Clock::now());
    for (;;) {
        auto next_item = in.receiver.recv();
        auto cancelled = in.cancel.cancelled();
        // Waits for whichever comes first: index 0 is an overlay item, index 1 the cancellation.
        // Cancellation is noticed only here, so a step already under way is finished first.
        auto next = co_await rt::select(std::move(next_item), std::move(cancelled));
        if (next.index() == 1) {
            st.on_cancelled();
            co_return NetResult<void>{};
        }
        auto& item = std::get<0>(next);
        if (!item) co_return NetResult<void>{};  // the overlay stopped: no record
        // An item has two layers: an empty one means the stream has ended, while one holding an
        // error is a single failure, after which the loop goes on.
        if (!*item) {
            st.on_receiver_error(gossip_error_text(item->error()));
            continue;
        }
        auto& event = **item;
        if (auto* received = std::get_if<::gossip::Received>(&event)) {
            MessageStep step = st.on_message(received->content, received->delivered_from, Clock::now());
            co_await carry_out(std::move(step), st, in);
        } else if (auto* up = std::get_if<::gossip::NeighborUp>(&event)) {
            // The peer id is passed by reference into the event held in next. That works because
            // the call is awaited here, before next goes out of scope.
            co_await neighbor_up(up->node, st, in);
        } else if (auto* down = std::get_if<::gossip::NeighborDown>(&event)) {
            in.events.send(st.on_neighbor_down(down->node));
        } else {
            st.on_lagged();
        }
    }
}

// Wraps the loop into a task without a result, the form in which it is spawned, and logs an error
// result that would otherwise be lost.
rt::Task<void> run_receive_loop(ReceiveLoopInputs in) {
    auto ended = co_await receive_loop(std::move(in));
    if (!ended) logging::warn(kLogTarget, "ChatRoom receive loop ended: {}", ended.error());
}

// Announces the address twice more, pausing before each round: with a delay of d, about d and 2d
// after the first announcement. Parameters are taken by value because the task runs on its own.
// Cancellation, a sealing failure or a failed broadcast ends it without a log line.
rt::Task<void> retry_addr_exchange(::gossip::Sender sender, p2p::Endpoint endpoint,
                                   std::shared_ptr<const crypto::SigningKey> node_key, RoomKey room_key,
                                   rt::CancellationToken cancel, rt::Duration delay) {
    for (int round = 0; round < 2; ++round) {
        auto pause = rt::sleep(delay);
        auto cancelled = cancel.cancelled();
        auto woke = co_await rt::select(std::move(pause), std::move(cancelled));
        if (woke.index() == 1) co_return;
        // The address may have changed since the announcement.
        auto bytes = seal_own_addr(endpoint.own_addr(), *node_key, room_key);
        if (!bytes) co_return;
        auto sent = co_await sender.broadcast(std::move(*bytes));
        if (!sent) co_return;
    }
}

// ---- sending ----------------------------------------------------------------------------------

namespace {

// Takes the sender by value, so the task does not depend on the ChatRoom still being there when it
// runs.
rt::Task<NetResult<void>> broadcast_on(::gossip::Sender sender, base::Bytes envelope) {
    auto sent = co_await sender.broadcast(std::move(envelope));
    if (!sent) co_return tl::unexpected(NetError::node(gossip_error_text(sent.error())));
    co_return NetResult<void>{};
}

// Lets send_payload, which is not a coroutine, report an error it already has through the same
// task type as a real broadcast.
rt::Task<NetResult<void>> failed(NetError error) { co_return tl::unexpected(std::move(error)); }

// Seals now; the task only broadcasts.
rt::Task<NetResult<void>> send_payload(const ChatRoom& room, RoomPayload payload) {
    // Sealing happens during the call and not when the task is awaited, so the room reference and
    // its keys are needed only until the call returns.
    auto sealed = seal_message_inner(std::move(payload), *room.node_key(), room.room_key());
    if (!sealed) return failed(std::move(sealed).error());
    return broadcast_on(room.topic_sender(), std::move(*sealed));
}

rt::Task<NetResult<void>> join_on(::gossip::Sender sender, std::vector<base::NodeId> peers) {
    auto joined = co_await sender.join_peers(std::move(peers));
    if (!joined) co_return tl::unexpected(NetError::node(gossip_error_text(joined.error())));
    co_return NetResult<void>{};
}

}  // namespace

// Returns the envelope without sending it. To send it, encode it with encode_wire_message and pass
// the bytes to broadcast.
NetResult<WireMessage> seal_message(const ChatRoom& room, RoomPayload payload) {
    return seal_envelope(payload, *room.node_key(), room.room_key());
}

// Sends the bytes as they are; they must already be a complete encoded envelope, or receivers will
// drop them.
rt::Task<NetResult<void>> broadcast(const ChatRoom& room, base::Bytes envelope) {
    return broadcast_on(room.topic_sender(), std::move(envelope));
}

rt::Task<NetResult<void>> join_peers(const ChatRoom& room, std::vector<base::NodeId> peers) {
    return join_on(room.topic_sender(), std::move(peers));
}

// Only tells the other nodes; the shared member list is not changed here.
rt::Task<NetResult<void>> announce_join(const ChatRoom& room, std::string display_name) {
    return send_payload(room, RoomPayload{RoomPayload::Join{std::move(display_name)}});
}

rt::Task<NetResult<void>> announce_leave(const ChatRoom& room) {
    return send_payload(room, RoomPayload{RoomPayload::Leave{}});
}

// Receivers show only this name, because the event they raise leaves out the sender.
rt::Task<NetResult<void>> send_typing(const ChatRoom& room, std::string name) {
    return send_payload(room, RoomPayload{RoomPayload::Typing{std::move(name)}});
}

rt::Task<NetResult<void>> announce_rename(const ChatRoom& room, std::string name) {
    return send_payload(room, RoomPayload{RoomPayload::RoomRenamed{std::move(name)}});
}

// Sends the list as given, without signing it or raising its version. Receivers take it only with
// the room owner's signature and a version above the last one they accepted, so both must be in
// place before the call.
rt::Task<NetResult<void>> send_member_list(const ChatRoom& room, const MemberList& list) {
    return send_payload(room, RoomPayload{RoomPayload::MemberListUpdate{room::encode_member_list(list)}});
}

rt::Task<NetResult<void>> announce_voice_joined(const ChatRoom& room, std::string name) {
    return send_payload(room, RoomPayload{RoomPayload::VoiceJoined{std::move(name)}});
}

// Carries no name; receivers know who left from the verified sender of the envelope.
rt::Task<NetResult<void>> announce_voice_left(const ChatRoom& room) {
    return send_payload(room, RoomPayload{RoomPayload::VoiceLeft{}});
}

}  // namespace kelu_net::gossip
