// One QUIC connection driven on the endpoint's strand: packet input, packet output, timers,
// streams, datagrams and closing.
#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/log/log.h"
#include "platform/p2p/packet.h"
#include "platform/p2p/on_strand.h"
#include "platform/p2p/peer_paths.h"

namespace p2p::detail {

namespace {

// Ceilings up to which ngtcp2 may grow the receive windows on its own: 8 MiB for one stream and 16
// MiB for the whole connection.
constexpr std::uint64_t kMaxStreamWindow = 8 << 20;
constexpr std::uint64_t kMaxConnWindow = 16 << 20;
// Compared between bursts, so a flush can pass this count by up to one burst before it yields.
constexpr std::size_t kMaxPacketsPerFlush = 256;
constexpr std::size_t kMaxBurstBytes = 65000;  // below the 65507-byte limit of one UDP send

std::uint64_t to_ns(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()) * 1'000'000ull; }

void random_fill(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

ConnImpl* self_of(void* user) { return static_cast<ConnImpl*>(user); }

// The TLS glue finds the ngtcp2 connection through this. It reads `conn` at call time, from the
// `this` that the constructor put in user_data.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

// Only leaves a flag: this runs inside an ngtcp2 call, where packets must not be written. after_io
// acts on the flag later.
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
// New stream credit from the remote is handled the same way: after_io sees the flag and retries
// the opens that were waiting.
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

// The roles differ only in how the handshake starts: the client produces the first Initial and may
// be sent a Retry, while the server reacts to that Initial. Crypto work goes to ngtcp2's own
// helpers, and the cb_ functions above forward the rest to the ConnImpl passed as user data.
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

// Fills both structures from their library defaults first, since the default calls overwrite
// everything set before them. `loopback` and `relayable` come from use_path, which has to run
// earlier.
void make_settings(const EndpointConfig& cfg, bool loopback, bool relayable, std::uint64_t now, ngtcp2_settings& s,
                   ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    // A path that may move between a relay and a direct route keeps the safe packet size: a size
    // probed on one could be lost on the other without QUIC seeing the change.
    if (relayable && !loopback) s.no_pmtud = 1;
    if (loopback) {
        // The loopback device takes 64 KiB datagrams; elsewhere QUIC's own path MTU probing
        // decides, starting from the safe default.
        s.max_tx_udp_payload_size = kLoopbackPacket;
        s.no_tx_udp_payload_size_shaping = 1;
    }
    // Timestamps passed to ngtcp2 later must come from this same clock and not lie before this
    // one.
    s.initial_ts = now;
    s.handshake_timeout = to_ns(cfg.handshake_timeout);
    s.max_window = kMaxConnWindow;
    s.max_stream_window = kMaxStreamWindow;
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // The pacer spaces packets by the RTT estimate: with large loopback packets a 10 ms first
    // guess would slow the handshake down, and a loopback round trip takes microseconds.
    s.initial_rtt = (loopback ? 1 : 10) * NGTCP2_MILLISECONDS;
    ngtcp2_transport_params_default(&p);
    // `local` covers bidirectional streams this side opens; `remote` and `uni` cover streams the
    // peer opens, which start with the separate kQueuedStreamWindow.
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kQueuedStreamWindow;
    p.initial_max_stream_data_uni = kQueuedStreamWindow;
    p.initial_max_data = kConnWindow;
    p.initial_max_streams_bidi = kMaxStreams;
    // The constructor derives uni_credit with the same formula, so a change to one belongs in the
    // other.
    p.initial_max_streams_uni = std::min<std::uint64_t>(kMaxStreams, cfg.max_remote_uni_streams);
    p.max_idle_timeout = to_ns(cfg.idle_timeout);
    // A non-zero value is what tells the remote that we accept datagrams at all; 65535 puts no
    // practical limit on their size.
    p.max_datagram_frame_size = 65535;
}

// The length is passed explicitly because connection ids are raw bytes and may contain zeros.
std::string cid_key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

ConnToken::~ConnToken() {
    if (impl) impl->handle_dropped();
}

// The stream state belongs to the strand, while a handle may be destroyed elsewhere, so giving up
// the half is posted rather than done here. The captured copies keep the connection and the stream
// alive until it runs. A handle without a connection or stream has nothing to give up.
StreamHandle::~StreamHandle() {
    if (!c || !s) return;
    auto conn = c->impl;
    auto stream = s;
    bool send = send_side;
    auto token = c;  // keeps the connection open until the half is given up
    asio::post(conn->strand, [conn, stream, send, token] { conn->stream_handle_gone(stream, send); });
}

// `e` has been moved from once `ep` is set, so the later initialisers read the members. This needs
// `ep` declared before `strand`, and `strand` before `timer`.
ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, bool is_server, std::uint64_t sid)
    : ep(std::move(e)), strand(ep->strand), server(is_server), stable_id(sid), timer(ep->clock->make_timer(strand)) {
    uni_credit = std::min<std::uint64_t>(kMaxStreams, ep->cfg.max_remote_uni_streams);
    ref.ref.get_conn = get_conn;
    // These raw pointers back to the object hold because `ref` is part of it and ends with it.
    ref.ref.user_data = this;
    ref.verifier = this;
}

// Either pointer can be null after a setup that failed part way, for example `conn` set but `tls`
// missing. `conn` goes first because it was given `tls` as its native handle.
ConnImpl::~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

// Copies no address: the result points into local_sa and at the caller's `remote`, and is valid
// only while both stay in place.
ngtcp2_path ConnImpl::path_for(const sockaddr* remote, socklen_t len) {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa);
    p.local.addrlen = local_len;
    p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote));
    p.remote.addrlen = len;
    return p;
}

// Ids are registered only once both the QUIC connection and the TLS session exist, so a failed
// setup leaves no entry behind in the endpoint; what was created by then is freed by the
// destructor. `expected` is kept for verify_peer, which compares it with the key the remote
// presents.
Result<void> ConnImpl::init_client(const SocketAddr& remote, const NodeId& expected, const std::string& alpn_) {
    auto local = ep->local_for(remote);
    if (!local) return fail(ErrorKind::NoAddress, "no socket for the address family of " + remote.address().to_string());
    expected_id = expected;
    to_sockaddr(*local, local_sa, local_len);
    std::memcpy(&remote_sa, remote.data(), remote.size());
    remote_len = static_cast<socklen_t>(remote.size());
    remote_ep = remote;
    // Has to come after remote_ep is set, because it may replace it with a direct address, and
    // before make_settings, which needs `loopback` and `vpath`.
    use_path(remote);

    ngtcp2_cid dcid{}, scid{};
    // The server's id is not known yet, so the first Initial is addressed to a random one. Only
    // `scid` is registered below, since that is the id the server's packets will carry.
    dcid.datalen = kConnectionIdLength;
    scid.datalen = kConnectionIdLength;
    random_fill(dcid.data, dcid.datalen);
    random_fill(scid.data, scid.datalen);
    auto cb = make_callbacks(false);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    make_settings(ep->cfg, loopback, vpath.has_value(), ep->clock->now_ns(), s, p);
    auto path = path_for(reinterpret_cast<sockaddr*>(&remote_sa), remote_len);
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
    if (rv != 0) return fail(ErrorKind::Internal, ngtcp2_strerror(rv));
    tls = ep->tls->new_session(false, {alpn_}, &ref);
    if (tls == nullptr) return fail(ErrorKind::Tls, "cannot start a TLS session for ALPN " + alpn_);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    // A keep-alive of zero leaves ngtcp2's default in place, which sends none.
    if (ep->cfg.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(ep->cfg.keep_alive));
    ep->register_cid(scid.data, scid.datalen, shared_from_this());
    cids.push_back(cid_key(scid.data, scid.datalen));
    ep->track_remote(shared_from_this(), true);
    attach_path();
    return {};
}

// Builds the server half from the client's first packet header. `odcid` is non-null only when
// admit has verified a Retry token, and it then holds the id the client used before the Retry.
Result<void> ConnImpl::init_server(const SocketAddr& remote, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
    auto local = ep->local_for(remote);
    if (!local) return fail(ErrorKind::Internal, "no socket");
    to_sockaddr(*local, local_sa, local_len);
    std::memcpy(&remote_sa, remote.data(), remote.size());
    remote_len = static_cast<socklen_t>(remote.size());
    remote_ep = remote;
    use_path(remote);

    ngtcp2_cid scid{};
    scid.datalen = kConnectionIdLength;
    random_fill(scid.data, scid.datalen);
    auto cb = make_callbacks(true);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    make_settings(ep->cfg, loopback, vpath.has_value(), ep->clock->now_ns(), s, p);
    if (odcid != nullptr) {
        // The client came back with a Retry token: its first id is in the token, the one it
        // uses now is the id our Retry gave it.
        p.original_dcid = *odcid;
        p.retry_scid = hd.dcid;
        p.retry_scid_present = 1;
    } else {
        // Without a Retry, the id on this packet is the one the client chose first. The client
        // compares the echoed parameter with its own choice and gives up the handshake if they
        // differ.
        p.original_dcid = hd.dcid;
    }
    // on_new_cid uses the same function for later ids. The token lets the client recognise a
    // stateless reset that concerns this id.
    ep->reset_token(scid.data, scid.datalen, p.stateless_reset_token);
    p.stateless_reset_token_present = 1;
    auto path = path_for(reinterpret_cast<sockaddr*>(&remote_sa), remote_len);
    // The client's source id becomes our destination id, hence hd.scid in the place where the
    // client side passes its random `dcid`.
    int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
    if (rv != 0) return fail(ErrorKind::Internal, ngtcp2_strerror(rv));
    tls = ep->tls->new_session(true, ep->current_alpns(), &ref);
    if (tls == nullptr) return fail(ErrorKind::Tls, "cannot start a TLS session");
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    if (ep->cfg.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(ep->cfg.keep_alive));
    auto self = shared_from_this();
    ep->register_cid(scid.data, scid.datalen, self);
    cids.push_back(cid_key(scid.data, scid.datalen));
    // The client keeps addressing this id until it has seen `scid`, so repeated Initials must find
    // this connection under it as well.
    ep->register_cid(hd.dcid.data, hd.dcid.datalen, self);
    cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    ep->track_remote(self, true);
    attach_path();
    return {};
}

// Decides what kind of route the connection has. For a virtual address, remote_ep may become the
// real direct address, but remote_sa keeps the virtual one, so QUIC sees a single path even when
// the route below it changes.
void ConnImpl::use_path(const SocketAddr& remote) {
    if (PeerPaths::is_virtual(remote)) {
        vpath = remote;
        // The peer's path may have gone direct before this connection began.
        auto direct = ep->peers->direct(remote);
        relayed = !direct.has_value();
        if (direct) remote_ep = *direct;
        loopback = loopback_large_packets.load() && ep->peers->loopback(remote);
    } else {
        loopback = large_packets_to(remote);
    }
}

// Does nothing for ordinary addresses or on a second call, so one connection attaches at most
// once. Both init methods call it last, after every step that can fail.
void ConnImpl::attach_path() {
    if (!vpath || path_attached) return;
    ep->peers->attach(*vpath);
    path_attached = true;
}

// A server has no expectation and takes the presented key as the remote's identity. A client
// accepts only the id it dialled, and wrong_key records that this was the reason for the refusal.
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
    // The cb_ functions run inside this call, so their flags and stream changes are in place when
    // it returns. No reply is written here; the connection is only marked dirty.
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, ep->clock->now_ns());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    ep->mark_dirty(this);
}

// Turns the flags left by the callbacks into actions, outside any ngtcp2 call. Code run from here
// can close the connection, so the state is looked at again after the hand-over.
void ConnImpl::after_io() {
    if (state == State::Closed) return;
    if (budget_freed) wake_writers();
    if (state == State::Handshaking) {
        // A client finishes its side of TLS 1.3 before the server has checked the client's
        // certificate, so it waits for the confirmation that the server has finished too. For the
        // server, completion already means that.
        if ((server && handshake_completed) || (!server && handshake_confirmed)) {
            state = State::Established;
            leave_half_open();
            alpn = selected_alpn(tls);
            established = true;
            update_stats();
            ep->set_connected(remote_id, vpath ? *vpath : remote_ep, true);
            logging::debug(kLog, {{"peer", short_id(remote_id)}, {"alpn", alpn}, {"incoming", server}},
                           "connection established");
            if (server) {
                ep->deliver_incoming(shared_from_this());
            } else if (on_ready) {
                // Emptied before the call, so it runs once and code re-entering from the callback
                // finds nothing left to call.
                auto f = std::move(on_ready);
                on_ready = nullptr;
                f({});
            }
            if (state == State::Closed) return;
        }
    }
    if (opens_pending) {
        // Cleared before the retries, so that a request raised while they run is not lost.
        opens_pending = false;
        retry_opens();
        // The list is taken out whole, so streams that block again can be added to a fresh one.
        // Streams destroyed meanwhile fail to lock and drop out.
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
    // Until the first sample arrives, smoothed_rtt is only the initial guess from make_settings,
    // so it is not published.
    if (st.first_rtt_sample_ts != UINT64_MAX && st.smoothed_rtt > 0) rtt_ns = st.smoothed_rtt;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
    // Stays -1 while the remote's parameters are unknown or when it takes no datagrams, which
    // differs from 0, where only an empty datagram fits.
    std::int64_t limit = -1;
    if (rp != nullptr && rp->max_datagram_frame_size > 3) {
        std::int64_t frame = static_cast<std::int64_t>(rp->max_datagram_frame_size) - 3;
        // With a 1200-byte UDP payload and 20-byte ids, the room is 1200 - 1 - 20 - 4 - 16 - 3 =
        // 1156 bytes. A remote that allows 65535-byte frames gives 65532 for `frame`, so the limit
        // becomes 1156.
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
    // Each `continue` means that one candidate was dropped or set aside and the next is tried. The
    // loop ends with the first result from ngtcp2 that stands, which may be 0.
    for (;;) {
        // ngtcp2 stores the packet's destination here, and flush reads it to address the send.
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize nwrite = 0;

        Bytes dg;
        bool have_dg = false;
        {
            // Held only while the front is taken, not during the ngtcp2 call, because other code
            // adds to this queue under the same lock.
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
                // These errors concern this datagram alone, such as one too large for the remote,
                // so it is dropped and the connection goes on.
                if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) continue;
                handle_error(static_cast<int>(nwrite));
                return -1;
            }
            // The packet had no room for it or could not be sent yet. Returning it to the front
            // keeps the order of the datagrams.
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
            // `sbuf` begins at stream offset `sbase`, so this is the distance to the first unsent
            // byte. With sbase 1000, sent 1500 and chunks of 300 and 400 bytes, pos is 500: the
            // first chunk is skipped, pos becomes 200, and the vector starts at byte 200 of the
            // second chunk with length 200.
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
            // FIN is offered only when the gathered pieces reach the end of the stream. If more
            // than eight chunks remain, the vector stops short and FIN waits for a later packet.
            bool fin = s.fin_queued && s.sent + total == s.send;
            // Remains -1 when no frame of this stream went into the packet; 0 is a real result, as
            // for a FIN without data.
            ngtcp2_ssize ndatalen = -1;
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, len, &ndatalen,
                                               fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, id,
                                               vec, nvec, ts);
            if (nwrite < 0) {
                // Parked without an error: when the remote extends the window,
                // cb_extend_stream_data sets opens_pending and after_io queues the stream again.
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
                    release_send_buffer(s);
                    if (!s.send_err) s.send_err = Error{ErrorKind::StreamStopped, 0, {}};
                    // write_op is cleared before completion, so a writer resumed by it can start
                    // anew without finding the old operation.
                    if (s.write_op) std::exchange(s.write_op, nullptr)->complete(tl::unexpected(*s.send_err));
                    send_queue.pop_front();
                    continue;
                }
                handle_error(static_cast<int>(nwrite));
                return -1;
            }
            if (ndatalen >= 0) {
                s.sent += static_cast<std::uint64_t>(ndatalen);
                // The packet may have taken only part of the data, and in that case FIN was not
                // sent either.
                if (fin && s.sent == s.send) s.fin_sent = true;
            }
            // Moving the stream to the back gives each queued stream one packet in turn. A stream
            // whose data found no room stays queued as well.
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
    // In these periods QUIC allows no ordinary packets.
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    if (!ep->writable(reinterpret_cast<sockaddr*>(&remote_sa), remote_len, this)) return;
    const std::uint64_t ts = ep->clock->now_ns();
    const std::size_t pkt_cap = loopback ? kLoopbackPacket : kMaxPacket;
    const std::size_t pkt_max =
        std::clamp<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1200, pkt_cap);
    // Packets of one burst go out in one system call (one GSO send where the kernel has it);
    // the burst is what the pacer allows at once and what one UDP send can carry.
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // A quantum of 14400 bytes with 1200-byte packets allows 12 packets, provided kMaxBurst is not
    // lower; the byte limit alone would allow 65000 / 1200 = 54. The lower bound of 1 lets a
    // packet out even when the quantum is smaller than one.
    const std::size_t burst = std::clamp<std::size_t>(quantum / pkt_max, 1, std::min(kMaxBurst, kMaxBurstBytes / pkt_max));
    // This buffer belongs to the endpoint, not to the connection; running on the strand keeps two
    // flushes from using it at once.
    std::uint8_t* buf = ep->tx_buf.data();
    std::size_t total = 0;
    bool more = true;
    while (more) {
        // `off` counts the bytes gathered, `count` the packets and `seg` the size of the first
        // one, which all but the last packet must match.
        std::size_t off = 0, count = 0, seg = 0;
        sockaddr_storage dest{};
        socklen_t dest_len = 0;
        bool sent_ok = true;
        for (;;) {
            ngtcp2_path_storage ps;
            ngtcp2_ssize n = write_one(buf + off, pkt_cap, ps, ts);
            // write_one has already passed the error to handle_error, so `conn` is not touched
            // again, not even to arm the timer.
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
                sent_ok = ep->send_packet(reinterpret_cast<const sockaddr*>(&dest), dest_len, buf, off, seg, this);
                // Tells the pacer that packets have left; without it the next burst would not be
                // spaced from this one.
                ngtcp2_conn_update_pkt_tx_time(conn, ts);
                total += count;
                // The new packet was written behind those just sent and now becomes the first of
                // the next burst. It can be longer than `off`, so the ranges may overlap and
                // memmove is needed.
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
            // A shorter packet has to be the last one: for 1200, 1200 and 700 bytes, the send gets
            // 3100 bytes with segment size 1200, which splits back into the same three packets.
            if (un < seg || count >= burst) break;
        }
        if (count > 0 && sent_ok) {
            sent_ok = ep->send_packet(reinterpret_cast<const sockaddr*>(&dest), dest_len, buf, off, seg, this);
            ngtcp2_conn_update_pkt_tx_time(conn, ts);
            total += count;
            if (!sent_ok) more = false;
        }
        if (more && total >= kMaxPacketsPerFlush) {
            ep->mark_dirty(this);  // let other connections have a turn
            break;
        }
    }
    // Writing moves the expiry. When the pacer ended the loop, its next send time is part of that
    // expiry, so on_timer resumes the flush.
    arm_timer();
}

void ConnImpl::arm_timer() {
    if (conn == nullptr) return;
    std::uint64_t exp = ngtcp2_conn_get_expiry(conn);
    // Re-arming costs a system call, and the expiry moves with almost every packet. A wait that
    // ends no later than needed is kept: when it fires early, on_timer finds nothing due and
    // arms again. Nothing due at all leaves a pending wait to fire once for nothing.
    if (exp == UINT64_MAX) return;
    // With a wait pending for 50 ms, a new expiry at 80 ms keeps it, while one at 30 ms replaces
    // it.
    if (timer_at != UINT64_MAX && timer_at <= exp) return;
    timer_at = exp;
    // The weak pointer keeps a pending wait from holding the connection alive. Comparing `exp`
    // discards a handler that was already queued when the timer was armed for another time.
    timer->arm(exp, [w = weak_from_this(), exp] {
        auto c = w.lock();
        if (c && c->timer_at == exp) c->on_timer();
    });
}

void ConnImpl::on_timer() {
    // Reset first, or arm_timer would take the wait that just fired for a pending one and never
    // arm again.
    timer_at = UINT64_MAX;
    if (conn == nullptr) return;
    const std::uint64_t now = ep->clock->now_ns();
    if (ngtcp2_conn_get_expiry(conn) <= now) {
        int rv = ngtcp2_conn_handle_expiry(conn, now);
        if (rv != 0) {
            handle_error(rv);
            return;
        }
    }
    // Sends whatever the expiry made due, such as a probe, and arms the next wait; after an early
    // wake-up the arming is what matters.
    flush();
}

// ---- connection ids ----------------------------------------------------------------------------

int ConnImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    // ngtcp2 dictates the length and expects both the id and its reset token to be filled in
    // before this returns.
    cid->datalen = len;
    random_fill(cid->data, len);
    ep->reset_token(cid->data, len, token);
    // Registered at once, because the remote may use the id as soon as it learns of it.
    ep->register_cid(cid->data, len, shared_from_this());
    cids.push_back(cid_key(cid->data, len));
    return 0;
}

// Removes the id from the endpoint and from `cids` together, so that the list keeps matching what
// is registered for this connection.
int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
    auto k = cid_key(cid->data, cid->datalen);
    ep->unregister_cid(k);
    cids.erase(std::remove(cids.begin(), cids.end(), k), cids.end());
    return 0;
}

}  // namespace p2p::detail
