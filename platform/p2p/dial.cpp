// Dialling: one attempt per direct address of a node, started one after another, and the public
// connect that finds the addresses first.
#include <algorithm>
#include <set>

#include <asio/post.hpp>

#include "platform/log/log.h"
#include "platform/p2p/on_strand.h"
#include "platform/p2p/peer_paths.h"

namespace p2p {
namespace detail {

namespace {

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
    // Strictly greater, so of two equally telling errors the earlier one stays: WrongNodeId (6)
    // replaces TimedOut (1), but a second TimedOut replaces nothing.
    return rank(a.kind) > rank(b.kind);
}

// Several attempts at one node, one per direct address, started one after another.
struct Dial : std::enable_shared_from_this<Dial> {
    Dial(std::shared_ptr<EndpointImpl> e, NodeId i, std::vector<SocketAddr> t, std::string a,
         OpPtr<Result<Connection>> o)
        : ep(std::move(e)), id(i), targets(std::move(t)), alpn(std::move(a)), op(std::move(o)), stagger(ep->clock->make_timer(ep->strand)) {}

    // Declared before stagger, because members are initialised in this order and the timer is made
    // from ep.
    std::shared_ptr<EndpointImpl> ep;
    NodeId id;
    std::vector<SocketAddr> targets;
    std::string alpn;
    OpPtr<Result<Connection>> op;
    std::unique_ptr<Timer> stagger;
    // Index of the next target to try; it only grows, so each target gets one attempt.
    std::size_t next = 0;
    // Attempts started whose on_ready has not yet come back.
    std::size_t running = 0;
    // Set before op is completed and before any attempt is closed; from then on no new attempt
    // starts.
    bool done = false;
    // The most telling failure so far, reported if every target fails.
    std::optional<Error> err;
    // Weak, because each attempt's on_ready holds this Dial and strong references both ways would
    // form a cycle.
    std::vector<std::weak_ptr<ConnImpl>> attempts;

    // Starts one attempt and arms the timer for the next. It is entered from dial, from the timer,
    // and from finished when nothing is running. With three targets and no answers, they start at
    // 0, 1 and 2 times dial_stagger.
    void start_next() {
        if (!done && (ep->closing || ep->closed)) {
            // Closing the endpoint ended the running attempts; start no more.
            done = true;
            stagger->cancel();
            op->complete(fail(ErrorKind::EndpointClosed));
            return;
        }
        // The loop goes round again only when init_client fails; a started attempt leaves through
        // the return.
        while (!done && next < targets.size()) {
            const SocketAddr target = targets[next++];
            auto c = std::make_shared<ConnImpl>(ep, false, ep->next_id++);
            auto r = c->init_client(target, id, alpn);
            if (!r) {
                note(r.error());
                continue;
            }
            // This entry keeps the attempt alive, since attempts and the callback hold weak
            // references.
            ep->conns[c->stable_id] = c;
            attempts.push_back(c);
            ++running;
            logging::debug(kLog, {{"peer", short_id(id)}, {"addr", target.address().to_string()}, {"alpn", alpn}},
                           "dialling");
            // Set, and the attempt counted, before flush: terminate calls on_ready directly, and
            // finished must find the count right.
            c->on_ready = [self = shared_from_this(), w = std::weak_ptr(c)](Result<void> res) {
                self->finished(w.lock(), std::move(res));
            };
            c->flush();
            if (next < targets.size()) {
                stagger->arm(ep->clock->after(ep->cfg.dial_stagger), [self = shared_from_this()] { self->start_next(); });
            }
            return;
        }
        // No target is left and none is running. With an empty target list err is unset and the
        // result is NoAddress.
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
        // The dial is already decided. A connection that became ready too late is closed so that
        // it does not linger without an owner.
        if (done) {
            if (res && c) c->close_local(0, {});
            return;
        }
        if (res && c) {
            done = true;
            stagger->cancel();
            // close_local on another attempt can re-enter finished through terminate. As done is
            // already true, that call only lowers running, and attempts does not grow under this
            // loop.
            for (auto& w : attempts)
                if (auto other = w.lock(); other && other != c) other->close_local(0, {});
            if (!op->complete(EndpointImpl::make_connection(c))) {
                // The caller gave up just now; the token's release closes the connection.
            }
            return;
        }
        note(res ? Error{ErrorKind::Internal, 0, "attempt vanished"} : res.error());
        // With nothing running, the next target starts at once without waiting for the timer.
        // Otherwise the remaining attempts and the timer carry on.
        if (running == 0) start_next();
    }

    void cancel() {
        if (done) return;
        // Set first for the same reason as on success: closing the attempts calls finished, which
        // must not start another one.
        done = true;
        stagger->cancel();
        for (auto& w : attempts)
            if (auto c = w.lock()) c->close_local(0, {});
        op->complete(fail(ErrorKind::Cancelled));
    }
};


}  // namespace

// Must run on the endpoint's strand, which guards conns and the Dial's fields; connect gets here
// through on_strand.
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


}  // namespace detail

using detail::on_strand;
using detail::OpPtr;

namespace {

// Loopback first (cheapest to try), then IPv4, then IPv6; only families we have a socket for.
std::vector<SocketAddr> order_targets(const detail::EndpointImpl& ep, std::vector<SocketAddr> in) {
    std::vector<SocketAddr> out;
    std::set<SocketAddr> seen;
    for (auto& a : in) {
        // Addresses that cannot be dialled are dropped: no port, a wildcard, or a made-up address
        // of the path layer supplied from outside.
        if (a.port() == 0 || a.address().is_unspecified() || detail::PeerPaths::is_virtual(a)) continue;
        if (!ep.local_for(a)) continue;
        // The set finds duplicates while the vector keeps the caller's order.
        if (seen.insert(a).second) out.push_back(a);
    }
    std::stable_sort(out.begin(), out.end(), [](const SocketAddr& x, const SocketAddr& y) {
        // Ranks are 0 for IPv4 loopback, 1 for IPv6 loopback, 2 for other IPv4 and 3 for other
        // IPv6. The stable sort keeps the given order within a rank.
        auto rank = [](const SocketAddr& a) { return (a.address().is_loopback() ? 0 : 2) + (a.address().is_v4() ? 0 : 1); };
        return rank(x) < rank(y);
    });
    return out;
}

}  // namespace

Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
    // A local reference keeps the endpoint state alive across the suspensions below, even if the
    // handle goes away.
    auto impl = t_->impl;
    if (impl->closed) co_return fail(ErrorKind::EndpointClosed);
    // TLS stores a protocol name's length in one byte, so 255 is the limit, and an empty name is
    // not allowed.
    if (alpn.empty() || alpn.size() > 255) co_return fail(ErrorKind::AlpnRefused, alpn);
    std::optional<std::string> relay_url;
    if (addr.relay_url) relay_url = normalize_relay_url(*addr.relay_url);
    std::vector<SocketAddr> candidates = addr.direct;
    auto targets = order_targets(*impl, addr.direct);
    // Lookups run only when the caller gave neither a usable direct address nor a valid relay.
    if (targets.empty() && !relay_url) {
        std::vector<std::shared_ptr<AddressLookup>> lookups;
        {
            std::lock_guard lock(impl->lookup_mu);
            // Copied, because the mutex must not be held across co_await.
            lookups = impl->lookups;
        }
        if (impl->relay_lookup) lookups.push_back(impl->relay_lookup);
        for (auto& l : lookups) {
            auto info = co_await l->resolve(addr.id);
            if (!info) continue;
            for (const auto& u : info->relay_urls) {
                relay_url = normalize_relay_url(u);
                if (relay_url) break;
            }
            candidates = info->direct;
            targets = order_targets(*impl, info->direct);
            // The first lookup that yields something usable ends the search; otherwise the next
            // one is asked.
            if (!targets.empty() || relay_url) break;
        }
    }
    if (relay_url) {
        // One stable path for QUIC: the relay at once, a direct path when one answers.
        auto aw = on_strand<Result<Connection>>(
            impl->strand, [impl, id = addr.id, url = *relay_url, candidates = std::move(candidates),
                           alpn = std::move(alpn)](OpPtr<Result<Connection>> op) mutable {
                auto vaddr = impl->peers->address_for(id, url, candidates);
                // The single virtual address makes this a dial with one attempt; the path layer
                // gets the real candidates from address_for.
                impl->dial(id, {vaddr}, std::move(alpn), op);
            });
        co_return co_await std::move(aw);
    }
    if (targets.empty()) co_return fail(ErrorKind::NoAddress, short_id(addr.id));
    auto aw = on_strand<Result<Connection>>(
        impl->strand, [impl, id = addr.id, targets = std::move(targets), alpn = std::move(alpn)](
                          OpPtr<Result<Connection>> op) mutable { impl->dial(id, std::move(targets), std::move(alpn), op); });
    co_return co_await std::move(aw);
}

}  // namespace p2p
