// The outbox beneath TLS relay streams: a flush reports the bytes written only once they are, even
// when another flush (a read answering a key update) is already writing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/p2p/relay_stream.h"

namespace relay = p2p::relay;

namespace {

// A socket whose writes wait until the test lets them through, then succeed or fail.
struct HeldSocket {
    explicit HeldSocket(asio::io_context& io) : gate(io) { gate.expires_at(asio::steady_timer::time_point::max()); }

    p2p::Task<std::error_code> write(std::span<const std::uint8_t> b) {
        std::string bytes(b.begin(), b.end());
        ++writing;
        while (!open) {
            std::error_code ec;
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        --writing;
        if (!failure) written.push_back(std::move(bytes));
        co_return failure;
    }
    void let_through(std::error_code with = {}) {
        failure = with;
        open = true;
        gate.cancel();
    }

    asio::steady_timer gate;
    bool open = false;
    int writing = 0;
    std::error_code failure;
    std::vector<std::string> written;
};

void append(relay::Outbox& out, std::string_view s) {
    out.append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Starts a flush; its result once it has finished.
std::shared_ptr<std::optional<p2p::Result<void>>> flush(asio::io_context& io, relay::Outbox& out) {
    auto r = std::make_shared<std::optional<p2p::Result<void>>>();
    asio::co_spawn(io, out.flush(), [r](std::exception_ptr e, p2p::Result<void> v) {
        if (e) std::rethrow_exception(e);
        *r = std::move(v);
    });
    return r;
}

struct Outbox : ::testing::Test {
    asio::io_context io;
    HeldSocket sock{io};
    relay::Outbox out{io.get_executor(), [this](std::span<const std::uint8_t> b) { return sock.write(b); }};

    void run() {
        io.restart();
        io.poll();
    }
};

}  // namespace

// A peer that makes a read answer it (a key update) and stops reading holds that read's flush; a
// write meanwhile must not report its bytes written, or whoever writes to the stream could queue
// without bound.
TEST_F(Outbox, FlushWaitsForTheOneUnderWayAndThenWritesItsOwnBytes) {
    append(out, "key update");
    auto by_read = flush(io, out);
    run();
    ASSERT_EQ(sock.writing, 1);
    append(out, "data");
    auto by_write = flush(io, out);
    run();
    EXPECT_FALSE(by_write->has_value()) << "a write was reported done while its bytes waited";
    EXPECT_FALSE(by_read->has_value());

    sock.let_through();
    run();
    ASSERT_TRUE(by_read->has_value() && by_write->has_value());
    EXPECT_TRUE(**by_read);
    EXPECT_TRUE(**by_write);
    EXPECT_EQ(sock.written, (std::vector<std::string>{"key update", "data"}));
    EXPECT_TRUE(out.empty());
}

// The bytes a waiting flush stood for are lost with the write that failed: it fails too, as does
// every flush after.
TEST_F(Outbox, FlushWaitingOnAFailedWriteFailsAndSoDoLaterOnes) {
    append(out, "key update");
    auto by_read = flush(io, out);
    run();
    append(out, "data");
    auto by_write = flush(io, out);
    run();
    sock.let_through(asio::error::broken_pipe);
    run();
    ASSERT_TRUE(by_read->has_value() && by_write->has_value());
    EXPECT_FALSE(**by_read);
    EXPECT_FALSE(**by_write);
    append(out, "more");
    auto later = flush(io, out);
    run();
    ASSERT_TRUE(later->has_value());
    EXPECT_FALSE(**later);
    EXPECT_TRUE(sock.written.empty());
}
