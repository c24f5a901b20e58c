// RTP packets (RFC 3550): the fixed 12-byte header, the CSRC list, one header extension and padding.
// The voice link writes the fixed header and an Opus payload; a peer's packet may carry any of the
// optional parts, and parse() takes them off so that only the payload is left.
//
//   rtp::Packet p;
//   p.header.payload_type = 111;
//   p.header.sequence_number = seq;
//   p.payload = SharedBytes(std::move(opus));
//   base::Bytes out(p.marshal_size());
//   auto n = p.marshal_to(out);            // bytes written, or an error
//
//   auto q = rtp::parse(SharedBytes(std::move(datagram_rest)));   // never trusts a count
//   if (q) decode(q->payload.view());
//
// The parsed payload shares the received buffer (no copy). Plain values; no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "src/net/shared_bytes.h"

namespace kelu_net::rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 2;

enum class ErrorKind : std::uint8_t {
    TooShort,          // "rtp packet of {size} bytes is shorter than its {need}-byte header"
    BadVersion,        // "rtp version {value} is not 2"
    BadPadding,        // "rtp padding of {value} bytes does not fit a payload of {size} bytes"
    TooManyCsrcs,      // "rtp packet with {value} contributing sources (at most 15)"
    BadExtension,      // "rtp header extension of {value} bytes is not a whole number of 32-bit words"
    ExtensionTooLong,  // "rtp header extension of {value} bytes is too long"
    BufferTooSmall,    // "buffer of {size} bytes is too small for an rtp packet of {need} bytes"
};

struct Error {
    ErrorKind kind{};
    std::size_t value = 0;
    std::size_t size = 0;
    std::size_t need = 0;
    bool operator==(const Error&) const = default;
};

std::string to_string(const Error& e);

struct Header {
    bool padding = false;  // set by marshal_to when padding_size > 0; read as parsed
    bool extension = false;
    bool marker = false;
    std::uint8_t payload_type = 0;  // 7 bits
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint32_t> csrc;  // at most 15
    // Used when `extension` is set: the profile word and the data (a multiple of 4 bytes).
    std::uint16_t extension_profile = 0;
    base::Bytes extension_payload;

    bool operator==(const Header&) const = default;
};

struct Packet {
    Header header;
    SharedBytes payload;
    // Padding bytes after the payload, the count byte included (0: none).
    std::uint8_t padding_size = 0;

    // The number of bytes marshal_to writes.
    std::size_t marshal_size() const;
    // Writes the packet at the start of `out`; returns the number of bytes written.
    tl::expected<std::size_t, Error> marshal_to(std::span<std::uint8_t> out) const;
};

// Parses one packet. The payload shares `bytes`' buffer, padding removed.
tl::expected<Packet, Error> parse(SharedBytes bytes);

}  // namespace kelu_net::rtp

KELU_ERROR_FORMATTER(kelu_net::rtp::Error);
