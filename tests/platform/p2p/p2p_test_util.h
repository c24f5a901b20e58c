// Shared helpers for the endpoint tests: a runtime, loopback endpoints and a bounded block_on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "platform/rt/rt.h"

namespace p2p_test {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 7) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

inline p2p::EndpointConfig loopback_config(std::vector<std::string> alpns = {}) {
    p2p::EndpointConfig cfg;
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    cfg.bind_v6.reset();
    cfg.alpns = std::move(alpns);
    return cfg;
}

// The address of an endpoint bound to loopback only.
inline p2p::EndpointAddr addr_of(const p2p::Endpoint& ep) {
    p2p::EndpointAddr a;
    a.id = ep.node_id();
    a.direct = ep.bound_addrs();
    return a;
}

class Net : public ::testing::Test {
protected:
    Net() : rt_(4) {}
    ~Net() override {
        connections_.clear();
        for (auto& e : endpoints_) rt::block_on(rt_, e.close());
        endpoints_.clear();
    }

    p2p::Endpoint make(std::vector<std::string> alpns = {}, p2p::EndpointConfig cfg = loopback_config()) {
        cfg.alpns = std::move(alpns);
        auto key = crypto::SigningKey::generate();
        auto ep = p2p::Endpoint::bind(rt_.executor(), key, std::move(cfg));
        EXPECT_TRUE(ep.has_value()) << (ep ? "" : to_string(ep.error()));
        endpoints_.push_back(*ep);
        return *ep;
    }

    // Runs a task to completion, failing the test if it takes longer than `limit`.
    template <class T>
    T run(p2p::Task<T> task, std::chrono::milliseconds limit = 20s) {
        auto r = rt::block_on(rt_, rt::timeout(limit, std::move(task)));
        if (!r) {
            ADD_FAILURE() << "timed out";
            throw std::runtime_error("timed out");
        }
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // Connects two fresh endpoints, sends `payload` on a unidirectional stream and finishes it;
    // returns the accepting side of that stream (the endpoints and the connection live as long as
    // the fixture: closing the connection at once could cut off what is still in flight).
    p2p::RecvStream finished_uni_stream(std::vector<std::uint8_t> payload, const std::string& alpn) {
        auto a = make({alpn});
        auto b = make();
        auto c = run(b.connect(addr_of(a), alpn));
        if (!c) throw std::runtime_error("connect failed: " + to_string(c.error()));
        auto body = [](p2p::Connection conn, std::vector<std::uint8_t> data) -> p2p::Task<p2p::Result<void>> {
            auto s = co_await conn.open_uni();
            if (!s) co_return tl::unexpected(s.error());
            co_await s->write_all(data);
            co_return co_await s->finish();
        };
        auto sent = body(*c, std::move(payload));
        if (!run(std::move(sent))) throw std::runtime_error("send failed");
        // Dropping the dialling side would close the connection before the stream is delivered.
        connections_.push_back(*c);
        auto in = run(a.accept());
        if (!in) throw std::runtime_error("accept failed");
        auto r = run(in->accept_uni());
        if (!r) throw std::runtime_error("accept_uni failed");
        return std::move(*r);
    }

    // Two fresh endpoints, the second accepting `alpn` with `cfg`, and a connection between them:
    // the dialling side first, then the accepting side.
    std::pair<p2p::Connection, p2p::Connection> connected_pair(const std::string& alpn,
                                                               p2p::EndpointConfig cfg = loopback_config()) {
        auto a = make({alpn}, std::move(cfg));
        auto b = make();
        auto out = run(b.connect(addr_of(a), alpn));
        if (!out) throw std::runtime_error("connect failed: " + to_string(out.error()));
        auto in = run(a.accept());
        if (!in) throw std::runtime_error("accept failed");
        return {*out, *in};
    }

    template <class T>
    rt::JoinHandle<T> spawn(p2p::Task<T> task) {
        return rt::spawn(rt_.executor(), std::move(task));
    }

    rt::Runtime rt_;
    std::vector<p2p::Endpoint> endpoints_;
    std::vector<p2p::Connection> connections_;
};

}  // namespace p2p_test
