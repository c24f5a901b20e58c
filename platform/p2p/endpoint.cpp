// The endpoint: sockets, packet routing by connection id, dialling, accepting, and the public
// handles that forward to the strand.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/v6_only.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/log/log.h"
#include "platform/p2p/packet.h"
#include "platform/p2p/quic_internal.h"

namespace p2p {

std::string short_id(const NodeId& id, std::size_t bytes) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < std::min(bytes, id.size()); ++i) {
        s.push_back(hex[id[i] >> 4]);
        s.push_back(hex[id[i] & 15]);
    }
    return s;
}

std::string to_string(const Error& e) {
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
    case ErrorKind::TooLong: return fmt::format("stream longer than {} bytes", code);
    case ErrorKind::Busy: return "another read or write is pending on this stream";
    case ErrorKind::DatagramTooLarge: return fmt::format("datagram of {} bytes exceeds the limit of {}", code, detail);
    case ErrorKind::DatagramsUnsupported: return "datagrams are not supported by the remote";
    case ErrorKind::FrameTooLarge:
        return detail.empty() ? fmt::format("frame exceeds the limit of {} bytes", code)
                              : fmt::format("frame of {} bytes exceeds the limit of {}", detail, code);
    case ErrorKind::Cancelled: return "operation cancelled";
    case ErrorKind::Internal: return fmt::format("internal error: {}", detail);
    }
    return "unknown error";
}

namespace detail {

namespace {

constexpr const char* kLog = "p2p::endpoint";
constexpr const char* kSockLog = "p2p::socket";
constexpr std::size_t kRecvBuffer = 65536;
constexpr int kSocketBuffer = 4 << 20;
constexpr int kDrainBatch = 64;
constexpr int kNoSegment = 0;  // probes for UDP_SEGMENT support without changing the default

// Runs `start(op)` on the strand and resumes the awaiting coroutine with the value the op is
// completed with. Cancelling the awaiting operation runs the op's `on_cancel` on the strand, and
// the waiter then sees operation_aborted, as with any Asio operation.
template <class T, class Start>
Task<T> on_strand(Strand strand, Start start) {
    auto init = [strand](auto handler, Start st) mutable {
        using H = decltype(handler);
        auto op = std::make_shared<Op<T>>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto hp = std::make_shared<H>(std::move(handler));
        op->fire = [hp, slot](std::exception_ptr e, T v) mutable {
            auto ex = asio::get_associated_executor(*hp);
            asio::post(ex, [hp, slot, e, v = std::move(v)]() mutable {
                if (slot.is_connected()) slot.clear();
                (*hp)(e, std::move(v));
            });
        };
        if (slot.is_connected()) {
            slot.assign([strand, w = std::weak_ptr<Op<T>>(op)](asio::cancellation_type) mutable {
                asio::post(strand, [w] {
                    auto o = w.lock();
                    if (o && !o->done && o->on_cancel) {
                        auto f = o->on_cancel;
                        o->cancelling = true;
                        f();
                        o->cancelling = false;
                    }
                });
            });
        }
        asio::post(strand, [op, st = std::move(st)]() mutable { st(op); });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(std::move(init), asio::use_awaitable,
                                                                         std::move(start));
}

void to_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
    std::memcpy(&ss, a.data(), a.size());
    len = static_cast<socklen_t>(a.size());
}

bool error_worse(const Error& a, const Error& b) {
    // Which failure of several dial attempts tells the caller most.
    auto rank = [](ErrorKind k) {
        switch (k) {
        case ErrorKind::WrongNodeId: return 6;
        case ErrorKind::AlpnRefused: return 5;
        case ErrorKind::Handshake: return 4;
        case ErrorKind::Refused: return 3;
        case ErrorKind::ApplicationClosed:
        case ErrorKind::TransportError: return 2;
        case ErrorKind::TimedOut: return 1;
        default: return 0;
        }
    };
    return rank(a.kind) > rank(b.kind);
}

// Several attempts at one node, one per direct address, started one after another.
struct Dial : std::enable_shared_from_this<Dial> {
    Dial(std::shared_ptr<EndpointImpl> e, NodeId i, std::vector<SocketAddr> t, std::string a,
         OpPtr<Result<Connection>> o)
        : ep(std::move(e)), id(i), targets(std::move(t)), alpn(std::move(a)), op(std::move(o)), stagger(ep->strand) {}

    std::shared_ptr<EndpointImpl> ep;
    NodeId id;
    std::vector<SocketAddr> targets;
    std::string alpn;
    OpPtr<Result<Connection>> op;
    asio::steady_timer stagger;
    std::size_t next = 0;
    std::size_t running = 0;
    bool done = false;
    std::optional<Error> err;
    std::vector<std::weak_ptr<ConnImpl>> attempts;

    void start_next() {
        if (!done && (ep->closing || ep->closed)) {
            // Closing the endpoint ended the running attempts; start no more.
            done = true;
            stagger.cancel();
            op->complete(fail(ErrorKind::EndpointClosed));
            return;
        }
        while (!done && next < targets.size()) {
            const SocketAddr target = targets[next++];
            auto c = std::make_shared<ConnImpl>(ep, false, ep->next_id++);
            auto r = c->init_client(target, id, alpn);
            if (!r) {
                note(r.error());
                continue;
            }
            ep->conns[c->stable_id] = c;
            attempts.push_back(c);
            ++running;
            logging::debug(kLog, {{"peer", short_id(id)}, {"addr", target.address().to_string()}, {"alpn", alpn}},
                           "dialling");
            c->on_ready = [self = shared_from_this(), w = std::weak_ptr(c)](Result<void> res) {
                self->finished(w.lock(), std::move(res));
            };
            c->flush();
            if (next < targets.size()) {
                stagger.expires_after(ep->cfg.dial_stagger);
                stagger.async_wait([self = shared_from_this()](const std::error_code& ec) {
                    if (!ec) self->start_next();
                });
            }
            return;
        }
        if (!done && running == 0) {
            done = true;
            op->complete(tl::unexpected(err.value_or(Error{ErrorKind::NoAddress, 0, short_id(id)})));
        }
    }

    void note(const Error& e) {
        if (!err || error_worse(e, *err)) err = e;
    }

    void finished(const std::shared_ptr<ConnImpl>& c, Result<void> res) {
        if (running > 0) --running;
        if (done) {
            if (res && c) c->close_local(0, {});
            return;
        }
        if (res && c) {
            done = true;
            stagger.cancel();
            for (auto& w : attempts)
                if (auto other = w.lock(); other && other != c) other->close_local(0, {});
            if (!op->complete(EndpointImpl::make_connection(c))) {
                // The caller gave up just now; the token's release closes the connection.
            }
            return;
        }
        note(res ? Error{ErrorKind::Internal, 0, "attempt vanished"} : res.error());
        if (running == 0) start_next();
    }

    void cancel() {
        if (done) return;
        done = true;
        stagger.cancel();
        for (auto& w : attempts)
            if (auto c = w.lock()) c->close_local(0, {});
        op->complete(fail(ErrorKind::Cancelled));
    }
};

}  // namespace

EndpointToken::~EndpointToken() {
    if (impl) {
        auto i = impl;
        asio::post(i->strand, [i] { i->close_now(); });
    }
}

EndpointImpl::EndpointImpl(asio::any_io_executor e, EndpointConfig c)
    : ex(std::move(e)), strand(asio::make_strand(ex)), cfg(std::move(c)) {
    if (!cfg.address_book) cfg.address_book = std::make_shared<AddressBook>();
    alpns = cfg.alpns;
    lookups.push_back(cfg.address_book);
}

Result<void> EndpointImpl::open(const crypto::SigningKey& key) {
    id = key.public_key();
    auto t = TlsIdentity::create(key.seed(), id);
    if (!t) return tl::unexpected(t.error());
    tls = *t;
    std::string errors;
    auto bind_one = [&](const SocketAddr& a) -> std::unique_ptr<Sock> {
        auto s = std::make_unique<Sock>(strand);
        std::error_code ec;
        s->sock.open(a.protocol(), ec);
        if (!ec && a.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
        if (!ec) s->sock.bind(a, ec);
        if (!ec) s->sock.non_blocking(true, ec);
        if (ec) {
            if (!errors.empty()) errors += "; ";
            errors += a.address().to_string() + ": " + ec.message();
            logging::warn(kSockLog, {{"addr", a.address().to_string()}, {"error", ec.message()}}, "cannot bind");
            return nullptr;
        }
        std::error_code ignore;
        s->sock.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignore);
        s->sock.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignore);
        s->local = s->sock.local_endpoint(ec);
        to_sockaddr(s->local, s->local_sa, s->local_len);
        s->rbuf.resize(kRecvBuffer);
        int on = 1;
        s->gso = ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_SEGMENT, &kNoSegment, sizeof kNoSegment) == 0;
        s->gro = ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
        logging::debug(kSockLog, {{"addr", fmt::format("{}:{}", s->local.address().to_string(), s->local.port())}},
                       "bound");
        return s;
    };
    if (cfg.bind_v4 && cfg.bind_v4->address().is_v4()) v4 = bind_one(*cfg.bind_v4);
    if (cfg.bind_v6 && cfg.bind_v6->address().is_v6()) v6 = bind_one(*cfg.bind_v6);
    if (!v4 && !v6) return fail(ErrorKind::Bind, errors.empty() ? "no address to bind" : errors);
    return {};
}

void EndpointImpl::start() {
    asio::post(strand, [self = shared_from_this()] {
        if (self->v4) self->start_receive(*self->v4);
        if (self->v6) self->start_receive(*self->v6);
    });
}

EndpointImpl::Sock* EndpointImpl::sock_for(int family) {
    if (family == AF_INET) return v4.get();
    if (family == AF_INET6) return v6.get();
    return nullptr;
}

void EndpointImpl::start_receive(Sock& s) {
    if (closed) return;
    s.sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), &s](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted || self->closed) return;
        if (ec) logging::trace(kSockLog, {{"error", ec.message()}}, "receive error");
        self->receiving = true;  // the flush below serves connections marked dirty meanwhile
        self->drain(s);
        self->receiving = false;
        self->flush_dirty();
        self->start_receive(s);
    });
}

// Reads what the socket holds (a bounded batch), splitting coalesced receives into datagrams.
void EndpointImpl::drain(Sock& s) {
    const int fd = s.sock.native_handle();
    for (int i = 0; i < kDrainBatch && !closed; ++i) {
        sockaddr_storage from{};
        iovec iov{s.rbuf.data(), s.rbuf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = s.gro ? control : nullptr;
        msg.msg_controllen = s.gro ? sizeof control : 0;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logging::trace(kSockLog, {{"error", std::strerror(errno)}}, "receive error");
            return;
        }
        std::size_t seg = static_cast<std::size_t>(n);
        if (s.gro) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int v = 0;
                    std::memcpy(&v, CMSG_DATA(c), sizeof v);
                    if (v > 0) seg = static_cast<std::size_t>(v);
                }
            }
        }
        if ((msg.msg_flags & MSG_TRUNC) || msg.msg_namelen > sizeof(sockaddr_storage) || seg == 0) continue;
        SocketAddr addr;
        std::memcpy(addr.data(), &from, msg.msg_namelen);
        addr.resize(msg.msg_namelen);
        for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg)
            on_datagram(addr, s.rbuf.data() + off, std::min(seg, static_cast<std::size_t>(n) - off));
    }
}

void EndpointImpl::on_datagram(const SocketAddr& from, const std::uint8_t* data, std::size_t n) {
    std::span<const std::uint8_t> pkt(data, n);
    auto route = decode_route(pkt);
    if (!route) return;
    std::string key(reinterpret_cast<const char*>(route->dcid.data()), route->dcid.size());
    if (auto it = by_cid.find(key); it != by_cid.end()) {
        auto c = it->second;
        c->on_packet(from, data, n);
        return;
    }
    if (!route->initial) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    bool refuse = closed || conns.size() >= cfg.max_connections || current_alpns().empty();
    if (refuse) {
        std::uint8_t buf[1500];
        auto len = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED, nullptr, 0);
        if (len > 0) {
            sockaddr_storage ss;
            socklen_t sl;
            to_sockaddr(from, ss, sl);
            send_packet(reinterpret_cast<sockaddr*>(&ss), sl, buf, static_cast<std::size_t>(len), nullptr);
        }
        logging::debug(kLog, {{"from", from.address().to_string()}}, "refused incoming connection");
        return;
    }
    auto c = std::make_shared<ConnImpl>(shared_from_this(), true, next_id++);
    auto r = c->init_server(from, hd);
    if (!r) {
        logging::warn(kLog, {{"error", to_string(r.error())}}, "cannot set up incoming connection");
        c->terminate(r.error());
        return;
    }
    conns[c->stable_id] = c;
    c->on_packet(from, data, n);
}

void EndpointImpl::mark_dirty(ConnImpl* c) {
    if (c->dirty) return;
    c->dirty = true;
    bool first = dirty.empty();
    dirty.push_back(c->shared_from_this());
    if (first && !receiving) {
        // Picked up at the end of the current receive batch, or on the next turn.
        asio::post(strand, [self = shared_from_this()] { self->flush_dirty(); });
    }
}

void EndpointImpl::flush_dirty() {
    while (!dirty.empty()) {
        auto batch = std::move(dirty);
        dirty.clear();
        for (auto& c : batch) {
            c->dirty = false;
            c->after_io();
            c->flush();
        }
    }
}

bool EndpointImpl::send_packet(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n,
                               ConnImpl* c) {
    return send_batch(to, len, data, n, n, c);
}

void EndpointImpl::Sock::wait_for_send(std::weak_ptr<ConnImpl> c) {
    for (auto& w : waiting)
        if (!w.owner_before(c) && !c.owner_before(w)) return;  // already waiting
    waiting.push_back(std::move(c));
}

std::ptrdiff_t EndpointImpl::send_now(Sock& s, const sockaddr* to, socklen_t len, const std::uint8_t* data,
                                      std::size_t n, std::size_t seg) {
    const int fd = s.sock.native_handle();
    auto send_one = [&](const std::uint8_t* p, std::size_t m, std::size_t gso) {
        iovec iov{const_cast<std::uint8_t*>(p), m};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        if (gso > 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            auto g = static_cast<std::uint16_t>(gso);
            std::memcpy(CMSG_DATA(cm), &g, sizeof g);
        }
        ssize_t r;
        do {
            r = ::sendmsg(fd, &msg, MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        return r;
    };
    if (seg == 0 || seg > n) seg = n;
    if (n > seg && s.gso) {
        if (send_one(data, n, seg) >= 0) return static_cast<std::ptrdiff_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        // No segmentation offload on this route: send the packets one by one from now on.
        logging::debug(kSockLog, {{"error", std::strerror(errno)}}, "segmented send failed; sending packets singly");
        s.gso = false;
    }
    std::size_t off = 0;
    while (off < n) {
        std::size_t m = std::min(seg, n - off);
        if (send_one(data + off, m, 0) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return off > 0 ? static_cast<std::ptrdiff_t>(off) : -1;
            logging::trace(kSockLog, {{"error", std::strerror(errno)}}, "send failed");
        }
        off += m;
    }
    return static_cast<std::ptrdiff_t>(n);
}

bool EndpointImpl::send_batch(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n,
                              std::size_t seg, ConnImpl* c) {
    Sock* s = sock_for(to->sa_family);
    if (s == nullptr || closed || n == 0) return true;
    if (s->blocked) {
        if (c) s->wait_for_send(c->weak_from_this());
        return false;
    }
    std::ptrdiff_t done = send_now(*s, to, len, data, n, seg);
    if (done >= 0 && static_cast<std::size_t>(done) == n) return true;
    if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;  // lost; QUIC resends
    // The socket is full: keep the rest and go on when it drains.
    std::size_t sent = done < 0 ? 0 : static_cast<std::size_t>(done);
    s->blocked = true;
    s->pending.assign(data + sent, data + n);
    std::memcpy(&s->pending_to, to, len);
    s->pending_to_len = len;
    s->pending_seg = seg;
    if (c) s->wait_for_send(c->weak_from_this());
    s->sock.async_wait(asio::socket_base::wait_write,
                       [self = shared_from_this(), s](const std::error_code& e) {
                           if (e || self->closed) return;
                           self->on_writable(*s);
                       });
    return false;
}

void EndpointImpl::on_writable(Sock& s) {
    s.blocked = false;
    Bytes rest = std::move(s.pending);
    s.pending.clear();
    if (!rest.empty() &&
        !send_batch(reinterpret_cast<const sockaddr*>(&s.pending_to), s.pending_to_len, rest.data(), rest.size(),
                    s.pending_seg, nullptr))
        return;  // full again; waits once more
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    for (auto& w : waiting)
        if (auto conn = w.lock()) mark_dirty(conn.get());
}

void EndpointImpl::register_cid(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<ConnImpl>& c) {
    by_cid[std::string(reinterpret_cast<const char*>(cid), len)] = c;
}

void EndpointImpl::unregister_cid(const std::string& key) { by_cid.erase(key); }

void EndpointImpl::remove_conn(ConnImpl* c) { conns.erase(c->stable_id); }

std::vector<std::string> EndpointImpl::current_alpns() const {
    std::lock_guard lock(alpn_mu);
    return alpns;
}

void EndpointImpl::set_connected(const NodeId& node, const SocketAddr& a, bool up) {
    std::lock_guard lock(connected_mu);
    auto& m = connected[node];
    if (up) {
        ++m[a];
    } else if (auto it = m.find(a); it != m.end() && --it->second <= 0) {
        m.erase(it);
    }
    if (m.empty()) connected.erase(node);
}

void EndpointImpl::deliver_incoming(const std::shared_ptr<ConnImpl>& c) {
    c->delivered = true;
    Connection conn = make_connection(c);
    while (!accept_ops.empty()) {
        auto op = accept_ops.front();
        accept_ops.pop_front();
        if (op->complete(std::optional<Connection>(conn))) return;
    }
    if (incoming.size() >= cfg.incoming_queue) {
        logging::warn(kLog, {{"peer", short_id(c->remote_id)}}, "incoming queue full, refusing connection");
        c->close_local(0, "busy");
        return;
    }
    incoming.push_back(std::move(conn));
}

Connection EndpointImpl::make_connection(const std::shared_ptr<ConnImpl>& c) {
    Connection conn;
    conn.c_ = std::make_shared<ConnToken>();
    conn.c_->impl = c;
    return conn;
}

void EndpointImpl::accept(OpPtr<std::optional<Connection>> op) {
    if (!incoming.empty()) {
        auto c = std::move(incoming.front());
        incoming.pop_front();
        op->complete(std::optional<Connection>(std::move(c)));
        return;
    }
    if (closed) {
        op->complete(std::nullopt);
        return;
    }
    accept_ops.push_back(op);
    op->on_cancel = [this, w = std::weak_ptr(op)] {
        auto o = w.lock();
        accept_ops.erase(std::remove(accept_ops.begin(), accept_ops.end(), o), accept_ops.end());
        if (o) o->complete(std::nullopt);
    };
}

void EndpointImpl::dial(NodeId node, std::vector<SocketAddr> targets, std::string alpn,
                        OpPtr<Result<Connection>> op) {
    if (closed) {
        op->complete(fail(ErrorKind::EndpointClosed));
        return;
    }
    auto d = std::make_shared<Dial>(shared_from_this(), node, std::move(targets), std::move(alpn), op);
    op->on_cancel = [d] { d->cancel(); };
    d->start_next();
}

void EndpointImpl::close_now() {
    if (closed) {
        auto ops = std::move(close_ops);
        close_ops.clear();
        for (auto& o : ops) o->complete(true);
        return;
    }
    logging::debug(kLog, {{"node", short_id(id)}}, "closing endpoint");
    closing = true;
    auto all = conns;
    for (auto& [sid, c] : all) {
        if (c->state != ConnImpl::State::Closed) c->close_local(0, "endpoint closed", ErrorKind::EndpointClosed);
    }
    closed = true;
    conns.clear();
    by_cid.clear();
    dirty.clear();
    auto ops = std::move(accept_ops);
    accept_ops.clear();
    for (auto& o : ops) o->complete(std::nullopt);
    incoming.clear();
    std::error_code ec;
    if (v4) v4->sock.close(ec);
    if (v6) v6->sock.close(ec);
    auto cops = std::move(close_ops);
    close_ops.clear();
    for (auto& o : cops) o->complete(true);
}

}  // namespace detail

// ---- public handles ----------------------------------------------------------------------------

using detail::on_strand;
using detail::OpPtr;
using detail::StreamImpl;

namespace {

template <class T>
detail::Strand strand_of(const T& h) {
    return h->c->impl->strand;
}

}  // namespace

std::int64_t SendStream::id() const { return h_ ? h_->s->id : -1; }
std::int64_t RecvStream::id() const { return h_ ? h_->s->id : -1; }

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

void SendStream::reset(std::uint64_t code) {
    auto h = h_;
    if (!h) return;
    asio::post(strand_of(h), [h, code] { h->c->impl->stream_reset(h->s, code); });
}

Task<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    auto h = h_;
    if (!h) co_return fail(ErrorKind::StreamClosed);
    if (out.empty()) co_return Result<void>{};
    auto aw = on_strand<Result<void>>(strand_of(h), [h, out](OpPtr<Result<void>> op) {
        auto& s = *h->s;
        if (s.rkind != StreamImpl::ReadKind::None) return void(op->complete(fail(ErrorKind::Busy)));
        s.rkind = StreamImpl::ReadKind::Exact;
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
            s.racc.clear();
            s.rop_end = op;
            h->c->impl->stream_read(h->s);
        });
    co_return co_await std::move(aw);
}

Task<Result<std::optional<std::vector<std::uint8_t>>>> RecvStream::read_chunk(std::size_t max) {
    auto h = h_;
    if (!h) co_return fail(ErrorKind::StreamClosed);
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

std::shared_ptr<detail::StreamHandle> handle(const std::shared_ptr<StreamImpl>& s,
                                             const std::shared_ptr<detail::ConnToken>& c, bool send) {
    auto h = std::make_shared<detail::StreamHandle>();
    h->s = s;
    h->c = c;
    h->send_side = send;
    return h;
}

}  // namespace

const NodeId& Connection::remote_node_id() const { return c_->impl->remote_id; }
const std::string& Connection::alpn() const { return c_->impl->alpn; }
std::uint64_t Connection::stable_id() const { return c_->impl->stable_id; }

SocketAddr Connection::remote_address() const {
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

Result<void> Connection::send_datagram(std::vector<std::uint8_t> data) { return c_->impl->queue_datagram(std::move(data)); }

Task<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
    auto c = c_;
    auto aw = on_strand<Result<std::vector<std::uint8_t>>>(
        c->impl->strand, [c](OpPtr<Result<std::vector<std::uint8_t>>> op) { c->impl->read_datagram(op); });
    co_return co_await std::move(aw);
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    auto v = c_->impl->max_dgram.load();
    if (v < 0) return std::nullopt;
    return static_cast<std::size_t>(v);
}

std::optional<std::chrono::nanoseconds> Connection::rtt() const {
    auto v = c_->impl->rtt_ns.load();
    if (v == 0) return std::nullopt;
    return std::chrono::nanoseconds(v);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    auto impl = c_->impl;
    asio::post(impl->strand, [impl, code, r = std::string(reason)] { impl->close_local(code, r); });
}

Task<Error> Connection::closed() const {
    auto c = c_;
    auto aw = on_strand<Error>(c->impl->strand, [c](OpPtr<Error> op) { c->impl->wait_closed(op); });
    co_return co_await std::move(aw);
}

std::optional<Error> Connection::close_reason() const {
    std::lock_guard lock(c_->impl->close_mu);
    return c_->impl->close_err;
}

// ---- endpoint ----------------------------------------------------------------------------------

Result<Endpoint> Endpoint::bind(asio::any_io_executor ex, const crypto::SigningKey& key, EndpointConfig cfg) {
    auto impl = std::make_shared<detail::EndpointImpl>(std::move(ex), std::move(cfg));
    auto r = impl->open(key);
    if (!r) return tl::unexpected(r.error());
    impl->start();
    Endpoint e;
    e.t_ = std::make_shared<detail::EndpointToken>();
    e.t_->impl = impl;
    logging::debug("p2p::endpoint", {{"node", short_id(impl->id, 6)}}, "endpoint bound");
    return e;
}

const NodeId& Endpoint::node_id() const { return t_->impl->id; }
asio::any_io_executor Endpoint::executor() const { return t_->impl->ex; }

std::vector<SocketAddr> Endpoint::bound_addrs() const {
    std::vector<SocketAddr> out;
    if (t_->impl->v4) out.push_back(t_->impl->v4->local);
    if (t_->impl->v6) out.push_back(t_->impl->v6->local);
    return out;
}

EndpointAddr Endpoint::own_addr() const {
    EndpointAddr a;
    a.id = t_->impl->id;
    std::set<SocketAddr> found;
    bool need_ifaddrs = false;
    for (const auto& b : bound_addrs()) {
        if (b.address().is_unspecified()) {
            need_ifaddrs = true;
        } else {
            found.insert(b);
        }
    }
    if (need_ifaddrs) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
                if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
                for (const auto& b : bound_addrs()) {
                    if (!b.address().is_unspecified()) continue;
                    if (i->ifa_addr->sa_family == AF_INET && b.address().is_v4()) {
                        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
                        asio::ip::address_v4::bytes_type bytes;
                        std::memcpy(bytes.data(), &sin->sin_addr, 4);
                        found.insert(SocketAddr(asio::ip::address_v4(bytes), b.port()));
                    } else if (i->ifa_addr->sa_family == AF_INET6 && b.address().is_v6()) {
                        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
                        asio::ip::address_v6::bytes_type bytes;
                        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
                        asio::ip::address_v6 v6(bytes);
                        if (v6.is_link_local()) continue;  // needs a scope; not useful to peers
                        found.insert(SocketAddr(v6, b.port()));
                    }
                }
            }
            freeifaddrs(list);
        }
        for (const auto& b : bound_addrs()) {
            if (!b.address().is_unspecified()) continue;
            if (b.address().is_v4()) found.insert(SocketAddr(asio::ip::address_v4::loopback(), b.port()));
            if (b.address().is_v6()) found.insert(SocketAddr(asio::ip::address_v6::loopback(), b.port()));
        }
    }
    a.direct.assign(found.begin(), found.end());
    return a;
}

namespace {

// Loopback first (cheapest to try), then IPv4, then IPv6; only families we have a socket for.
std::vector<SocketAddr> order_targets(const detail::EndpointImpl& ep, std::vector<SocketAddr> in) {
    std::vector<SocketAddr> out;
    std::set<SocketAddr> seen;
    for (auto& a : in) {
        if (a.port() == 0 || a.address().is_unspecified()) continue;
        if (a.address().is_v4() && !ep.v4) continue;
        if (a.address().is_v6() && !ep.v6) continue;
        if (seen.insert(a).second) out.push_back(a);
    }
    std::stable_sort(out.begin(), out.end(), [](const SocketAddr& x, const SocketAddr& y) {
        auto rank = [](const SocketAddr& a) { return (a.address().is_loopback() ? 0 : 2) + (a.address().is_v4() ? 0 : 1); };
        return rank(x) < rank(y);
    });
    return out;
}

}  // namespace

Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
    auto impl = t_->impl;
    if (impl->closed) co_return fail(ErrorKind::EndpointClosed);
    if (alpn.empty() || alpn.size() > 255) co_return fail(ErrorKind::AlpnRefused, alpn);
    auto targets = order_targets(*impl, addr.direct);
    if (targets.empty()) {
        std::vector<std::shared_ptr<AddressLookup>> lookups;
        {
            std::lock_guard lock(impl->lookup_mu);
            lookups = impl->lookups;
        }
        for (auto& l : lookups) {
            auto info = co_await l->resolve(addr.id);
            if (info) targets = order_targets(*impl, info->direct);
            if (!targets.empty()) break;
        }
    }
    if (targets.empty()) co_return fail(ErrorKind::NoAddress, short_id(addr.id));
    auto aw = on_strand<Result<Connection>>(
        impl->strand, [impl, id = addr.id, targets = std::move(targets), alpn = std::move(alpn)](
                          OpPtr<Result<Connection>> op) mutable { impl->dial(id, std::move(targets), std::move(alpn), op); });
    co_return co_await std::move(aw);
}

Task<std::optional<Connection>> Endpoint::accept() {
    auto impl = t_->impl;
    auto aw = on_strand<std::optional<Connection>>(
        impl->strand, [impl](OpPtr<std::optional<Connection>> op) { impl->accept(op); });
    co_return co_await std::move(aw);
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
    std::lock_guard lock(t_->impl->alpn_mu);
    t_->impl->alpns = std::move(alpns);
}

std::optional<RemoteInfo> Endpoint::remote_info(const NodeId& id) const {
    auto impl = t_->impl;
    auto info = impl->cfg.address_book->info(id);
    std::lock_guard lock(impl->connected_mu);
    auto it = impl->connected.find(id);
    if (it == impl->connected.end()) return info;
    if (!info) {
        info = RemoteInfo{};
        info->id = id;
    }
    info->connected = true;
    std::set<SocketAddr> all(info->direct.begin(), info->direct.end());
    for (auto& [a, n] : it->second) all.insert(a);
    info->direct.assign(all.begin(), all.end());
    return info;
}

const std::shared_ptr<AddressBook>& Endpoint::address_book() const { return t_->impl->cfg.address_book; }

void Endpoint::add_lookup(std::shared_ptr<AddressLookup> lookup) {
    std::lock_guard lock(t_->impl->lookup_mu);
    t_->impl->lookups.push_back(std::move(lookup));
}

Task<void> Endpoint::close() {
    auto impl = t_->impl;
    auto aw = on_strand<bool>(impl->strand, [impl](OpPtr<bool> op) {
        impl->close_ops.push_back(op);
        impl->close_now();
    });
    co_await std::move(aw);
}

bool Endpoint::is_closed() const { return t_->impl->closed; }

}  // namespace p2p
