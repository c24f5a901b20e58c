// A connection's stream pumps and datagrams: opening and accepting streams, moving bytes between
// the application's reads and writes and QUIC, stream credit, and the datagram queues.
#include <algorithm>
#include <bit>
#include <cstring>

#include <asio/post.hpp>

#include "platform/p2p/quic_internal.h"

namespace p2p::detail {

namespace {
// The smallest send buffer piece.
constexpr std::size_t kMinChunk = 4 << 10;
}  // namespace

// ---- streams -------------------------------------------------------------------------------------

std::shared_ptr<StreamImpl> ConnImpl::make_stream(std::int64_t id) {
    // The stream is shared between the streams map and the handles given to the application, so
    // erasing the map entry does not destroy it while a handle lives. Its link back to the
    // connection is weak, because a strong one would form a cycle through the map.
    auto s = std::make_shared<StreamImpl>();
    s->id = id;
    bool bidi = (id & 2) == 0;
    bool remote = remote_initiated(id, server);
    // Bit 2 of a QUIC stream id marks a one-way stream. Id 3 is a one-way stream opened by the
    // server: on the client it can only receive, on the server only send.
    s->has_send = bidi || !remote;
    s->has_recv = bidi || remote;
    s->conn = weak_from_this();
    streams[id] = s;
    return s;
}

// Takes close_mu itself, so callers must not hold it. Before any close reason is recorded it falls
// back to a general error.
Error closed_error(const ConnImpl& c) {
    std::lock_guard lock(c.close_mu);
    if (c.close_err) return *c.close_err;
    return Error{ErrorKind::Internal, 0, "connection not established"};
}

void ConnImpl::open_stream(bool bidi, OpPtr<Result<std::shared_ptr<StreamImpl>>> op) {
    if (state != State::Established) {
        op->complete(tl::unexpected(closed_error(*this)));
        return;
    }
    auto& waiters = bidi ? open_bi_ops : open_uni_ops;
    // Tries QUIC directly only when nobody is queued, so a new request cannot overtake older ones
    // waiting for stream ids.
    if (waiters.empty()) {
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
        if (rv == 0) {
            op->complete(make_stream(id));
            return;
        }
        // Running out of ids is temporary and makes the request wait for retry_opens; other errors
        // are final and go to the caller.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            op->complete(fail(ErrorKind::Internal, ngtcp2_strerror(rv)));
            return;
        }
    }
    waiters.push_back(op);
    // The callback is stored inside the op, so it holds only a weak pointer; a strong one would
    // keep the op alive through itself. The op leaves the queue before it completes, so
    // retry_opens cannot pick it up afterwards.
    op->on_cancel = [this, bidi, w = std::weak_ptr(op)] {
        auto& q = bidi ? open_bi_ops : open_uni_ops;
        auto o = w.lock();
        q.erase(std::remove(q.begin(), q.end(), o), q.end());
        if (o) o->complete(fail(ErrorKind::Cancelled));
    };
}

void ConnImpl::retry_opens() {
    for (bool bidi : {true, false}) {
        auto& q = bidi ? open_bi_ops : open_uni_ops;
        while (!q.empty() && state == State::Established) {
            std::int64_t id = -1;
            int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
            // A failure, whether from lack of ids or not, ends the loop for this direction and
            // leaves the remaining waiters queued in order.
            if (rv != 0) break;
            auto op = q.front();
            q.pop_front();
            // A false result means the op did not take the stream, so no handle will use it and it
            // leaves the map.
            if (!op->complete(make_stream(id))) streams.erase(id);
        }
    }
}

void ConnImpl::accept_stream(bool bidi, OpPtr<Result<std::shared_ptr<StreamImpl>>> op) {
    auto& q = bidi ? incoming_bi : incoming_uni;
    // The queue is looked at before the connection state, so streams that arrived before a close
    // can still be accepted after it.
    if (!q.empty()) {
        auto s = q.front();
        q.pop_front();
        s->accepted = true;
        grant_stream_window(*s);
        op->complete(s);
        // The stream may have ended while it sat in the queue. Its credit was withheld because it
        // was not accepted, so it has to be checked again here.
        return_stream_credit(*s);
        return;
    }
    if (state == State::Closed) {
        op->complete(tl::unexpected(closed_error(*this)));
        return;
    }
    auto& waiters = bidi ? accept_bi_ops : accept_uni_ops;
    waiters.push_back(op);
    op->on_cancel = [this, bidi, w = std::weak_ptr(op)] {
        auto& q2 = bidi ? accept_bi_ops : accept_uni_ops;
        auto o = w.lock();
        q2.erase(std::remove(q2.begin(), q2.end(), o), q2.end());
        if (o) o->complete(fail(ErrorKind::Cancelled));
    };
}

int ConnImpl::on_stream_open(std::int64_t id) {
    // Streams opened on this side were already registered by open_stream or retry_opens.
    if (!remote_initiated(id, server)) return 0;
    auto s = make_stream(id);
    bool bidi = (id & 2) == 0;
    auto& waiters = bidi ? accept_bi_ops : accept_uni_ops;
    // Offers the stream to waiters in order until one takes it. After a refusal, accepted is set
    // back to false, since a stream left in the incoming queue must not return its credit yet.
    while (!waiters.empty()) {
        auto op = waiters.front();
        waiters.pop_front();
        s->accepted = true;
        if (op->complete(s)) {
            grant_stream_window(*s);
            return 0;
        }
        s->accepted = false;
    }
    (bidi ? incoming_bi : incoming_uni).push_back(s);
    return 0;
}

// The application took the remote's stream `s`: the remote may now send it a whole window ahead.
void ConnImpl::grant_stream_window(StreamImpl& s) {
    if (conn == nullptr || s.closed || s.rfin || s.rstopped) return;
    // The call raises the limit by an amount rather than setting it, so it must run once per
    // stream: either when a waiter takes the stream or when it leaves the incoming queue. Only the
    // difference is added, as the smaller queued window is already counted.
    ngtcp2_conn_extend_max_stream_offset(conn, s.id, kStreamWindow - kQueuedStreamWindow);
    ep->mark_dirty(this);
}

int ConnImpl::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second->rstopped || it->second->recv_err) {
        // Nobody reads this stream any more: hand the credit straight back.
        if (len > 0) {
            ngtcp2_conn_extend_max_stream_offset(conn, id, len);
            // Dropped bytes still used up the window shared by all streams. Without returning
            // them, streams that are still being read would eventually stall.
            ngtcp2_conn_extend_max_offset(conn, len);
        }
        return 0;
    }
    auto keep = it->second;  // pump_read may retire the stream
    StreamImpl& s = *keep;
    if (len > 0) {
        // Appends to the last piece only when all the new bytes fit in its spare capacity, so
        // small frames share an allocation and nothing is reallocated. The read offset rfront
        // stays valid even if that piece is also the front one.
        if (!s.rbuf.empty() && s.rbuf.back().capacity() - s.rbuf.back().size() >= len) {
            s.rbuf.back().insert(s.rbuf.back().end(), data, data + len);
        } else {
            Bytes b;
            b.reserve(std::max(len, kRecvChunk));
            b.assign(data, data + len);
            s.rbuf.push_back(std::move(b));
        }
        s.rbuffered += len;
    }
    // Set before pumping, so a read waiting for the last bytes sees the end in the same pass. The
    // end mark may also come with no data at all.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rfin = true;
    pump_read(s);
    return 0;
}

void ConnImpl::release_recv(StreamImpl& s, std::size_t n) {
    if (n == 0 || conn == nullptr) return;
    // A closed stream has no window of its own left to extend, but its bytes still count against
    // the connection's window, which is extended either way.
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    ep->mark_dirty(this);
}

namespace {
// Hands up to `max` bytes from the front of the receive buffer to `sink(data, n)`, piece by piece.
template <class Sink>
std::size_t drain(StreamImpl& s, std::size_t max, Sink&& sink) {
    // rfront is the number of bytes already read from the front piece. With pieces of 10 and 20
    // bytes, rfront 4 and max 10, the first pass hands over 6 bytes and drops the piece, the
    // second hands over 4 and leaves rfront at 4; rbuffered falls by 10.
    std::size_t done = 0;
    while (done < max && !s.rbuf.empty()) {
        auto& f = s.rbuf.front();
        std::size_t n = std::min(max - done, f.size() - s.rfront);
        // The sink must use or copy the bytes before it returns, as the piece may be dropped right
        // after.
        sink(f.data() + s.rfront, n);
        done += n;
        s.rfront += n;
        if (s.rfront == f.size()) {
            s.rbuf.pop_front();
            s.rfront = 0;
        }
    }
    s.rbuffered -= done;
    return done;
}

// Moves up to `max` bytes from the front of the receive buffer into `out`.
std::size_t take(StreamImpl& s, std::uint8_t* out, std::size_t max) {
    return drain(s, max, [&out](const std::uint8_t* p, std::size_t n) {
        std::memcpy(out, p, n);
        out += n;
    });
}

// Appends up to `max` bytes from the front of the receive buffer to `out`.
std::size_t append(StreamImpl& s, Bytes& out, std::size_t max) {
    return drain(s, max, [&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
}

// Replaces `out` with up to `max` bytes from the front of the receive buffer; a whole buffered
// piece that fits is handed over without copying.
std::size_t take_chunk(StreamImpl& s, Bytes& out, std::size_t max) {
    // rfront must be 0, otherwise moving the piece would deliver its already read bytes a second
    // time. It also means rfront needs no reset after the pop.
    if (!s.rbuf.empty() && s.rfront == 0 && s.rbuf.front().size() <= max) {
        out = std::move(s.rbuf.front());
        s.rbuf.pop_front();
        s.rbuffered -= out.size();
        return out.size();
    }
    out.clear();
    out.reserve(std::min(max, s.rbuffered));
    return append(s, out, max);
}
}  // namespace

void ConnImpl::pump_read(StreamImpl& s) {
    // Reads come first because they may take the last buffered bytes, which is what makes a
    // one-way stream count as done. The credit step can then erase the stream from the map, so the
    // caller must hold its own shared pointer to it.
    pump_read_ops(s);
    return_stream_credit(s);
}

void ConnImpl::pump_read_ops(StreamImpl& s) {
    using K = StreamImpl::ReadKind;
    // Serves the one read that may be pending, and does nothing if none is. Each finishing path
    // sets rkind to None and takes the op out of its slot before completing it, so a late cancel
    // finds nothing to do.
    switch (s.rkind) {
    case K::None:
        return;
    case K::Exact: {
        // Bytes go straight into the reader's buffer as they arrive, and their credit is returned
        // at once, so a read larger than the window can still finish. For a 10-byte read with 6
        // bytes there, rdone becomes 6 and the next call writes at most 4 more at offset 6.
        std::size_t n = take(s, s.rexact.data() + s.rdone, s.rexact.size() - s.rdone);
        s.rdone += n;
        release_recv(s, n);
        // Checked before the end and error cases, so a read filled by the very last bytes
        // succeeds. A zero-length read succeeds at once.
        if (s.rdone == s.rexact.size()) {
            s.rkind = K::None;
            auto op = std::move(s.rop_exact);
            op->complete({});
        } else if (s.rfin && s.rbuffered == 0) {
            s.rkind = K::None;
            auto op = std::move(s.rop_exact);
            op->complete(fail(ErrorKind::FinishedEarly, {}, s.rdone));
        } else if (s.recv_err) {
            s.rkind = K::None;
            auto op = std::move(s.rop_exact);
            op->complete(tl::unexpected(*s.recv_err));
        }
        return;
    }
    case K::Chunk: {
        // Buffered data goes out before the end or an error is reported, so bytes that are still
        // held are not lost to either.
        if (s.rbuffered > 0) {
            Bytes out;
            std::size_t n = take_chunk(s, out, s.rmax);
            release_recv(s, n);
            s.rkind = K::None;
            auto op = std::move(s.rop_chunk);
            op->complete(std::optional<Bytes>(std::move(out)));
        } else if (s.rfin) {
            s.rkind = K::None;
            auto op = std::move(s.rop_chunk);
            // An empty optional means the stream ended, which sets it apart from a chunk of data.
            op->complete(std::optional<Bytes>());
        } else if (s.recv_err) {
            s.rkind = K::None;
            auto op = std::move(s.rop_chunk);
            op->complete(tl::unexpected(*s.recv_err));
        }
        return;
    }
    case K::ToEnd: {
        // Checked before anything is appended, so racc never grows past rmax. With rmax 100 and 80
        // bytes collected, 20 more are accepted, while 30 more make 110 and fail the read.
        if (s.racc.size() + s.rbuffered > s.rmax) {
            s.rkind = K::None;
            auto op = std::move(s.rop_end);
            s.racc.clear();
            std::size_t n = s.rbuffered;
            s.rbuf.clear();
            s.rfront = 0;
            s.rbuffered = 0;
            release_recv(s, n);
            if (!s.rstopped) {
                s.rstopped = true;
                if (!s.closed && !s.rfin) {
                    // May run inside a packet callback: tell QUIC on a later turn.
                    asio::post(strand, [self = shared_from_this(), id = s.id] {
                        // The connection may have been torn down between the post and this turn.
                        if (self->conn == nullptr) return;
                        ngtcp2_conn_shutdown_stream_read(self->conn, id, 0);
                        self->ep->mark_dirty(self.get());
                    });
                }
            }
            Error e{ErrorKind::TooLong, s.rmax, {}};
            // Kept for later reads, which then fail with the same error, unless an earlier error
            // is already recorded.
            if (!s.recv_err) s.recv_err = e;
            op->complete(tl::unexpected(e));
            return;
        }
        // The first piece is normally moved into racc whole; the rest is appended behind it.
        // Afterwards the receive buffer is empty, so rfin alone is enough to know that everything
        // has been collected.
        std::size_t n = s.racc.empty() ? take_chunk(s, s.racc, s.rbuffered) : 0;
        n += append(s, s.racc, s.rbuffered);
        release_recv(s, n);
        if (s.rfin) {
            s.rkind = K::None;
            auto op = std::move(s.rop_end);
            op->complete(std::move(s.racc));
            s.racc = {};
        } else if (s.recv_err) {
            s.rkind = K::None;
            auto op = std::move(s.rop_end);
            s.racc.clear();
            op->complete(tl::unexpected(*s.recv_err));
        }
        return;
    }
    }
}

void ConnImpl::stream_read(const std::shared_ptr<StreamImpl>& s) {
    auto self = shared_from_this();
    using K = StreamImpl::ReadKind;
    OpPtr<Result<void>> e = s->rop_exact;
    OpPtr<Result<Bytes>> t = s->rop_end;
    OpPtr<Result<std::optional<Bytes>>> c = s->rop_chunk;
    auto cancel = [this, w = std::weak_ptr(s)] {
        auto st = w.lock();
        // Expects rkind, its parameters and the matching op slot to be set before the call. A
        // cancel that comes after completion finds None here and does nothing.
        if (!st || st->rkind == K::None) return;
        st->rkind = K::None;
        if (st->rop_exact) std::exchange(st->rop_exact, nullptr)->complete(fail(ErrorKind::Cancelled));
        if (st->rop_end) std::exchange(st->rop_end, nullptr)->complete(fail(ErrorKind::Cancelled));
        if (st->rop_chunk) std::exchange(st->rop_chunk, nullptr)->complete(fail(ErrorKind::Cancelled));
        // Cancelling does not put bytes back: whatever was already collected for a read to the
        // end, or copied for an exact read, has left the receive buffer and its credit has been
        // returned.
        st->racc.clear();
    };
    if (e) e->on_cancel = cancel;
    if (t) t->on_cancel = cancel;
    if (c) c->on_cancel = cancel;
    if (s->rstopped && !s->recv_err) s->recv_err = Error{ErrorKind::StreamClosed, 0, {}};
    // Pumps at once, since buffered data, an end or an error that came earlier may already settle
    // the read, with no further packet to trigger it.
    pump_read(*s);
}

void ConnImpl::enqueue_send(StreamImpl& s) {
    // The flag keeps a stream from being queued twice. The queue holds ids rather than pointers,
    // so a stream erased in the meantime leaves no dangling entry.
    if (s.in_send_queue || !s.wants_send()) return;
    s.in_send_queue = true;
    send_queue.push_back(s.id);
    ep->mark_dirty(this);
}

void ConnImpl::pump_write(StreamImpl& s) {
    if (!s.write_op) return;
    const std::uint64_t limit = ep->cfg.stream_send_buffer;
    // A write completes when its last byte is copied into the send buffer, not when it is sent or
    // acknowledged. With a limit of 256 and 200 bytes buffered, a 100-byte write copies at most 56
    // now; the rest waits until on_acked makes room.
    while (s.write_done < s.write_data.size() && s.send_buffered() < limit) {
        std::size_t n = std::min<std::size_t>(s.write_data.size() - s.write_done, limit - s.send_buffered());
        const std::uint8_t* src = s.write_data.data() + s.write_done;
        if (!s.sbuf.empty() && s.sbuf.back().capacity() - s.sbuf.back().size() > 0) {
            auto& b = s.sbuf.back();
            // ngtcp2 refers to sent bytes until they are acknowledged, possibly to retransmit
            // them, so a piece may be filled up but never reallocated.
            n = std::min(n, b.capacity() - b.size());
            b.insert(b.end(), src, src + n);  // within capacity: earlier bytes stay put
        } else {
            // Small writes take small pieces; the piece is charged to the send budget.
            Bytes b;
            // A 100-byte write rounds up to 128 and is raised to 4096; 5000 bytes round up to
            // 8192, unless kChunk is lower. A write larger than the piece continues on the next
            // pass.
            b.reserve(std::clamp<std::size_t>(std::bit_ceil(n), kMinChunk, kChunk));
            // The charge is the capacity, not the bytes used, and must match what on_acked gives
            // back for the same piece.
            if (!charge(s, b.capacity())) break;  // woken when acknowledgements free room
            n = std::min(n, b.capacity());
            b.assign(src, src + n);
            s.sbuf.push_back(std::move(b));
        }
        s.write_done += n;
        s.send += n;
    }
    if (s.write_done == s.write_data.size()) {
        auto op = std::move(s.write_op);
        // The slot is emptied before completion, so a write started in response is not refused as
        // busy.
        s.write_op = nullptr;
        s.write_data = {};
        op->complete({});
    }
    enqueue_send(s);
}

void ConnImpl::stream_write(const std::shared_ptr<StreamImpl>& s, OpPtr<Result<void>> op,
                            std::span<const std::uint8_t> d) {
    if (s->write_op) return void(op->complete(fail(ErrorKind::Busy)));
    if (s->send_err) return void(op->complete(tl::unexpected(*s->send_err)));
    if (s->send_done || s->fin_queued) return void(op->complete(fail(ErrorKind::StreamClosed)));
    // Comes after the error checks, so even an empty write reports a stream that can no longer
    // send.
    if (d.empty()) return void(op->complete({}));
    s->write_op = op;
    // Only a view is kept, so the caller's bytes must stay valid until the op completes.
    s->write_data = d;
    s->write_done = 0;
    op->on_cancel = [w = std::weak_ptr(s)] {
        auto st = w.lock();
        if (!st || !st->write_op) return;
        auto o = std::exchange(st->write_op, nullptr);
        // Cancelling drops only the part not yet copied. Bytes already in the send buffer stay
        // queued.
        st->write_data = {};
        o->complete(fail(ErrorKind::Cancelled));
    };
    pump_write(*s);
}

void ConnImpl::stream_finish(const std::shared_ptr<StreamImpl>& s, OpPtr<Result<void>> op) {
    // A pending write still has bytes to copy, and the end mark must come after them.
    if (s->write_op) return void(op->complete(fail(ErrorKind::Busy)));
    if (s->send_err) return void(op->complete(tl::unexpected(*s->send_err)));
    if (s->send_done || s->fin_queued) return void(op->complete(fail(ErrorKind::StreamClosed)));
    s->fin_queued = true;
    enqueue_send(*s);
    // Reports that the end is queued, not that the remote has received it.
    op->complete({});
}

void ConnImpl::stream_reset(const std::shared_ptr<StreamImpl>& s, std::uint64_t code) {
    if (!s->has_send || s->send_done || state == State::Closed) return;
    if (conn && !s->closed) ngtcp2_conn_shutdown_stream_write(conn, s->id, code);
    s->send_done = true;
    s->send_err = Error{ErrorKind::StreamClosed, code, {}};
    release_send_buffer(*s);
    // The buffered bytes are gone, so all three counters move to the same position: nothing is
    // left to send or to await acknowledgement for.
    s->sbase = s->sent = s->send;
    if (s->write_op) std::exchange(s->write_op, nullptr)->complete(tl::unexpected(*s->send_err));
    ep->mark_dirty(this);
}

void ConnImpl::stream_stop(const std::shared_ptr<StreamImpl>& s, std::uint64_t code) {
    if (!s || !s->has_recv || s->rstopped || state == State::Closed) return;
    s->rstopped = true;
    // Once the remote's end mark has arrived there is nothing left to stop, so only local state
    // changes.
    if (conn && !s->closed && !s->rfin) ngtcp2_conn_shutdown_stream_read(conn, s->id, code);
    std::size_t n = s->rbuffered;
    s->rbuf.clear();
    s->rfront = 0;
    s->rbuffered = 0;
    release_recv(*s, n);
    if (!s->recv_err) s->recv_err = Error{ErrorKind::StreamClosed, code, {}};
    if (s->rkind != StreamImpl::ReadKind::ToEnd) pump_read(*s);
    return_stream_credit(*s);
    ep->mark_dirty(this);
}

void ConnImpl::stream_handle_gone(const std::shared_ptr<StreamImpl>& s, bool send_side) {
    if (state == State::Closed) return;
    // Dropping the send handle ends the stream normally, as stream_finish would. Dropping the
    // receive handle stops the remote, unless everything up to the end was already read.
    if (send_side) {
        if (s->has_send && !s->send_done && !s->fin_queued) {
            s->fin_queued = true;
            enqueue_send(*s);
        }
    } else if (s->has_recv && !s->rstopped && !(s->rfin && s->rbuffered == 0)) {
        stream_stop(s, 0);
    }
}

int ConnImpl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    StreamImpl& s = *it->second;
    std::uint64_t end = offset + len;
    // Frees only pieces that are acknowledged in full. With sbase 0, two pieces of 4096 and an
    // acknowledged end of 6000, the first goes and sbase becomes 4096; the second would end at
    // 8192 and stays.
    while (!s.sbuf.empty() && s.sbase + s.sbuf.front().size() <= end) {
        s.sbase += s.sbuf.front().size();
        uncharge(s, s.sbuf.front().capacity());
        s.sbuf.pop_front();
    }
    if (s.write_op) pump_write(s);
    return 0;
}

int ConnImpl::on_stream_close(std::uint32_t, std::int64_t id, std::uint64_t code) {
    auto it = streams.find(id);
    if (it != streams.end()) {
        auto s = it->second;
        // Set first, because the calls below depend on it: release_recv then leaves the stream's
        // own window alone, and return_stream_credit counts the stream as done.
        s->closed = true;
        if (!s->rfin && !s->recv_err) s->recv_err = Error{ErrorKind::StreamReset, code, {}};
        if (s->has_send && !s->send_done) {
            s->send_done = true;
            // If the end mark was never sent, the sending side was cut short and later writes
            // report that. Otherwise the stream closed normally and no error is recorded.
            if (!s->fin_sent && !s->send_err) s->send_err = Error{ErrorKind::StreamStopped, code, {}};
        }
        if (s->write_op) {
            auto op = std::exchange(s->write_op, nullptr);
            op->complete(tl::unexpected(s->send_err ? *s->send_err : Error{ErrorKind::StreamClosed, code, {}}));
        }
        release_send_buffer(*s);
        pump_read(*s);
        streams.erase(it);
        return_stream_credit(*s);
    }
    return 0;
}

// The remote may open another stream once the application has taken this one and is done with
// it. Streams nobody accepted keep their credit, so a remote cannot pile up streams in the
// incoming queue. ngtcp2 never closes a remote unidirectional stream (its send side is never
// "acknowledged"), so those are counted as done once their receive side has ended here.
void ConnImpl::return_stream_credit(StreamImpl& s) {
    if (s.credit_returned || !s.accepted || !remote_initiated(s.id, server)) return;
    if (conn == nullptr || state == State::Closed) return;
    const bool bidi = (s.id & 2) == 0;
    // A two-way stream is done only when QUIC closes it, as both directions must end. A one-way
    // stream with its end received but 300 bytes unread is not done until they are read or
    // dropped.
    const bool done = s.closed || (!bidi && (s.rstopped || s.recv_err || (s.rfin && s.rbuffered == 0)));
    if (!done) return;
    // Several paths lead here for the same stream; this flag makes sure it returns one credit, not
    // several.
    s.credit_returned = true;
    if (bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
        // Nothing more arrives for it; the handles keep what is left to read.
        streams.erase(s.id);
        ++uni_done;
        // Grants stop at the configured total, after which finished streams are only counted. If
        // both the total and uni_credit are 100, the 99th finished stream changes nothing further
        // and the 100th closes the connection.
        if (uni_credit < ep->cfg.max_remote_uni_streams) {
            ++uni_credit;
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        } else if (uni_done >= uni_credit) {
            // The library keeps state for every finished one-way stream until the connection
            // ends: a connection that has carried this many is replaced by a new one.
            // Closed on a later turn: this may run inside a packet callback.
            asio::post(strand, [self = shared_from_this()] {
                if (self->state != State::Closed) self->close_local(0, "stream ids used up");
            });
            return;
        }
    }
    ep->mark_dirty(this);
}

int ConnImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto it = streams.find(id);
    if (it == streams.end()) return 0;
    auto keep = it->second;  // pump_read may retire the stream
    StreamImpl& s = *keep;
    std::size_t n = s.rbuffered;
    s.rbuf.clear();
    s.rfront = 0;
    s.rbuffered = 0;
    // Only the connection's window is given back; the reset stream will not carry more data, so
    // its own window no longer matters.
    if (n > 0) ngtcp2_conn_extend_max_offset(conn, n);
    // Cleared so that readers see the reset rather than a normal end, now that the unread bytes
    // have been thrown away.
    s.rfin = false;
    s.recv_err = Error{ErrorKind::StreamReset, code, {}};
    pump_read(s);
    return 0;
}

// ---- datagrams ---------------------------------------------------------------------------------

int ConnImpl::on_datagram(const std::uint8_t* data, std::size_t len) {
    Bytes d(data, data + len);
    while (!dgram_ops.empty()) {
        auto op = dgram_ops.front();
        dgram_ops.pop_front();
        if (op->complete(std::move(d))) return 0;
    }
    // With no reader waiting, the datagram is kept and the oldest ones are dropped beyond the
    // limit, as datagrams carry no delivery promise. A limit of 0 keeps none, so only a waiting
    // reader can receive one.
    dgram_in.push_back(std::move(d));
    while (dgram_in.size() > ep->cfg.datagram_recv_queue) dgram_in.pop_front();
    return 0;
}

void ConnImpl::read_datagram(OpPtr<Result<Bytes>> op) {
    // Datagrams that arrived before a close can still be read after it.
    if (!dgram_in.empty()) {
        auto d = std::move(dgram_in.front());
        dgram_in.pop_front();
        op->complete(std::move(d));
        return;
    }
    if (state == State::Closed) {
        op->complete(tl::unexpected(closed_error(*this)));
        return;
    }
    dgram_ops.push_back(op);
    op->on_cancel = [this, w = std::weak_ptr(op)] {
        auto o = w.lock();
        dgram_ops.erase(std::remove(dgram_ops.begin(), dgram_ops.end(), o), dgram_ops.end());
        if (o) o->complete(fail(ErrorKind::Cancelled));
    };
}

Result<void> ConnImpl::queue_datagram(Bytes d) {
    {
        std::lock_guard lock(close_mu);
        if (close_err) return tl::unexpected(*close_err);
    }
    // A negative limit means datagrams cannot be sent at all. With a limit of 1200, a datagram of
    // 1200 bytes passes and one of 1201 is refused.
    std::int64_t limit = max_dgram.load();
    if (limit < 0) return fail(ErrorKind::DatagramsUnsupported);
    if (static_cast<std::int64_t>(d.size()) > limit)
        return fail(ErrorKind::DatagramTooLarge, std::to_string(limit), d.size());
    {
        std::lock_guard lock(dgram_mu);
        dgram_out.push_back(std::move(d));
        while (dgram_out.size() > ep->cfg.datagram_send_queue) dgram_out.pop_front();
    }
    // Only the call that turns the flag on posts a flush; datagrams queued before that flush runs
    // share it. Success therefore means queued, and newer datagrams may still push this one out.
    if (!dgram_flush_posted.exchange(true)) {
        asio::post(strand, [self = shared_from_this()] {
            // Cleared before flushing, so a datagram added during the flush posts another one.
            // Cleared afterwards, that datagram could be left without a flush.
            self->dgram_flush_posted = false;
            self->flush();
        });
    }
    return {};
}

void ConnImpl::wait_closed(OpPtr<Error> op) {
    {
        std::lock_guard lock(close_mu);
        // The check and the queueing happen under one lock, so a close cannot slip in between and
        // leave this op waiting for an event that has passed.
        if (!close_err) {
            closed_ops.push_back(op);
            op->on_cancel = [this, w = std::weak_ptr(op)] {
                auto o = w.lock();
                {
                    std::lock_guard l2(close_mu);
                    closed_ops.erase(std::remove(closed_ops.begin(), closed_ops.end(), o), closed_ops.end());
                }
                if (o) o->complete(Error{ErrorKind::Cancelled, 0, {}});
            };
            return;
        }
    }
    // Runs after the lock is released, because closed_error takes close_mu again.
    op->complete(closed_error(*this));
}

}  // namespace p2p::detail
