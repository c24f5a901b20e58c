// A connection's errors and closing: mapping QUIC and TLS failures to errors, CONNECTION_CLOSE,
// and ending everything that waits on the connection.
#include <algorithm>

#include "platform/log/log.h"
#include "platform/p2p/peer_paths.h"
#include "platform/p2p/quic_internal.h"

namespace p2p::detail {

// ---- errors and closing ----------------------------------------------------------------------

Error ConnImpl::handshake_error_from_remote(const ngtcp2_connection_close_error& ce) const {
    // A null reason pointer is paired with length 0, which gives an empty string.
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
    // This has to come before the numeric checks: an application may choose any code, and its
    // 0x178 would otherwise be read as a TLS alert.
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        return Error{ErrorKind::ApplicationClosed, ce.error_code, reason};
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE)
        return Error{ErrorKind::TimedOut, 0, "idle timeout"};
    if (ce.error_code == NGTCP2_CONNECTION_REFUSED) return Error{ErrorKind::Refused, ce.error_code, reason};
    // QUIC carries a TLS alert as 0x100 plus the alert number, so 0x178 & 0xff gives 120, the
    // alert for no common application protocol.
    if (ce.error_code >= 0x100 && ce.error_code < 0x200) {
        auto alert = ce.error_code & 0xff;
        if (alert == 120) return Error{ErrorKind::AlpnRefused, ce.error_code, alpn.empty() ? reason : alpn};
        return Error{ErrorKind::Handshake, ce.error_code, "remote sent TLS alert " + std::to_string(alert)};
    }
    // QUIC sends this transport code in place of an application close while the handshake is
    // unfinished. The real application code is not on the wire, so 0 is reported.
    if (ce.error_code == NGTCP2_APPLICATION_ERROR) return Error{ErrorKind::ApplicationClosed, 0, reason};
    return Error{ErrorKind::TransportError, ce.error_code, reason};
}

// Every case ends in terminate, which frees conn, so a caller must not use conn after this
// returns. A second error on a closed connection is ignored.
void ConnImpl::handle_error(int rv) {
    if (state == State::Closed || conn == nullptr) return;
    switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
        terminate(Error{ErrorKind::TimedOut, 0, "idle timeout"});
        return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        terminate(Error{ErrorKind::TimedOut, 0, "handshake timed out"});
        return;
    case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error ce{};
        // The remote's close is read out of conn first, because terminate deletes conn.
        ngtcp2_conn_get_connection_close_error(conn, &ce);
        terminate(handshake_error_from_remote(ce));
        return;
    }
    case NGTCP2_ERR_CLOSING:
        terminate(Error{ErrorKind::LocallyClosed, 0, {}});
        return;
    case NGTCP2_ERR_DROP_CONN:
        terminate(Error{ErrorKind::TransportError, 0, "connection dropped"});
        return;
    case NGTCP2_ERR_CRYPTO: {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_connection_close_error ce{};
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
        // The close packet is written while conn still exists; terminate then hands the stored
        // copy to the endpoint for late packets.
        send_close(ce);
        // A wrong key is tested before the alert number, so the caller learns about the identity
        // mismatch and not just the alert it led to.
        if (wrong_key) {
            terminate(Error{ErrorKind::WrongNodeId, 0, short_id(expected_id)});
        } else if (alert == 120) {
            terminate(Error{ErrorKind::AlpnRefused, 0x178, {}});
        } else {
            // Alert 42 is reported as code 0x12a, the same numbering that
            // handshake_error_from_remote takes apart.
            terminate(Error{ErrorKind::Handshake, 0x100u + alert, "TLS alert " + std::to_string(alert)});
        }
        return;
    }
    default: {
        ngtcp2_connection_close_error ce{};
        // The library turns its own negative rv into a QUIC transport code in ce; that code goes
        // both to the peer and into the reported error.
        ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
        send_close(ce);
        logging::debug(kLog, {{"error", ngtcp2_strerror(rv)}}, "closing connection after a protocol error");
        terminate(Error{ErrorKind::TransportError, ce.error_code, ngtcp2_strerror(rv)});
    }
    }
}

// Sends one CONNECTION_CLOSE and keeps its bytes in close_packet. It does not change state, so
// callers follow it with terminate.
void ConnImpl::send_close(const ngtcp2_connection_close_error& ce) {
    if (conn == nullptr) return;
    // A draining connection must stay silent, and one in its closing period has already written
    // its close.
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ce, ep->clock->now_ns());
    // When nothing could be written, close_packet stays as it was, and terminate may then skip the
    // closing period.
    if (n > 0) close_packet.assign(buf, buf + n);
    if (n > 0)
        ep->send_packet(reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                        static_cast<socklen_t>(ps.path.remote.addrlen), buf, static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n), nullptr);
}

void ConnImpl::close_local(std::uint64_t code, std::string_view reason, ErrorKind kind) {
    if (state == State::Closed) return;
    ngtcp2_connection_close_error ce{};
    // The peer gets at most 512 bytes of the reason, while local waiters get the full text. ce may
    // point into reason, which therefore has to live until send_close returns.
    ngtcp2_connection_close_error_set_application_error(
        &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), std::min<std::size_t>(reason.size(), 512));
    send_close(ce);
    terminate(Error{kind, code, std::string(reason)});
}

// The common end of a connection, which runs its body once. State becomes Closed first, so calls
// that come back here from the callbacks below return at once.
void ConnImpl::terminate(Error e) {
    if (state == State::Closed) return;
    // The endpoint's maps drop their references below; self keeps the object alive until the end.
    auto self = shared_from_this();
    bool was_established = state == State::Established;
    state = State::Closed;
    established = false;
    {
        std::lock_guard lock(close_mu);
        close_err = e;
    }
    timer->cancel();
    leave_half_open();
    // With the ids gone from the routing table, late packets fall through to the endpoint's
    // closing entries. This loop must precede the move of cids below.
    for (auto& k : cids) ep->unregister_cid(k);
    if (conn != nullptr && !cids.empty() && !ep->closed) {
        // Late packets for the connection's ids are answered with the CONNECTION_CLOSE again (or
        // swallowed when the remote closed) for three probe time-outs.
        const bool draining = ngtcp2_conn_is_in_draining_period(conn);
        // A draining connection passes empty bytes, since it may not answer. With a probe time-out
        // of 100 ms the entry lasts 300 ms.
        if (!close_packet.empty() || draining)
            ep->enter_closing(std::move(cids), draining ? Bytes{} : std::move(close_packet), remote_sa, remote_len,
                              3 * ngtcp2_conn_get_pto(conn));
    }
    cids.clear();
    close_packet = {};
    ep->track_remote(self, false);
    if (path_attached) ep->peers->detach(*vpath);
    path_attached = false;
    if (was_established) {
        ep->set_connected(remote_id, vpath ? *vpath : remote_ep, false);
        logging::debug(kLog, {{"peer", short_id(remote_id)}, {"reason", to_string(e)}}, "connection closed");
    }
    fail_everything(e);
    if (on_ready) {
        // Moved out and cleared before the call, so it cannot fire twice and the Dial it may own
        // is released.
        auto f = std::move(on_ready);
        on_ready = nullptr;
        f(tl::unexpected(e));
    }
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
    ep->remove_conn(this);
}

void ConnImpl::fail_everything(const Error& e) {
    for (auto& [id, s] : streams) {
        // An error the stream already has is kept, so a reader or writer sees the first cause.
        if (!s->recv_err) s->recv_err = e;
        if (!s->send_err) s->send_err = e;
        s->send_done = true;
        if (s->write_op) {
            s->write_op->complete(tl::unexpected(e));
            s->write_op = nullptr;
        }
        release_send_buffer(*s);
        pump_read(*s);
    }
    streams.clear();
    send_queue.clear();
    budget_waiters.clear();
    incoming_bi.clear();
    incoming_uni.clear();
    for (auto* q : {&accept_bi_ops, &accept_uni_ops, &open_bi_ops, &open_uni_ops}) {
        // The loop walks a local list, so a change to the member list during a completion cannot
        // upset it.
        auto ops = std::move(*q);
        q->clear();
        for (auto& op : ops) op->complete(tl::unexpected(e));
    }
    auto dops = std::move(dgram_ops);
    dgram_ops.clear();
    for (auto& op : dops) op->complete(tl::unexpected(e));
    dgram_in.clear();
    {
        std::lock_guard lock(dgram_mu);
        dgram_out.clear();
    }
    std::deque<OpPtr<Error>> cops;
    {
        std::lock_guard lock(close_mu);
        // Waiters are taken under the lock but completed outside it, so a completion that needs
        // close_mu cannot deadlock.
        cops = std::move(closed_ops);
        closed_ops.clear();
    }
    // For these waiters the error is the awaited value, not a failure.
    for (auto& op : cops) op->complete(e);
}

void ConnImpl::handle_dropped() {
    auto self = shared_from_this();
    // Posted so that the close runs on the strand whichever thread drops the handle; self keeps
    // the connection alive until then.
    asio::post(strand, [self] {
        if (self->state != State::Closed) self->close_local(0, {});
    });
}

}  // namespace p2p::detail
