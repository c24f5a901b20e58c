/*
 * Loads a node's Ed25519 key pair into GnuTLS, builds TLS 1.3 sessions for ngtcp2 from it and
 * checks the raw key the remote presents. TlsIdentity::create prepares credentials and priorities
 * once, and new_session attaches both to each session along with the connection's ConnRef. During
 * the handshake GnuTLS calls verify_cb, which finds that ConnRef through the session, extracts the
 * remote's key and lets its PeerVerifier decide. The identity and the ConnRef must therefore
 * outlive the sessions that use them.
 */
#include <cstring>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/p2p/tls_internal.h"

namespace p2p::detail {

namespace {

// Both ends are ours: one key exchange group, so a client computes one key share, not one per
// group it could offer.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-GROUP-ALL:+GROUP-X25519";

// Reads the Ed25519 key out of the single raw public key the remote sent.
bool peer_key(gnutls_session_t s, NodeId& out) {
    // With any other certificate type the entry below would not be a bare public key.
    if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return false;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (certs == nullptr || n != 1) return false;
    gnutls_pubkey_t pk = nullptr;
    if (gnutls_pubkey_init(&pk) < 0) return false;
    bool ok = false;
    if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
        gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
        gnutls_datum_t x{};
        if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0) {
            // Both curve and length are checked before the copy, so out is written only with a
            // full Ed25519 key.
            if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == out.size()) {
                std::memcpy(out.data(), x.data, out.size());
                ok = true;
            }
            gnutls_free(x.data);
        }
    }
    gnutls_pubkey_deinit(pk);
    return ok;
}

int verify_cb(gnutls_session_t s) {
    auto* ref = static_cast<ConnRef*>(gnutls_session_get_ptr(s));
    NodeId key{};
    // A missing ConnRef, verifier or usable key refuses the handshake, as any nonzero result does.
    if (ref == nullptr || ref->verifier == nullptr || !peer_key(s, key)) return GNUTLS_E_CERTIFICATE_ERROR;
    return ref->verifier->verify_peer(key) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const crypto::Seed& seed, const NodeId& public_key) {
    // The constructor is private, so make_shared cannot be used. From here on the destructor frees
    // whatever was loaded if a later step fails.
    std::shared_ptr<TlsIdentity> id(new TlsIdentity());
    int rv = gnutls_certificate_allocate_credentials(&id->cred_);
    if (rv < 0) return fail(ErrorKind::Tls, gnutls_text(rv));
    // Parsed once: every session takes the same priorities.
    if ((rv = gnutls_priority_init(&id->priority_, kPriority, nullptr)) < 0) return fail(ErrorKind::Tls, gnutls_text(rv));
    gnutls_certificate_set_verify_function(id->cred_, verify_cb);

    gnutls_privkey_t key = nullptr;
    gnutls_pubkey_t pub = nullptr;
    gnutls_pcert_st* pcert = nullptr;
    // Frees only what this function still owns: a pointer is set to null once its object has been
    // handed on.
    auto cleanup = [&] {
        if (pcert) gnutls_free(pcert);
        if (pub) gnutls_pubkey_deinit(pub);
        if (key) gnutls_privkey_deinit(key);
    };
    gnutls_datum_t x{const_cast<unsigned char*>(public_key.data()), static_cast<unsigned>(public_key.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), static_cast<unsigned>(seed.size())};
    // The chain stops at the first failure and leaves its code in rv. Ed25519 keys have a single
    // coordinate, so no y is passed.
    if ((rv = gnutls_privkey_init(&key)) < 0 ||
        (rv = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0 ||
        (rv = gnutls_pubkey_init(&pub)) < 0 || (rv = gnutls_pubkey_import_privkey(pub, key, 0, 0)) < 0) {
        cleanup();
        return fail(ErrorKind::Tls, gnutls_text(rv));
    }
    pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
    if (pcert == nullptr) {
        cleanup();
        return fail(ErrorKind::Tls, "out of memory");
    }
    if ((rv = gnutls_pcert_import_rawpk(pcert, pub, 0)) < 0) {
        cleanup();
        return fail(ErrorKind::Tls, gnutls_text(rv));
    }
    pub = nullptr;  // owned by the pcert now
    if ((rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, pcert, 1, key)) < 0) {
        // The credentials did not take over the contents, so these are released first, including
        // the public key; cleanup then frees the struct and the private key.
        gnutls_pcert_deinit(pcert);
        cleanup();
        return fail(ErrorKind::Tls, gnutls_text(rv));
    }
    key = nullptr;  // owned by the credentials now, as is the pcert's content
    cleanup();
    return id;
}

TlsIdentity::~TlsIdentity() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (priority_) gnutls_priority_deinit(priority_);
}

gnutls_session_t TlsIdentity::new_session(bool server, const std::vector<std::string>& alpns, ConnRef* ref) const {
    gnutls_session_t s = nullptr;
    // QUIC does not use TLS's end-of-early-data message, and raw public keys are negotiated only
    // when enabled here.
    unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_RAWPK;
    if (gnutls_init(&s, flags) < 0) return nullptr;
    // GnuTLS reports failure with negative values, while the ngtcp2 helpers return 0 on success.
    bool ok = gnutls_priority_set(s, priority_) >= 0 &&
              (server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                      : ngtcp2_crypto_gnutls_configure_client_session(s)) == 0 &&
              gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_) >= 0;
    if (ok) {
        gnutls_session_set_ptr(s, ref);
        std::vector<gnutls_datum_t> list;
        for (const auto& a : alpns) {
            // ALPN stores a name's length in one byte, so names must have 1 to 255 bytes. Others
            // are skipped, and if none remain the session is refused.
            if (a.empty() || a.size() > 255) continue;
            list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                            static_cast<unsigned>(a.size())});
        }
        if (list.empty()) {
            ok = false;
        } else {
            // Mandatory makes the handshake fail when both sides share no protocol, instead of
            // going on without one.
            ok = gnutls_alpn_set_protocols(s, list.data(), static_cast<unsigned>(list.size()),
                                           GNUTLS_ALPN_MANDATORY) >= 0;
        }
        // Without this the server would not insist on a key, and there would be nothing to
        // identify the client by.
        if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    }
    if (!ok) {
        gnutls_deinit(s);
        return nullptr;
    }
    return s;
}

std::string selected_alpn(gnutls_session_t s) {
    gnutls_datum_t d{};
    if (gnutls_alpn_get_selected_protocol(s, &d) < 0 || d.data == nullptr) return {};
    // The name belongs to the session, so it is copied to stay valid after the session is gone.
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace p2p::detail
