// RTP over QUIC: the framing. Every packet is preceded by its flow id, a QUIC variable-length
// integer (RFC 9000, section 16). A datagram carries one flow id and one RTP packet up to its end;
// a unidirectional stream carries one flow id, then packets each behind its length (a varint).
// We write datagrams only and read both forms.
//
//   base::Bytes out;
//   roq::encode_varint(0, out);                       // 00
//   auto d = roq::RoqDatagram::decode(SharedBytes(std::move(datagram)));
//   if (d) route(d->flow_id, d->packet);             // the packet shares the datagram's buffer
//
//   auto len = co_await roq::read_varint(stream);     // "early eof" when the stream ends first
//
// Errors are values; every text here is a fixed one. Plain functions, no state; read_varint owns
// nothing and may be cancelled at its await (the stream is then left part-way through a varint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/p2p/endpoint.h"
#include "platform/rt/task.h"
#include "src/net/rtp.h"
#include "src/net/shared_bytes.h"

namespace kelu_net::roq {

// Flow ids and lengths are below 2^62.
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
// The longest packet the stream form may announce: 64 MiB.
inline constexpr std::uint64_t kMaxStreamPacket = 67'108'864;

enum class ErrorKind : std::uint8_t {
    ShortVarint,        // "not enough bytes for varint", "not enough bytes for {n}-byte varint"
    EarlyEof,           // "early eof"
    Stream,             // a read of a stream failed: the QUIC layer's text
    Connection,         // a datagram could not be sent: the QUIC layer's text
    DuplicatedFlowId,   // "duplicated flow ID: {id}"
    SessionClosed,      // "session is closed"
    InconsistentMarshal,  // "inconsistent packet marshal"
    Rtp,                // marshalling or parsing the RTP packet failed: its text
};

struct Error {
    ErrorKind kind{};
    // ShortVarint: the announced length (1 when the buffer is empty); DuplicatedFlowId: the id.
    std::uint64_t value = 0;
    p2p::Error quic;  // Stream, Connection
    rtp::Error rtp;   // Rtp
};

std::string to_string(const Error& e);

// Appends the shortest varint of `v` (below 2^62) to `out`.
void encode_varint(std::uint64_t v, base::Bytes& out);
// The number of bytes encode_varint writes for `v`.
std::size_t varint_size(std::uint64_t v);

// Takes a varint off the front of `buf`: on success `buf` is advanced past it; on failure it is
// left as it was. Longer encodings than needed are accepted (40 05 is 5).
tl::expected<std::uint64_t, Error> decode_varint(SharedBytes& buf);

// Reads exactly one varint from `stream`.
rt::Task<tl::expected<std::uint64_t, Error>> read_varint(p2p::RecvStream& stream);

// One QUIC datagram: a flow id and the RTP packet that fills the rest.
struct RoqDatagram {
    std::uint64_t flow_id = 0;
    SharedBytes packet;

    // The datagram's bytes.
    base::Bytes encode() const;
    // Splits a received datagram; the packet shares its buffer.
    static tl::expected<RoqDatagram, Error> decode(SharedBytes datagram);
};

}  // namespace kelu_net::roq

KELU_ERROR_FORMATTER(kelu_net::roq::Error);
