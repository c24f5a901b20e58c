// The peer-to-peer QUIC endpoint: one pair of UDP sockets (IPv4 and IPv6) that dials and accepts
// connections, where each side proves its node id (its Ed25519 public key) in the TLS 1.3
// handshake with a raw public key. Connections carry bidirectional and unidirectional streams
// and unreliable datagrams.
//
// Every handle here is a cheap shared copy that may be used from any thread; all QUIC state is
// driven on one strand of the given executor. Awaitable operations honour Asio per-operation
// cancellation (so they can be raced against a timer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/crypto/crypto.h"
#include "platform/p2p/address_book.h"
#include "platform/p2p/relay_mode.h"
#include "platform/p2p/types.h"

namespace p2p {

namespace detail {
class EndpointImpl;
class ConnImpl;
struct StreamImpl;
struct StreamHandle;
struct ConnToken;
struct EndpointToken;
struct EndpointAccess;
}  // namespace detail

struct EndpointConfig {
    // Bind addresses; an empty optional leaves that family out. Port 0 lets the OS choose.
    std::optional<SocketAddr> bind_v4 = SocketAddr(asio::ip::address_v4::any(), 0);
    std::optional<SocketAddr> bind_v6 = SocketAddr(asio::ip::address_v6::any(), 0);
    // ALPNs accepted on incoming connections; a router replaces the list when it starts.
    std::vector<std::string> alpns;
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds keep_alive{10'000};  // zero: no keep-alive
    std::chrono::milliseconds handshake_timeout{10'000};
    // Delay before the next direct address of a peer is tried while earlier attempts still run.
    std::chrono::milliseconds dial_stagger{250};
    std::size_t datagram_send_queue = 32;   // outgoing datagrams waiting; the oldest go first
    std::size_t datagram_recv_queue = 256;  // incoming datagrams not yet read; the oldest go first
    std::size_t incoming_queue = 64;        // handshaken incoming connections nobody accepted yet
    // Established connections (incoming and outgoing).
    std::size_t max_connections = 4096;
    // Incoming handshakes in progress, counted apart from established connections: in total and
    // per source address. Past `retry_threshold` of them (0: always), a new source proves its
    // address with a Retry round trip before it is given any state.
    std::size_t max_half_open = 1024;
    std::size_t max_half_open_per_source = 16;
    std::size_t retry_threshold = 64;
    // Bytes written and not yet acknowledged by the remote, per stream, per connection and per
    // endpoint; writers wait for room. Each connection may also hold 64 KiB beyond the endpoint's
    // bound, so a few stuck remotes cannot stop every other connection's writers.
    std::size_t stream_send_buffer = 4 << 20;
    std::size_t conn_send_buffer = 16 << 20;
    std::size_t endpoint_send_buffer = 128 << 20;
    // One-way streams the remote may open over a connection's life. The QUIC library keeps a
    // few hundred bytes for each finished one until the connection ends, so past this number the
    // connection is closed ("stream ids used up") once those streams are done, to be dialled anew.
    std::uint64_t max_remote_uni_streams = 8192;
    // The address book shared with the caller; a new one is made when empty.
    std::shared_ptr<AddressBook> address_book;
    // The relay servers. The first that accepts this node is its home relay: the endpoint can then
    // be reached through it, publishes its address record there, and own_addr() names it.
    RelayMode relay_mode;
    // Extra trust anchors (a PEM file) for relays served over HTTPS, beside the system's.
    std::optional<std::string> relay_ca_file;
};

// How a connection's packets travel: straight over UDP, or through a relay server.
enum class PathKind : std::uint8_t { Direct, Relay };

class Connection;

class SendStream {
public:
    SendStream() = default;
    std::int64_t id() const;
    // Queues all of `data`; waits while the stream's send buffer is full.
    Task<Result<void>> write_all(std::span<const std::uint8_t> data);
    // Ends the stream after what was written.
    Task<Result<void>> finish();
    // Abandons the stream with an application error code.
    void reset(std::uint64_t code);
    explicit operator bool() const { return h_ != nullptr; }

private:
    friend class Connection;
    std::shared_ptr<detail::StreamHandle> h_;
};

class RecvStream {
public:
    RecvStream() = default;
    std::int64_t id() const;
    // Fills `out` completely; fails with FinishedEarly when the stream ends first.
    Task<Result<void>> read_exact(std::span<std::uint8_t> out);
    // Everything up to the end of the stream; fails with TooLong (and stops the stream) past `limit`.
    Task<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
    // The next piece of data, at most `max` bytes; nothing at the end of the stream.
    Task<Result<std::optional<std::vector<std::uint8_t>>>> read_chunk(std::size_t max);
    // Tells the remote to stop sending, with an application error code.
    void stop(std::uint64_t code);
    explicit operator bool() const { return h_ != nullptr; }

private:
    friend class Connection;
    std::shared_ptr<detail::StreamHandle> h_;
};

class Connection {
public:
    Connection() = default;

    const NodeId& remote_node_id() const;
    const std::string& alpn() const;
    // The remote's current UDP address. While the connection goes through a relay this is an
    // address in 100::/64 that stands for the relayed path (it routes nowhere).
    SocketAddr remote_address() const;
    // Whether packets currently go straight to the remote or through a relay. A connection dialled
    // with a relay URL starts relayed and moves to a direct path once one answers (and back when
    // it stops answering); QUIC itself sees one path throughout.
    PathKind path_kind() const;
    // Unique per endpoint; stable for the connection's life.
    std::uint64_t stable_id() const;

    Task<Result<std::pair<SendStream, RecvStream>>> open_bi();
    Task<Result<SendStream>> open_uni();
    Task<Result<std::pair<SendStream, RecvStream>>> accept_bi();
    Task<Result<RecvStream>> accept_uni();

    // Never waits: queues the datagram, dropping the oldest queued ones when the queue is full.
    Result<void> send_datagram(std::vector<std::uint8_t> data);
    Task<Result<std::vector<std::uint8_t>>> read_datagram();
    // The largest datagram the remote accepts on the current path; nothing when it takes none.
    std::optional<std::size_t> max_datagram_size() const;

    // Smoothed round-trip time once a sample exists.
    std::optional<std::chrono::nanoseconds> rtt() const;

    void close(std::uint64_t code, std::string_view reason);
    // Waits until the connection has ended and tells why.
    Task<Error> closed() const;
    std::optional<Error> close_reason() const;

    explicit operator bool() const { return c_ != nullptr; }
    bool operator==(const Connection& o) const { return c_ == o.c_; }

private:
    friend class detail::ConnImpl;
    friend class detail::EndpointImpl;
    friend class Endpoint;
    // Opens (`open`) or accepts a bidirectional stream: both halves.
    Task<Result<std::pair<SendStream, RecvStream>>> bi_stream(bool open);
    std::shared_ptr<detail::ConnToken> c_;
};

class Endpoint {
public:
    Endpoint() = default;

    // Binds the sockets and starts receiving. The key's public half is the node id.
    static Result<Endpoint> bind(asio::any_io_executor ex, const crypto::SigningKey& key, EndpointConfig cfg = {});

    const NodeId& node_id() const;
    // The executor the endpoint was bound on.
    asio::any_io_executor executor() const;
    // The node id and the addresses this endpoint can be reached at, at once: its home relay's
    // URL once that relay has accepted it, its bound addresses, and its address as the home relay
    // sees it.
    EndpointAddr own_addr() const;
    const RelayMode& relay_mode() const;
    std::vector<SocketAddr> bound_addrs() const;

    // Dials a node under one ALPN. With a relay URL the connection goes through that relay at once
    // while a direct path is looked for; with direct addresses only they are tried one after
    // another. With neither, the address lookups are asked (the address book first, the relays of
    // the relay mode last). The caller bounds the time (cancel the operation); the handshake
    // time-out bounds it too.
    Task<Result<Connection>> connect(EndpointAddr addr, std::string alpn);

    // The next handshaken incoming connection; nothing once the endpoint is closed.
    Task<std::optional<Connection>> accept();
    // Replaces the list of ALPNs accepted on incoming connections (empty: refuse all).
    void set_alpns(std::vector<std::string> alpns);

    std::optional<RemoteInfo> remote_info(const NodeId& id) const;
    const std::shared_ptr<AddressBook>& address_book() const;
    // Adds a lookup behind the address book and the ones added before.
    void add_lookup(std::shared_ptr<AddressLookup> lookup);

    // Ends every connection and closes the sockets. Later dials fail with EndpointClosed.
    Task<void> close();
    bool is_closed() const;

    explicit operator bool() const { return t_ != nullptr; }

private:
    friend struct detail::EndpointAccess;
    std::shared_ptr<detail::EndpointToken> t_;
};

}  // namespace p2p
