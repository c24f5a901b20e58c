// The relay protocol: what a node and a kelu-relay server say to each other, what nodes say to
// each other to find a direct path, and the signed address records a relay keeps. Encoders and
// decoders only; the relay client (relay_client.h) and the server (tools/relay) move the bytes.
//
// ---- the relay connection (TCP, or TLS for https URLs) -----------------------------------------
//
// The client upgrades an HTTP/1.1 request, so the connection passes HTTP proxies and shares its
// port with the relay's health page:
//
//   GET /relay HTTP/1.1\r\nHost: <host>\r\nConnection: Upgrade\r\nUpgrade: kelu-relay/2\r\n\r\n
//   HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: kelu-relay/2\r\n\r\n
//
// (Both this request and the record lookup below go to the root of the URL's host and port; a path
// in a relay URL is not used.) Then frames flow both ways: u8 type, u32 little-endian body length
// (at most kMaxFrameBody), the body. A frame whose declared length is larger ends the connection.
// Unknown types are skipped.
//
//   server → client
//     0x01 Challenge  u8 protocol version (2), u16 LE UDP probe port (0: none), 32 random bytes,
//                     u16 LE length and that many bytes of the relay's name (below)
//     0x03 Accepted   nothing: the node is reachable through this relay from now on
//     0x04 Refused    UTF-8 reason; the server closes the connection after it
//     0x11 Recv       32-byte source node id, then the packet
//     0x12 PeerGone   32-byte node id: a Send to it found no such client
//     0x21 Pong       the 8 bytes of the Ping it answers
//   client → server
//     0x02 Auth       32-byte node id, 64-byte Ed25519 signature of
//                     kAuthContext ‖ u16 LE name length ‖ relay name ‖ the challenge's 32 bytes
//     0x10 Send       32-byte destination node id, then the packet (1 .. kMaxPacket bytes)
//     0x20 Ping       8 bytes
//     0x30 Publish    an address record of the client itself (below)
//
// A relay's name is the origin of the URL it is dialled by: scheme, host and port (when not the
// scheme's default) as the URL parser serialises them, e.g. "https://relay.example.org" (see
// relay_name). The client signs over the name of the URL it dialled, never over the name the
// challenge claims, and gives no signature at all when the two differ; a server accepts only a
// signature over a name of its own. So a relay that a node dials cannot pass another relay's
// challenge through and log in there as that node.
//
// The client sends Auth within the server's handshake limit; only an Auth signed by the key of
// the node id it names is accepted, and a later connection of the same node replaces an earlier.
//
// Address records are also served over plain HTTP: GET /v1/record/<64 hex digits of the node id>
// answers 200 with the record as an application/octet-stream body, or 404.
//
// ---- address records --------------------------------------------------------------------------
//
//   32-byte node id; u64 LE version (microseconds since the Unix epoch at signing; a newer
//   record replaces an older); u8 0|1 then, when 1, u16 LE length and that many bytes of the
//   relay URL; u8 count (at most kMaxRecordAddrs) of direct addresses, each u8 family (4 or 6),
//   4 or 16 address octets, u16 LE port; then the 64-byte signature by the node's key of
//   kRecordContext ‖ every byte before the signature. Nothing may follow.
//
// ---- UDP packets --------------------------------------------------------------------------------
//
// Every non-QUIC packet begins with kMagic: a zero byte (QUIC packets always have the 0x40 bit of
// their first byte set), "kelu", then a kind byte.
//
//   0x01 RelayProbe       12-byte transaction id, zero padding to kProbeSize bytes in all; sent
//                         to the relay's UDP probe port
//   0x02 RelayProbeReply  12-byte transaction id, the address the probe came from (u8 family,
//                         4|16 octets, u16 LE port); never larger than the probe it answers
//   0x10 Ping             32-byte sender node id, 32-byte receiver node id, u64 LE time of
//                         sending (milliseconds since the Unix epoch), 12-byte transaction id,
//                         kPingPadding zero bytes (so that no Pong is larger than the Ping it
//                         answers), signature
//   0x11 Pong             32-byte sender node id, 32-byte receiver node id, 12-byte transaction
//                         id of the Ping, the address the Ping came from, signature
//   0x12 CallMeMaybe      32-byte sender node id, u8 count (at most kMaxRecordAddrs), addresses,
//                         signature
//
// Node-to-node messages (0x10–0x12) go straight over UDP or inside relayed packets; their
// signature is by the sender's node key over kPathContext ‖ every byte before it. A node answers
// a Ping only when it is the receiver, the time is within kPingWindow of its own clock, and it has
// not seen the transaction id from that sender before; it takes a Pong only for a Ping of its own
// still outstanding, from the very address that Ping went to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/p2p/types.h"

namespace p2p::relay {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::string_view kUpgradeToken = "kelu-relay/2";
inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kMaxFrameBody = 64 << 10;
inline constexpr std::size_t kMaxPacket = kMaxFrameBody - 32;
inline constexpr std::size_t kMaxRecordAddrs = 16;
inline constexpr std::size_t kMaxRelayUrl = 1024;
inline constexpr std::size_t kProbeSize = 64;
inline constexpr std::size_t kTxIdSize = 12;
inline constexpr std::size_t kPingPadding = 11;
// How far a Ping's time of sending may be from the receiver's clock.
inline constexpr std::uint64_t kPingWindowMs = 30'000;
inline constexpr std::string_view kAuthContext = "kelu-relay auth v2";
inline constexpr std::string_view kRecordContext = "kelu-relay address record v1";
inline constexpr std::string_view kPathContext = "kelu path probe v2";
inline constexpr std::array<std::uint8_t, 5> kMagic = {0x00, 'k', 'e', 'l', 'u'};

enum class FrameType : std::uint8_t {
    Challenge = 0x01,
    Auth = 0x02,
    Accepted = 0x03,
    Refused = 0x04,
    Send = 0x10,
    Recv = 0x11,
    PeerGone = 0x12,
    Ping = 0x20,
    Pong = 0x21,
    Publish = 0x30,
};

struct FrameHeader {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
};

// Reads a frame header; nothing when the declared body is larger than kMaxFrameBody.
std::optional<FrameHeader> decode_frame_header(std::span<const std::uint8_t, kFrameHeader> in);
// A whole frame: header and body.
Bytes encode_frame(FrameType type, ByteView body);
// A frame whose body is a node id followed by a packet (Send and Recv).
Bytes encode_packet_frame(FrameType type, const NodeId& node, ByteView packet);

// The name a relay is known by when dialled at `url`: its origin, "scheme://host[:port]" with the
// port only when it is not the scheme's default. Nothing for anything but an http(s) URL with a
// host. Two URLs of one relay server have the same name whatever their paths.
std::optional<std::string> relay_name(std::string_view url);

struct Challenge {
    std::uint8_t version = kProtocolVersion;
    std::uint16_t udp_port = 0;
    std::array<std::uint8_t, 32> nonce{};
    // The relay's name for the URL it believes it was dialled by (at most kMaxRelayUrl bytes).
    std::string relay;
};
Bytes encode_challenge(const Challenge& c);
std::optional<Challenge> decode_challenge(ByteView body);

struct Auth {
    NodeId node{};
    crypto::Signature signature{};
};
// Signs `relay` (the name of the URL the node dialled, not what the challenge claims) and the
// challenge's nonce with the node key.
Auth sign_auth(const crypto::SigningKey& key, std::string_view relay, const Challenge& c);
Bytes encode_auth(const Auth& a);
std::optional<Auth> decode_auth(ByteView body);
// Whether the signature is the named node's over `relay` (the server's own name) and the nonce
// (and the key is a valid one).
bool verify_auth(const Auth& a, std::string_view relay, const Challenge& c);

// The node id and packet of a Send or Recv body; the packet borrows from `body`.
struct PacketBody {
    NodeId node{};
    ByteView packet;
};
std::optional<PacketBody> decode_packet_body(ByteView body);

// ---- address records ----------------------------------------------------------------------

struct AddressRecord {
    NodeId id{};
    std::uint64_t version = 0;
    std::optional<std::string> relay_url;
    std::vector<SocketAddr> direct;
    crypto::Signature signature{};

    bool operator==(const AddressRecord&) const = default;
};

// A record of `key`'s node with the given addresses (at most kMaxRecordAddrs direct ones are kept).
AddressRecord sign_record(const crypto::SigningKey& key, std::uint64_t version, std::optional<std::string> relay_url,
                          std::vector<SocketAddr> direct);
Bytes encode_record(const AddressRecord& r);
// Decodes and checks the signature; nothing for anything malformed or not signed by its node.
std::optional<AddressRecord> decode_record(ByteView in);

// ---- UDP packets ----------------------------------------------------------------------------

enum class PacketKind : std::uint8_t {
    RelayProbe = 0x01,
    RelayProbeReply = 0x02,
    Ping = 0x10,
    Pong = 0x11,
    CallMeMaybe = 0x12,
};

using TxId = std::array<std::uint8_t, kTxIdSize>;

// True when the packet starts with kMagic (and so is no QUIC packet).
bool is_control_packet(ByteView packet);

struct RelayProbe {
    TxId tx{};
};
struct RelayProbeReply {
    TxId tx{};
    SocketAddr observed;
};
// Node-to-node messages (their signature is checked by decode_control).
struct Ping {
    NodeId sender{};
    NodeId receiver{};
    std::uint64_t sent_ms = 0;  // milliseconds since the Unix epoch, by the sender's clock
    TxId tx{};
};
struct Pong {
    NodeId sender{};
    NodeId receiver{};
    TxId tx{};
    SocketAddr observed;
};
struct CallMeMaybe {
    NodeId sender{};
    std::vector<SocketAddr> addrs;
};
using ControlPacket = std::variant<RelayProbe, RelayProbeReply, Ping, Pong, CallMeMaybe>;

Bytes encode_relay_probe(const RelayProbe& p);
Bytes encode_relay_probe_reply(const RelayProbeReply& r);
Bytes encode_ping(const crypto::SigningKey& key, const NodeId& receiver, std::uint64_t sent_ms, const TxId& tx);
Bytes encode_pong(const crypto::SigningKey& key, const NodeId& receiver, const TxId& tx, const SocketAddr& observed);
Bytes encode_call_me_maybe(const crypto::SigningKey& key, std::vector<SocketAddr> addrs);

// Decides on a decoded message before its signature is checked, so that what would be dropped
// anyway (not for this node, from a node it does not know, stale) costs no signature check.
using Admit = std::function<bool(const ControlPacket&)>;

// Decodes a control packet; node-to-node messages only with a valid signature of their sender.
// When `admit` is given, a message it refuses is dropped (nothing) without checking the signature.
// A relay probe shorter than kProbeSize is refused (the reply must not be larger than the probe).
std::optional<ControlPacket> decode_control(ByteView packet, const Admit& admit = {});

}  // namespace p2p::relay
