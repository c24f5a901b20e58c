// An in-memory network and a manual clock for driving endpoints without sockets or real time.
//
// Everything runs on one io_context on the test's thread: `MemoryNet::settle()` runs ready work,
// delivers packets in flight (dropping or reordering them as the test asks) and, when nothing is
// left to do but wait, moves the clock to the next timer. Time passes only through the clock, so a
// 30-second idle time-out takes microseconds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/crypto/crypto.h"
#include "platform/p2p/quic_internal.h"

namespace p2p_test {

class ManualClock final : public p2p::detail::Clock {
public:
    std::uint64_t now_ns() const override { return now_; }
    // Wall time moves with the clock, from a fixed start.
    std::uint64_t unix_ms() const override { return kStartUnixMs + now_ / 1'000'000; }
    static constexpr std::uint64_t kStartUnixMs = 1'700'000'000'000;

    std::unique_ptr<p2p::detail::Timer> make_timer(p2p::detail::Strand strand) override {
        return std::make_unique<ManualTimer>(this, std::move(strand));
    }

    // The earliest armed deadline.
    std::optional<std::uint64_t> next_deadline() const {
        std::optional<std::uint64_t> best;
        for (auto* t : timers_)
            if (t->armed && (!best || t->at < *best)) best = t->at;
        return best;
    }

    // Moves time to `t` (never backwards) and posts every timer due by then to its strand.
    void advance_to(std::uint64_t t) {
        now_ = std::max(now_, t);
        for (auto* timer : std::vector<ManualTimer*>(timers_)) {
            if (!timer->armed || timer->at > now_) continue;
            timer->armed = false;
            asio::post(timer->strand, std::move(timer->fn));
            timer->fn = nullptr;
        }
    }

private:
    struct ManualTimer final : p2p::detail::Timer {
        ManualTimer(ManualClock* c, p2p::detail::Strand s) : clock(c), strand(std::move(s)) { clock->timers_.push_back(this); }
        ~ManualTimer() override { std::erase(clock->timers_, this); }
        void arm(std::uint64_t at_ns, std::function<void()> f) override {
            at = at_ns;
            fn = std::move(f);
            armed = true;
        }
        void cancel() override {
            armed = false;
            fn = nullptr;
        }
        ManualClock* clock;
        p2p::detail::Strand strand;
        std::uint64_t at = 0;
        std::function<void()> fn;
        bool armed = false;
    };

    std::uint64_t now_ = 1'000'000'000;
    std::vector<ManualTimer*> timers_;
};

struct MemoryPacket {
    p2p::SocketAddr from, to;
    std::vector<std::uint8_t> data;
};

class MemoryNet;

// One endpoint's attachment to the in-memory network, at a made-up IPv4 address.
class MemoryNetwork final : public p2p::detail::Network {
public:
    MemoryNetwork(MemoryNet* net, p2p::SocketAddr local) : net_(net), local_(local) {}
    void start(std::shared_ptr<p2p::detail::EndpointImpl> ep) override;
    std::optional<p2p::SocketAddr> local_for(const p2p::SocketAddr& remote) const override {
        if (remote.address().is_v4()) return local_;
        return std::nullopt;
    }
    std::vector<p2p::SocketAddr> local_addrs() const override { return {local_}; }
    bool writable(const sockaddr*, socklen_t, p2p::detail::ConnImpl*) override { return true; }
    bool send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n, std::size_t seg,
              p2p::detail::ConnImpl*) override;
    void close() override;

private:
    MemoryNet* net_;
    p2p::SocketAddr local_;
};

class MemoryNet {
public:
    asio::io_context ioc;
    std::shared_ptr<ManualClock> clock_owner = std::make_shared<ManualClock>();
    ManualClock* clock = clock_owner.get();
    // Decides the fate of each packet as it is sent: false drops it.
    std::function<bool(const MemoryPacket&)> pass = [](const MemoryPacket&) { return true; };
    // Delivers the packets in flight in reverse order of sending (each delivery round).
    bool reorder = false;
    // Changes each packet as it is sent (before `pass`), e.g. to give it another source address.
    std::function<void(MemoryPacket&)> rewrite;
    std::size_t sent = 0, dropped = 0;
    // Packets to addresses where no endpoint listens, in order of delivery.
    std::vector<MemoryPacket> undelivered;

    // Puts a packet on the wire as if some host had sent it.
    void inject(MemoryPacket p) { flight_.push_back(std::move(p)); }

    // An endpoint on this network, at 10.0.0.<n>:4433.
    p2p::Endpoint bind(std::vector<std::string> alpns, p2p::EndpointConfig cfg = {}) {
        const auto n = static_cast<unsigned char>(endpoints_.size() + 1);
        p2p::SocketAddr local(asio::ip::address_v4({10, 0, 0, n}), 4433);
        cfg.alpns = std::move(alpns);
        auto key = crypto::SigningKey::generate();
        auto make = [this, local](p2p::detail::Strand) -> p2p::Result<std::unique_ptr<p2p::detail::Network>> {
            return std::unique_ptr<p2p::detail::Network>(std::make_unique<MemoryNetwork>(this, local));
        };
        auto ep = p2p::detail::EndpointAccess::bind(ioc.get_executor(), key, std::move(cfg), make, clock_owner);
        if (!ep) throw std::runtime_error(to_string(ep.error()));
        endpoints_.push_back(*ep);
        return *ep;
    }

    static p2p::EndpointAddr addr_of(const p2p::Endpoint& ep) { return {ep.node_id(), std::nullopt, ep.bound_addrs()}; }

    // Runs until `done()` or until nothing can happen any more (no work, no packets, no timers), or
    // until the clock has moved `limit` ahead. True when `done()` held.
    bool settle(const std::function<bool()>& done, std::chrono::nanoseconds limit = std::chrono::seconds(120)) {
        const std::uint64_t end = clock->now_ns() + static_cast<std::uint64_t>(limit.count());
        for (;;) {
            ioc.restart();
            std::size_t ran = ioc.poll();
            if (done()) return true;
            if (!flight_.empty()) {
                deliver_round();
                continue;
            }
            if (ran > 0) continue;
            auto next = clock->next_deadline();
            if (!next || *next > end) return done();
            clock->advance_to(*next);
        }
    }

    // Lets `d` pass on the clock: everything that falls due meanwhile runs at its own time.
    void advance(std::chrono::nanoseconds d) {
        const std::uint64_t end = clock->now_ns() + static_cast<std::uint64_t>(d.count());
        settle([] { return false; }, d);
        clock->advance_to(end);
        ioc.restart();
        ioc.poll();
    }

    void close_all() {
        for (auto& e : endpoints_) {
            auto t = e.close();
            asio::co_spawn(ioc, std::move(t), [](std::exception_ptr) {});
        }
        ioc.restart();
        ioc.poll();
        endpoints_.clear();
        attached_.clear();
        flight_.clear();
        ioc.restart();
        ioc.poll();
    }

private:
    friend class MemoryNetwork;

    void deliver_round() {
        auto batch = std::move(flight_);
        flight_.clear();
        if (reorder) std::reverse(batch.begin(), batch.end());
        for (auto& p : batch) {
            auto it = attached_.find(p.to);
            if (it == attached_.end()) {
                undelivered.push_back(std::move(p));
                continue;
            }
            auto ep = it->second.lock();
            if (!ep) continue;
            asio::post(ep->strand, [ep, p = std::move(p)] {
                if (ep->closed) return;
                ep->receive_batch([&] { ep->on_datagram(p.from, p.data.data(), p.data.size()); });
            });
        }
    }

    std::vector<p2p::Endpoint> endpoints_;
    std::map<p2p::SocketAddr, std::weak_ptr<p2p::detail::EndpointImpl>> attached_;
    std::vector<MemoryPacket> flight_;
};

inline void MemoryNetwork::start(std::shared_ptr<p2p::detail::EndpointImpl> ep) { net_->attached_[local_] = ep; }

inline void MemoryNetwork::close() { net_->attached_.erase(local_); }

inline bool MemoryNetwork::send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n,
                                std::size_t seg, p2p::detail::ConnImpl*) {
    p2p::SocketAddr dest;
    std::memcpy(dest.data(), to, len);
    dest.resize(len);
    if (seg == 0) seg = n;
    for (std::size_t off = 0; off < n; off += seg) {
        MemoryPacket p{local_, dest, std::vector<std::uint8_t>(data + off, data + std::min(n, off + seg))};
        if (net_->rewrite) net_->rewrite(p);
        ++net_->sent;
        if (!net_->pass(p)) {
            ++net_->dropped;
            continue;
        }
        net_->flight_.push_back(std::move(p));
    }
    return true;
}

// Runs `task` on the network's io_context; the result is set when it finishes.
template <class T>
std::shared_ptr<std::optional<T>> start(MemoryNet& net, p2p::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(net.ioc, std::move(task), [out](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        *out = std::move(v);
    });
    return out;
}

// Dials `server` from `client` under `alpn`; both ends of the connection.
inline p2p::Task<p2p::Result<std::pair<p2p::Connection, p2p::Connection>>> connect_pair(p2p::Endpoint client,
                                                                                      p2p::Endpoint server,
                                                                                      std::string alpn) {
    auto c = co_await client.connect(MemoryNet::addr_of(server), std::move(alpn));
    if (!c) co_return tl::unexpected(c.error());
    auto in = co_await server.accept();
    if (!in) co_return p2p::fail(p2p::ErrorKind::EndpointClosed);
    co_return std::make_pair(*c, *in);
}

}  // namespace p2p_test
