// One node in a child process (this test binary started again with a flag), one here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "p2p_test_util.h"

using namespace p2p_test;
using p2p::Task;

namespace {

constexpr const char* kAlpn = "kelu/two-process/1";
constexpr const char* kChildFlag = "KELU_P2P_TEST_CHILD";

// Accepts one connection, reads its stream to the end and sends the same bytes back. An accept
// that yields nothing ends it quietly, so the failure shows up on the connecting side.
Task<void> serve_one(p2p::Endpoint ep) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    auto s = co_await c->accept_bi();
    if (s) {
        auto d = co_await s->second.read_to_end(1 << 20);
        if (d) {
            co_await s->first.write_all(*d);
            co_await s->first.finish();
        }
    }
    // The child exits soon after this returns, so it first waits for the peer to close, which the
    // peer does once it has read the echo. The 10s limit stays under the 15s that the caller
    // allows.
    co_await rt::timeout(10s, c->closed());
}

}  // namespace

// Runs only inside the child process.
TEST_F(Net, ChildServesOneEcho) {
    if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs only as the child of TwoProcessEcho";
    auto ep = make({kAlpn});
    std::printf("READY %s %u\n", crypto::hex_encode(ep.node_id()).c_str(), ep.bound_addrs().at(0).port());
    // Stdout is a pipe here and thus fully buffered; without the flush the parent would wait for
    // READY while the child waits for a connection.
    std::fflush(stdout);
    run(serve_one(ep), 15s);
}

TEST_F(Net, TwoProcessEcho) {
    char self[4096];
    // readlink adds no terminating zero, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string cmd = std::string(kChildFlag) + "=1 '" + self + "' --gtest_filter=Net.ChildServesOneEcho";
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string id_hex;
    unsigned port = 0;
    char line[512];
    // Skips the test framework's own output until the READY line appears. If the child ends first,
    // id_hex stays empty and the size check below fails.
    while (std::fgets(line, sizeof line, child)) {
        // Room for the 64 hex digits of a 32-byte id plus the terminating zero, matching the %64s
        // width.
        char hex[65] = {0};
        if (std::sscanf(line, "READY %64s %u", hex, &port) == 2) {
            id_hex = hex;
            break;
        }
    }
    ASSERT_EQ(id_hex.size(), 64u);
    auto id = crypto::hex_decode_array<32>(id_hex);
    ASSERT_TRUE(id);
    auto ep = make();
    p2p::EndpointAddr target{*id, std::nullopt, {p2p::SocketAddr(asio::ip::address_v4::loopback(), port)}};
    auto body = [](p2p::Endpoint e, p2p::EndpointAddr t) -> Task<p2p::Result<std::vector<std::uint8_t>>> {
        auto c = co_await e.connect(t, kAlpn);
        if (!c) co_return tl::unexpected(c.error());
        auto s = co_await c->open_bi();
        if (!s) co_return tl::unexpected(s.error());
        co_await s->first.write_all(pattern(100000));
        co_await s->first.finish();
        auto r = co_await s->second.read_to_end(1 << 20);
        c->close(0, "done");
        co_return r;
    };
    auto r = run(body(ep, target));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(100000));
    // Reads to end of file before pclose, so the child can finish printing, and keeps the text to
    // explain a nonzero exit status.
    std::string rest;
    while (std::fgets(line, sizeof line, child)) rest += line;
    int status = pclose(child);
    EXPECT_EQ(status, 0) << rest;
}
