/*
 * Turns node address records and room document tickets into bytes and back, and converts both to
 * the types of the endpoint and the document store. Each layout has one writer, a template over
 * its sink, so the same code can count bytes or fill a buffer. The readers mirror the writers
 * field by field and stop at the first error, which they hand up unchanged or as a line of text. A
 * ticket's reader passes its own position on to the record decoder, so the two must consume
 * exactly what the writers produce.
 */
#include "src/net/endpoint_addr.h"

#include <fmt/format.h>

#include "platform/base/try.h"

namespace kelu_net::endpoint_addr {

namespace {

// These numbers are written to the wire, so changing one makes records from other peers
// unreadable. The writers pick them by type and not by the variant's index.
constexpr std::uint32_t kEntryRelay = 0;
constexpr std::uint32_t kEntryDirect = 1;
constexpr std::uint32_t kFamilyV4 = 0;
constexpr std::uint32_t kFamilyV6 = 1;
constexpr std::uint32_t kAccessWrite = 0;
constexpr std::uint32_t kAccessRead = 1;
// The smallest record: a 32-byte id and an 8-byte count of zero, 40 bytes in all. The ticket
// decoder uses it to limit what it reserves.
constexpr std::size_t kMinRecordSize = 32 + 8;

template <class Sink>
void write_entry(Sink& s, const AddrEntry& entry) {
    if (const auto* relay = std::get_if<RelayEntry>(&entry)) {
        s.variant(kEntryRelay);
        s.str(relay->url.href());
        return;
    }
    const auto& addr = std::get<DirectEntry>(entry).addr;
    s.variant(kEntryDirect);
    if (const auto* v4 = std::get_if<Ipv4Socket>(&addr)) {
        s.variant(kFamilyV4);
        s.fixed(v4->ip);
        s.u16(v4->port);
    } else {
        // Two set entries that differ only in scope id or flow info produce the same bytes here,
        // so they come back from decoding as one entry.
        const auto& v6 = std::get<Ipv6Socket>(addr);
        s.variant(kFamilyV6);
        s.fixed(v6.ip);
        s.u16(v6.port);
    }
}

template <class Sink>
void write_record(Sink& s, const NodeAddress& addr) {
    s.fixed(addr.id);
    // The count comes first because entries have different lengths and no end mark. Set order
    // makes the bytes independent of the order in which entries were inserted.
    s.seq_len(addr.addrs.size());
    for (const auto& e : addr.addrs) write_entry(s, e);
}

template <class Sink>
void write_ticket(Sink& s, const RoomDocTicket& ticket) {
    if (const auto* w = std::get_if<DocWrite>(&ticket.access.value)) {
        s.variant(kAccessWrite);
        // The secret goes out with a length prefix while the document id below is a fixed field,
        // so the reader has to treat the two branches differently.
        s.bytes(w->secret.view());
    } else {
        s.variant(kAccessRead);
        s.fixed(std::get<DocRead>(ticket.access.value).doc_id);
    }
    s.seq_len(ticket.nodes.size());
    for (const auto& n : ticket.nodes) write_record(s, n);
}

tl::expected<AddrEntry, DecodeError> read_entry(wire::Reader& r) {
    // The argument is the number of known kinds: 2 lets only 0 and 1 through. That is why the code
    // after the relay branch can take the entry as direct without another test.
    auto kind = r.variant(2);
    if (!kind) return tl::unexpected(kind.error());
    if (*kind == kEntryRelay) {
        auto text = r.str();
        if (!text) return tl::unexpected(text.error());
        // The parsed URL is what gets stored, so encoding the entry again writes its normalised
        // text, which can differ from the text read here.
        auto parsed = url::Url::parse(*text);
        if (!parsed) return tl::unexpected(DecodeError::custom(std::string(url::to_string(parsed.error()))));
        return relay_entry(std::move(*parsed));
    }
    auto family = r.variant(2);
    if (!family) return tl::unexpected(family.error());
    if (*family == kFamilyV4) {
        Ipv4Socket v4;
        if (auto ok = r.fixed(v4.ip); !ok) return tl::unexpected(ok.error());
        auto port = r.u16();
        if (!port) return tl::unexpected(port.error());
        v4.port = *port;
        return direct_entry(v4);
    }
    // The address starts out zeroed, and flow info and scope id stay so because no bytes exist for
    // them.
    Ipv6Socket v6;
    if (auto ok = r.fixed(v6.ip); !ok) return tl::unexpected(ok.error());
    auto port = r.u16();
    if (!port) return tl::unexpected(port.error());
    v6.port = *port;
    return direct_entry(v6);
}

p2p::SocketAddr to_udp(const WireSocketAddr& addr) {
    if (const auto* v4 = std::get_if<Ipv4Socket>(&addr)) return {asio::ip::address_v4(v4->ip), v4->port};
    const auto& v6 = std::get<Ipv6Socket>(addr);
    return {asio::ip::address_v6(v6.ip, v6.scope_id), v6.port};
}

// The address type decides the family: an IPv4-mapped IPv6 address stays an IPv6 entry and does
// not collapse with the plain IPv4 one.
WireSocketAddr from_udp(const p2p::SocketAddr& addr) {
    if (addr.address().is_v4()) return Ipv4Socket{addr.address().to_v4().to_bytes(), addr.port()};
    const auto v6 = addr.address().to_v6();
    return Ipv6Socket{v6.to_bytes(), addr.port(), 0, static_cast<std::uint32_t>(v6.scope_id())};
}

}  // namespace

std::string to_string(const WireSocketAddr& addr) {
    if (const auto* v4 = std::get_if<Ipv4Socket>(&addr))
        return fmt::format("{}.{}.{}.{}:{}", v4->ip[0], v4->ip[1], v4->ip[2], v4->ip[3], v4->port);
    const auto& v6 = std::get<Ipv6Socket>(addr);
    // Each pair of octets forms one 16-bit piece, high octet first: 0x20 and 0x01 give 0x2001. The
    // scope id is not part of the text.
    std::array<std::uint16_t, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = static_cast<std::uint16_t>((v6.ip[2 * i] << 8) | v6.ip[2 * i + 1]);
    return fmt::format("[{}]:{}", url::serialize_ipv6(pieces), v6.port);
}

// Looking at the first entry is enough because variants compare by index first and RelayEntry is
// alternative 0. Reordering AddrEntry would break this method and relay_url.
bool NodeAddress::has_relay() const {
    return !addrs.empty() && std::holds_alternative<RelayEntry>(*addrs.begin());
}

std::optional<url::Url> NodeAddress::relay_url() const {
    if (!has_relay()) return std::nullopt;
    return std::get<RelayEntry>(*addrs.begin()).url;
}

std::vector<WireSocketAddr> NodeAddress::direct_addresses() const {
    std::vector<WireSocketAddr> out;
    for (const auto& e : addrs)
        if (const auto* d = std::get_if<DirectEntry>(&e)) out.push_back(d->addr);
    return out;
}

DocId DocAccess::doc_id() const {
    if (const auto* w = std::get_if<DocWrite>(&value)) return crypto::public_key_from_seed(w->secret);
    return std::get<DocRead>(value).doc_id;
}

// Runs the real writer against a counter, so the size follows the layout without a formula to keep
// in step.
std::size_t encoded_size(const NodeAddress& addr) {
    wire::SizeCounter c;
    write_record(c, addr);
    return c.size();
}

base::Bytes encode_endpoint_addr(const NodeAddress& addr) {
    return wire::encode_exact([&](auto& sink) { write_record(sink, addr); });
}

tl::expected<NodeAddress, DecodeError> decode_endpoint_addr(wire::Reader& r) {
    NodeAddress out;
    if (auto ok = r.fixed(out.id); !ok) return tl::unexpected(ok.error());
    // Checked before the entries are read, so a record with an unusable id fails at once.
    if (!crypto::is_valid_public_key(out.id))
        return tl::unexpected(DecodeError::custom("invalid node id: not an Ed25519 public key"));
    auto count = r.seq_len();
    if (!count) return tl::unexpected(count.error());
    // Entries are inserted one at a time: a huge declared count runs out of input long before it
    // could cost memory.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto entry = read_entry(r);
        if (!entry) return tl::unexpected(entry.error());
        // Input order does not matter and repeats collapse, so the set can end up smaller than the
        // declared count.
        out.addrs.insert(std::move(*entry));
    }
    return out;
}

tl::expected<NodeAddress, DecodeError> decode_endpoint_addr(base::ByteView bytes) {
    wire::Reader r(bytes);
    return decode_endpoint_addr(r);
}

base::Bytes encode_room_doc_ticket(const RoomDocTicket& ticket) {
    return wire::encode_exact([&](auto& sink) { write_ticket(sink, ticket); });
}

tl::expected<RoomDocTicket, DecodeError> decode_room_doc_ticket(base::ByteView bytes) {
    wire::Reader r(bytes);
    auto access = r.variant(2);
    if (!access) return tl::unexpected(access.error());
    RoomDocTicket out;
    if (*access == kAccessWrite) {
        auto secret = r.bytes_view();
        if (!secret) return tl::unexpected(secret.error());
        // The length prefix comes from the input, so it must be checked before a Seed is built
        // from the view.
        if (secret->size() != crypto::Seed::size()) return tl::unexpected(DecodeError::custom("signature error"));
        out.access = DocAccess{DocWrite{crypto::Seed(*secret)}};
    } else {
        DocRead read;
        if (auto ok = r.fixed(read.doc_id); !ok) return tl::unexpected(ok.error());
        out.access = DocAccess{read};
    }
    auto count = r.seq_len();
    if (!count) return tl::unexpected(count.error());
    // The declared count is only a claim. It is passed along with the smallest record size and the
    // node cap, so that the reservation stays bounded.
    out.nodes.reserve(r.bounded_reserve(*count, kMinRecordSize, kMaxTicketNodesReserved));
    for (std::uint64_t i = 0; i < *count; ++i) {
        // Uses the same reader, so each record starts where the previous one ended. One bad record
        // fails the whole ticket.
        auto node = decode_endpoint_addr(r);
        if (!node) return tl::unexpected(node.error());
        out.nodes.push_back(std::move(*node));
    }
    return out;
}

p2p::EndpointAddr to_endpoint_addr(const NodeAddress& addr) {
    p2p::EndpointAddr out{addr.id, std::nullopt, {}};
    if (auto relay = addr.relay_url()) out.relay_url = relay->href();
    for (const auto& direct : addr.direct_addresses()) out.direct.push_back(to_udp(direct));
    return out;
}

tl::expected<NodeAddress, url::UrlError> from_endpoint_addr(const p2p::EndpointAddr& addr) {
    NodeAddress out{addr.id, {}};
    // A relay text that does not parse leaves the function here with the parser's error, before
    // any direct address is converted.
    if (addr.relay_url) out.addrs.insert(relay_entry(KELU_TRY(url::Url::parse(*addr.relay_url))));
    for (const auto& direct : addr.direct) out.addrs.insert(direct_entry(from_udp(direct)));
    return out;
}

docs::Capability to_capability(const DocAccess& access) {
    if (const auto* w = std::get_if<DocWrite>(&access.value)) return docs::Capability::write(w->secret);
    return docs::Capability::read(std::get<DocRead>(access.value).doc_id);
}

// A capability that holds a secret becomes write access; without one only its id is left, which
// gives read access.
DocAccess from_capability(const docs::Capability& cap) {
    if (const auto* secret = cap.secret()) return DocAccess::write(*secret);
    return DocAccess::read(cap.id());
}

docs::DocTicket to_doc_ticket(const RoomDocTicket& ticket) {
    docs::DocTicket out{to_capability(ticket.access), {}};
    out.nodes.reserve(ticket.nodes.size());
    for (const auto& node : ticket.nodes) out.nodes.push_back(to_endpoint_addr(node));
    return out;
}

// A single node with an unparsable relay URL fails the conversion; no shortened ticket is
// returned.
tl::expected<RoomDocTicket, url::UrlError> from_doc_ticket(const docs::DocTicket& ticket) {
    RoomDocTicket out{from_capability(ticket.capability), {}};
    out.nodes.reserve(ticket.nodes.size());
    for (const auto& node : ticket.nodes) out.nodes.push_back(KELU_TRY(from_endpoint_addr(node)));
    return out;
}

}  // namespace kelu_net::endpoint_addr
