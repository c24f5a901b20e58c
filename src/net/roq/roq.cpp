/*
 * Encodes and decodes the flow ids and lengths that frame RTP packets, and renders the framing
 * errors as text. Buffers and streams share the same two helpers: the first byte gives the
 * varint's length, then the value is assembled from that many bytes. Datagram encoding and
 * decoding put the flow id in front of the packet and take it off again.
 */
#include "src/net/roq/roq.h"

#include <array>

#include <fmt/format.h>

namespace kelu_net::roq {

std::string to_string(const Error& e) {
    switch (e.kind) {
        case ErrorKind::ShortVarint:
            if (e.value <= 1) return "not enough bytes for varint";
            return fmt::format("not enough bytes for {}-byte varint", e.value);
        case ErrorKind::EarlyEof: return "early eof";
        case ErrorKind::Stream:
        case ErrorKind::Connection: return p2p::to_string(e.quic);
        case ErrorKind::DuplicatedFlowId: return fmt::format("duplicated flow ID: {}", e.value);
        case ErrorKind::SessionClosed: return "session is closed";
        case ErrorKind::InconsistentMarshal: return "inconsistent packet marshal";
        case ErrorKind::Rtp: return rtp::to_string(e.rtp);
    }
    return "roq error";
}

std::size_t varint_size(std::uint64_t v) {
    if (v < 64) return 1;
    if (v < 16'384) return 2;
    if (v < 1'073'741'824) return 4;
    return 8;
}

void encode_varint(std::uint64_t v, base::Bytes& out) {
    const std::size_t n = varint_size(v);
    // Indexed by byte count, so only entries 1, 2, 4 and 8 are used; each puts the length code in
    // the top two bits. For 300, n is 2 and 0x012C becomes 0x412C, written as 41 2C. A value of
    // 2^62 or more would overlap those bits and decode wrongly.
    static constexpr std::array<std::uint64_t, 9> kPrefix{0, 0, 0x4000, 0, 0x8000'0000, 0, 0, 0, 0xC000'0000'0000'0000};
    const std::uint64_t tagged = v | kPrefix[n];
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(tagged >> (8 * i)));
}

namespace {

// The top two bits are the exponent: 0x41 >> 6 is 1, giving 2 bytes.
std::size_t announced_length(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

std::uint64_t value_of(const std::uint8_t* p, std::size_t n) {
    // The mask removes the length bits, so 41 2C yields 1 << 8 | 0x2C, which is 300.
    std::uint64_t v = p[0] & 0x3F;
    for (std::size_t i = 1; i < n; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

tl::expected<std::uint64_t, Error> decode_varint(SharedBytes& buf) {
    const auto in = buf.view();
    if (in.empty()) return tl::unexpected(Error{ErrorKind::ShortVarint, 1, {}, {}});
    const std::size_t n = announced_length(in[0]);
    if (in.size() < n) return tl::unexpected(Error{ErrorKind::ShortVarint, n, {}, {}});
    const std::uint64_t v = value_of(in.data(), n);
    buf.advance(n);
    return v;
}

rt::Task<tl::expected<std::uint64_t, Error>> read_varint(p2p::RecvStream& stream) {
    std::array<std::uint8_t, 8> bytes{};
    auto read = [&stream](std::span<std::uint8_t> into) { return stream.read_exact(into); };
    auto first = read(std::span(bytes).first(1));
    auto r = co_await std::move(first);
    if (r) {
        // The first byte is read alone because it tells how many follow; reading further would
        // consume bytes that belong after the varint.
        const std::size_t n = announced_length(bytes[0]);
        if (n > 1) {
            auto rest = read(std::span(bytes).subspan(1, n - 1));
            r = co_await std::move(rest);
        }
        if (r) co_return value_of(bytes.data(), n);
    }
    // Covers both reads, so a stream ending before the first byte also gives EarlyEof.
    if (r.error().kind == p2p::ErrorKind::FinishedEarly) co_return tl::unexpected(Error{ErrorKind::EarlyEof, 0, {}, {}});
    co_return tl::unexpected(Error{ErrorKind::Stream, 0, r.error(), {}});
}

base::Bytes RoqDatagram::encode() const {
    base::Bytes out;
    out.reserve(varint_size(flow_id) + packet.size());
    encode_varint(flow_id, out);
    const auto body = packet.view();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

tl::expected<RoqDatagram, Error> RoqDatagram::decode(SharedBytes datagram) {
    auto id = decode_varint(datagram);
    if (!id) return tl::unexpected(id.error());
    // decode_varint has advanced the buffer past the id, so the remainder is the packet, possibly
    // empty.
    return RoqDatagram{*id, std::move(datagram)};
}

}  // namespace kelu_net::roq
