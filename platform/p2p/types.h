// Plain values of the peer-to-peer layer: node ids, endpoint addresses and the error type.
// Nothing here depends on the QUIC or TLS libraries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace p2p {

template <class T>
using Task = asio::awaitable<T>;

// A node is named by its Ed25519 public key.
using NodeId = base::NodeId;
using SocketAddr = asio::ip::udp::endpoint;

// Lower-case hex of the first `bytes` bytes of a node id (8 digits by default).
std::string short_id(const NodeId& id, std::size_t bytes = 4);

// Where a node can be reached: its id, an optional relay URL and direct UDP addresses.
struct EndpointAddr {
    NodeId id{};
    std::optional<std::string> relay_url;
    std::vector<SocketAddr> direct;

    bool operator==(const EndpointAddr&) const = default;
};

// What the endpoint knows of another node.
struct RemoteInfo {
    NodeId id{};
    std::vector<std::string> relay_urls;  // every relay URL heard of, in sorted order
    std::vector<SocketAddr> direct;       // sorted, no repeats
    std::optional<std::chrono::system_clock::time_point> last_updated;
    bool connected = false;  // a live connection to the node exists
};

enum class ErrorKind : std::uint8_t {
    Bind,              // "bind failed: {}"
    Tls,               // "tls setup failed: {}"
    NoAddress,         // "no address known for node {}"
    Handshake,         // "handshake failed: {}"
    WrongNodeId,       // "remote presented a different node id"
    AlpnRefused,       // "protocol refused by the remote: {}"
    Refused,           // "connection refused by the remote"
    TimedOut,          // "timed out"
    ApplicationClosed, // "closed by the remote: code {} ({})"
    LocallyClosed,     // "closed locally: code {} ({})"
    TransportError,    // "transport error: code {} ({})"
    EndpointClosed,    // "endpoint closed"
    StreamReset,       // "stream reset by the remote: code {}"
    StreamStopped,     // "stream stopped by the remote: code {}"
    StreamClosed,      // "stream already closed"
    FinishedEarly,     // "stream finished early"
    TooLong,           // "stream longer than {} bytes"
    Busy,              // "another read or write is pending on this stream"
    DatagramTooLarge,  // "datagram of {} bytes exceeds the limit of {}"
    DatagramsUnsupported,  // "datagrams are not supported by the remote"
    FrameTooLarge,     // "frame of {} bytes exceeds the limit of {}"
    Cancelled,         // "operation cancelled"
    Internal,          // "internal error: {}"
    Network,           // "network error: {}"
};

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::uint64_t code = 0;  // application or transport code, byte limits
    std::string detail;

    bool operator==(const Error&) const = default;
};

// The display text, e.g. "handshake failed: timed out".
std::string to_string(const Error& e);

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorKind k, std::string detail = {}, std::uint64_t code = 0) {
    return tl::unexpected(Error{k, code, std::move(detail)});
}

}  // namespace p2p

KELU_ERROR_FORMATTER(p2p::Error);
