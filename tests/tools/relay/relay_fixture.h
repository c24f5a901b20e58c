// Relay servers started in-process and endpoints that use them, on loopback. An endpoint can be
// made unable to reach anything but relays directly (a firewall in its network layer), which is
// how two nodes that can only meet through a relay are simulated.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/firewall.h"
#include "platform/p2p/quic_internal.h"
#include "platform/p2p/udp_socket.h"
#include "platform/rt/rt.h"
#include "tools/relay/relay_server.h"

namespace relay_test {

using namespace std::chrono_literals;
using p2p::Task;
using Bytes = std::vector<std::uint8_t>;

// node() offers this by default and connect() always dials it, so a node given its own alpns has
// to include it to be reachable that way.
inline constexpr const char* kAlpn = "kelu/relay-test/1";

// Repeatable test data: the same n and seed give the same bytes, so a test can rebuild the
// expected payload instead of keeping it. A shorter pattern is a prefix of a longer one with the
// same seed.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
    Bytes v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The high byte is used because the low bits of such a generator repeat after very few
        // steps.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

// Copies share the firewall flag with the node's network layer, so flipping it through a copy
// affects the running endpoint.
struct Node {
    p2p::Endpoint ep;
    // While set, UDP goes only to relays' probe ports.
    std::shared_ptr<std::atomic<bool>> firewall;
};

class RelayNet : public ::testing::Test {
protected:
    RelayNet() : rt_(4) {
        // KELU_LOG=debug shows what the relays and endpoints do.
        if (std::getenv(logging::kFilterEnv) != nullptr) logging::install(logging::Mode::Normal);
    }
    ~RelayNet() override {
        // Connections go first and endpoints close before the teardown stops the relays. A relay
        // already stopped by stop_relay is still in servers_ and gets a second stop() here.
        conns_.clear();
        for (auto& n : nodes_) rt::block_on(rt_, n.ep.close());
        nodes_.clear();
        for (auto& s : servers_) rt::block_on(rt_, s->stop());
    }

    std::shared_ptr<relay_server::Server> start_relay(relay_server::Config cfg = {}) {
        cfg.bind = asio::ip::make_address("127.0.0.1");
        auto s = relay_server::Server::start(rt_.executor(), cfg);
        // Helpers that return a value throw on failure, since gtest's ASSERT macros only work in
        // functions returning void.
        if (!s) throw std::runtime_error("relay: " + to_string(s.error()));
        servers_.push_back(*s);
        if (auto p = (*s)->udp_port()) allowed_->insert(*p);
        return *s;
    }

    void stop_relay(const std::shared_ptr<relay_server::Server>& s) { rt::block_on(rt_, s->stop()); }

    Node node(std::vector<std::string> relays, bool firewalled, std::vector<std::string> alpns = {kAlpn},
              std::optional<std::string> ca_file = {}) {
        p2p::EndpointConfig cfg;
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        cfg.alpns = std::move(alpns);
        cfg.relay_mode = p2p::RelayMode::custom(relays);
        cfg.relay_ca_file = std::move(ca_file);
        auto fw = std::make_shared<std::atomic<bool>>(firewalled);
        auto allowed = allowed_;
        // cfg is captured by reference, so this may only be called before node() returns; fw and
        // allowed are captured by value and keep their targets alive.
        auto make = [fw, allowed, &cfg](p2p::detail::Strand strand) -> p2p::Result<std::unique_ptr<p2p::detail::Network>> {
            auto udp = p2p::detail::UdpNetwork::bind(std::move(strand), cfg);
            if (!udp) return tl::unexpected(udp.error());
            return std::unique_ptr<p2p::detail::Network>(
                std::make_unique<p2p::detail::FirewalledNetwork>(std::move(*udp), fw, allowed));
        };
        auto key = crypto::SigningKey::generate();
        auto ep = p2p::detail::EndpointAccess::bind(rt_.executor(), key, cfg, make, p2p::detail::steady_clock());
        if (!ep) throw std::runtime_error(to_string(ep.error()));
        nodes_.push_back({*ep, fw});
        return nodes_.back();
    }

    // Waits (polling) until `cond` holds; false after `limit`.
    static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(2ms);
        }
        // A last check after the deadline catches a condition that became true during the final
        // sleep. cond can run many times, so it must not depend on being called once.
        return cond();
    }

    // Waits until the node's home relay has accepted it.
    bool homed(const Node& n) {
        return eventually([&] { return n.ep.own_addr().relay_url.has_value(); });
    }

    template <class T>
    T run(Task<T> task, std::chrono::milliseconds limit = 20s) {
        auto r = rt::block_on(rt_, rt::timeout(limit, std::move(task)));
        // Only the timeout is turned into an exception; an error inside T is handed to the caller
        // to check.
        if (!r) {
            ADD_FAILURE() << "timed out";
            throw std::runtime_error("timed out");
        }
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    template <class T>
    rt::JoinHandle<T> spawn(Task<T> task) {
        return rt::spawn(rt_.executor(), std::move(task));
    }

    // Dials `to` from `from` by its current address (relay URL and direct addresses).
    p2p::Connection connect(Node from, const Node& to) {
        auto c = run(from.ep.connect(to.ep.own_addr(), kAlpn));
        if (!c) throw std::runtime_error("connect: " + to_string(c.error()));
        conns_.push_back(*c);
        return *c;
    }

    p2p::Connection accept(Node n) {
        auto c = run(n.ep.accept());
        if (!c) throw std::runtime_error("accept failed");
        conns_.push_back(*c);
        return *c;
    }

    // Declared first, so destroyed last: the members below are released while the runtime still
    // exists.
    rt::Runtime rt_;
    std::vector<std::shared_ptr<relay_server::Server>> servers_;
    std::vector<Node> nodes_;
    std::vector<p2p::Connection> conns_;
    std::shared_ptr<std::set<std::uint16_t>> allowed_ = std::make_shared<std::set<std::uint16_t>>();
};

// ---- traffic -------------------------------------------------------------------------------------

inline Task<void> echo_bi_streams(p2p::Connection c) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await c.accept_bi();
        if (!s) co_return;
        // The streams are parameters, not captures: parameters are moved into the coroutine frame,
        // while captures would stay in this lambda object, which can be gone before the spawned
        // task ends.
        auto body = [](p2p::SendStream tx, p2p::RecvStream rx) -> Task<void> {
            auto d = co_await rx.read_to_end(64 << 20);
            if (!d) co_return;
            if (co_await tx.write_all(*d)) co_await tx.finish();
        };
        rt::spawn(ex, body(std::move(s->first), std::move(s->second)));
    }
}

inline Task<void> echo_datagrams(p2p::Connection c) {
    for (;;) {
        auto d = co_await c.read_datagram();
        if (!d) co_return;
        (void)c.send_datagram(std::move(*d));
    }
}

inline Task<p2p::Result<Bytes>> round_trip(p2p::Connection c, Bytes payload) {
    auto s = co_await c.open_bi();
    if (!s) co_return tl::unexpected(s.error());
    if (auto w = co_await s->first.write_all(payload); !w) co_return tl::unexpected(w.error());
    // Needed before reading: the echo side answers only after read_to_end has seen the end of this
    // stream, so without finish both sides would wait.
    if (auto f = co_await s->first.finish(); !f) co_return tl::unexpected(f.error());
    co_return co_await s->second.read_to_end(64 << 20);
}

// Sends datagrams until one comes back (the path may drop some); the echoed bytes.
inline Task<p2p::Result<Bytes>> datagram_round_trip(p2p::Connection c, Bytes payload) {
    // Up to 50 waits of 200 ms, 10 s in total, which fits within run()'s default limit of 20 s.
    // Every attempt sends the same payload, so a late echo of an earlier one counts too.
    for (int i = 0; i < 50; ++i) {
        if (auto s = c.send_datagram(payload); !s) co_return tl::unexpected(s.error());
        auto wait = rt::timeout(200ms, c.read_datagram());
        auto r = co_await std::move(wait);
        // r is false only when the wait did not complete; a read error sits inside *r and is
        // returned, not retried.
        if (r) co_return std::move(*r);
    }
    co_return p2p::fail(p2p::ErrorKind::TimedOut, "no datagram came back");
}

}  // namespace relay_test
