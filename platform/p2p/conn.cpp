// One QUIC connection driven on the endpoint's strand: packet input, packet output, timers,
// streams, datagrams and closing.
#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/log/log.h"
#include "platform/p2p/packet.h"
#include "platform/p2p/quic_internal.h"

namespace p2p::detail {

namespace {

constexpr const char* kLog = "p2p::endpoint";
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnWindow = 4 << 20;
constexpr std::uint64_t kMaxStreamWindow = 8 << 20;
constexpr std::uint64_t kMaxConnWindow = 16 << 20;
constexpr std::uint64_t kMaxStreams = 128;
constexpr std::uint64_t kSendBufferLimit = 4 << 20;
constexpr std::size_t kChunk = 64 << 10;
constexpr std::size_t kRecvChunk = 64 << 10;
constexpr std::size_t kMaxPacketsPerFlush = 256;
constexpr std::size_t kMaxBurstBytes = 65000;  // below the 65507-byte limit of one UDP send

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t to_ns(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()) * 1'000'000ull; }

void random_fill(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

ConnImpl* self_of(void* user) { return static_cast<ConnImpl*>(user); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

int cb_handshake_completed(ngtcp2_conn*, void* u) {
    self_of(u)->handshake_completed = true;
    return 0;
}
int cb_handshake_confirmed(ngtcp2_conn*, void* u) {
    self_of(u)->handshake_confirmed = true;
    return 0;
}
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* u, void*) {
    return self_of(u)->on_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* u, void*) {
    return self_of(u)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* u) { return self_of(u)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* u, void*) {
    return self_of(u)->on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u, void*) {
    return self_of(u)->on_stream_reset(id, code);
}
int cb_extend_local_streams(ngtcp2_conn*, std::uint64_t, void* u) {
    self_of(u)->opens_pending = true;
    return 0;
}
int cb_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* u, void*) {
    self_of(u)->opens_pending = true;  // also re-checks streams blocked by flow control
    return 0;
}
int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* u) {
    return self_of(u)->on_datagram(data, len);
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* u) {
    return self_of(u)->on_new_cid(cid, token, len);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) { return self_of(u)->on_remove_cid(cid); }

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = cb_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.handshake_completed = cb_handshake_completed;
    cb.handshake_confirmed = cb_handshake_confirmed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.extend_max_local_streams_bidi = cb_extend_local_streams;
    cb.extend_max_local_streams_uni = cb_extend_local_streams;
    cb.extend_max_stream_data = cb_extend_stream_data;
    cb.recv_datagram = cb_recv_datagram;
    return cb;
}

bool large_packets_to(const SocketAddr& a) {
    return a.address().is_loopback() && loopback_large_packets.load();
}

void make_settings(const EndpointConfig& cfg, bool loopback, ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    if (loopback) {
        // The loopback device takes 64 KiB datagrams; elsewhere QUIC's own path MTU probing
        // decides, starting from the safe default.
        s.max_tx_udp_payload_size = kLoopbackPacket;
        s.no_tx_udp_payload_size_shaping = 1;
    }
    s.initial_ts = now_ns();
    s.handshake_timeout = to_ns(cfg.handshake_timeout);
    s.max_window = kMaxConnWindow;
    s.max_stream_window = kMaxStreamWindow;
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // The pacer spaces packets by the RTT estimate: with large loopback packets a 10 ms first
    // guess would slow the handshake down, and a loopback round trip takes microseconds.
    s.initial_rtt = (loopback ? 1 : 10) * NGTCP2_MILLISECONDS;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    p.initial_max_data = kConnWindow;
    p.initial_max_streams_bidi = kMaxStreams;
    p.initial_max_streams_uni = kMaxStreams;
    p.max_idle_timeout = to_ns(cfg.idle_timeout);
    p.max_datagram_frame_size = 65535;
}

std::string cid_key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

bool remote_initiated(std::int64_t id, bool server) { return ((id & 1) == 0) == server; }

}  // namespace

ConnToken::~ConnToken() {
    if (impl) impl->handle_dropped();
}

StreamHandle::~StreamHandle() {
    if (!c || !s) return;
    auto conn = c->impl;
    auto stream = s;
    bool send = send_side;
    auto token = c;  // keeps the connection open until the half is given up
    asio::post(conn->strand, [conn, stream, send, token] { conn->stream_handle_gone(stream, send); });
}

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, bool is_server, std::uint64_t sid)
    : ep(std::move(e)), strand(ep->strand), server(is_server), stable_id(sid), timer(ep->strand) {
    ref.ref.get_conn = get_conn;
    ref.ref.user_data = this;
    ref.verifier = this;
}

ConnImpl::~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

ngtcp2_path ConnImpl::path_for(const sockaddr* remote, socklen_t len) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa);
    p.local.addrlen = local_len;
    p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote));
    p.remote.addrlen = len;
    return p;
}

Result<void> ConnImpl::init_client(const SocketAddr& remote, const NodeId& expected, const std::string& alpn_) {
    auto* sock = ep->sock_for(remote.protocol().family());
    if (sock == nullptr) return fail(ErrorKind::NoAddress, "no socket for the address family of " + remote.address().to_string());
    expected_id = expected;
    local_sa = sock->local_sa;
    local_len = sock->local_len;
    std::memcpy(&remote_sa, remote.data(), remote.size());
    remote_len = static_cast<socklen_t>(remote.size());
    remote_ep = remote;
    loopback = large_packets_to(remote);

    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = kConnectionIdLength;
    scid.datalen = kConnectionIdLength;
    random_fill(dcid.data, dcid.datalen);
    random_fill(scid.data, scid.datalen);
    auto cb = make_callbacks(false);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    make_settings(ep->cfg, loopback, s, p);
    auto path = path_for(reinterpret_cast<sockaddr*>(&remote_sa), remote_len);
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
    if (rv != 0) return fail(ErrorKind::Internal, ngtcp2_strerror(rv));
    tls = ep->tls->new_session(false, {alpn_}, &ref);
    if (tls == nullptr) return fail(ErrorKind::Tls, "cannot start a TLS session for ALPN " + alpn_);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    if (ep->cfg.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(ep->cfg.keep_alive));
    ep->register_cid(scid.data, scid.datalen, shared_from_this());
    cids.push_back(cid_key(scid.data, scid.datalen));
    return {};
}

Result<void> ConnImpl::init_server(const SocketAddr& remote, const ngtcp2_pkt_hd& hd) {
    auto* sock = ep->sock_for(remote.protocol().family());
    if (sock == nullptr) return fail(ErrorKind::Internal, "no socket");
    local_sa = sock->local_sa;
    local_len = sock->local_len;
    std::memcpy(&remote_sa, remote.data(), remote.size());
    remote_len = static_cast<socklen_t>(remote.size());
    remote_ep = remote;
    loopback = large_packets_to(remote);

    ngtcp2_cid scid{};
    scid.datalen = kConnectionIdLength;
    random_fill(scid.data, scid.datalen);
    auto cb = make_callbacks(true);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    make_settings(ep->cfg, loopback, s, p);
    p.original_dcid = hd.dcid;
    auto path = path_for(reinterpret_cast<sockaddr*>(&remote_sa), remote_len);
    int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
    if (rv != 0) return fail(ErrorKind::Internal, ngtcp2_strerror(rv));
    tls = ep->tls->new_session(true, ep->current_alpns(), &ref);
    if (tls == nullptr) return fail(ErrorKind::Tls, "cannot start a TLS session");
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    if (ep->cfg.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(ep->cfg.keep_alive));
    auto self = shared_from_this();
    ep->register_cid(scid.data, scid.datalen, self);
    cids.push_back(cid_key(scid.data, scid.datalen));
    ep->register_cid(hd.dcid.data, hd.dcid.datalen, self);
    cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    return {};
}

bool ConnImpl::verify_peer(const NodeId& key) {
    if (server) {
        remote_id = key;
        return true;
    }
    if (key != expected_id) {
        wrong_key = true;
        logging::debug(kLog, {{"expected", short_id(expected_id)}, {"presented", short_id(key)}},
                       "remote presented a different node id");
        return false;
    }
    remote_id = key;
    return true;
}

// ---- packet input ----------------------------------------------------------------------------

void ConnImpl::on_packet(const SocketAddr& from, const std::uint8_t* data, std::size_t n) {
    if (conn == nullptr) return;
    auto path = path_for(from.data(), static_cast<socklen_t>(from.size()));
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ns());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    ep->mark_dirty(this);
}

void ConnImpl::after_io() {
    if (state == State::Closed) return;
    if (state == State::Handshaking) {
        if ((server && handshake_completed) || (!server && handshake_confirmed)) {
            state = State::Established;
            alpn = selected_alpn(tls);
            established = true;
            update_stats();
            ep->set_connected(remote_id, remote_ep, true);
            logging::debug(kLog, {{"peer", short_id(remote_id)}, {"alpn", alpn}, {"incoming", server}},
                           "connection established");
            if (server) {
                ep->deliver_incoming(shared_from_this());
            } else if (on_ready) {
                auto f = std::move(on_ready);
                on_ready = nullptr;
                f({});
            }
            if (state == State::Closed) return;
        }
    }
    if (opens_pending) {
        opens_pending = false;
        retry_opens();
        auto b = std::move(blocked);
        blocked.clear();
        for (auto& w : b)
            if (auto s = w.lock()) enqueue_send(*s);
    }
    update_stats();
}

void ConnImpl::update_stats() {
    if (conn == nullptr) return;
    ngtcp2_conn_stat st{};
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.first_rtt_sample_ts != UINT64_MAX && st.smoothed_rtt > 0) rtt_ns = st.smoothed_rtt;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
    std::int64_t limit = -1;
    if (rp != nullptr && rp->max_datagram_frame_size > 3) {
        std::int64_t frame = static_cast<std::int64_t>(rp->max_datagram_frame_size) - 3;
        std::int64_t udp = static_cast<std::int64_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
        // short header, connection id, packet number and AEAD tag, then the frame header
        std::int64_t room = udp - 1 - static_cast<std::int64_t>(NGTCP2_MAX_CIDLEN) - 4 - 16 - 3;
        limit = std::max<std::int64_t>(0, std::min(frame, room));
    }
    max_dgram = limit;
}

// ---- packet output ---------------------------------------------------------------------------

// Writes the next packet into `buf` (at most `len` bytes): queued datagrams first, then stream
// data, then whatever QUIC itself has to send. Returns its size, 0 when there is nothing to send
// now, or -1 when the connection ended.
ngtcp2_ssize ConnImpl::write_one(std::uint8_t* buf, std::size_t len, ngtcp2_path_storage& ps, std::uint64_t ts) {
    const std::int64_t dgram_limit = max_dgram.load();
    for (;;) {
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize nwrite = 0;

        Bytes dg;
        bool have_dg = false;
        {
            std::lock_guard lock(dgram_mu);
            if (!dgram_out.empty()) {
                have_dg = true;
                dg = std::move(dgram_out.front());
                dgram_out.pop_front();
            }
        }
        if (have_dg) {
            if (dgram_limit < 0 || static_cast<std::int64_t>(dg.size()) > dgram_limit) continue;  // no longer fits
            int accepted = 0;
            ngtcp2_vec v{dg.data(), dg.size()};
            nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, len, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, dg.empty() ? 0 : 1, ts);
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) continue;
                handle_error(static_cast<int>(nwrite));
                return -1;
            }
            if (!accepted) {
                std::lock_guard lock(dgram_mu);
                dgram_out.push_front(std::move(dg));
            }
        } else if (!send_queue.empty()) {
            std::int64_t id = send_queue.front();
            auto it = streams.find(id);
            if (it == streams.end() || !it->second->wants_send()) {
                if (it != streams.end()) it->second->in_send_queue = false;
                send_queue.pop_front();
                continue;
            }
            StreamImpl& s = *it->second;
            ngtcp2_vec vec[8];
            std::size_t nvec = 0;
            std::uint64_t pos = s.sent - s.sbase;
            std::uint64_t total = 0;
            for (auto& chunk : s.sbuf) {
                if (pos >= chunk.size()) {
                    pos -= chunk.size();
                    continue;
                }
                if (nvec == 8) break;
                vec[nvec].base = chunk.data() + pos;
                vec[nvec].len = chunk.size() - pos;
                total += vec[nvec].len;
                ++nvec;
                pos = 0;
            }
            bool fin = s.fin_queued && s.sent + total == s.send;
            ngtcp2_ssize ndatalen = -1;
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, len, &ndatalen,
                                               fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, id,
                                               vec, nvec, ts);
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    s.in_send_queue = false;
                    send_queue.pop_front();
                    blocked.push_back(it->second);
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    // The remote asked us to stop sending (QUIC has reset the stream already).
                    s.in_send_queue = false;
                    s.send_done = true;
                    if (!s.send_err) s.send_err = Error{ErrorKind::StreamStopped, 0, {}};
                    if (s.write_op) std::exchange(s.write_op, nullptr)->complete(tl::unexpected(*s.send_err));
                    send_queue.pop_front();
                    continue;
                }
                handle_error(static_cast<int>(nwrite));
                return -1;
            }
            if (ndatalen >= 0) {
                s.sent += static_cast<std::uint64_t>(ndatalen);
                if (fin && s.sent == s.send) s.fin_sent = true;
            }
            send_queue.pop_front();
            if (s.wants_send()) {
                send_queue.push_back(id);
            } else {
                s.in_send_queue = false;
            }
        } else {
            nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, len, ts);
            if (nwrite < 0) {
                handle_error(static_cast<int>(nwrite));
                return -1;
            }
        }
        return nwrite;
    }
}

void ConnImpl::flush() {
    if (conn == nullptr || state == State::Closed) return;
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    auto* sock = ep->sock_for(reinterpret_cast<sockaddr*>(&remote_sa)->sa_family);
    if (sock == nullptr) return;
    if (sock->blocked) {
        sock->wait_for_send(weak_from_this());
        return;
    }
    const std::uint64_t ts = now_ns();
    const std::size_t pkt_cap = loopback ? kLoopbackPacket : kMaxPacket;
    const std::size_t pkt_max =
        std::clamp<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1200, pkt_cap);
    // Packets of one burst go out in one system call (one GSO send where the kernel has it);
    // the burst is what the pacer allows at once and what one UDP send can carry.
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    const std::size_t burst = std::clamp<std::size_t>(quantum / pkt_max, 1, std::min(kMaxBurst, kMaxBurstBytes / pkt_max));
    std::uint8_t* buf = ep->tx_buf.data();
    std::size_t total = 0;
    bool more = true;
    while (more) {
        std::size_t off = 0, count = 0, seg = 0;
        sockaddr_storage dest{};
        socklen_t dest_len = 0;
        bool sent_ok = true;
        for (;;) {
            ngtcp2_path_storage ps;
            ngtcp2_ssize n = write_one(buf + off, pkt_cap, ps, ts);
            if (n < 0) return;  // the connection ended
            if (n == 0) {
                more = false;
                break;
            }
            const auto* to = ps.path.remote.addr;
            const auto to_len = static_cast<socklen_t>(ps.path.remote.addrlen);
            auto un = static_cast<std::size_t>(n);
            if (count > 0 && (un > seg || to_len != dest_len || std::memcmp(to, &dest, to_len) != 0)) {
                // Does not fit the burst: send what we have and start a new one with this packet.
                sent_ok = ep->send_batch(reinterpret_cast<const sockaddr*>(&dest), dest_len, buf, off, seg, this);
                ngtcp2_conn_update_pkt_tx_time(conn, ts);
                total += count;
                std::memmove(buf, buf + off, un);
                off = count = 0;
                if (!sent_ok) {
                    // The packet just written is lost to the socket; QUIC will resend its content.
                    more = false;
                    break;
                }
            }
            if (count == 0) {
                seg = un;
                std::memcpy(&dest, to, to_len);
                dest_len = to_len;
            }
            off += un;
            ++count;
            if (un < seg || count >= burst) break;
        }
        if (count > 0 && sent_ok) {
            sent_ok = ep->send_batch(reinterpret_cast<const sockaddr*>(&dest), dest_len, buf, off, seg, this);
            ngtcp2_conn_update_pkt_tx_time(conn, ts);
            total += count;
            if (!sent_ok) more = false;
        }
        if (more && total >= kMaxPacketsPerFlush) {
            ep->mark_dirty(this);  // let other connections have a turn
            break;
        }
    }
    arm_timer();
}

void ConnImpl::arm_timer() {
    if (conn == nullptr) return;
    std::uint64_t exp = ngtcp2_conn_get_expiry(conn);
    // Re-arming costs a system call, and the expiry moves with almost every packet. A wait that
    // ends no later than needed is kept: when it fires early, on_timer finds nothing due and
    // arms again. Nothing due at all leaves a pending wait to fire once for nothing.
    if (exp == UINT64_MAX) return;
    if (timer_at != UINT64_MAX && timer_at <= exp) return;
    timer_at = exp;
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
    timer.async_wait([w = weak_from_this(), exp](const std::error_code& ec) {
        if (ec) return;
        auto c = w.lock();
        if (c && c->timer_at == exp) c->on_timer();
    });
}

void ConnImpl::on_timer() {
    timer_at = UINT64_MAX;
    if (conn == nullptr) return;
    const std::uint64_t now = now_ns();
    if (ngtcp2_conn_get_expiry(conn) <= now) {
        int rv = ngtcp2_conn_handle_expiry(conn, now);
        if (rv != 0) {
            handle_error(rv);
            return;
        }
    }
    flush();
}

// ---- errors and closing ----------------------------------------------------------------------

Error ConnImpl::handshake_error_from_remote(const ngtcp2_connection_close_error& ce) const {
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        return Error{ErrorKind::ApplicationClosed, ce.error_code, reason};
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE)
        return Error{ErrorKind::TimedOut, 0, "idle timeout"};
    if (ce.error_code == NGTCP2_CONNECTION_REFUSED) return Error{ErrorKind::Refused, ce.error_code, reason};
    if (ce.error_code >= 0x100 && ce.error_code < 0x200) {
        auto alert = ce.error_code & 0xff;
        if (alert == 120) return Error{ErrorKind::AlpnRefused, ce.error_code, alpn.empty() ? reason : alpn};
        return Error{ErrorKind::Handshake, ce.error_code, "remote sent TLS alert " + std::to_string(alert)};
    }
    if (ce.error_code == NGTCP2_APPLICATION_ERROR) return Error{ErrorKind::ApplicationClosed, 0, reason};
    return Error{ErrorKind::TransportError, ce.error_code, reason};
}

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
        send_close(ce);
        if (wrong_key) {
            terminate(Error{ErrorKind::WrongNodeId, 0, short_id(expected_id)});
        } else if (alert == 120) {
            terminate(Error{ErrorKind::AlpnRefused, 0x178, {}});
        } else {
            terminate(Error{ErrorKind::Handshake, 0x100u + alert, "TLS alert " + std::to_string(alert)});
        }
        return;
    }
    default: {
        ngtcp2_connection_close_error ce{};
        ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
        send_close(ce);
        logging::debug(kLog, {{"error", ngtcp2_strerror(rv)}}, "closing connection after a protocol error");
        terminate(Error{ErrorKind::TransportError, ce.error_code, ngtcp2_strerror(rv)});
    }
    }
}

void ConnImpl::send_close(const ngtcp2_connection_close_error& ce) {
    if (conn == nullptr) return;
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ce, now_ns());
    if (n > 0)
        ep->send_packet(reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                        static_cast<socklen_t>(ps.path.remote.addrlen), buf, static_cast<std::size_t>(n), nullptr);
}

void ConnImpl::close_local(std::uint64_t code, std::string_view reason, ErrorKind kind) {
    if (state == State::Closed) return;
    ngtcp2_connection_close_error ce{};
    ngtcp2_connection_close_error_set_application_error(
        &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), std::min<std::size_t>(reason.size(), 512));
    send_close(ce);
    terminate(Error{kind, code, std::string(reason)});
}

void ConnImpl::terminate(Error e) {
    if (state == State::Closed) return;
    auto self = shared_from_this();
    bool was_established = state == State::Established;
    state = State::Closed;
    established = false;
    {
        std::lock_guard lock(close_mu);
        close_err = e;
    }
    timer.cancel();
    for (auto& k : cids) ep->unregister_cid(k);
    cids.clear();
    if (was_established) {
        ep->set_connected(remote_id, remote_ep, false);
        logging::debug(kLog, {{"peer", short_id(remote_id)}, {"reason", to_string(e)}}, "connection closed");
    }
    fail_everything(e);
    if (on_ready) {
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
        if (!s->recv_err) s->recv_err = e;
        if (!s->send_err) s->send_err = e;
        s->send_done = true;
        if (s->write_op) {
            s->write_op->complete(tl::unexpected(e));
            s->write_op = nullptr;
        }
        pump_read(*s);
    }
    streams.clear();
    send_queue.clear();
    incoming_bi.clear();
    incoming_uni.clear();
    for (auto* q : {&accept_bi_ops, &accept_uni_ops, &open_bi_ops, &open_uni_ops}) {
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
        cops = std::move(closed_ops);
        closed_ops.clear();
    }
    for (auto& op : cops) op->complete(e);
}

void ConnImpl::handle_dropped() {
    auto self = shared_from_this();
    asio::post(strand, [self] {
        if (self->state != State::Closed) self->close_local(0, {});
    });
}

// ---- streams -------------------------------------------------------------------------------------

std::shared_ptr<StreamImpl> ConnImpl::make_stream(std::int64_t id) {
    auto s = std::make_shared<StreamImpl>();
    s->id = id;
    bool bidi = (id & 2) == 0;
    bool remote = remote_initiated(id, server);
    s->has_send = bidi || !remote;
    s->has_recv = bidi || remote;
    s->conn = weak_from_this();
    streams[id] = s;
    return s;
}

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
    if (waiters.empty()) {
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
        if (rv == 0) {
            op->complete(make_stream(id));
            return;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            op->complete(fail(ErrorKind::Internal, ngtcp2_strerror(rv)));
            return;
        }
    }
    waiters.push_back(op);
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
            if (rv != 0) break;
            auto op = q.front();
            q.pop_front();
            if (!op->complete(make_stream(id))) streams.erase(id);
        }
    }
}

void ConnImpl::accept_stream(bool bidi, OpPtr<Result<std::shared_ptr<StreamImpl>>> op) {
    auto& q = bidi ? incoming_bi : incoming_uni;
    if (!q.empty()) {
        auto s = q.front();
        q.pop_front();
        s->accepted = true;
        op->complete(s);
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
    if (!remote_initiated(id, server)) return 0;
    auto s = make_stream(id);
    bool bidi = (id & 2) == 0;
    auto& waiters = bidi ? accept_bi_ops : accept_uni_ops;
    while (!waiters.empty()) {
        auto op = waiters.front();
        waiters.pop_front();
        s->accepted = true;
        if (op->complete(s)) return 0;
        s->accepted = false;
    }
    (bidi ? incoming_bi : incoming_uni).push_back(s);
    return 0;
}

int ConnImpl::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second->rstopped || it->second->recv_err) {
        // Nobody reads this stream any more: hand the credit straight back.
        if (len > 0) {
            ngtcp2_conn_extend_max_stream_offset(conn, id, len);
            ngtcp2_conn_extend_max_offset(conn, len);
        }
        return 0;
    }
    auto keep = it->second;  // pump_read may retire the stream
    StreamImpl& s = *keep;
    if (len > 0) {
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
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rfin = true;
    pump_read(s);
    return 0;
}

void ConnImpl::release_recv(StreamImpl& s, std::size_t n) {
    if (n == 0 || conn == nullptr) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    ep->mark_dirty(this);
}

namespace {
// Hands up to `max` bytes from the front of the receive buffer to `sink(data, n)`, piece by piece.
template <class Sink>
std::size_t drain(StreamImpl& s, std::size_t max, Sink&& sink) {
    std::size_t done = 0;
    while (done < max && !s.rbuf.empty()) {
        auto& f = s.rbuf.front();
        std::size_t n = std::min(max - done, f.size() - s.rfront);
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
    pump_read_ops(s);
    return_stream_credit(s);
}

void ConnImpl::pump_read_ops(StreamImpl& s) {
    using K = StreamImpl::ReadKind;
    switch (s.rkind) {
    case K::None:
        return;
    case K::Exact: {
        std::size_t n = take(s, s.rexact.data() + s.rdone, s.rexact.size() - s.rdone);
        s.rdone += n;
        release_recv(s, n);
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
            op->complete(std::optional<Bytes>());
        } else if (s.recv_err) {
            s.rkind = K::None;
            auto op = std::move(s.rop_chunk);
            op->complete(tl::unexpected(*s.recv_err));
        }
        return;
    }
    case K::ToEnd: {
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
                        if (self->conn == nullptr) return;
                        ngtcp2_conn_shutdown_stream_read(self->conn, id, 0);
                        self->ep->mark_dirty(self.get());
                    });
                }
            }
            Error e{ErrorKind::TooLong, s.rmax, {}};
            if (!s.recv_err) s.recv_err = e;
            op->complete(tl::unexpected(e));
            return;
        }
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
        if (!st || st->rkind == K::None) return;
        st->rkind = K::None;
        if (st->rop_exact) std::exchange(st->rop_exact, nullptr)->complete(fail(ErrorKind::Cancelled));
        if (st->rop_end) std::exchange(st->rop_end, nullptr)->complete(fail(ErrorKind::Cancelled));
        if (st->rop_chunk) std::exchange(st->rop_chunk, nullptr)->complete(fail(ErrorKind::Cancelled));
        st->racc.clear();
    };
    if (e) e->on_cancel = cancel;
    if (t) t->on_cancel = cancel;
    if (c) c->on_cancel = cancel;
    if (s->rstopped && !s->recv_err) s->recv_err = Error{ErrorKind::StreamClosed, 0, {}};
    pump_read(*s);
}

void ConnImpl::enqueue_send(StreamImpl& s) {
    if (s.in_send_queue || !s.wants_send()) return;
    s.in_send_queue = true;
    send_queue.push_back(s.id);
    ep->mark_dirty(this);
}

void ConnImpl::pump_write(StreamImpl& s) {
    if (!s.write_op) return;
    while (s.write_done < s.write_data.size() && s.send_buffered() < kSendBufferLimit) {
        std::size_t n = std::min<std::size_t>(s.write_data.size() - s.write_done, kSendBufferLimit - s.send_buffered());
        const std::uint8_t* src = s.write_data.data() + s.write_done;
        if (!s.sbuf.empty() && s.sbuf.back().capacity() - s.sbuf.back().size() > 0) {
            auto& b = s.sbuf.back();
            n = std::min(n, b.capacity() - b.size());
            b.insert(b.end(), src, src + n);  // within capacity: earlier bytes stay put
        } else {
            n = std::min(n, kChunk);
            Bytes b;
            b.reserve(kChunk);
            b.assign(src, src + n);
            s.sbuf.push_back(std::move(b));
        }
        s.write_done += n;
        s.send += n;
    }
    if (s.write_done == s.write_data.size()) {
        auto op = std::move(s.write_op);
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
    if (d.empty()) return void(op->complete({}));
    s->write_op = op;
    s->write_data = d;
    s->write_done = 0;
    op->on_cancel = [w = std::weak_ptr(s)] {
        auto st = w.lock();
        if (!st || !st->write_op) return;
        auto o = std::exchange(st->write_op, nullptr);
        st->write_data = {};
        o->complete(fail(ErrorKind::Cancelled));
    };
    pump_write(*s);
}

void ConnImpl::stream_finish(const std::shared_ptr<StreamImpl>& s, OpPtr<Result<void>> op) {
    if (s->write_op) return void(op->complete(fail(ErrorKind::Busy)));
    if (s->send_err) return void(op->complete(tl::unexpected(*s->send_err)));
    if (s->send_done || s->fin_queued) return void(op->complete(fail(ErrorKind::StreamClosed)));
    s->fin_queued = true;
    enqueue_send(*s);
    op->complete({});
}

void ConnImpl::stream_reset(const std::shared_ptr<StreamImpl>& s, std::uint64_t code) {
    if (!s->has_send || s->send_done || state == State::Closed) return;
    if (conn && !s->closed) ngtcp2_conn_shutdown_stream_write(conn, s->id, code);
    s->send_done = true;
    s->send_err = Error{ErrorKind::StreamClosed, code, {}};
    s->sbuf.clear();
    s->sbase = s->sent = s->send;
    if (s->write_op) std::exchange(s->write_op, nullptr)->complete(tl::unexpected(*s->send_err));
    ep->mark_dirty(this);
}

void ConnImpl::stream_stop(const std::shared_ptr<StreamImpl>& s, std::uint64_t code) {
    if (!s || !s->has_recv || s->rstopped || state == State::Closed) return;
    s->rstopped = true;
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
    while (!s.sbuf.empty() && s.sbase + s.sbuf.front().size() <= end) {
        s.sbase += s.sbuf.front().size();
        s.sbuf.pop_front();
    }
    if (s.write_op) pump_write(s);
    return 0;
}

int ConnImpl::on_stream_close(std::uint32_t, std::int64_t id, std::uint64_t code) {
    auto it = streams.find(id);
    if (it != streams.end()) {
        auto s = it->second;
        s->closed = true;
        if (!s->rfin && !s->recv_err) s->recv_err = Error{ErrorKind::StreamReset, code, {}};
        if (s->has_send && !s->send_done) {
            s->send_done = true;
            if (!s->fin_sent && !s->send_err) s->send_err = Error{ErrorKind::StreamStopped, code, {}};
        }
        if (s->write_op) {
            auto op = std::exchange(s->write_op, nullptr);
            op->complete(tl::unexpected(s->send_err ? *s->send_err : Error{ErrorKind::StreamClosed, code, {}}));
        }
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
    const bool done = s.closed || (!bidi && (s.rstopped || s.recv_err || (s.rfin && s.rbuffered == 0)));
    if (!done) return;
    s.credit_returned = true;
    if (bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
        // Nothing more arrives for it; the handles keep what is left to read.
        streams.erase(s.id);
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
    if (n > 0) ngtcp2_conn_extend_max_offset(conn, n);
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
    dgram_in.push_back(std::move(d));
    while (dgram_in.size() > ep->cfg.datagram_recv_queue) dgram_in.pop_front();
    return 0;
}

void ConnImpl::read_datagram(OpPtr<Result<Bytes>> op) {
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
    std::int64_t limit = max_dgram.load();
    if (limit < 0) return fail(ErrorKind::DatagramsUnsupported);
    if (static_cast<std::int64_t>(d.size()) > limit)
        return fail(ErrorKind::DatagramTooLarge, std::to_string(limit), d.size());
    {
        std::lock_guard lock(dgram_mu);
        dgram_out.push_back(std::move(d));
        while (dgram_out.size() > ep->cfg.datagram_send_queue) dgram_out.pop_front();
    }
    if (!dgram_flush_posted.exchange(true)) {
        asio::post(strand, [self = shared_from_this()] {
            self->dgram_flush_posted = false;
            self->flush();
        });
    }
    return {};
}

void ConnImpl::wait_closed(OpPtr<Error> op) {
    {
        std::lock_guard lock(close_mu);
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
    op->complete(closed_error(*this));
}

// ---- connection ids ----------------------------------------------------------------------------

int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    cid->datalen = len;
    random_fill(cid->data, len);
    random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    ep->register_cid(cid->data, len, shared_from_this());
    cids.push_back(cid_key(cid->data, len));
    return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
    auto k = cid_key(cid->data, cid->datalen);
    ep->unregister_cid(k);
    cids.erase(std::remove(cids.begin(), cids.end(), k), cids.end());
    return 0;
}

}  // namespace p2p::detail
