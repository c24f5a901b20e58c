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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/p2p/relay_http.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/types.h"

namespace p2p::relay {

// One frame as read: its header and the whole frame's bytes (header included).
struct FrameHeaderAndBytes {
    FrameHeader header;
    Bytes bytes;
    ByteView body() const { return ByteView(bytes).subspan(kFrameHeader); }
};

class Stream {
public:
    virtual ~Stream() = default;
    // The TLS handshake; nothing to do for plain streams.
    virtual Task<Result<void>> handshake() = 0;
    // Reads at least one byte into `out`; 0 at the end of the stream.
    virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
    virtual Task<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
    // Writes the pieces in order, in one go where the stream can.
    virtual Task<Result<void>> write_all(const std::vector<Bytes>& pieces);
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

// Bytes on their way to a socket, written out by one caller at a time. Every flush returns only once
// everything appended before it has been written (or writing failed): a caller that finds a flush
// under way waits for it, then writes what is left. (Were it to return at once, a TLS peer that
// makes the stream answer it, with key updates say, and then stops reading would have everything
// written to it pile up here, past every bound of the queues in front of the stream.)
//
// Strand only: append and flush run on the strand of the executor given.
class Outbox {
public:
    // Writes all of `bytes`; an error when it cannot.
    using WriteFn = std::function<Task<std::error_code>(std::span<const std::uint8_t> bytes)>;
    Outbox(asio::any_io_executor ex, WriteFn write);

    void append(const std::uint8_t* data, std::size_t n) { pending_.insert(pending_.end(), data, data + n); }
    bool empty() const { return pending_.empty(); }
    bool flushing() const { return flushing_; }
    // Writes what is pending; after a failed write every flush fails.
    Task<Result<void>> flush();

private:
    WriteFn write_;
    Bytes pending_;
    bool flushing_ = false;
    std::error_code failed_;
    asio::steady_timer done_;  // never expires: cancelled to wake those waiting for a flush
};

// Where a relay URL points: the host to connect to (an IPv6 literal without brackets), the Host
// header, the port, and whether it is https.
struct Target {
    std::string host;
    std::string host_header;
    std::uint16_t port = 0;
    bool tls = false;
};
std::optional<Target> target_of(const std::string& url);

// Resolves `host` and connects to the first of its addresses that answers.
Task<Result<asio::ip::tcp::socket>> tcp_connect(asio::any_io_executor ex, std::string host, std::uint16_t port);

// Runs `inner` on the calling coroutine's executor (so on the same strand) and cancels what it
// awaits once `limit` has passed; it then fails with TimedOut.
template <class T>
Task<Result<T>> within(std::chrono::steady_clock::duration limit, Task<Result<T>> inner) {
    auto ex = co_await asio::this_coro::executor;
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(ex, limit);
    timer.async_wait([signal, expired](const std::error_code& ec) {
        if (ec) return;
        *expired = true;
        signal->emit(asio::cancellation_type::terminal);
    });
    std::optional<Result<T>> out;
    try {
        auto task = asio::co_spawn(ex, std::move(inner), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
        out.emplace(co_await std::move(task));
    } catch (const std::system_error&) {
        // Cancelled inside: reported below.
    }
    timer.cancel();
    if (*expired || !out) co_return fail(ErrorKind::TimedOut);
    co_return std::move(*out);
}

// Wakes one waiting coroutine. Strand only: wait() and notify() must come from the strand the
// waiter runs on; notify() resumes the waiter before it returns. A notify() without a waiter is
// kept for the next wait().
class Signal {
public:
    Task<void> wait();
    void notify();

private:
    std::function<void()> resume_;
    bool pending_ = false;
};

// Buffered reading of an HTTP head and then relay frames from a stream.
class StreamReader {
public:
    explicit StreamReader(Stream& s) : s_(s) {}

    // The head up to and including its blank line; nothing when the stream ends first, fails,
    // or the head is longer than http::kMaxHead.
    Task<std::optional<std::string>> head();

    enum class Status { Frame, End, TooLarge, Later };
    // The next whole frame (header and body) into `frame`; End when the stream ends or fails,
    // TooLarge for a frame above the limit.
    Task<Status> frame(FrameHeaderAndBytes& out);
    // The next frame if it is already buffered (Frame), TooLarge, or Later; never reads.
    Status buffered_frame(FrameHeaderAndBytes& out);
    // Reads until a whole frame is buffered (Frame), or End or TooLarge; takes nothing.
    Task<Status> wait_frame();
    // Like buffered_frame, but `body` points into the buffer: valid until the next read.
    Status take_frame(FrameHeader& h, ByteView& body);

    // Exactly `n` more bytes (after what head() or frame() took); false when the stream ends first.
    Task<bool> bytes(std::size_t n, Bytes& out);

    std::size_t buffered() const { return end_ - start_; }

private:
    Task<bool> fill(std::size_t want);
    Stream& s_;
    std::size_t chunk_ = 4 << 10;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0, end_ = 0;
};

}  // namespace p2p::relay
