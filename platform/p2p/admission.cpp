// Admission of incoming connections: handshakes in progress are counted apart from established
// connections, in total and per source address, and past a threshold a new source must come back
// with a Retry token (proof that it receives at the address it claims) before it gets any state.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/log/log.h"
#include "platform/p2p/on_strand.h"
#include "platform/p2p/packet.h"

namespace p2p::detail {

namespace {

// How long a Retry token is good for.
constexpr std::uint64_t kRetryTokenLife = 10ull * NGTCP2_SECONDS;

}  // namespace

Secret random_secret() {
    Secret s{};
    gnutls_rnd(GNUTLS_RND_KEY, s.data(), s.size());
    return s;
}

void EndpointImpl::half_open_add(const SocketAddr& from) {
    ++admission.half_open;
    ++admission.per_source[from.address()];
}

void EndpointImpl::half_open_remove(const SocketAddr& from) {
    if (admission.half_open > 0) --admission.half_open;
    auto it = admission.per_source.find(from.address());
    if (it != admission.per_source.end() && --it->second == 0) admission.per_source.erase(it);
}

void ConnImpl::leave_half_open() {
    if (!half_open) return;
    half_open = false;
    ep->half_open_remove(half_open_from);
}

void EndpointImpl::admit(const SocketAddr& from, const std::uint8_t* data, std::size_t n) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    sockaddr_storage ss;
    socklen_t sl;
    to_sockaddr(from, ss, sl);
    const auto* sa = reinterpret_cast<const ngtcp2_sockaddr*>(&ss);
    std::uint8_t buf[kMaxPacket];
    // Closes the client's attempt without keeping any state.
    auto refuse = [&](std::uint64_t code) {
        auto len = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
        if (len > 0) send_to(from, buf, static_cast<std::size_t>(len));
        ++admission.refused;
    };

    if (closed || current_alpns().empty() || established_count() >= cfg.max_connections) {
        refuse(NGTCP2_CONNECTION_REFUSED);
        logging::debug(kLog, {{"from", from.address().to_string()}}, "refused incoming connection");
        return;
    }

    ngtcp2_cid odcid{};
    bool validated = false;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, admission.retry_secret.data(),
                                             admission.retry_secret.size(), hd.version, sa, sl, &hd.dcid,
                                             kRetryTokenLife, clock->now_ns()) != 0) {
            refuse(NGTCP2_INVALID_TOKEN);
            logging::debug(kLog, {{"from", from.address().to_string()}}, "invalid retry token");
            return;
        }
        validated = true;
    }
    // Tokens of other kinds (we hand out none) count as no token.

    if (!validated && admission.half_open >= cfg.retry_threshold) {
        ngtcp2_cid retry_scid{};
        retry_scid.datalen = kConnectionIdLength;
        gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
        std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        auto tlen = ngtcp2_crypto_generate_retry_token(token, admission.retry_secret.data(),
                                                       admission.retry_secret.size(), hd.version, sa, sl,
                                                       &retry_scid, &hd.dcid, clock->now_ns());
        if (tlen < 0) return;
        auto len = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                             static_cast<std::size_t>(tlen));
        if (len > 0) {
            send_to(from, buf, static_cast<std::size_t>(len));
            ++admission.retries_sent;
        }
        return;
    }

    auto src = admission.per_source.find(from.address());
    const std::size_t from_source = src == admission.per_source.end() ? 0 : src->second;
    if (admission.half_open >= cfg.max_half_open || from_source >= cfg.max_half_open_per_source) {
        // Dropped without a word: the client sends its Initial again and gets in once room is made.
        ++admission.dropped;
        return;
    }

    auto c = std::make_shared<ConnImpl>(shared_from_this(), true, next_id++);
    auto r = c->init_server(from, hd, validated ? &odcid : nullptr);
    if (!r) {
        logging::warn(kLog, {{"error", to_string(r.error())}}, "cannot set up incoming connection");
        c->terminate(r.error());
        return;
    }
    conns[c->stable_id] = c;
    c->half_open = true;
    c->half_open_from = from;
    half_open_add(from);
    c->on_packet(from, data, n);
}

}  // namespace p2p::detail
