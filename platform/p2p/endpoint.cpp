// The endpoint: packet routing by connection id, accepting, closing, and the public endpoint
// handle. Socket I/O, dialling and the connection handles live in their own files.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/log/log.h"
#include "platform/p2p/packet.h"
#include "platform/p2p/on_strand.h"
#include "platform/p2p/peer_paths.h"
#include "platform/p2p/relay_lookup.h"
#include "platform/p2p/udp_socket.h"

namespace p2p {
namespace detail {

EndpointToken::~EndpointToken() {
    if (impl) {
        // The destructor can run on any thread, so closing is posted to the strand. The captured
        // copy keeps the endpoint alive until it has run.
        auto i = impl;
        asio::post(i->strand, [i] { i->close_now(); });
    }
}

EndpointImpl::EndpointImpl(asio::any_io_executor e, EndpointConfig c, std::shared_ptr<Clock> k)
    : ex(std::move(e)), strand(asio::make_strand(ex)), cfg(std::move(c)), clock(std::move(k)) {
    // remote_info uses the address book without a null check, so one has to exist from here on.
    if (!cfg.address_book) cfg.address_book = std::make_shared<AddressBook>();
    alpns = cfg.alpns;
    // The address book comes first in the list, so connect asks it before any lookup added later.
    lookups.push_back(cfg.address_book);
    admission.retry_secret = random_secret();
    stateless.reset_secret = random_secret();
}

// Prepares the identity and the path layer. It has to succeed before start, which bind calls only
// after net is set as well.
Result<void> EndpointImpl::open(const crypto::SigningKey& k) {
    id = k.public_key();
    auto t = TlsIdentity::create(k.seed(), id);
    if (!t) return tl::unexpected(t.error());
    tls = *t;
    key.emplace(k.seed());
    peers = std::make_unique<PeerPaths>(*this);
    return {};
}

void EndpointImpl::start() {
    asio::post(strand, [self = shared_from_this()] {
        if (self->closed) return;
        self->net->start(self);
        self->start_relays();
    });
}

// Routes one datagram in a fixed order: control packets, unsupported versions, live connections,
// connections in their closing period, and last unknown ids. The order matters, as an id of a
// closed connection must not reach admit as if it were new.
void EndpointImpl::on_datagram(const SocketAddr& from, const std::uint8_t* data, std::size_t n) {
    std::span<const std::uint8_t> pkt(data, n);
    if (relay::is_control_packet(pkt)) {
        // Control packets count only when they come from a real address; one that arrives through
        // the path layer is dropped.
        if (!PeerPaths::is_virtual(from)) on_control(from, data, n);
        return;
    }
    auto route = decode_route(pkt);
    if (!route) return;
    if (route->unsupported_version) {
        // Never answer a Version Negotiation packet (version 0) with another.
        if (route->version != 0) send_version_negotiation(from, route->dcid, route->scid);
        return;
    }
    std::string cid(reinterpret_cast<const char*>(route->dcid.data()), route->dcid.size());
    if (auto it = by_cid.find(cid); it != by_cid.end()) {
        // A copy, because on_packet may end the connection and so erase this map entry while it is
        // in use.
        auto c = it->second;
        // Behind the path layer QUIC sees one address, whichever way the packet came.
        c->on_packet(c->vpath ? *c->vpath : from, data, n);
        return;
    }
    if (answer_closing(cid)) return;
    if (!route->long_header) {
        on_unknown_short(from, data, n, route->dcid);
        return;
    }
    // Of the long header packets with an unknown id, only an Initial can open a connection; the
    // others are dropped.
    if (route->initial) admit(from, data, n);
}

// Queues a connection for one flush however many events touch it. The flag keeps it from entering
// the list twice.
void EndpointImpl::mark_dirty(ConnImpl* c) {
    if (c->dirty) return;
    c->dirty = true;
    // Only the change from empty to non-empty posts a flush, so ten connections marked in one turn
    // share one.
    bool first = dirty.empty();
    dirty.push_back(c->shared_from_this());
    if (first && !receiving) {
        // Picked up at the end of the current receive batch, or on the next turn.
        asio::post(strand, [self = shared_from_this()] { self->flush_dirty(); });
    }
}

void EndpointImpl::flush_dirty() {
    // Work on a batch may mark connections again, so the loop runs until the list stays empty.
    while (!dirty.empty()) {
        auto batch = std::move(dirty);
        dirty.clear();
        for (auto& c : batch) {
            // Cleared before the work, so that a mark set during after_io or flush queues the
            // connection again instead of being lost.
            c->dirty = false;
            c->after_io();
            c->flush();
        }
    }
}

bool EndpointImpl::send_packet(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n,
                               std::size_t seg, ConnImpl* c) {
    // A closed endpoint drops the packet but reports true. The CONNECTION_CLOSE packets written by
    // close_now still pass, because closed is set after them.
    if (closed) return true;
    // A virtual address names a peer, not a socket destination, so the path layer has to choose
    // the real way.
    if (PeerPaths::is_virtual(to)) return peers->send(to, data, n, seg, c);
    return net->send(to, len, data, n, seg, c);
}

bool EndpointImpl::writable(const sockaddr* to, socklen_t len, ConnImpl* c) {
    if (PeerPaths::is_virtual(to)) return peers->writable(to, c);
    return net->writable(to, len, c);
}

std::optional<SocketAddr> EndpointImpl::local_for(const SocketAddr& remote) const {
    if (PeerPaths::is_virtual(remote)) return PeerPaths::local_address();
    return net->local_for(remote);
}

void EndpointImpl::register_cid(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<ConnImpl>& c) {
    // A connection can be registered under several ids; each entry holds a strong reference until
    // terminate removes it.
    by_cid[std::string(reinterpret_cast<const char*>(cid), len)] = c;
}

void EndpointImpl::unregister_cid(const std::string& key) { by_cid.erase(key); }

void EndpointImpl::remove_conn(ConnImpl* c) { conns.erase(c->stable_id); }

std::vector<std::string> EndpointImpl::current_alpns() const {
    // Returns a copy taken under the lock, since set_alpns may replace the list from another
    // thread.
    std::lock_guard lock(alpn_mu);
    return alpns;
}

// Counts connections per node and address. Two connections to one address give 2; the first to
// close leaves 1, and the second removes the address and, if it was the last, the node.
void EndpointImpl::set_connected(const NodeId& node, const SocketAddr& a, bool up) {
    std::lock_guard lock(connected_mu);
    auto& m = connected[node];
    if (up) {
        ++m[a];
    } else if (auto it = m.find(a); it != m.end() && --it->second <= 0) {
        m.erase(it);
    }
    // Also removes the empty map that the lookup above creates for a node that was not there.
    if (m.empty()) connected.erase(node);
}

void EndpointImpl::deliver_incoming(const std::shared_ptr<ConnImpl>& c) {
    c->delivered = true;
    Connection conn = make_connection(c);
    // complete returns false for a waiter that has just given up, so the next one is tried. conn
    // is copied into each try to survive a failed one.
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
    // Copies of this Connection share one token. Dial counts on the token's release to close a
    // connection nobody took.
    conn.c_ = std::make_shared<ConnToken>();
    conn.c_->impl = c;
    return conn;
}

void EndpointImpl::accept(OpPtr<std::optional<Connection>> op) {
    // Queued connections are handed out before anything else; close_now empties the queue, so
    // after closing the result is nullopt.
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
    // The callback belongs to op, so it holds op weakly; a strong reference would keep op alive
    // through itself.
    op->on_cancel = [this, w = std::weak_ptr(op)] {
        auto o = w.lock();
        accept_ops.erase(std::remove(accept_ops.begin(), accept_ops.end(), o), accept_ops.end());
        if (o) o->complete(std::nullopt);
    };
}

// Ends the endpoint in order: connections, routing tables, waiters, relays, sockets. Must run on
// the strand.
void EndpointImpl::close_now() {
    if (closed) {
        // A repeated close finds the work done and completes just the waiters queued since.
        auto ops = std::move(close_ops);
        close_ops.clear();
        for (auto& o : ops) o->complete(true);
        return;
    }
    logging::debug(kLog, {{"node", short_id(id)}}, "closing endpoint");
    // Stops a Dial from starting its next target when its attempts are closed below. closed stays
    // false for now so that the close packets still go out.
    closing = true;
    // A copy, because terminate erases each connection from conns during the loop.
    auto all = conns;
    for (auto& [sid, c] : all) {
        if (c->state != ConnImpl::State::Closed) c->close_local(0, "endpoint closed", ErrorKind::EndpointClosed);
    }
    closed = true;
    conns.clear();
    by_cid.clear();
    by_remote.clear();
    // The connections closed above may have entered their closing periods; these entries are
    // dropped, as the sockets are about to go.
    closing_periods.by_cid.clear();
    closing_periods.by_expiry.clear();
    if (closing_periods.timer) closing_periods.timer->cancel();
    dirty.clear();
    auto ops = std::move(accept_ops);
    accept_ops.clear();
    for (auto& o : ops) o->complete(std::nullopt);
    incoming.clear();
    stop_relays();
    // Comes after the connections have sent their close packets, which need the socket.
    net->close();
    // Completed last, so Endpoint::close resumes when the sockets have been closed.
    auto cops = std::move(close_ops);
    close_ops.clear();
    for (auto& o : cops) o->complete(true);
}

std::vector<SocketAddr> EndpointImpl::own_direct_addrs() const {
    // The set removes duplicates, for instance loopback found both on an interface and by the
    // fallback below.
    std::set<SocketAddr> found;
    const auto bound = net->local_addrs();
    bool need_ifaddrs = false;
    for (const auto& b : bound) {
        // A wildcard is no use to a peer, so it is expanded into the addresses of the interfaces;
        // a specific address is taken as it is.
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
                for (const auto& b : bound) {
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
        // Loopback is added for each wildcard socket even when the interface list could not be
        // read.
        for (const auto& b : bound) {
            if (!b.address().is_unspecified()) continue;
            if (b.address().is_v4()) found.insert(SocketAddr(asio::ip::address_v4::loopback(), b.port()));
            if (b.address().is_v6()) found.insert(SocketAddr(asio::ip::address_v6::loopback(), b.port()));
        }
    }
    {
        std::lock_guard lock(own_mu);
        if (public_addr) found.insert(*public_addr);
    }
    return {found.begin(), found.end()};
}

}  // namespace detail

using detail::on_strand;
using detail::OpPtr;

// ---- endpoint ----------------------------------------------------------------------------------

Result<Endpoint> Endpoint::bind(asio::any_io_executor ex, const crypto::SigningKey& key, EndpointConfig cfg) {
    auto udp = [&cfg](detail::Strand strand) -> Result<std::unique_ptr<detail::Network>> {
        auto n = detail::UdpNetwork::bind(std::move(strand), cfg);
        if (!n) return tl::unexpected(n.error());
        return std::unique_ptr<detail::Network>(std::move(*n));
    };
    // cfg is copied, not moved, because the factory holds a reference to it and reads it during
    // this call.
    return detail::EndpointAccess::bind(std::move(ex), key, cfg, udp, detail::steady_clock());
}

namespace detail {

// Builds the endpoint around whatever network and clock it is given. A failure returns before
// start, so nothing has been posted yet.
Result<Endpoint> EndpointAccess::bind(asio::any_io_executor ex, const crypto::SigningKey& key, EndpointConfig cfg,
                                      std::function<Result<std::unique_ptr<Network>>(Strand)> make_network,
                                      std::shared_ptr<Clock> clock) {
    auto impl = std::make_shared<EndpointImpl>(std::move(ex), std::move(cfg), std::move(clock));
    auto r = impl->open(key);
    if (!r) return tl::unexpected(r.error());
    // The network needs the strand, which exists once impl has been made.
    auto n = make_network(impl->strand);
    if (!n) return tl::unexpected(n.error());
    impl->net = std::move(*n);
    // Set before start, so that connect never sees the lookup appear halfway; without relay URLs
    // it stays null.
    if (!impl->cfg.relay_mode.urls.empty())
        impl->relay_lookup = std::make_shared<RelayLookup>(impl->ex, impl->cfg.relay_mode.urls, impl->cfg.relay_ca_file);
    impl->start();
    Endpoint e;
    e.t_ = std::make_shared<detail::EndpointToken>();
    e.t_->impl = impl;
    logging::debug("p2p::endpoint", {{"node", short_id(impl->id, 6)}}, "endpoint bound");
    return e;
}

std::shared_ptr<EndpointImpl> EndpointAccess::impl(const Endpoint& e) { return e.t_->impl; }

}  // namespace detail

const NodeId& Endpoint::node_id() const { return t_->impl->id; }
asio::any_io_executor Endpoint::executor() const { return t_->impl->ex; }

std::vector<SocketAddr> Endpoint::bound_addrs() const { return t_->impl->net->local_addrs(); }

EndpointAddr Endpoint::own_addr() const {
    EndpointAddr a;
    a.id = t_->impl->id;
    a.relay_url = t_->impl->home_relay();
    a.direct = t_->impl->own_direct_addrs();
    return a;
}

const RelayMode& Endpoint::relay_mode() const { return t_->impl->cfg.relay_mode; }

Task<std::optional<Connection>> Endpoint::accept() {
    // The copy held by the coroutine keeps the endpoint state alive while it waits.
    auto impl = t_->impl;
    auto aw = on_strand<std::optional<Connection>>(
        impl->strand, [impl](OpPtr<std::optional<Connection>> op) { impl->accept(op); });
    co_return co_await std::move(aw);
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
    std::lock_guard lock(t_->impl->alpn_mu);
    t_->impl->alpns = std::move(alpns);
}

// Merges three sources: the address book, the path layer's snapshot and the live connection
// counts. The result is nullopt when none of them knows the node.
std::optional<RemoteInfo> Endpoint::remote_info(const NodeId& id) const {
    auto impl = t_->impl;
    auto info = impl->cfg.address_book->info(id);
    auto merge = [&](const std::optional<std::string>& relay_url, const std::vector<SocketAddr>& direct) {
        if (!info) {
            // The first source that knows the node creates the record; later ones add to it.
            info = RemoteInfo{};
            info->id = id;
        }
        // Passing through a set removes duplicates and leaves the list sorted.
        std::set<std::string> urls(info->relay_urls.begin(), info->relay_urls.end());
        if (relay_url) urls.insert(*relay_url);
        info->relay_urls.assign(urls.begin(), urls.end());
        std::set<SocketAddr> all(info->direct.begin(), info->direct.end());
        // A made-up address of the path layer counts a connection but is never shown.
        for (const auto& a : direct)
            if (!detail::PeerPaths::is_virtual(a)) all.insert(a);
        info->direct.assign(all.begin(), all.end());
    };
    if (auto snap = impl->peers->snapshot(id)) {
        std::vector<SocketAddr> d;
        if (snap->direct) d.push_back(*snap->direct);
        merge(snap->relay_url, d);
    }
    std::lock_guard lock(impl->connected_mu);
    auto it = impl->connected.find(id);
    if (it == impl->connected.end()) return info;
    std::vector<SocketAddr> d;
    for (auto& [a, n] : it->second) d.push_back(a);
    merge(std::nullopt, d);
    // An entry exists only while at least one connection is counted, because set_connected erases
    // empty ones.
    info->connected = true;
    return info;
}

const std::shared_ptr<AddressBook>& Endpoint::address_book() const { return t_->impl->cfg.address_book; }

void Endpoint::add_lookup(std::shared_ptr<AddressLookup> lookup) {
    std::lock_guard lock(t_->impl->lookup_mu);
    // connect copies the list before it starts asking, so a lookup added during a running search
    // takes part from the next connect.
    t_->impl->lookups.push_back(std::move(lookup));
}

Task<void> Endpoint::close() {
    auto impl = t_->impl;
    auto aw = on_strand<bool>(impl->strand, [impl](OpPtr<bool> op) {
        // Queued before close_now, since both its first run and its early return complete whatever
        // waits in close_ops.
        impl->close_ops.push_back(op);
        impl->close_now();
    });
    co_await std::move(aw);
}

bool Endpoint::is_closed() const { return t_->impl->closed; }

}  // namespace p2p
