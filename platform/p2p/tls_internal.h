// Internal to kelu_p2p: TLS 1.3 sessions for QUIC, authenticated by raw Ed25519 public keys.
// Not for use outside this folder (it exposes library types).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/crypto/crypto.h"
#include "platform/p2p/types.h"

namespace p2p::detail {

// Checks the key the remote presented; false refuses the handshake.
class PeerVerifier {
public:
    virtual ~PeerVerifier() = default;
    virtual bool verify_peer(const NodeId& key) = 0;
};

// What a GnuTLS session points at: the ngtcp2 reference must come first.
struct ConnRef {
    ngtcp2_crypto_conn_ref ref{};
    PeerVerifier* verifier = nullptr;
};

// The node's key pair loaded into GnuTLS credentials.
class TlsIdentity {
public:
    static Result<std::shared_ptr<TlsIdentity>> create(const crypto::Seed& seed, const NodeId& public_key);
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // A session ready for ngtcp2. Server sessions offer `alpns` and require a client key; client
    // sessions ask for `alpns` (one entry). Returns nullptr on failure.
    gnutls_session_t new_session(bool server, const std::vector<std::string>& alpns, ConnRef* ref) const;

private:
    TlsIdentity() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The ALPN chosen in the handshake, or empty.
std::string selected_alpn(gnutls_session_t s);

}  // namespace p2p::detail
