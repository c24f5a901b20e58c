/*
 * Turns the relay protocol's messages into bytes and back, with no I/O and no state kept between
 * calls. Encoders append fields, low byte first, to a growing vector. Decoders walk the input with
 * a Cursor that shrinks from the front, and give nothing at the first field that is short or out
 * of range. Address records and node-to-node packets end in a signature over a context string plus
 * everything before it; their layout is checked first and the signature last. The field order
 * lives twice, in an encoder and in its decoder, so both must change together.
 */
#include "platform/p2p/relay_protocol.h"

#include <algorithm>
#include <cstring>

#include "platform/url/url.h"

namespace p2p::relay {

namespace {

// Port 8080 (0x1F90) goes out as 90 1F, and Cursor::u16 joins the two in the same order.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// IPv4 takes 1 + 4 + 2 = 7 bytes and IPv6 1 + 16 + 2 = 19; the larger size is what probe and ping
// padding must allow for. to_bytes() leaves out an IPv6 scope id, so that does not travel.
void put_addr(Bytes& out, const SocketAddr& a) {
    if (a.address().is_v4()) {
        out.push_back(4);
        auto b = a.address().to_v4().to_bytes();
        put(out, b);
    } else {
        out.push_back(6);
        auto b = a.address().to_v6().to_bytes();
        put(out, b);
    }
    put_u16(out, a.port());
}

// Reads fields from the front of a byte span; every read fails once the input is short.
class Cursor {
public:
    explicit Cursor(ByteView in) : in_(in) {}

    // A failed read changes neither the output nor the position; the same holds for u16, u64, take
    // and view.
    bool u8(std::uint8_t& v) {
        if (in_.size() < 1) return false;
        v = in_[0];
        in_ = in_.subspan(1);
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (in_.size() < 2) return false;
        v = static_cast<std::uint16_t>(in_[0] | (in_[1] << 8));
        in_ = in_.subspan(2);
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (in_.size() < 8) return false;
        v = 0;
        // Begins with the last byte, the most significant one, and shifts it up as the lower ones
        // join.
        for (int i = 7; i >= 0; --i) v = (v << 8) | in_[static_cast<std::size_t>(i)];
        in_ = in_.subspan(8);
        return true;
    }
    // The size of `out` sets how much is read, so a field's array type fixes its length on the
    // wire.
    bool take(std::span<std::uint8_t> out) {
        if (in_.size() < out.size()) return false;
        std::memcpy(out.data(), in_.data(), out.size());
        in_ = in_.subspan(out.size());
        return true;
    }
    // `out` borrows from the input; a caller that keeps the bytes has to copy them.
    bool view(std::size_t n, ByteView& out) {
        if (in_.size() < n) return false;
        out = in_.first(n);
        in_ = in_.subspan(n);
        return true;
    }
    // A failure can leave the cursor past the family byte or the octets, so the caller must give
    // up the whole message.
    bool addr(SocketAddr& out) {
        std::uint8_t family = 0;
        if (!u8(family)) return false;
        std::uint16_t port = 0;
        if (family == 4) {
            asio::ip::address_v4::bytes_type b{};
            if (!take(b) || !u16(port)) return false;
            out = SocketAddr(asio::ip::address_v4(b), port);
            return true;
        }
        if (family == 6) {
            asio::ip::address_v6::bytes_type b{};
            if (!take(b) || !u16(port)) return false;
            out = SocketAddr(asio::ip::address_v6(b), port);
            return true;
        }
        // The family decides how many octets follow; with an unknown one nothing after it can be
        // located.
        return false;
    }
    ByteView rest() const { return in_; }
    bool empty() const { return in_.empty(); }

private:
    ByteView in_;
};

// `context` ‖ `body`: the bytes a signature covers.
Bytes signed_bytes(std::string_view context, ByteView body) {
    Bytes m;
    m.reserve(context.size() + body.size());
    put(m, context);
    put(m, body);
    return m;
}

// Appends the signature of `context` ‖ out to `out`.
void sign_into(Bytes& out, const crypto::SigningKey& key, std::string_view context) {
    // Signs all that `out` holds so far, magic and kind byte included, so this has to be the last
    // step of an encoder.
    auto sig = key.sign(signed_bytes(context, out));
    put(out, sig);
}

// Checks the trailing signature of a node-to-node message: `sender` signed `context` ‖ the rest.
bool signed_by(ByteView whole, const NodeId& sender, std::string_view context) {
    // Without this the subtractions below would wrap around on a short packet.
    if (whole.size() < 64) return false;
    crypto::Signature sig{};
    std::memcpy(sig.data(), whole.data() + whole.size() - 64, 64);
    return crypto::verify(sender, signed_bytes(context, whole.first(whole.size() - 64)), sig);
}

Bytes control_header(PacketKind kind) {
    Bytes out(kMagic.begin(), kMagic.end());
    out.push_back(static_cast<std::uint8_t>(kind));
    return out;
}

}  // namespace

std::optional<FrameHeader> decode_frame_header(std::span<const std::uint8_t, kFrameHeader> in) {
    FrameHeader h;
    h.type = in[0];
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 does not fit an int. The
    // bytes 11 2C 01 00 00 give type 0x11 and length 300.
    h.length = static_cast<std::uint32_t>(in[1]) | (static_cast<std::uint32_t>(in[2]) << 8) |
               (static_cast<std::uint32_t>(in[3]) << 16) | (static_cast<std::uint32_t>(in[4]) << 24);
    // A length of exactly 65536 still passes. The type stays a raw byte, so a frame of unknown
    // type can be measured and skipped.
    if (h.length > kMaxFrameBody) return std::nullopt;
    return h;
}

Bytes encode_frame(FrameType type, ByteView body) {
    Bytes out;
    out.reserve(kFrameHeader + body.size());
    out.push_back(static_cast<std::uint8_t>(type));
    // The size is not checked here: a body above kMaxFrameBody yields a frame that
    // decode_frame_header refuses.
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    put(out, body);
    return out;
}

Bytes encode_packet_frame(FrameType type, const NodeId& node, ByteView packet) {
    Bytes out;
    out.reserve(kFrameHeader + node.size() + packet.size());
    out.push_back(static_cast<std::uint8_t>(type));
    // The node id counts towards the body, so the largest packet, 65504 bytes, fills the
    // 65536-byte limit exactly.
    put_u32(out, static_cast<std::uint32_t>(node.size() + packet.size()));
    put(out, node);
    put(out, packet);
    return out;
}

std::optional<std::string> relay_name(std::string_view text) {
    auto u = url::Url::parse(text);
    if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->host() || u->host_str().empty())
        return std::nullopt;
    std::string name = u->scheme() + "://" + u->host_str();
    if (u->port()) name += ":" + std::to_string(*u->port());
    return name;
}

Bytes encode_challenge(const Challenge& c) {
    Bytes out;
    out.push_back(c.version);
    put_u16(out, c.udp_port);
    put(out, c.nonce);
    // Cutting the name keeps its length within the u16 and within what decode_challenge accepts.
    const auto name = std::string_view(c.relay).substr(0, kMaxRelayUrl);
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    put(out, name);
    return out;
}

std::optional<Challenge> decode_challenge(ByteView body) {
    Cursor in(body);
    Challenge c;
    std::uint16_t len = 0;
    ByteView name;
    // The reads run in wire order and stop at the first failure; `len` is checked before it is
    // used. The version is handed on without being judged.
    if (!in.u8(c.version) || !in.u16(c.udp_port) || !in.take(c.nonce) || !in.u16(len) || len > kMaxRelayUrl ||
        !in.view(len, name) || !in.empty())
        return std::nullopt;
    c.relay.assign(name.begin(), name.end());
    return c;
}

namespace {

// What an Auth signs: the context, the relay's name (its length first, so that no name runs into
// the nonce) and the nonce.
Bytes auth_message(std::string_view relay, const Challenge& c) {
    Bytes m;
    put(m, kAuthContext);
    put_u16(m, static_cast<std::uint16_t>(relay.size()));
    put(m, relay);
    put(m, c.nonce);
    return m;
}

}  // namespace

Auth sign_auth(const crypto::SigningKey& key, std::string_view relay, const Challenge& c) {
    Auth a;
    a.node = key.public_key();
    // The cut matches the limit in verify_auth, which refuses a longer name outright instead of
    // cutting it.
    a.signature = key.sign(auth_message(relay.substr(0, kMaxRelayUrl), c));
    return a;
}

Bytes encode_auth(const Auth& a) {
    Bytes out;
    put(out, a.node);
    put(out, a.signature);
    return out;
}

std::optional<Auth> decode_auth(ByteView body) {
    Cursor in(body);
    Auth a;
    // Both fields have fixed sizes, so a valid body is 32 + 64 = 96 bytes and one byte more is
    // refused.
    if (!in.take(a.node) || !in.take(a.signature) || !in.empty()) return std::nullopt;
    return a;
}

bool verify_auth(const Auth& a, std::string_view relay, const Challenge& c) {
    // The size test comes first because auth_message narrows the length to 16 bits.
    return relay.size() <= kMaxRelayUrl && crypto::is_valid_public_key(a.node) &&
           crypto::verify(a.node, auth_message(relay, c), a.signature);
}

std::optional<PacketBody> decode_packet_body(ByteView body) {
    Cursor in(body);
    PacketBody p;
    if (!in.take(p.node)) return std::nullopt;
    p.packet = in.rest();
    if (p.packet.empty() || p.packet.size() > kMaxPacket) return std::nullopt;
    return p;
}

// ---- address records --------------------------------------------------------------------------

namespace {

// Builds everything but the signature. sign_record and encode_record both use it, so the signed
// bytes and the sent bytes cannot drift apart. The narrowing of the URL length and the address
// count relies on the limits sign_record applies.
Bytes record_body(const AddressRecord& r) {
    Bytes out;
    put(out, r.id);
    put_u64(out, r.version);
    if (r.relay_url) {
        out.push_back(1);
        put_u16(out, static_cast<std::uint16_t>(r.relay_url->size()));
        put(out, *r.relay_url);
    } else {
        out.push_back(0);
    }
    out.push_back(static_cast<std::uint8_t>(r.direct.size()));
    for (const auto& a : r.direct) put_addr(out, a);
    return out;
}

}  // namespace

AddressRecord sign_record(const crypto::SigningKey& key, std::uint64_t version, std::optional<std::string> relay_url,
                          std::vector<SocketAddr> direct) {
    AddressRecord r;
    r.id = key.public_key();
    r.version = version;
    // A URL that is too long is left out, not cut, since a cut one would be a different URL.
    if (relay_url && relay_url->size() <= kMaxRelayUrl) r.relay_url = std::move(relay_url);
    // The first 16 stay, so the caller's order decides which addresses are lost.
    if (direct.size() > kMaxRecordAddrs) direct.resize(kMaxRecordAddrs);
    r.direct = std::move(direct);
    // Comes after the limits above, so the signature covers the fields as they are kept.
    r.signature = key.sign(signed_bytes(kRecordContext, record_body(r)));
    return r;
}

Bytes encode_record(const AddressRecord& r) {
    // Uses the stored signature; a field changed since signing makes decode_record refuse the
    // result.
    Bytes out = record_body(r);
    put(out, r.signature);
    return out;
}

std::optional<AddressRecord> decode_record(ByteView whole) {
    if (whole.size() < 64) return std::nullopt;
    ByteView body = whole.first(whole.size() - 64);
    Cursor in(body);
    AddressRecord r;
    std::uint8_t has_relay = 0, count = 0;
    if (!in.take(r.id) || !in.u64(r.version) || !in.u8(has_relay)) return std::nullopt;
    // Without this a flag of 2 would pass as "no relay URL", as the branch below looks for exactly
    // 1.
    if (has_relay > 1) return std::nullopt;
    if (has_relay == 1) {
        std::uint16_t len = 0;
        ByteView url;
        if (!in.u16(len) || len > kMaxRelayUrl || !in.view(len, url)) return std::nullopt;
        r.relay_url = std::string(url.begin(), url.end());
    }
    if (!in.u8(count) || count > kMaxRecordAddrs) return std::nullopt;
    for (std::uint8_t i = 0; i < count; ++i) {
        SocketAddr a;
        if (!in.addr(a)) return std::nullopt;
        r.direct.push_back(a);
    }
    // The smallest record, with no URL and no addresses, is 32 + 8 + 1 + 1 + 64 = 106 bytes.
    if (!in.empty()) return std::nullopt;
    std::memcpy(r.signature.data(), whole.data() + body.size(), 64);
    if (!crypto::is_valid_public_key(r.id)) return std::nullopt;
    // Verifies the bytes as received, not a re-encoding of `r`, and only once the cheaper layout
    // checks have passed.
    if (!crypto::verify(r.id, signed_bytes(kRecordContext, body), r.signature)) return std::nullopt;
    return r;
}

// ---- UDP packets ------------------------------------------------------------------------------

bool is_control_packet(ByteView packet) {
    // Strictly longer than the magic, so a kind byte is sure to follow; parse_control depends on
    // that.
    return packet.size() > kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), packet.begin());
}

Bytes encode_relay_probe(const RelayProbe& p) {
    Bytes out = control_header(PacketKind::RelayProbe);
    put(out, p.tx);
    // Sets the total size: 6 header bytes and 12 of id grow to 64. The largest reply is 6 + 12 +
    // 19 = 37 bytes.
    out.resize(kProbeSize, 0);
    return out;
}

Bytes encode_relay_probe_reply(const RelayProbeReply& r) {
    Bytes out = control_header(PacketKind::RelayProbeReply);
    put(out, r.tx);
    put_addr(out, r.observed);
    return out;
}

Bytes encode_ping(const crypto::SigningKey& key, const NodeId& receiver, std::uint64_t sent_ms, const TxId& tx) {
    Bytes out = control_header(PacketKind::Ping);
    put(out, key.public_key());
    put(out, receiver);
    put_u64(out, sent_ms);
    put(out, tx);
    // Adds to the size instead of setting it. A Ping comes to 6 + 32 + 32 + 8 + 12 + 11 + 64 = 165
    // bytes, just what a Pong with an IPv6 address takes. The padding precedes the signature and
    // so is signed too.
    out.resize(out.size() + kPingPadding, 0);
    sign_into(out, key, kPathContext);
    return out;
}

Bytes encode_pong(const crypto::SigningKey& key, const NodeId& receiver, const TxId& tx, const SocketAddr& observed) {
    Bytes out = control_header(PacketKind::Pong);
    put(out, key.public_key());
    put(out, receiver);
    put(out, tx);
    put_addr(out, observed);
    sign_into(out, key, kPathContext);
    return out;
}

Bytes encode_call_me_maybe(const crypto::SigningKey& key, std::vector<SocketAddr> addrs) {
    // Keeps the count within what parse_control accepts; `addrs` is a copy, so the caller's list
    // stays whole.
    if (addrs.size() > kMaxRecordAddrs) addrs.resize(kMaxRecordAddrs);
    Bytes out = control_header(PacketKind::CallMeMaybe);
    put(out, key.public_key());
    out.push_back(static_cast<std::uint8_t>(addrs.size()));
    for (const auto& a : addrs) put_addr(out, a);
    sign_into(out, key, kPathContext);
    return out;
}

namespace {

// The message in `packet` without its signature checked; nothing when malformed.
std::optional<ControlPacket> parse_control(ByteView packet) {
    // Needs a packet that passed is_control_packet; on a shorter one this subspan would be out of
    // range.
    Cursor in(packet.subspan(kMagic.size()));
    std::uint8_t kind = 0;
    in.u8(kind);
    // Any byte may arrive here; a kind without a case falls through to the nullopt at the end.
    switch (static_cast<PacketKind>(kind)) {
    case PacketKind::RelayProbe: {
        // Only probes at least as large as any reply are answered.
        if (packet.size() < kProbeSize) return std::nullopt;
        RelayProbe p;
        if (!in.take(p.tx)) return std::nullopt;
        return p;
    }
    case PacketKind::RelayProbeReply: {
        RelayProbeReply r;
        if (!in.take(r.tx) || !in.addr(r.observed) || !in.empty()) return std::nullopt;
        return r;
    }
    case PacketKind::Ping: {
        Ping p;
        // After the id exactly 11 + 64 = 75 bytes must remain. The padding's content is not looked
        // at, though the signature covers it.
        if (!in.take(p.sender) || !in.take(p.receiver) || !in.u64(p.sent_ms) || !in.take(p.tx) ||
            in.rest().size() != kPingPadding + 64)
            return std::nullopt;
        return p;
    }
    case PacketKind::Pong: {
        Pong p;
        if (!in.take(p.sender) || !in.take(p.receiver) || !in.take(p.tx) || !in.addr(p.observed) ||
            in.rest().size() != 64)
            return std::nullopt;
        return p;
    }
    case PacketKind::CallMeMaybe: {
        CallMeMaybe c;
        std::uint8_t count = 0;
        if (!in.take(c.sender) || !in.u8(count) || count > kMaxRecordAddrs) return std::nullopt;
        for (std::uint8_t i = 0; i < count; ++i) {
            SocketAddr a;
            if (!in.addr(a)) return std::nullopt;
            c.addrs.push_back(a);
        }
        if (in.rest().size() != 64) return std::nullopt;
        return c;
    }
    }
    return std::nullopt;
}

// The signer a node-to-node message claims; nothing for the unsigned relay probes.
const NodeId* signer_of(const ControlPacket& c) {
    if (const auto* p = std::get_if<Ping>(&c)) return &p->sender;
    if (const auto* p = std::get_if<Pong>(&c)) return &p->sender;
    if (const auto* p = std::get_if<CallMeMaybe>(&c)) return &p->sender;
    return nullptr;
}

}  // namespace

std::optional<ControlPacket> decode_control(ByteView packet, const Admit& admit) {
    if (!is_control_packet(packet)) return std::nullopt;
    auto c = parse_control(packet);
    if (!c) return std::nullopt;
    // `admit` sees claims that are not yet proven, so it should only decide and not record
    // anything on their strength.
    if (admit && !admit(*c)) return std::nullopt;
    if (const NodeId* signer = signer_of(*c); signer && !signed_by(packet, *signer, kPathContext)) return std::nullopt;
    return c;
}

}  // namespace p2p::relay
