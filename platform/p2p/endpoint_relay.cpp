// The endpoint's relays: the home relay and others started on demand, the home relay's view of
// this node's address (UDP probes), the address record published there, and the bookkeeping
// that tells connections which path they are on.
#include <algorithm>
#include <chrono>

#include "platform/log/log.h"
#include "platform/p2p/on_strand.h"
#include "platform/p2p/peer_paths.h"
#include "platform/p2p/relay_client.h"
#include "platform/p2p/relay_lookup.h"
#include "platform/url/url.h"

namespace p2p::detail {

namespace {

constexpr const char* kRelayLog = "p2p::relay";
// Bounds the relays held besides the home relay, which is not counted.
constexpr std::size_t kMaxOtherRelays = 16;

}  // namespace

// Without relay URLs `home` stays null, and stop_relays, relay_for and publish_record each check
// for that.
void EndpointImpl::start_relays() {
    if (cfg.relay_mode.urls.empty()) return;
    home = std::make_shared<RelayClient>(shared_from_this(), cfg.relay_mode.urls, true);
    home->start();
}

void EndpointImpl::stop_relays() {
    // The clients hold the endpoint: letting go of them here ends the cycle (each lives on until
    // its task has seen the stop).
    if (home) home->stop();
    home.reset();
    for (auto& o : others) o->stop();
    others.clear();
    if (peers) peers->close();
    std::lock_guard lock(own_mu);
    home_url.reset();
}

// Built on first use and shared from then on. A failed build stores nothing, so the next call
// tries again.
Result<std::shared_ptr<relay::TlsConfig>> EndpointImpl::relay_tls() {
    if (!relay_tls_cfg) {
        auto c = relay::TlsConfig::client(cfg.relay_ca_file);
        if (!c) return tl::unexpected(c.error());
        relay_tls_cfg = *c;
    }
    return relay_tls_cfg;
}

// Finds the client for a relay URL or starts one, comparing URLs as plain text. Null means the
// endpoint is closed, the URL is empty, or 16 other relays are already held. The pointer does not
// own the client: relay_ended and stop_relays drop the references behind it, so look it up again
// rather than storing it.
RelayClient* EndpointImpl::relay_for(const std::string& url) {
    if (closed || url.empty()) return nullptr;
    if (home && home->url() == url) return home.get();
    for (auto& o : others)
        if (o->url() == url) return o.get();
    if (others.size() >= kMaxOtherRelays) return nullptr;
    auto c = std::make_shared<RelayClient>(shared_from_this(), std::vector<std::string>{url}, false);
    others.push_back(c);
    c->start();
    return c.get();
}

bool EndpointImpl::relay_is_loopback(const std::string& text) const {
    auto u = url::Url::parse(text);
    if (!u || !u->host()) return false;
    const auto& h = *u->host();
    if (const auto* v4 = std::get_if<url::Ipv4>(&h)) return (v4->address >> 24) == 127;
    if (const auto* v6 = std::get_if<url::Ipv6>(&h)) {
        return std::all_of(v6->pieces.begin(), v6->pieces.end() - 1, [](std::uint16_t p) { return p == 0; }) &&
               v6->pieces[7] == 1;
    }
    if (const auto* d = std::get_if<url::Domain>(&h)) return d->name == "localhost";
    return false;
}

std::optional<std::string> EndpointImpl::home_relay() const {
    // The copy is made under the lock, so the caller's string stays valid when relay_lost clears
    // `home_url`.
    std::lock_guard lock(own_mu);
    return home_url;
}

// `home_url` must be set before publish_record, which reads it through home_relay(); the lock must
// be released by then, because home_relay() takes `own_mu` itself. The record goes out without
// waiting for the probe, and on_control publishes another if the reply brings a new address.
void EndpointImpl::relay_accepted(RelayClient& r) {
    if (!r.home()) return;
    {
        std::lock_guard lock(own_mu);
        home_url = r.url();
    }
    logging::info(kRelayLog, {{"url", r.url()}, {"node", short_id(id)}}, "home relay connected");
    probe_relay(r);
    publish_record();
}

void EndpointImpl::relay_lost(RelayClient& r) {
    if (!r.home()) return;
    {
        std::lock_guard lock(own_mu);
        home_url.reset();
    }
    // A reply still under way is now refused by on_control. `public_addr` keeps its last value.
    probe_tx.reset();
    logging::info(kRelayLog, {{"url", r.url()}, {"node", short_id(id)}}, "home relay disconnected");
}

// Compares by pointer, so a client that is not in `others`, such as the home relay, changes
// nothing. Erasing may release the last reference to `r`.
void EndpointImpl::relay_ended(RelayClient& r) {
    std::erase_if(others, [&](const std::shared_ptr<RelayClient>& o) { return o.get() == &r; });
}

// Asks the home relay's UDP port where this node's packets come from.
void EndpointImpl::probe_relay(RelayClient& r) {
    auto target = r.probe_target();
    if (!target || !net->local_for(*target)) return;
    relay::RelayProbe probe{crypto::random_array<relay::kTxIdSize>()};
    // Noted before sending, so the reply has something to match. A newer probe overwrites these,
    // and a late reply to the older one is refused.
    probe_tx = probe.tx;
    probe_to = *target;
    auto pkt = relay::encode_relay_probe(probe);
    sockaddr_storage ss;
    socklen_t len;
    to_sockaddr(*target, ss, len);
    net->send(reinterpret_cast<sockaddr*>(&ss), len, pkt.data(), pkt.size(), pkt.size(), nullptr);
}

void EndpointImpl::on_control(const SocketAddr& from, const std::uint8_t* data, std::size_t n) {
    auto c = relay::decode_control({data, n}, [&](const relay::ControlPacket& p) {
        if (const auto* reply = std::get_if<relay::RelayProbeReply>(&p))
            return probe_tx && reply->tx == *probe_tx && from == probe_to;
        return peers->admit_udp(from, p);
    });
    if (!c) return;
    if (const auto* reply = std::get_if<relay::RelayProbeReply>(&*c)) {
        // Each probe is answered once: a duplicate of this reply finds no outstanding id.
        probe_tx.reset();
        bool changed = false;
        {
            std::lock_guard lock(own_mu);
            if (public_addr != reply->observed) {
                public_addr = reply->observed;
                changed = true;
            }
        }
        // An unchanged address needs no new record. The lock is already released here, as
        // publish_record takes it again through home_relay().
        if (changed) {
            logging::debug(kRelayLog, {{"addr", reply->observed.address().to_string() + ":" +
                                                    std::to_string(reply->observed.port())}},
                           "public address seen by the home relay");
            publish_record();
        }
        return;
    }
    peers->on_udp_control(from, *c);
}

// Signs this node's current address and hands it to the home relay.
void EndpointImpl::publish_record() {
    if (!home || !home->connected()) return;
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    // Versions strictly increase even if the clock steps back or two calls fall in the same
    // microsecond: after version 1000, a clock reading of 990 gives 1001, while 5000 gives 5000.
    record_version = std::max(record_version + 1, now);
    auto rec = relay::sign_record(*key, record_version, home_relay(), own_direct_addrs());
    home->publish(relay::encode_record(rec));
}

void EndpointImpl::path_changed(const SocketAddr& vaddr, const std::optional<SocketAddr>& direct) {
    // Goes through all connections, as several may share one virtual address. Without a direct
    // address the connection counts as relayed and shows the virtual address again.
    for (auto& [sid, c] : conns) {
        if (!c->vpath || *c->vpath != vaddr) continue;
        c->relayed = !direct.has_value();
        {
            std::lock_guard lock(c->addr_mu);
            c->remote_ep = direct ? *direct : vaddr;
        }
        mark_dirty(c.get());  // it may wait on the way it no longer takes
    }
}

}  // namespace p2p::detail
