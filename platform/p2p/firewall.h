// Internal to kelu_p2p: a firewall for tests and benchmarks. UDP beneath an endpoint where, while
// closed, sends to any port but the allowed ones (relays' probe ports) are dropped; two endpoints
// behind it can only meet through a relay, as two nodes behind NATs that refuse to open.
#pragma once

#include <atomic>
#include <memory>
#include <set>

#include "platform/p2p/path.h"

namespace p2p::detail {

class FirewalledNetwork final : public Network {
public:
    FirewalledNetwork(std::unique_ptr<Network> inner, std::shared_ptr<std::atomic<bool>> closed,
                      std::shared_ptr<const std::set<std::uint16_t>> allowed)
        : inner_(std::move(inner)), closed_(std::move(closed)), allowed_(std::move(allowed)) {}

    void start(std::shared_ptr<EndpointImpl> ep) override { inner_->start(std::move(ep)); }
    std::optional<SocketAddr> local_for(const SocketAddr& r) const override { return inner_->local_for(r); }
    std::vector<SocketAddr> local_addrs() const override { return inner_->local_addrs(); }
    bool writable(const sockaddr* to, socklen_t len, ConnImpl* w) override { return inner_->writable(to, len, w); }
    bool send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n, std::size_t seg,
              ConnImpl* w) override {
        if (*closed_) {
            SocketAddr a;
            std::memcpy(a.data(), to, len);
            a.resize(len);
            if (!allowed_->count(a.port())) return true;  // dropped on the way
        }
        return inner_->send(to, len, data, n, seg, w);
    }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<Network> inner_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::shared_ptr<const std::set<std::uint16_t>> allowed_;
};

}  // namespace p2p::detail
