/*
 * Turns blob requests and response headers into byte frames and back, holding no state between
 * calls. Each decoder rejects an empty frame, then picks the layout by the first byte, then
 * demands that layout's exact length before reading further. Request and response kinds share the
 * value 0, so the caller must know which decoder fits the frame.
 */
#include "platform/blobs/protocol.h"

#include <algorithm>

#include <fmt/format.h>

namespace blobs::protocol {

base::Bytes encode_request(const base::Hash32& hash) {
    base::Bytes out;
    out.reserve(kRequestSize);
    out.push_back(static_cast<std::uint8_t>(RequestKind::Get));
    out.insert(out.end(), hash.begin(), hash.end());
    return out;
}

tl::expected<base::Hash32, std::string> decode_request(base::ByteView frame) {
    if (frame.empty()) return tl::unexpected(std::string("empty request"));
    if (frame[0] != static_cast<std::uint8_t>(RequestKind::Get))
        return tl::unexpected(fmt::format("unknown request kind {}", frame[0]));
    if (frame.size() != kRequestSize)
        return tl::unexpected(fmt::format("request of {} bytes, expected {}", frame.size(), kRequestSize));
    base::Hash32 hash{};
    // The length check above leaves exactly 32 bytes after the kind, so this copy fills the hash
    // without overrunning it.
    std::copy(frame.begin() + 1, frame.end(), hash.begin());
    return hash;
}

base::Bytes encode_response(const ResponseHeader& header) {
    base::Bytes out;
    out.push_back(static_cast<std::uint8_t>(header.kind));
    // Only Found carries a size, low byte first: 300 (0x012C) becomes 2C 01 and six zero bytes.
    // For NotFound, header.size is dropped and decodes as 0.
    if (header.kind == ResponseKind::Found)
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(header.size >> (8 * i)));
    return out;
}

tl::expected<ResponseHeader, std::string> decode_response(base::ByteView frame) {
    if (frame.empty()) return tl::unexpected(std::string("empty response"));
    switch (frame[0]) {
        case static_cast<std::uint8_t>(ResponseKind::NotFound):
            if (frame.size() != 1)
                return tl::unexpected(fmt::format("not-found response of {} bytes, expected 1", frame.size()));
            return ResponseHeader{ResponseKind::NotFound, 0};
        case static_cast<std::uint8_t>(ResponseKind::Found): {
            if (frame.size() != kMaxResponseHeader)
                return tl::unexpected(
                    fmt::format("found response of {} bytes, expected {}", frame.size(), kMaxResponseHeader));
            std::uint64_t size = 0;
            // Widen before shifting: a byte promotes only to int, too narrow for shifts up to 56.
            for (int i = 0; i < 8; ++i) size |= std::uint64_t(frame[1 + i]) << (8 * i);
            return ResponseHeader{ResponseKind::Found, size};
        }
        default: return tl::unexpected(fmt::format("unknown response kind {}", frame[0]));
    }
}

}  // namespace blobs::protocol
