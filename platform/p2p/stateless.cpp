// Packets the endpoint answers without a connection: Version Negotiation for versions it does not
// speak, and stateless resets for connection ids it does not know; and recognising the stateless
// resets a remote sends for the ids we use towards it.
#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/log/log.h"
#include "platform/p2p/on_strand.h"
#include "platform/p2p/packet.h"
#include "platform/p2p/peer_paths.h"

namespace p2p::detail {

namespace {

// Stateless resets sent per second, and the burst allowed.
constexpr double kResetsPerSecond = 100;
constexpr double kResetBurst = 20;
// The smallest stateless reset (the header byte, random bytes and the token), and the size of the
// ones answering longer packets.
constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::size_t kResetSize = 43;

}  // namespace

bool RateLimit::take(std::uint64_t now_ns, double per_second, double burst) {
    if (last_ns == 0) {
        tokens = burst;
    } else if (now_ns > last_ns) {
        tokens = std::min(burst, tokens + static_cast<double>(now_ns - last_ns) * per_second / 1e9);
    }
    last_ns = now_ns;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

void EndpointImpl::send_to(const SocketAddr& to, const std::uint8_t* data, std::size_t n) {
    sockaddr_storage ss;
    socklen_t sl;
    to_sockaddr(to, ss, sl);
    send_packet(reinterpret_cast<const sockaddr*>(&ss), sl, data, n, n, nullptr);
}

void EndpointImpl::send_version_negotiation(const SocketAddr& from, std::span<const std::uint8_t> dcid,
                                            std::span<const std::uint8_t> scid) {
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    std::uint8_t buf[256];
    // The reply swaps the ids: it goes to the client's source id, from the id it chose for us.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, scid.data(), scid.size(), dcid.data(),
                                                  dcid.size(), versions, std::size(versions));
    if (n <= 0) return;
    send_to(from, buf, static_cast<std::size_t>(n));
    ++stateless.version_negotiations_sent;
}

void EndpointImpl::reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* token) const {
    ngtcp2_cid c{};
    c.datalen = std::min<std::size_t>(len, NGTCP2_MAX_CIDLEN);
    std::memcpy(c.data, cid, c.datalen);
    ngtcp2_crypto_generate_stateless_reset_token(token, stateless.reset_secret.data(), stateless.reset_secret.size(),
                                                 &c);
}

void EndpointImpl::track_remote(const std::shared_ptr<ConnImpl>& c, bool add) {
    // A connection behind the path layer is listed under its made-up address, which stays while
    // its path changes; it is removed under the key it was added with.
    if (add) {
        c->tracked_remote = c->vpath ? *c->vpath : c->remote_ep;
        by_remote.emplace(c->tracked_remote, c);
        return;
    }
    auto [lo, hi] = by_remote.equal_range(c->tracked_remote);
    for (auto it = lo; it != hi; ++it) {
        if (it->second.lock() == c) {
            by_remote.erase(it);
            return;
        }
    }
}

bool ConnImpl::is_stateless_reset(const std::uint8_t* data, std::size_t n) const {
    if (conn == nullptr || n < kMinReset) return false;
    const std::uint8_t* tail = data + n - NGTCP2_STATELESS_RESET_TOKENLEN;
    std::vector<ngtcp2_cid_token> ids(ngtcp2_conn_get_num_active_dcid(conn));
    ids.resize(ngtcp2_conn_get_active_dcid(conn, ids.data()));
    return std::any_of(ids.begin(), ids.end(), [tail](const ngtcp2_cid_token& t) {
        return t.token_present && gnutls_memcmp(t.token, tail, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
    });
}

void EndpointImpl::on_unknown_short(const SocketAddr& from, const std::uint8_t* data, std::size_t n,
                                    std::span<const std::uint8_t> dcid) {
    // A stateless reset from a remote that lost our connection: it comes from the remote's
    // address (or, for a peer behind the path layer, from its working direct path) and ends with
    // a token the remote gave us.
    auto reset_by = [&](const SocketAddr& key) {
        auto [lo, hi] = by_remote.equal_range(key);
        for (auto it = lo; it != hi; ++it) {
            auto c = it->second.lock();
            if (!c || !c->is_stateless_reset(data, n)) continue;
            logging::debug(kLog, {{"peer", short_id(c->remote_id)}}, "stateless reset received");
            c->terminate(Error{ErrorKind::TransportError, 0, "stateless reset"});
            return true;
        }
        return false;
    };
    if (reset_by(from)) return;
    if (auto v = peers->vaddr_of_direct(from); v && reset_by(*v)) return;
    // A packet for an id we do not know: tell the sender the connection is gone. The reply is
    // smaller than what it answers (so two endpoints cannot keep a loop of resets going).
    if (dcid.size() != kConnectionIdLength || n <= kMinReset) return;
    if (!stateless.reset_rate.take(clock->now_ns(), kResetsPerSecond, kResetBurst)) return;
    const std::size_t size = std::min(n - 1, kResetSize);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    reset_token(dcid.data(), dcid.size(), token);
    std::uint8_t rand[kResetSize];
    const std::size_t randlen = size - NGTCP2_STATELESS_RESET_TOKENLEN;
    gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
    std::uint8_t buf[kResetSize];
    auto len = ngtcp2_pkt_write_stateless_reset(buf, size, token, rand, randlen);
    if (len <= 0) return;
    send_to(from, buf, static_cast<std::size_t>(len));
    ++stateless.resets_sent;
}

}  // namespace p2p::detail
