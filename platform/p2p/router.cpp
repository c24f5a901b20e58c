/*
 * Accepts connections on an endpoint and runs the handler chosen by ALPN in a task for each
 * connection. The builder collects handlers, and spawn() copies them into both the shared state
 * and the accept loop. The loop runs until the token is cancelled or the endpoint yields no
 * connection, then tears everything down in a fixed order. The router and the loop share the
 * token, through which shutdown() stops the loop.
 */
#include "platform/p2p/router.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "platform/log/log.h"

namespace p2p {

namespace {

constexpr const char* kLog = "p2p::endpoint";

using Handlers = std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>>;

// Both parameters are taken by value, so the coroutine frame keeps the handler alive while it
// serves.
Task<void> serve(std::shared_ptr<ProtocolHandler> h, Connection c) { co_await h->accept(std::move(c)); }

Task<void> run(Endpoint ep, Handlers handlers, rt::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<void>> tasks;
    while (!token.is_cancelled()) {
        // Index 0 means accept() finished first; index 1 means cancellation did.
        auto next = co_await (ep.accept() || token.cancelled());
        if (next.index() != 0) break;
        auto conn = std::get<0>(std::move(next));
        if (!conn) break;  // the endpoint closed under us
        std::shared_ptr<ProtocolHandler> handler;
        for (auto& [alpn, h] : handlers)
            if (alpn == conn->alpn()) handler = h;
        if (!handler) {
            conn->close(0, "no handler");
            continue;
        }
        // Without this, the list would keep a handle for every connection ever served.
        std::erase_if(tasks, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
        tasks.push_back(rt::spawn(ex, serve(handler, std::move(*conn)), rt::AbortOnDrop::Yes));
    }
    ep.set_alpns({});
    // Abort all before joining any, so that the tasks wind down together.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) co_await t.join();
    tasks.clear();
    for (auto& [alpn, h] : handlers) co_await h->shutdown();
    co_await ep.close();
    logging::debug(kLog, "router stopped");
}

}  // namespace

RouterBuilder& RouterBuilder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
    for (auto& [a, h] : handlers_) {
        if (a == alpn) {
            h = std::move(handler);
            return *this;
        }
    }
    handlers_.emplace_back(std::move(alpn), std::move(handler));
    return *this;
}

Router RouterBuilder::spawn() {
    Router r;
    r.s_ = std::make_shared<Router::State>();
    r.s_->ep = ep_;
    r.s_->handlers = handlers_;
    std::vector<std::string> alpns;
    for (auto& [a, h] : handlers_) alpns.push_back(a);
    ep_.set_alpns(alpns);
    auto task = run(ep_, handlers_, r.s_->token);
    r.s_->task = rt::spawn(ep_.executor(), std::move(task));
    return r;
}

std::vector<std::string> Router::alpns() const {
    std::vector<std::string> out;
    for (auto& [a, h] : s_->handlers) out.push_back(a);
    return out;
}

std::optional<rt::JoinHandle<void>> Router::take_task() {
    std::lock_guard lock(s_->mu);
    // A plain move would leave the optional engaged; exchange empties it, so later callers get
    // nullopt.
    return std::exchange(s_->task, std::nullopt);
}

Task<void> Router::shutdown() {
    auto s = s_;
    if (s->token.is_cancelled()) co_return;
    s->token.cancel();
    std::optional<rt::JoinHandle<void>> t;
    {
        // The lock ends with this block, so it isn't held across the co_await below.
        std::lock_guard lock(s->mu);
        t = std::exchange(s->task, std::nullopt);
    }
    if (t) co_await t->join();
}

}  // namespace p2p
