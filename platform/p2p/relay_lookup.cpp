/*
 * Asks relay servers in turn for a node's address record. RelayLookup::resolve walks urls_ in
 * order and runs fetch for each under a time limit; the first record found ends the search, while
 * an error or a missing record moves it on to the next URL. fetch makes one HTTP exchange over
 * plain TCP or TLS and decodes the body. The TLS configuration is built when an https URL first
 * needs it and kept in tls_, under tls_mu_, for later lookups.
 */
#include "platform/p2p/relay_lookup.h"

#include <charconv>

#include <asio/strand.hpp>
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/relay_mode.h"

namespace p2p::detail {

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxRecordBody = 4096;

}  // namespace

RelayLookup::RelayLookup(asio::any_io_executor ex, std::vector<std::string> urls, std::optional<std::string> ca_file)
    : ex_(std::move(ex)), urls_(std::move(urls)), ca_file_(std::move(ca_file)) {}

// g++ 12 sometimes takes Asio's coroutine frame allocation (aligned_alloc) and its release
// (free, through the frame's operator delete) for a mismatched pair; they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<std::optional<relay::AddressRecord>>> RelayLookup::fetch(asio::any_io_executor ex, std::string url, NodeId id,
                                                                      std::shared_ptr<relay::TlsConfig> tls) {
    auto t = relay::target_of(url);
    if (!t) co_return fail(ErrorKind::Network, "invalid relay URL " + url);
    auto sock = co_await relay::tcp_connect(ex, t->host, t->port);
    if (!sock) co_return tl::unexpected(sock.error());
    relay::StreamPtr stream;
    if (t->tls) {
        if (!tls) co_return fail(ErrorKind::Tls, "no TLS credentials");
        auto s = relay::tls_stream(std::move(*sock), tls, t->host);
        if (!s) co_return tl::unexpected(s.error());
        stream = std::move(*s);
    } else {
        stream = relay::plain_stream(std::move(*sock));
    }
    // Awaited for plain streams too, so that from here on the code is the same for both kinds.
    if (auto h = co_await stream->handshake(); !h) co_return tl::unexpected(h.error());
    const std::string request = fmt::format("GET /v1/record/{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: kelu\r\n\r\n",
                                            crypto::hex_encode(id), t->host_header);
    if (auto w = co_await stream->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}); !w)
        co_return tl::unexpected(w.error());
    relay::StreamReader reader(*stream);
    auto head_text = co_await reader.head();
    if (!head_text) co_return fail(ErrorKind::Network, "no HTTP answer from the relay");
    auto head = http::parse_response(*head_text);
    if (!head) co_return fail(ErrorKind::Network, "malformed HTTP answer from the relay");
    // An answer, not a failure: success with an empty optional, which resolve passes over without
    // logging.
    if (head->status == 404) co_return std::optional<relay::AddressRecord>();
    if (head->status != 200) co_return fail(ErrorKind::Network, fmt::format("relay answered {}", head->status));
    // The body is read by its declared length, so an answer without Content-Length is refused. The
    // limit is checked before reading, which bounds what a relay can make this node buffer.
    auto len_text = head->header("content-length");
    std::size_t len = 0;
    if (!len_text || std::from_chars(len_text->data(), len_text->data() + len_text->size(), len).ec != std::errc() ||
        len > kMaxRecordBody)
        co_return fail(ErrorKind::Network, "record of unknown or excessive length");
    relay::Bytes body;
    if (!co_await reader.bytes(len, body)) co_return fail(ErrorKind::Network, "record cut short");
    stream->close();
    auto record = relay::decode_record(body);
    // Comparing the ids keeps out a record that decodes well but describes a different node than
    // the one asked for.
    if (!record || record->id != id) co_return fail(ErrorKind::Network, "record not signed by the node it names");
    co_return record;
}
#pragma GCC diagnostic pop

Task<std::optional<RemoteInfo>> RelayLookup::resolve(NodeId id) {
    std::shared_ptr<relay::TlsConfig> tls;
    for (const auto& url : urls_) {
        // The local copy saves taking the lock again for further https URLs. The lock's scope ends
        // before the co_await below; a mutex held across it could be released on another thread.
        if (url.rfind("https:", 0) == 0 && !tls) {
            std::lock_guard lock(tls_mu_);
            if (!tls_) {
                // On failure tls_ stays empty: fetch then reports a Tls error for this URL, the
                // next https URL tries to build it again, and http URLs still work.
                if (auto t = relay::TlsConfig::client(ca_file_)) tls_ = *t;
            }
            tls = tls_;
        }
        // The fetch is spawned on the same strand its socket gets, so its handlers do not run
        // concurrently even if ex_ is served by several threads.
        auto strand = asio::make_strand(ex_);
        auto task = relay::within(kFetchTimeout, fetch(strand, url, id, tls));
        auto r = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
        if (!r) {
            logging::debug("p2p::relay", {{"url", url}, {"peer", short_id(id)}, {"error", to_string(r.error())}},
                           "record lookup failed");
            continue;
        }
        // Here r holds a value, but the optional inside may still be empty, hence the second check
        // and the double dereference below.
        if (!*r) continue;
        const auto& rec = **r;
        RemoteInfo info;
        info.id = id;
        if (rec.relay_url) {
            // A relay URL that does not normalise is left out, while the record's direct addresses
            // are still used.
            if (auto u = normalize_relay_url(*rec.relay_url)) info.relay_urls.push_back(*u);
        }
        info.direct = rec.direct;
        // The version doubles as a time, counted in microseconds from the clock's epoch: 1,000,000
        // is one second after it.
        info.last_updated = std::chrono::system_clock::time_point(std::chrono::microseconds(rec.version));
        co_return info;
    }
    co_return std::nullopt;
}

}  // namespace p2p::detail
