// The transfer protocol spoken under kAlpn, one request per bidirectional stream:
//
//   requester -> server   frame: request   [u8 kind = 0 (get)][32-byte hash]      then the end of its side
//   server -> requester   frame: response  [u8 0 (found)][u64 LE size]             then exactly `size` raw
//                                          bytes of the value, then the end of the stream
//                         or      response [u8 1 (not found)]                       then the end of the stream
//
// Frames are p2p::write_frame / p2p::read_frame frames. The decoders take one frame's payload,
// accept exactly the layouts above and nothing longer, and never allocate from a peer's numbers.
//
//   auto frame = blobs::protocol::encode_request(hash);
//   auto req = blobs::protocol::decode_request(payload);      // -> Hash32 or an error text
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"

namespace blobs::protocol {

// The largest frames either side reads; anything longer is a protocol violation.
inline constexpr std::size_t kRequestSize = 33;
inline constexpr std::size_t kMaxResponseHeader = 9;

enum class RequestKind : std::uint8_t { Get = 0 };
enum class ResponseKind : std::uint8_t { Found = 0, NotFound = 1 };

struct ResponseHeader {
    ResponseKind kind = ResponseKind::NotFound;
    std::uint64_t size = 0;  // the value's size when found (not checked against any limit here)
    bool operator==(const ResponseHeader&) const = default;
};

base::Bytes encode_request(const base::Hash32& hash);
// The requested hash, or a description of what is wrong with the frame.
tl::expected<base::Hash32, std::string> decode_request(base::ByteView frame);

base::Bytes encode_response(const ResponseHeader& header);
tl::expected<ResponseHeader, std::string> decode_response(base::ByteView frame);

}  // namespace blobs::protocol
