// Display texts of the endpoint's errors, and the short form of node ids in log records.
#include <algorithm>

#include <fmt/format.h>

#include "platform/p2p/types.h"

namespace p2p {

// Writes two lowercase hex digits per byte, high half first: a byte 0xa7 becomes "a7", and `bytes`
// = 5 gives ten characters.
std::string short_id(const NodeId& id, std::size_t bytes) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    // A `bytes` larger than the id is cut to the id's size, so the whole id is written.
    for (std::size_t i = 0; i < std::min(bytes, id.size()); ++i) {
        s.push_back(hex[id[i] >> 4]);
        s.push_back(hex[id[i] & 15]);
    }
    return s;
}

// `code` and `detail` change meaning with the kind, so code that makes an error must fill them the
// way its case here reads them.
std::string to_string(const Error& e) {
    // Binds by position: reordering the members of Error would change what these names refer to.
    const auto& [kind, code, detail] = e;
    switch (kind) {
    case ErrorKind::Bind: return fmt::format("bind failed: {}", detail);
    case ErrorKind::Tls: return fmt::format("tls setup failed: {}", detail);
    case ErrorKind::NoAddress: return fmt::format("no address known for node {}", detail);
    case ErrorKind::Handshake: return fmt::format("handshake failed: {}", detail);
    case ErrorKind::WrongNodeId: return "remote presented a different node id";
    case ErrorKind::AlpnRefused: return fmt::format("protocol refused by the remote: {}", detail);
    case ErrorKind::Refused: return "connection refused by the remote";
    case ErrorKind::TimedOut: return detail.empty() ? "timed out" : fmt::format("timed out: {}", detail);
    case ErrorKind::ApplicationClosed: return fmt::format("closed by the remote: code {} ({})", code, detail);
    case ErrorKind::LocallyClosed: return fmt::format("closed locally: code {} ({})", code, detail);
    case ErrorKind::TransportError: return fmt::format("transport error: code {} ({})", code, detail);
    case ErrorKind::EndpointClosed: return "endpoint closed";
    case ErrorKind::StreamReset: return fmt::format("stream reset by the remote: code {}", code);
    case ErrorKind::StreamStopped: return fmt::format("stream stopped by the remote: code {}", code);
    case ErrorKind::StreamClosed: return "stream already closed";
    case ErrorKind::FinishedEarly: return "stream finished early";
    // Here `code` carries the limit that was passed, not an error code from the remote.
    case ErrorKind::TooLong: return fmt::format("stream longer than {} bytes", code);
    case ErrorKind::Busy: return "another read or write is pending on this stream";
    // `code` is the datagram's size and `detail` the limit, the reverse of FrameTooLarge below.
    case ErrorKind::DatagramTooLarge: return fmt::format("datagram of {} bytes exceeds the limit of {}", code, detail);
    case ErrorKind::DatagramsUnsupported: return "datagrams are not supported by the remote";
    case ErrorKind::FrameTooLarge:
        // `code` is the limit and `detail` the frame's size, if given. write_frame leaves the size
        // out; read_frame passes both, so a 300-byte frame against a limit of 256 reads "frame of
        // 300 bytes exceeds the limit of 256".
        return detail.empty() ? fmt::format("frame exceeds the limit of {} bytes", code)
                              : fmt::format("frame of {} bytes exceeds the limit of {}", detail, code);
    case ErrorKind::Cancelled: return "operation cancelled";
    case ErrorKind::Internal: return fmt::format("internal error: {}", detail);
    case ErrorKind::Network: return fmt::format("network error: {}", detail);
    }
    // Reached for a value that has no case above. With no default label, compilers can warn when a
    // new kind is left out.
    return "unknown error";
}

}  // namespace p2p
