// Byte streams for relay connections: plain TCP, or TLS (GnuTLS) on top of TCP, for both ends.
//
//   auto sock = co_await relay::tcp_connect(ex, "relay.example.org", 443);
//   auto tls = relay::TlsConfig::client({});
//   auto s = relay::tls_stream(std::move(*sock), *tls, "relay.example.org");
//   co_await (*s)->handshake();                          // close() from a timer bounds it
//   co_await (*s)->write_all(bytes);
//   auto n = co_await (*s)->read_some(buffer);          // 0 at the end of the stream
//
// Threads: a stream is used from one strand (the executor its socket was made on must be that
// strand, or every call must come from one strand): one read and one write may be pending at the
// same time. `close` ends pending operations with an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/p2p/types.h"

namespace p2p::relay {

class Stream {
public:
    virtual ~Stream() = default;
    // The TLS handshake; nothing to do for plain streams.
    virtual Task<Result<void>> handshake() = 0;
    // Reads at least one byte into `out`; 0 at the end of the stream.
    virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
    virtual Task<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
    virtual void close() = 0;
    virtual asio::ip::tcp::endpoint remote() const = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

StreamPtr plain_stream(asio::ip::tcp::socket sock);

// GnuTLS credentials: a server's certificate chain and key, or a client's trust anchors (the
// system's, plus an optional extra CA file).
class TlsConfig {
public:
    static Result<std::shared_ptr<TlsConfig>> server(const std::string& cert_file, const std::string& key_file);
    static Result<std::shared_ptr<TlsConfig>> client(const std::optional<std::string>& extra_ca_file);
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    struct Impl;
    std::unique_ptr<Impl> impl;

private:
    TlsConfig();
};

// A TLS stream on a socket, before its handshake: the server side for server credentials, else the
// client side, which checks that the server's certificate is valid for `host`.
Result<StreamPtr> tls_stream(asio::ip::tcp::socket sock, std::shared_ptr<TlsConfig> cfg, const std::string& host = {});

// Resolves `host` and connects to the first of its addresses that answers.
Task<Result<asio::ip::tcp::socket>> tcp_connect(asio::any_io_executor ex, std::string host, std::uint16_t port);

}  // namespace p2p::relay
