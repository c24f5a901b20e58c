// Node address records and room document tickets: the two small binary records that tell peers
// how to reach a node and how to join a room's document.
//
// Record:  id[32] | u64 N | N entries in set order
//   Relay:        u32 0 | u64 L | L bytes of URL text
//   Direct IPv4:  u32 1 | u32 0 | 4 octets | u16 port
//   Direct IPv6:  u32 1 | u32 1 | 16 octets | u16 port        (flow info and scope id not carried)
// Ticket:  u32 access (0 Write: u64 32 | 32-byte secret; 1 Read: 32-byte doc id) | u64 M | M records
//
// All integers little-endian. Decoders read from the front and ignore trailing bytes.
//
// to_endpoint_addr and from_endpoint_addr are the one place where a record becomes the endpoint's
// address (p2p::EndpointAddr) and back; to_doc_ticket and from_doc_ticket the same for a ticket and
// the document store's ticket.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto.h"
#include "platform/docs/docs.h"
#include "platform/p2p/types.h"
#include "platform/url/url.h"
#include "platform/wire/wire.h"

namespace kelu_net::endpoint_addr {

// A document is named by the public key of its write secret.
using DocId = crypto::PublicKey;

// One line of text naming the fault: end of input, an unknown variant index, "signature error",
// an invalid node id, or the UTF-8 or URL parser's error.
using DecodeError = wire::Error;

struct Ipv4Socket {
    std::array<std::uint8_t, 4> ip{};  // network order
    std::uint16_t port = 0;
    auto operator<=>(const Ipv4Socket&) const = default;
};

struct Ipv6Socket {
    std::array<std::uint8_t, 16> ip{};  // network order
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // never written; zero after decoding
    std::uint32_t scope_id = 0;  // never written; zero after decoding
    auto operator<=>(const Ipv6Socket&) const = default;
};

// A direct address as the record carries it (the endpoint's own UDP address type is
// p2p::SocketAddr; to_endpoint_addr and from_endpoint_addr convert between the two).
// IPv4 sorts before IPv6; within a family by address octets, then port (then flow info, scope id).
using WireSocketAddr = std::variant<Ipv4Socket, Ipv6Socket>;

// "192.0.2.10:11204", "[2001:db8::1]:443"
std::string to_string(const WireSocketAddr& addr);

struct RelayEntry {
    url::Url url;
    auto operator<=>(const RelayEntry&) const = default;
    bool operator==(const RelayEntry&) const = default;
};

struct DirectEntry {
    WireSocketAddr addr;
    auto operator<=>(const DirectEntry&) const = default;
};

// A transport address. Relay entries sort before direct ones; relay URLs compare by the bytes of
// their serialisation (a prefix first).
using AddrEntry = std::variant<RelayEntry, DirectEntry>;

inline AddrEntry relay_entry(url::Url u) { return RelayEntry{std::move(u)}; }
inline AddrEntry direct_entry(WireSocketAddr a) { return DirectEntry{a}; }

struct NodeAddress {
    base::NodeId id{};
    std::set<AddrEntry> addrs;

    // True when at least one relay entry is present.
    bool has_relay() const;
    // The first relay entry in set order.
    std::optional<url::Url> relay_url() const;
    // The direct entries in set order.
    std::vector<WireSocketAddr> direct_addresses() const;

    bool operator==(const NodeAddress&) const = default;
};

struct DocWrite {
    crypto::Seed secret;  // the document's Ed25519 secret key (seed form)
    bool operator==(const DocWrite&) const = default;
};

struct DocRead {
    DocId doc_id{};
    bool operator==(const DocRead&) const = default;
};

struct DocAccess {
    std::variant<DocWrite, DocRead> value;

    static DocAccess write(const crypto::Seed& secret) { return {DocWrite{secret}}; }
    static DocAccess read(const DocId& id) { return {DocRead{id}}; }
    bool is_write() const { return std::holds_alternative<DocWrite>(value); }
    // The document id: the public key of the secret for write access, the carried id for read access.
    DocId doc_id() const;

    bool operator==(const DocAccess&) const = default;
};

struct RoomDocTicket {
    DocAccess access;
    std::vector<NodeAddress> nodes;  // order kept, repeats allowed

    bool operator==(const RoomDocTicket&) const = default;
};

// The encoded size of a record: 40 + 12 + L per relay URL, 14 per IPv4 and 26 per IPv6 entry.
std::size_t encoded_size(const NodeAddress& addr);

// Writes the record into one exactly sized buffer.
base::Bytes encode_endpoint_addr(const NodeAddress& addr);
// Reads one record from the front of `bytes`; whatever follows it is left unread.
tl::expected<NodeAddress, DecodeError> decode_endpoint_addr(base::ByteView bytes);
// Reads one record at the reader's position and advances past it.
tl::expected<NodeAddress, DecodeError> decode_endpoint_addr(wire::Reader& reader);

// Writes the ticket into one exactly sized buffer.
base::Bytes encode_room_doc_ticket(const RoomDocTicket& ticket);
// Reads a ticket from the front of `bytes` (an empty ticket is the caller's case); trailing bytes are ignored.
tl::expected<RoomDocTicket, DecodeError> decode_room_doc_ticket(base::ByteView bytes);

// Never more node records than this are reserved before they are read (about 1 MiB).
inline constexpr std::size_t kMaxTicketNodesReserved = 18'724;

// ---- the endpoint's address ---------------------------------------------------------------------
//
// A record and a p2p::EndpointAddr say the same thing in two shapes:
// - Direct addresses: the record holds a sorted set, the endpoint a list. From the endpoint, repeats
//   collapse and the order becomes set order (IPv4 first); to the endpoint, the list is in set order.
// - IPv6 scope id: both conversions keep it, but the record's encoding does not carry it, so an address
//   read from bytes has scope id 0 (a peer's link-local address names no interface of ours). Flow info
//   is not kept (the endpoint does not use it): it is 0 after converting from the endpoint.
// - Relay: the endpoint carries at most one relay URL, as text. To the endpoint: the serialisation of
//   the first relay entry in set order; further relay entries are left out. From the endpoint: the text
//   is parsed as a URL and kept normalised ("HTTPS://Relay.Example:443" becomes
//   "https://relay.example/"); a text that is not a URL is an error, never silently dropped.
//
//   p2p::EndpointAddr target = to_endpoint_addr(ticket.nodes[0]);
//   auto mine = from_endpoint_addr(endpoint.addr());   // expected<NodeAddress, url::UrlError>
p2p::EndpointAddr to_endpoint_addr(const NodeAddress& addr);
tl::expected<NodeAddress, url::UrlError> from_endpoint_addr(const p2p::EndpointAddr& addr);

// ---- the document store's ticket --------------------------------------------------------------------
//
// A ticket and the document store's ticket (docs::DocTicket) carry the same access right; the node
// records convert as above, in ticket order.
//
//   auto shared = co_await doc.share(docs::Capability::Kind::Write);   // the room's creator
//   auto ticket = from_doc_ticket(*shared);                             // expected<RoomDocTicket, url::UrlError>
//   auto doc = co_await docs.import(to_capability(ticket->access));    // a joining member
docs::Capability to_capability(const DocAccess& access);
DocAccess from_capability(const docs::Capability& cap);
docs::DocTicket to_doc_ticket(const RoomDocTicket& ticket);
tl::expected<RoomDocTicket, url::UrlError> from_doc_ticket(const docs::DocTicket& ticket);

}  // namespace kelu_net::endpoint_addr

namespace kelu_net {
using endpoint_addr::AddrEntry;
using endpoint_addr::decode_endpoint_addr;
using endpoint_addr::decode_room_doc_ticket;
using endpoint_addr::DocAccess;
using endpoint_addr::encode_endpoint_addr;
using endpoint_addr::encode_room_doc_ticket;
using endpoint_addr::from_capability;
using endpoint_addr::from_doc_ticket;
using endpoint_addr::from_endpoint_addr;
using endpoint_addr::NodeAddress;
using endpoint_addr::RoomDocTicket;
using endpoint_addr::to_capability;
using endpoint_addr::to_doc_ticket;
using endpoint_addr::to_endpoint_addr;
}  // namespace kelu_net
