/*
 * Converts between RTP packets in memory and their big-endian wire form. Writing checks the
 * header's limits and the buffer size before it touches the output, then moves a pointer through
 * fixed header, CSRCs, extension, payload and padding. Parsing walks the same order with an
 * offset, comparing each part with the bytes left before reading it. Failures carry the numbers
 * that to_string puts into its message.
 */
#include "src/net/rtp.h"

#include <fmt/format.h>

namespace kelu_net::rtp {

namespace {

// The CSRC count has four bits in the first byte; 16 would spill into the extension flag (0x10).
constexpr std::size_t kMaxCsrcs = 15;

tl::unexpected<Error> fail(ErrorKind k, std::size_t value, std::size_t size = 0, std::size_t need = 0) {
    return tl::unexpected(Error{k, value, size, need});
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string to_string(const Error& e) {
    switch (e.kind) {
        case ErrorKind::TooShort:
            return fmt::format("rtp packet of {} bytes is shorter than its {}-byte header", e.size, e.need);
        case ErrorKind::BadVersion: return fmt::format("rtp version {} is not 2", e.value);
        case ErrorKind::BadPadding:
            return fmt::format("rtp padding of {} bytes does not fit a payload of {} bytes", e.value, e.size);
        case ErrorKind::TooManyCsrcs:
            return fmt::format("rtp packet with {} contributing sources (at most 15)", e.value);
        case ErrorKind::BadExtension:
            return fmt::format("rtp header extension of {} bytes is not a whole number of 32-bit words", e.value);
        case ErrorKind::ExtensionTooLong: return fmt::format("rtp header extension of {} bytes is too long", e.value);
        case ErrorKind::BufferTooSmall:
            return fmt::format("buffer of {} bytes is too small for an rtp packet of {} bytes", e.size, e.need);
    }
    return "rtp error";
}

// With 2 CSRCs, an 8-byte extension and 100 payload bytes: 12 + 8 + (4 + 8) + 100 = 132. An
// enabled but empty extension still costs its 4-byte head.
std::size_t Packet::marshal_size() const {
    std::size_t n = kFixedHeaderSize + 4 * header.csrc.size();
    if (header.extension) n += 4 + header.extension_payload.size();
    return n + payload.size() + padding_size;
}

tl::expected<std::size_t, Error> Packet::marshal_to(std::span<std::uint8_t> out) const {
    if (header.csrc.size() > kMaxCsrcs) return fail(ErrorKind::TooManyCsrcs, header.csrc.size());
    if (header.extension) {
        const auto ext = header.extension_payload.size();
        if (ext % 4 != 0) return fail(ErrorKind::BadExtension, ext);
        // The length field is 16 bits and counts words, so 65535 * 4 = 262140 bytes is the most it
        // can express.
        if (ext / 4 > 0xFFFF) return fail(ErrorKind::ExtensionTooLong, ext);
    }
    const std::size_t need = marshal_size();
    if (out.size() < need) return fail(ErrorKind::BufferTooSmall, 0, out.size(), need);

    std::uint8_t* p = out.data();
    // The padding flag follows padding_size, not header.padding. Version 2 with padding and two
    // CSRCs gives 0x80 | 0x20 | 0x02 = 0xA2.
    p[0] = static_cast<std::uint8_t>(kVersion << 6 | (padding_size > 0 ? 0x20 : 0) | (header.extension ? 0x10 : 0) |
                                     header.csrc.size());
    p[1] = static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F));
    put16(p + 2, header.sequence_number);
    put32(p + 4, header.timestamp);
    put32(p + 8, header.ssrc);
    p += kFixedHeaderSize;
    for (auto c : header.csrc) {
        put32(p, c);
        p += 4;
    }
    if (header.extension) {
        put16(p, header.extension_profile);
        put16(p + 2, static_cast<std::uint16_t>(header.extension_payload.size() / 4));
        p += 4;
        std::copy(header.extension_payload.begin(), header.extension_payload.end(), p);
        p += header.extension_payload.size();
    }
    const auto body = payload.view();
    std::copy(body.begin(), body.end(), p);
    p += body.size();
    if (padding_size > 0) {
        // Zeros first, then the count, which includes itself: a padding_size of 4 writes 0, 0, 0,
        // 4. The enclosing check keeps the count minus one from going below zero.
        std::fill(p, p + padding_size - 1, std::uint8_t{0});
        p[padding_size - 1] = padding_size;
        p += padding_size;
    }
    return static_cast<std::size_t>(p - out.data());
}

tl::expected<Packet, Error> parse(SharedBytes bytes) {
    const auto in = bytes.view();
    const std::size_t size = in.size();
    if (size < kFixedHeaderSize) return fail(ErrorKind::TooShort, 0, size, kFixedHeaderSize);
    const std::uint8_t b0 = in[0];
    if ((b0 >> 6) != kVersion) return fail(ErrorKind::BadVersion, b0 >> 6);

    Packet p;
    Header& h = p.header;
    h.padding = (b0 & 0x20) != 0;
    h.extension = (b0 & 0x10) != 0;
    const std::size_t cc = b0 & 0x0F;
    h.marker = (in[1] & 0x80) != 0;
    h.payload_type = in[1] & 0x7F;
    h.sequence_number = be16(&in[2]);
    h.timestamp = be32(&in[4]);
    h.ssrc = be32(&in[8]);

    std::size_t pos = kFixedHeaderSize;
    // Passing this keeps pos at or below size after the CSRC loop, which the subtractions further
    // down rely on to not wrap.
    if (size < pos + 4 * cc) return fail(ErrorKind::TooShort, 0, size, pos + 4 * cc);
    h.csrc.reserve(cc);
    for (std::size_t i = 0; i < cc; ++i, pos += 4) h.csrc.push_back(be32(&in[pos]));

    if (h.extension) {
        if (size < pos + 4) return fail(ErrorKind::TooShort, 0, size, pos + 4);
        h.extension_profile = be16(&in[pos]);
        // The field counts words without the 4-byte head, so a value of 2 means 8 bytes of data; 0
        // is valid and leaves the extension empty.
        const std::size_t ext = std::size_t(be16(&in[pos + 2])) * 4;
        pos += 4;
        if (size - pos < ext) return fail(ErrorKind::TooShort, 0, size, pos + ext);
        h.extension_payload.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
                                   in.begin() + static_cast<std::ptrdiff_t>(pos + ext));
        pos += ext;
    }

    std::size_t end = size;
    if (h.padding) {
        // The last byte counts the padding, itself included; it must fit behind the header.
        const std::size_t pad = in[size - 1];
        // With nothing behind the header, the last byte belongs to the header itself, and this
        // check rejects whatever it holds. Padding that fills all the remaining space is accepted
        // and leaves an empty payload.
        if (pad == 0 || pad > size - pos) return fail(ErrorKind::BadPadding, pad, size - pos);
        p.padding_size = static_cast<std::uint8_t>(pad);
        end -= pad;
    }
    p.payload = bytes.slice(pos, end - pos);
    return p;
}

}  // namespace kelu_net::rtp
