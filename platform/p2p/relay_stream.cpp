/*
 * Carries bytes between a TCP socket and the relay code, in the clear or through TLS, behind one
 * Stream interface. PlainStream goes straight to the socket; TlsStream lets GnuTLS work on memory
 * buffers while coroutines move the ciphertext, with Outbox keeping socket writes one at a time.
 * StreamReader collects what a stream delivers and cuts it into an HTTP head, frames or byte runs.
 * Signal wakes a waiting coroutine, and target_of and tcp_connect lead from a URL to a connected
 * socket. For TLS the order is tls_stream, handshake, then reads and writes. The classes use no
 * locks, so the coroutines sharing an object must not run in parallel.
 */
#include "platform/p2p/relay_stream.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "platform/url/url.h"

namespace p2p::relay {

namespace {

// Room for one ciphertext read in TlsStream::fill; StreamReader::head also caps its reads with it,
// on plain streams too.
constexpr std::size_t kTlsReadChunk = 16 << 10;
// The most a reader asks for at once; it starts small (most relay clients are idle) and doubles
// while reads come back full.
constexpr std::size_t kReadChunk = 64 << 10;

Error io_error(const std::error_code& ec) { return Error{ErrorKind::Network, 0, ec.message()}; }

class PlainStream final : public Stream {
public:
    explicit PlainStream(asio::ip::tcp::socket s) : sock_(std::move(s)) {
        std::error_code ec;
        // Stored now because a socket that is closed can no longer tell its peer. On failure
        // remote_ stays a default endpoint.
        remote_ = sock_.remote_endpoint(ec);
        // Sends small frames at once instead of holding them back to be merged with later ones.
        sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    }

    Task<Result<void>> handshake() override { co_return Result<void>{}; }

    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
        std::error_code ec;
        std::size_t n = co_await sock_.async_read_some(asio::buffer(out.data(), out.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        // Zero bytes means the end of the stream, which StreamReader::fill relies on. `out` must
        // therefore not be empty, or a read of nothing would look like the end.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return tl::unexpected(io_error(ec));
        co_return n;
    }

    Task<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        std::error_code ec;
        // Made of several partial writes, so a second write on this socket must wait until this
        // one is done, or their bytes could mix.
        co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return tl::unexpected(io_error(ec));
        co_return Result<void>{};
    }

    Task<Result<void>> write_all(const std::vector<Bytes>& pieces) override {
        std::vector<asio::const_buffer> bufs;
        bufs.reserve(pieces.size());
        // The buffers only point into `pieces`, which must stay alive and unchanged until the
        // write ends. Nothing is joined or copied, unlike in Stream::write_all.
        for (const auto& p : pieces) bufs.emplace_back(p.data(), p.size());
        std::error_code ec;
        co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return tl::unexpected(io_error(ec));
        co_return Result<void>{};
    }

    // Closing also cancels reads and writes still pending, which then finish with an error. Errors
    // are ignored, so a socket that is already down does no harm here.
    void close() override {
        std::error_code ec;
        sock_.shutdown(asio::socket_base::shutdown_both, ec);
        sock_.close(ec);
    }

    asio::ip::tcp::endpoint remote() const override { return remote_; }

private:
    asio::ip::tcp::socket sock_;
    asio::ip::tcp::endpoint remote_;
};

}  // namespace

StreamPtr plain_stream(asio::ip::tcp::socket sock) { return std::make_unique<PlainStream>(std::move(sock)); }

// ---- TLS ----------------------------------------------------------------------------------------

struct TlsConfig::Impl {
    gnutls_certificate_credentials_t cred = nullptr;
    bool server = false;
};

// `cred` is null until it is allocated, so the destructor can clean up a config whose setup failed
// halfway.
TlsConfig::TlsConfig() : impl(std::make_unique<Impl>()) {}

TlsConfig::~TlsConfig() {
    if (impl && impl->cred) gnutls_certificate_free_credentials(impl->cred);
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::server(const std::string& cert_file, const std::string& key_file) {
    std::shared_ptr<TlsConfig> c(new TlsConfig());
    c->impl->server = true;
    int rv = gnutls_certificate_allocate_credentials(&c->impl->cred);
    if (rv < 0) return fail(ErrorKind::Tls, gnutls_strerror(rv));
    // An unreadable file fails here, while the config is being built, and not at the first
    // handshake.
    rv = gnutls_certificate_set_x509_key_file(c->impl->cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return fail(ErrorKind::Tls, std::string("certificate or key: ") + gnutls_strerror(rv));
    return c;
}

Result<std::shared_ptr<TlsConfig>> TlsConfig::client(const std::optional<std::string>& extra_ca_file) {
    std::shared_ptr<TlsConfig> c(new TlsConfig());
    int rv = gnutls_certificate_allocate_credentials(&c->impl->cred);
    if (rv < 0) return fail(ErrorKind::Tls, gnutls_strerror(rv));
    // No system trust store is no error by itself: an extra CA may be all there is.
    gnutls_certificate_set_x509_system_trust(c->impl->cred);
    if (extra_ca_file) {
        // Adds to the system's trusted authorities and does not replace them. A result of zero or
        // more is the number of certificates loaded, so only a negative one is an error.
        rv = gnutls_certificate_set_x509_trust_file(c->impl->cred, extra_ca_file->c_str(), GNUTLS_X509_FMT_PEM);
        if (rv < 0) return fail(ErrorKind::Tls, std::string("CA file: ") + gnutls_strerror(rv));
    }
    return c;
}

namespace {

// TLS records over a socket, with GnuTLS reading and writing ciphertext through two buffers: the
// coroutines move bytes between the buffers and the socket.
class TlsStream final : public Stream {
public:
    TlsStream(asio::ip::tcp::socket s, std::shared_ptr<TlsConfig> cfg) : sock_(std::move(s)), cfg_(std::move(cfg)) {
        std::error_code ec;
        remote_ = sock_.remote_endpoint(ec);
        sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    // Runs before the members are destroyed, so the credentials in cfg_ outlive the session that
    // refers to them. session_ is null if init never created it.
    ~TlsStream() override {
        if (session_) gnutls_deinit(session_);
    }

    // Has to succeed before handshake. GnuTLS is handed the address of this object, so the stream
    // must not move afterwards; tls_stream keeps it on the heap.
    Result<void> init(const std::string& host) {
        const bool server = cfg_->impl->server;
        int rv = gnutls_init(&session_, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
        if (rv < 0) return fail(ErrorKind::Tls, gnutls_strerror(rv));
        if ((rv = gnutls_set_default_priority(session_)) < 0 ||
            (rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cfg_->impl->cred)) < 0)
            return fail(ErrorKind::Tls, gnutls_strerror(rv));
        if (!server) {
            std::error_code ec;
            // Parsing serves only as a test: an error means `host` is a name. Server name
            // indication carries DNS names and not IP literals, but the certificate is checked
            // against `host` in both cases.
            asio::ip::make_address(host, ec);
            if (ec) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
            // GnuTLS keeps the pointer it gets on the next line and makes no copy, so the name
            // must live, unchanged, as long as the session.
            host_ = host;
            gnutls_session_set_verify_cert(session_, host_.c_str(), 0);
        }
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_push_function(session_, &TlsStream::push);
        gnutls_transport_set_pull_function(session_, &TlsStream::pull);
        return {};
    }

    Task<Result<void>> handshake() override {
        for (;;) {
            int rv = gnutls_handshake(session_);
            // Flushes before looking at `rv`: when GnuTLS asks for more input it may just have
            // queued its own message, and the peer would not answer one it never got. On success
            // or failure this sends the last message or alert as well.
            auto f = co_await out_.flush();
            if (!f) co_return f;
            if (rv == GNUTLS_E_SUCCESS) co_return Result<void>{};
            if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rv)) {
                // Only these two mean that input is missing. After another non-fatal result, such
                // as a warning alert, the handshake is simply called again, as waiting for bytes
                // might block for nothing.
                if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
                    auto r = co_await fill();
                    if (!r) co_return r;
                }
                continue;
            }
            co_return fail(ErrorKind::Handshake, gnutls_strerror(rv));
        }
    }

    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
        for (;;) {
            // Decrypts what is in in_ and never waits on the socket; when that is not enough for a
            // record it returns GNUTLS_E_AGAIN and the loop fetches more.
            ssize_t n = gnutls_record_recv(session_, out.data(), out.size());
            // Calling flush while another is running would hold this reader until that write ends.
            if (!out_.empty() && !out_.flushing()) {
                // What reading made GnuTLS say (key updates); a flush under way takes it along.
                auto f = co_await out_.flush();
                if (!f) co_return tl::unexpected(f.error());
            }
            if (n >= 0) co_return static_cast<std::size_t>(n);
            // A peer that drops the connection without a TLS closing alert is reported as the end,
            // as PlainStream does.
            if (n == GNUTLS_E_PREMATURE_TERMINATION && eof_) co_return std::size_t{0};
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
                auto r = co_await fill();
                if (!r) co_return tl::unexpected(r.error());
                continue;
            }
            if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
            co_return fail(ErrorKind::Network, gnutls_strerror(static_cast<int>(n)));
        }
    }

    Task<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        while (!data.empty()) {
            // One call takes at most one record's worth. With the usual limit of 16384 bytes,
            // 40000 bytes go as 16384, 16384 and 7232. The loop does not suspend, so the records
            // of one call stay together in out_ and leave in the flush that follows.
            ssize_t n = gnutls_record_send(session_, data.data(), data.size());
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;  // push never blocks
            if (n < 0) co_return fail(ErrorKind::Network, gnutls_strerror(static_cast<int>(n)));
            data = data.subspan(static_cast<std::size_t>(n));
        }
        co_return co_await out_.flush();
    }

    void close() override {
        std::error_code ec;
        sock_.shutdown(asio::socket_base::shutdown_both, ec);
        sock_.close(ec);
    }

    asio::ip::tcp::endpoint remote() const override { return remote_; }

private:
    // GnuTLS's replacement for send(): copies the ciphertext, valid only during the call, into
    // out_ and reports all of it as taken.
    static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t n) {
        static_cast<TlsStream*>(p)->out_.append(static_cast<const std::uint8_t*>(data), n);
        return static_cast<ssize_t>(n);
    }

    // GnuTLS's replacement for recv(): gives bytes from in_, 0 at the end of the connection, or -1
    // with EAGAIN when fill has to run first.
    static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t n) {
        auto* self = static_cast<TlsStream*>(p);
        std::size_t avail = self->in_.size() - self->in_pos_;
        if (avail == 0) {
            // Reached only when in_ is used up, so bytes that came before the end are still
            // delivered.
            if (self->eof_) return 0;
            gnutls_transport_set_errno(self->session_, EAGAIN);
            return -1;
        }
        std::size_t m = std::min(n, avail);
        std::memcpy(data, self->in_.data() + self->in_pos_, m);
        self->in_pos_ += m;
        // Starts over once everything is used, so consumed bytes do not pile up in front of what
        // fill appends.
        if (self->in_pos_ == self->in_.size()) {
            self->in_.clear();
            self->in_pos_ = 0;
        }
        return static_cast<ssize_t>(m);
    }

    // Reads more ciphertext from the socket.
    Task<Result<void>> fill() {
        // A second try after the end fails, so a caller that keeps asking for input cannot loop
        // forever.
        if (eof_) co_return fail(ErrorKind::Network, "connection closed");
        std::size_t old = in_.size();
        // The socket writes into this memory while the read is pending, so in_ must not change
        // meanwhile: one reader at a time.
        in_.resize(old + kTlsReadChunk);
        std::error_code ec;
        std::size_t n = co_await sock_.async_read_some(asio::buffer(in_.data() + old, kTlsReadChunk),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        // Drops the unused room; after an error `n` is 0 and in_ is back to its old size.
        in_.resize(old + n);
        if (ec == asio::error::eof) {
            // Counts as success, so that pull reports the end to GnuTLS, which decides whether it
            // came at a proper place.
            eof_ = true;
            co_return Result<void>{};
        }
        if (ec) co_return tl::unexpected(io_error(ec));
        co_return Result<void>{};
    }

    Task<std::error_code> write_socket(std::span<const std::uint8_t> b) {
        std::error_code ec;
        co_await asio::async_write(sock_, asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::ip::tcp::socket sock_;
    std::shared_ptr<TlsConfig> cfg_;
    gnutls_session_t session_ = nullptr;
    std::string host_;
    asio::ip::tcp::endpoint remote_;
    std::vector<std::uint8_t> in_;
    std::size_t in_pos_ = 0;
    // Must be declared after sock_, whose executor it takes when it is initialised.
    Outbox out_{sock_.get_executor(), [this](std::span<const std::uint8_t> b) { return write_socket(b); }};  // ciphertext
    bool eof_ = false;
};

}  // namespace

Result<StreamPtr> tls_stream(asio::ip::tcp::socket sock, std::shared_ptr<TlsConfig> cfg, const std::string& host) {
    auto s = std::make_unique<TlsStream>(std::move(sock), std::move(cfg));
    // On failure `s` goes out of scope and closes the socket it took over. With a server config
    // `host` is not used.
    auto r = s->init(host);
    if (!r) return tl::unexpected(r.error());
    return StreamPtr(std::move(s));
}

Outbox::Outbox(asio::any_io_executor ex, WriteFn write) : write_(std::move(write)), done_(std::move(ex)) {
    // The timer serves as a condition variable: it never expires by itself, and cancelling it
    // wakes all who wait in flush.
    done_.expires_at(asio::steady_timer::time_point::max());
}

Task<Result<void>> Outbox::flush() {
    // A loop, because another waiter may have begun a new flush before this one resumes. Being
    // cancelled is the normal way to wake, so `ec` is ignored.
    while (flushing_) {
        std::error_code ec;
        co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The error sticks: after one failed write each later flush fails too, as part of the byte
    // stream is lost.
    if (failed_) co_return tl::unexpected(io_error(failed_));
    if (pending_.empty()) co_return Result<void>{};
    flushing_ = true;
    while (!pending_.empty() && !failed_) {
        // Moving the batch out leaves pending_ free to take bytes queued while the write is
        // suspended; the next round sends them.
        Bytes b = std::move(pending_);
        pending_.clear();
        failed_ = co_await write_(b);
    }
    // Cleared before the wake-up, so that waiters find their loop condition false.
    flushing_ = false;
    done_.cancel();
    if (failed_) co_return tl::unexpected(io_error(failed_));
    co_return Result<void>{};
}

Task<Result<void>> Stream::write_all(const std::vector<Bytes>& pieces) {
    Bytes joined;
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    joined.reserve(total);
    for (const auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    // Awaited here, not returned as a task, because `joined` has to live until the write is done.
    co_return co_await write_all(std::span<const std::uint8_t>(joined));
}

Task<void> Signal::wait() {
    // A notify that came before the wait is not lost, though several of them count as one.
    if (pending_) {
        pending_ = false;
        co_return;
    }
    auto init = [this](auto handler) {
        using H = decltype(handler);
        // The handler can be moved but not copied; sharing it makes the closure copyable. There is
        // one slot, so only one coroutine may wait at a time.
        auto h = std::make_shared<H>(std::move(handler));
        resume_ = [h] {
            // notify() runs on the waiter's strand, so the waiter goes on at once (it writes what is
            // queued; what comes meanwhile is written when that write is done).
            auto ex = asio::get_associated_executor(*h);
            asio::dispatch(ex, [h] { (*h)(); });
        };
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
}

void Signal::notify() {
    if (!resume_) {
        pending_ = true;
        return;
    }
    // Emptied before the call, since r() may run the waiter at once and it may wait again;
    // clearing afterwards would wipe out the new handler.
    auto r = std::move(resume_);
    resume_ = nullptr;
    r();
}

// Unread bytes lie in buf_ from start_ up to end_. This moves them to the front, makes room for at
// least `want` more and reads once. Views from take_frame are invalid after it. An error and the
// end of the stream both give false.
Task<bool> StreamReader::fill(std::size_t want) {
    if (start_ == end_) start_ = end_ = 0;
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // With start_ 4000, end_ 4096 and `want` 4096, the 96 unread bytes move to the front and the
    // buffer grows to 4192.
    if (buf_.size() - end_ < want) buf_.resize(end_ + want);
    const std::size_t room = buf_.size() - end_;
    auto r = co_await s_.read_some({buf_.data() + end_, room});
    if (!r || *r == 0) co_return false;
    end_ += *r;
    if (*r == room) chunk_ = std::min(chunk_ * 2, kReadChunk);
    co_return true;
}

Task<std::optional<std::string>> StreamReader::head() {
    for (;;) {
        // Made anew in each round, because fill may move or reallocate the buffer.
        std::string_view have(reinterpret_cast<const char*>(buf_.data() + start_), end_ - start_);
        if (auto n = http::head_length(have)) {
            std::string out(have.substr(0, n));
            // Bytes after the head stay buffered, so frames that arrived with it are not lost.
            start_ += n;
            co_return out;
        }
        if (end_ - start_ >= http::kMaxHead) co_return std::nullopt;
        // Cannot be zero after the check above; a read of zero bytes would pass for the end of the
        // stream.
        const std::size_t want = std::min(kTlsReadChunk, http::kMaxHead - (end_ - start_));
        const bool more = co_await fill(want);
        if (!more) co_return std::nullopt;
    }
}

// Never waits. Later and TooLarge consume nothing, and TooLarge is known from the header alone.
// `body` borrows from the buffer.
StreamReader::Status StreamReader::take_frame(FrameHeader& h, ByteView& body) {
    if (end_ - start_ < kFrameHeader) return Status::Later;
    auto hd = decode_frame_header(std::span<const std::uint8_t, kFrameHeader>(buf_.data() + start_, kFrameHeader));
    if (!hd) return Status::TooLarge;
    const std::size_t total = kFrameHeader + hd->length;
    if (end_ - start_ < total) return Status::Later;
    h = *hd;
    body = ByteView(buf_.data() + start_ + kFrameHeader, hd->length);
    // The bytes stay in place until the next read moves them.
    start_ += total;
    return Status::Frame;
}

StreamReader::Status StreamReader::buffered_frame(FrameHeaderAndBytes& out) {
    FrameHeader h;
    ByteView body;
    auto st = take_frame(h, body);
    if (st != Status::Frame) return st;
    out.header = h;
    // The header lies right before the body in the buffer, so stepping back 5 bytes copies the
    // whole frame. No fill runs in between, so the bytes are still there.
    out.bytes.assign(body.data() - kFrameHeader, body.data() + body.size());
    return Status::Frame;
}

// Consumes nothing: after Frame, a call to take_frame or buffered_frame gets that frame without
// waiting.
Task<StreamReader::Status> StreamReader::wait_frame() {
    for (;;) {
        if (end_ - start_ >= kFrameHeader) {
            auto h = decode_frame_header(std::span<const std::uint8_t, kFrameHeader>(buf_.data() + start_, kFrameHeader));
            if (!h) co_return Status::TooLarge;
            const std::size_t total = kFrameHeader + h->length;
            if (end_ - start_ >= total) co_return Status::Frame;
            // Asks for the whole missing part if that exceeds chunk_. A frame of 60005 bytes with
            // 4096 buffered still lacks 55909.
            const std::size_t want = std::max(chunk_, total - (end_ - start_));
            const bool more = co_await fill(want);
            if (!more) co_return Status::End;
            continue;
        }
        const bool more = co_await fill(chunk_);
        if (!more) co_return Status::End;
    }
}

Task<StreamReader::Status> StreamReader::frame(FrameHeaderAndBytes& out) {
    auto st = co_await wait_frame();
    if (st != Status::Frame) co_return st;
    co_return buffered_frame(out);
}

// On false the bytes received so far stay in the buffer and `out` is untouched.
Task<bool> StreamReader::bytes(std::size_t n, Bytes& out) {
    while (end_ - start_ < n) {
        const std::size_t want = std::max(chunk_, n - (end_ - start_));
        const bool more = co_await fill(want);
        if (!more) co_return false;
    }
    out.assign(buf_.data() + start_, buf_.data() + start_ + n);
    start_ += n;
    co_return true;
}

std::optional<Target> target_of(const std::string& text) {
    auto u = url::Url::parse(text);
    if (!u || !u->host() || (u->scheme() != "http" && u->scheme() != "https")) return std::nullopt;
    Target t;
    t.tls = u->scheme() == "https";
    // An IPv6 host is needed in two forms: bare for the resolver, and as the URL writes it for the
    // Host header.
    if (const auto* v6 = std::get_if<url::Ipv6>(&*u->host())) {
        t.host = url::serialize_ipv6(v6->pieces);
    } else {
        t.host = u->host_str();
    }
    t.host_header = u->host_str();
    if (u->port()) t.host_header += ":" + std::to_string(*u->port());
    auto port = u->port_or_default();
    if (!port) return std::nullopt;
    t.port = *port;
    return t;
}

// `host` is taken by value, as the coroutine may outlast the caller's string.
Task<Result<asio::ip::tcp::socket>> tcp_connect(asio::any_io_executor ex, std::string host, std::uint16_t port) {
    asio::ip::tcp::resolver resolver(ex);
    std::error_code ec;
    const std::string service = std::to_string(port);
    auto results = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Network, "cannot resolve " + host + ": " + ec.message());
    asio::ip::tcp::socket sock(ex);
    // Tries the resolved addresses in turn until one connects; `ec` is set only if none does.
    co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(io_error(ec));
    co_return std::move(sock);
}

}  // namespace p2p::relay
