// The public stream and connection handles: each call forwards to the connection on its strand.
#include "platform/p2p/on_strand.h"

#include <asio/post.hpp>

namespace p2p {

using detail::on_strand;
using detail::OpPtr;
using detail::StreamImpl;

namespace {

// Takes the strand from a stream handle. Each stream operation below runs there, so checks and
// changes of a stream's read state cannot overlap.
template <class T>
detail::Strand strand_of(const T& h) {
    return h->c->impl->strand;
}

}  // namespace

// An empty handle gives -1, which cannot clash with a real stream, as QUIC stream ids are never
// negative.
std::int64_t SendStream::id() const { return h_ ? h_->s->id : -1; }
std::int64_t RecvStream::id() const { return h_ ? h_->s->id : -1; }

// The local copy of h_ keeps the stream and its connection token alive while the call waits, even
// if this SendStream is destroyed meanwhile. The bytes are passed on as a span, not copied here,
// so the caller must keep them in place until the result arrives.
Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
    auto h = h_;
    if (!h) co_return fail(ErrorKind::StreamClosed);
    auto aw = on_strand<Result<void>>(strand_of(h), [h, data](OpPtr<Result<void>> op) {
        h->c->impl->stream_write(h->s, op, data);
    });
    co_return co_await std::move(aw);
}

Task<Result<void>> SendStream::finish() {
    auto h = h_;
    if (!h) co_return fail(ErrorKind::StreamClosed);
    auto aw = on_strand<Result<void>>(strand_of(h), [h](OpPtr<Result<void>> op) {
        h->c->impl->stream_finish(h->s, op);
    });
    co_return co_await std::move(aw);
}

// Posts the reset and returns at once, so the caller learns neither when it ran nor how it went.
// On an empty handle it does nothing.
void SendStream::reset(std::uint64_t code) {
    auto h = h_;
    if (!h) return;
    asio::post(strand_of(h), [h, code] { h->c->impl->stream_reset(h->s, code); });
}

Task<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    auto h = h_;
    if (!h) co_return fail(ErrorKind::StreamClosed);
    // An empty buffer succeeds without going to the strand, so it gives no Busy even while another
    // read is pending.
    if (out.empty()) co_return Result<void>{};
    auto aw = on_strand<Result<void>>(strand_of(h), [h, out](OpPtr<Result<void>> op) {
        auto& s = *h->s;
        // The r* fields have room for one pending read, whichever of the three kinds it is. A
        // second read gets Busy instead of overwriting the first one's buffer and op. Testing and
        // setting rkind within one strand handler keeps two callers from both finding None.
        if (s.rkind != StreamImpl::ReadKind::None) return void(op->complete(fail(ErrorKind::Busy)));
        s.rkind = StreamImpl::ReadKind::Exact;
        // The span points at the caller's memory, which must stay valid until the op completes.
        s.rexact = out;
        s.rdone = 0;
        s.rop_exact = op;
        h->c->impl->stream_read(h->s);
    });
    co_return co_await std::move(aw);
}

Task<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
    auto h = h_;
    if (!h) co_return fail(ErrorKind::StreamClosed);
    auto aw = on_strand<Result<std::vector<std::uint8_t>>>(
        strand_of(h), [h, limit](OpPtr<Result<std::vector<std::uint8_t>>> op) {
            auto& s = *h->s;
            if (s.rkind != StreamImpl::ReadKind::None) return void(op->complete(fail(ErrorKind::Busy)));
            s.rkind = StreamImpl::ReadKind::ToEnd;
            s.rmax = limit;
            // Bytes gathered by an earlier read must not end up in front of this one's result.
            s.racc.clear();
            // The three kinds of read return different types, so each has its own op field, and
            // rkind tells which one is in use.
            s.rop_end = op;
            h->c->impl->stream_read(h->s);
        });
    co_return co_await std::move(aw);
}

Task<Result<std::optional<std::vector<std::uint8_t>>>> RecvStream::read_chunk(std::size_t max) {
    auto h = h_;
    if (!h) co_return fail(ErrorKind::StreamClosed);
    // A read of at most zero bytes could never make progress, so read_chunk(0) asks for up to one
    // byte.
    if (max == 0) max = 1;
    auto aw = on_strand<Result<std::optional<std::vector<std::uint8_t>>>>(
        strand_of(h), [h, max](OpPtr<Result<std::optional<std::vector<std::uint8_t>>>> op) {
            auto& s = *h->s;
            if (s.rkind != StreamImpl::ReadKind::None) return void(op->complete(fail(ErrorKind::Busy)));
            s.rkind = StreamImpl::ReadKind::Chunk;
            s.rmax = max;
            s.rop_chunk = op;
            h->c->impl->stream_read(h->s);
        });
    co_return co_await std::move(aw);
}

void RecvStream::stop(std::uint64_t code) {
    auto h = h_;
    if (!h) return;
    asio::post(strand_of(h), [h, code] { h->c->impl->stream_stop(h->s, code); });
}

namespace {

// The two halves of a bidirectional stream get separate handles over the same StreamImpl, told
// apart by send_side. Each handle also holds the connection token, so a stream can still reach its
// connection after the Connection object is gone.
std::shared_ptr<detail::StreamHandle> handle(const std::shared_ptr<StreamImpl>& s,
                                             const std::shared_ptr<detail::ConnToken>& c, bool send) {
    auto h = std::make_shared<detail::StreamHandle>();
    h->s = s;
    h->c = c;
    h->send_side = send;
    return h;
}

}  // namespace

// The reference points into the connection's own state, so copy the value if it must outlive this
// Connection.
const NodeId& Connection::remote_node_id() const { return c_->impl->remote_id; }
const std::string& Connection::alpn() const { return c_->impl->alpn; }
std::uint64_t Connection::stable_id() const { return c_->impl->stable_id; }

PathKind Connection::path_kind() const { return c_->impl->relayed ? PathKind::Relay : PathKind::Direct; }

SocketAddr Connection::remote_address() const {
    // The address is copied out under the lock, because the caller may be on a thread other than
    // the strand.
    std::lock_guard lock(c_->impl->addr_mu);
    return c_->impl->remote_ep;
}

namespace {

// Opens (or accepts) one stream on the connection's strand.
Task<Result<std::shared_ptr<StreamImpl>>> stream_op(std::shared_ptr<detail::ConnToken> c, bool open, bool bidi) {
    auto aw = on_strand<Result<std::shared_ptr<StreamImpl>>>(
        c->impl->strand, [c, open, bidi](OpPtr<Result<std::shared_ptr<StreamImpl>>> op) {
            if (open) {
                c->impl->open_stream(bidi, op);
            } else {
                c->impl->accept_stream(bidi, op);
            }
        });
    co_return co_await std::move(aw);
}

}  // namespace

// Serves both open_bi (true) and accept_bi (false), which differ only in what stream_op asks for.
// On an error no handle is made and the error is passed on unchanged.
Task<Result<std::pair<SendStream, RecvStream>>> Connection::bi_stream(bool open) {
    auto c = c_;
    auto aw = stream_op(c, open, true);
    auto r = co_await std::move(aw);
    if (!r) co_return tl::unexpected(r.error());
    SendStream tx;
    tx.h_ = handle(*r, c, true);
    RecvStream rx;
    rx.h_ = handle(*r, c, false);
    co_return std::make_pair(std::move(tx), std::move(rx));
}

Task<Result<std::pair<SendStream, RecvStream>>> Connection::open_bi() { return bi_stream(true); }

Task<Result<SendStream>> Connection::open_uni() {
    auto c = c_;
    auto aw = stream_op(c, true, false);
    auto r = co_await std::move(aw);
    if (!r) co_return tl::unexpected(r.error());
    SendStream s;
    s.h_ = handle(*r, c, true);
    co_return s;
}

Task<Result<std::pair<SendStream, RecvStream>>> Connection::accept_bi() { return bi_stream(false); }

Task<Result<RecvStream>> Connection::accept_uni() {
    auto c = c_;
    auto aw = stream_op(c, false, false);
    auto r = co_await std::move(aw);
    if (!r) co_return tl::unexpected(r.error());
    RecvStream rs;
    rs.h_ = handle(*r, c, false);
    co_return rs;
}

// Unlike the stream calls this one is not posted: queue_datagram runs on the caller's thread and
// its result is returned directly.
Result<void> Connection::send_datagram(std::vector<std::uint8_t> data) { return c_->impl->queue_datagram(std::move(data)); }

Task<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
    auto c = c_;
    auto aw = on_strand<Result<std::vector<std::uint8_t>>>(
        c->impl->strand, [c](OpPtr<Result<std::vector<std::uint8_t>>> op) { c->impl->read_datagram(op); });
    co_return co_await std::move(aw);
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    auto v = c_->impl->max_dgram.load();
    // A negative value stands for no size at all: -1 gives nothing, while 1200 gives 1200.
    if (v < 0) return std::nullopt;
    return static_cast<std::size_t>(v);
}

std::optional<std::chrono::nanoseconds> Connection::rtt() const {
    auto v = c_->impl->rtt_ns.load();
    // Zero means there is no measurement, and is not passed on as a round trip of no time.
    if (v == 0) return std::nullopt;
    return std::chrono::nanoseconds(v);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto impl = c_->impl;
    // The reason is copied into a string because the handler runs later, when the memory behind
    // the caller's view may be gone.
    asio::post(impl->strand, [impl, code, r = std::string(reason)] { impl->close_local(code, r); });
}

Task<Error> Connection::closed() const {
    auto c = c_;
    auto aw = on_strand<Error>(c->impl->strand, [c](OpPtr<Error> op) { c->impl->wait_closed(op); });
    co_return co_await std::move(aw);
}

std::optional<Error> Connection::close_reason() const {
    // Gives the current state without waiting, where closed() waits on the strand. The lock lets
    // any thread ask.
    std::lock_guard lock(c_->impl->close_mu);
    return c_->impl->close_err;
}

}  // namespace p2p
