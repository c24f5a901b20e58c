/*
 * Runs a router over real endpoints and checks that an incoming connection goes to the handler
 * registered for its ALPN, and that stopping the router ends the handlers and closes the endpoint.
 * The handler answers a stream with its own name, so the text a client reads back shows which
 * handler was chosen. Its counters then confirm how often it was called. Shutdown is driven both
 * through the router itself and through its cancel token and task.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "p2p_test_util.h"
#include "platform/p2p/router.h"

using namespace p2p_test;
using p2p::Connection;
using p2p::ErrorKind;
using p2p::Task;

namespace {

// Records the connections it gets, answers each bi stream with its own name, and then waits on
// the connection until it closes (or the task is aborted).
class NamedHandler : public p2p::ProtocolHandler {
public:
    explicit NamedHandler(std::string name) : name_(std::move(name)) {}
    Task<void> accept(Connection c) override {
        ++accepted;
        auto s = co_await c.accept_bi();
        if (s) {
            auto bytes = std::vector<std::uint8_t>(name_.begin(), name_.end());
            co_await s->first.write_all(bytes);
            co_await s->first.finish();
        }
        // Keeps the handler busy for as long as the connection lasts, so a router shutting down
        // meets a handler that is still running.
        co_await c.closed();
    }
    Task<void> shutdown() override {
        ++shutdowns;
        co_return;
    }
    std::atomic<int> accepted{0};
    std::atomic<int> shutdowns{0};

private:
    std::string name_;
};

// Returns the name the far handler wrote; a failed connect, open or read is passed back as the
// error. The send side is finished without data, since the handler never reads it, and a reply may
// be at most 100 bytes.
Task<p2p::Result<std::string>> ask(p2p::Endpoint from, p2p::EndpointAddr to, std::string alpn) {
    auto c = co_await from.connect(to, alpn);
    if (!c) co_return tl::unexpected(c.error());
    auto s = co_await c->open_bi();
    if (!s) co_return tl::unexpected(s.error());
    co_await s->first.finish();
    auto r = co_await s->second.read_to_end(100);
    if (!r) co_return tl::unexpected(r.error());
    co_return std::string(r->begin(), r->end());
}

}  // namespace

TEST_F(Net, RouterHandsEachConnectionToItsAlpnHandler) {
    auto server = make({"ignored/1"});
    auto client = make();
    auto chat = std::make_shared<NamedHandler>("chat");
    auto voice = std::make_shared<NamedHandler>("voice");
    auto router = p2p::RouterBuilder(server).accept("x/chat", chat).accept("x/voice", voice).spawn();
    EXPECT_EQ(router.alpns(), (std::vector<std::string>{"x/chat", "x/voice"}));

    EXPECT_EQ(run(ask(client, addr_of(server), "x/voice")).value(), "voice");
    EXPECT_EQ(run(ask(client, addr_of(server), "x/chat")).value(), "chat");
    EXPECT_EQ(run(ask(client, addr_of(server), "x/voice")).value(), "voice");
    // The endpoint's earlier list is replaced by the registered protocols.
    auto old = run(client.connect(addr_of(server), "ignored/1"));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().kind, ErrorKind::AlpnRefused);
    EXPECT_EQ(chat->accepted, 1);
    // Two of the three successful asks used x/voice; the refused ignored/1 attempt raised neither
    // counter.
    EXPECT_EQ(voice->accepted, 2);
    run(router.shutdown());
}

TEST_F(Net, RouterShutdownEndsHandlersClosesTheEndpointAndRefusesNewcomers) {
    auto server = make();
    auto client = make();
    auto h = std::make_shared<NamedHandler>("h");
    auto router = p2p::RouterBuilder(server).accept("x/h", h).spawn();
    auto c = run(client.connect(addr_of(server), "x/h"));
    ASSERT_TRUE(c) << to_string(c.error());

    run(router.shutdown());
    EXPECT_TRUE(router.is_shutdown());
    EXPECT_TRUE(router.cancel_token().is_cancelled());
    // Shutdown has used up the task, so none is left to take.
    EXPECT_FALSE(router.take_task());
    EXPECT_TRUE(server.is_closed());
    EXPECT_EQ(h->shutdowns, 1);
    // The connection the handler held is gone, and so is the way in.
    EXPECT_NE(run(c->closed()).kind, ErrorKind::Cancelled);
    auto late = run(rt::timeout(1s, client.connect(addr_of(server), "x/h")));
    // Two layers: an empty outer value means the second ran out, an empty inner one that connect
    // itself failed. Either way the newcomer did not get in.
    EXPECT_TRUE(!late || !*late);
    // A second shutdown returns at once.
    run(router.shutdown(), 1s);
}

TEST_F(Net, RouterTaskCanBeTakenAndJoinedAfterCancelling) {
    auto server = make();
    auto router = p2p::RouterBuilder(server).accept("x/h", std::make_shared<NamedHandler>("h")).spawn();
    auto task = router.take_task();
    ASSERT_TRUE(task);
    EXPECT_FALSE(router.take_task());
    // Cancelling only requests the stop; joining the taken task is what waits for it, and by then
    // the endpoint is closed.
    router.cancel_token().cancel();
    auto r = run(task->join());
    EXPECT_TRUE(r.is_ok()) << r.description();
    EXPECT_TRUE(server.is_closed());
}
