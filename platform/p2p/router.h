// The protocol router: hands every incoming connection to the handler registered for its ALPN.
// Only registered ALPNs are accepted (others fail in the TLS handshake). Stopping the router
// refuses new connections, aborts the tasks serving accepted ones and closes the endpoint.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/rt/cancel.h"
#include "platform/rt/task.h"

namespace p2p {

class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    // Serves one connection; runs as a task of its own and may wait as long as it needs.
    virtual Task<void> accept(Connection conn) = 0;
    // Called once when the router stops, after the connection tasks have ended.
    virtual Task<void> shutdown() { co_return; }
};

class Router;

class RouterBuilder {
public:
    explicit RouterBuilder(Endpoint ep) : ep_(std::move(ep)) {}
    // Registers a handler; a second registration of the same ALPN replaces the first in place.
    RouterBuilder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Replaces the endpoint's accepted ALPNs with the registered ones and starts the accept loop.
    Router spawn();

private:
    Endpoint ep_;
    std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>> handlers_;
};

class Router {
public:
    const Endpoint& endpoint() const { return s_->ep; }
    std::vector<std::string> alpns() const;
    // Set once to stop the router; readable from any thread.
    rt::CancellationToken cancel_token() const { return s_->token; }
    // The router task's handle, taken out of its slot by the first caller.
    std::optional<rt::JoinHandle<void>> take_task();
    // Cancels and waits for the router task (at once when already stopped).
    Task<void> shutdown();
    bool is_shutdown() const { return s_->token.is_cancelled(); }

private:
    friend class RouterBuilder;
    struct State {
        Endpoint ep;
        std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>> handlers;
        rt::CancellationToken token;
        std::mutex mu;
        std::optional<rt::JoinHandle<void>> task;
    };
    std::shared_ptr<State> s_;
};

}  // namespace p2p
