// Reading just enough of an incoming QUIC packet to route it to its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace p2p {

// Length of every connection id this endpoint issues.
inline constexpr std::size_t kConnectionIdLength = 16;

struct PacketRoute {
    bool long_header = false;
    std::uint32_t version = 0;               // zero for short headers
    std::span<const std::uint8_t> dcid;      // destination connection id
    std::span<const std::uint8_t> scid;      // empty for short headers
    bool unsupported_version = false;        // long header of a version we do not speak
    bool initial = false;                    // a client Initial that may open a new connection
};

// Nothing when the bytes are not a QUIC packet header we can route.
std::optional<PacketRoute> decode_route(std::span<const std::uint8_t> packet);

}  // namespace p2p
