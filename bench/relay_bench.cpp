// Loopback figures of relayed connections beside direct ones in the same run: datagram round trip
// and stream throughput; and the memory of one kelu-relay process holding many connected clients.
//
// The relayed pair sits behind firewalls that drop all direct UDP between them, so every packet
// goes through the relay (in-process, on a runtime of its own). The memory figure runs the real
// program and reads its resident set size from /proc.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/firewall.h"
#include "platform/p2p/quic_internal.h"
#include "platform/p2p/relay_http.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/relay_stream.h"
#include "platform/p2p/udp_socket.h"
#include "platform/rt/rt.h"
#include "tools/relay/relay_server.h"

// Runs the same datagram and stream loads over a direct and a relayed pair of endpoints, then
// weighs a separate relay process by its memory. The pair's constructor decides the path: it
// starts an in-process relay if asked, binds both endpoints behind a switchable firewall, and
// connects them before any measuring begins. The datagram benchmark checks afterwards that the
// connection really used the intended path. The memory benchmark spawns the relay program, learns
// its port from its output, logs in clients one at a time and compares its resident size before
// and after.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace relay = p2p::relay;
constexpr const char* kAlpn = "kelu/bench/1";

// Two endpoints, directly connected or meeting only through a relay.
struct Pair {
    // The runtimes come before the server, endpoints and connection so that they outlive them, as
    // members are destroyed in reverse order.
    rt::Runtime rt{4};
    rt::Runtime relay_rt{2};
    std::shared_ptr<relay_server::Server> server;
    p2p::Endpoint a, b;
    p2p::Connection out;

    explicit Pair(bool relayed) {
        std::vector<std::string> relays;
        auto allowed = std::make_shared<std::set<std::uint16_t>>();
        if (relayed) {
            relay_server::Config rc;
            rc.bind = asio::ip::make_address("127.0.0.1");
            server = *relay_server::Server::start(relay_rt.executor(), rc);
            relays.push_back(server->url());
            // The relay's own UDP port is the exception to the closed firewall; the set is shared
            // by both endpoints' networks.
            allowed->insert(*server->udp_port());
        }
        auto make = [&](std::vector<std::string> alpns) {
            p2p::EndpointConfig cfg;
            cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
            cfg.bind_v6.reset();
            cfg.alpns = std::move(alpns);
            cfg.relay_mode = p2p::RelayMode::custom(relays);
            // True only for the relayed pair. The direct pair passes through the same firewall
            // wrapper with the flag off, so the wrapper itself is not a difference between the two
            // results.
            auto closed = std::make_shared<std::atomic<bool>>(relayed);
            // Borrows cfg, a local of make, by reference, so this factory must not be called after
            // make has returned.
            auto net = [&cfg, closed, allowed](p2p::detail::Strand s) -> p2p::Result<std::unique_ptr<p2p::detail::Network>> {
                auto udp = p2p::detail::UdpNetwork::bind(std::move(s), cfg);
                if (!udp) return tl::unexpected(udp.error());
                return std::unique_ptr<p2p::detail::Network>(
                    std::make_unique<p2p::detail::FirewalledNetwork>(std::move(*udp), closed, allowed));
            };
            return *p2p::detail::EndpointAccess::bind(rt.executor(), crypto::SigningKey::generate(), cfg, net,
                                                      p2p::detail::steady_clock());
        };
        // Only dials, so it offers no protocol; b is the accepting side.
        a = make({});
        b = make({kAlpn});
        if (relayed) {
            // An endpoint's address may lack its relay URL just after binding. The target copied
            // from b below needs it, since with direct traffic blocked the relay is the only way
            // to reach b.
            for (auto* e : {&a, &b})
                while (!e->own_addr().relay_url) std::this_thread::sleep_for(1ms);
        }
        p2p::EndpointAddr target = b.own_addr();
        // Leaves only direct addresses to dial.
        if (!relayed) target.relay_url.reset();
        auto c = rt::block_on(rt, a.connect(target, kAlpn));
        if (!c) throw std::runtime_error(to_string(c.error()));
        out = *c;
    }
    ~Pair() {
        // Lets go of the connection handle before the endpoints close. The relay stops last, on
        // its own runtime, so it is still up while both endpoints close through it.
        out = {};
        rt::block_on(rt, a.close());
        rt::block_on(rt, b.close());
        if (server) rt::block_on(relay_rt, server->stop());
    }
};

double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

p2p::Task<void> echo_datagrams(p2p::Endpoint ep) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    for (;;) {
        auto d = co_await c->read_datagram();
        // The echo ends with the connection. A failed send below is ignored, and the client sees
        // it as a missing reply.
        if (!d) co_return;
        (void)c->send_datagram(std::move(*d));
    }
}

void BM_DatagramRoundTrip(benchmark::State& state) {
    const bool relayed = state.range(0) != 0;
    Pair p(relayed);
    rt::spawn(p.rt.executor(), echo_datagrams(p.b));
    std::vector<double> samples;
    std::vector<std::uint8_t> payload(160, 1);
    for (auto _ : state) {
        auto one = [](p2p::Connection conn, std::vector<std::uint8_t> d) -> p2p::Task<bool> {
            if (!conn.send_datagram(d)) co_return false;
            auto wait = rt::timeout(1s, conn.read_datagram());
            auto r = co_await std::move(wait);
            co_return r && *r;
        };
        auto t0 = Clock::now();
        // The sample includes handing the task to the runtime and waking this thread again,
        // equally for both paths, so the gap between them is the relay's share.
        bool ok = rt::block_on(p.rt, one(p.out, payload));
        auto t1 = Clock::now();
        if (!ok) continue;  // a lost datagram is not a round trip
        double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        samples.push_back(s * 1000);
    }
    state.SetLabel(relayed ? "relay" : "direct");
    state.counters["p50_ms"] = median_ms(samples);
    // Checked once, after the loop. A relayed pair that had found a direct way, or the reverse,
    // would give plausible numbers for the wrong path, so the result is turned into an error.
    if (p.out.path_kind() != (relayed ? p2p::PathKind::Relay : p2p::PathKind::Direct))
        state.SkipWithError("the connection was not on the path measured");
}
BENCHMARK(BM_DatagramRoundTrip)->Arg(0)->Arg(1)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

p2p::Task<void> sink(p2p::Endpoint ep) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    for (;;) {
        auto s = co_await c->accept_uni();
        if (!s) co_return;
        std::uint64_t total = 0;
        for (;;) {
            auto chunk = co_await s->read_chunk(1 << 20);
            // Stops on a read error or at the end of the stream; the next accept_uni then waits
            // for the following iteration's stream.
            if (!chunk || !*chunk) break;
            total += (*chunk)->size();
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_StreamThroughput(benchmark::State& state) {
    const bool relayed = state.range(0) != 0;
    Pair p(relayed);
    rt::spawn(p.rt.executor(), sink(p.b));
    const std::size_t total = 64u << 20;
    std::vector<std::uint8_t> block(1 << 20, 0x5a);
    for (auto _ : state) {
        auto send = [](p2p::Connection conn, std::vector<std::uint8_t>* b, std::size_t n) -> p2p::Task<bool> {
            auto s = co_await conn.open_uni();
            if (!s) co_return false;
            // Advances by the block size, so n should be a multiple of it: here 64 MiB over 1 MiB
            // blocks makes 64 writes.
            for (std::size_t sent = 0; sent < n; sent += b->size())
                if (!co_await s->write_all(*b)) co_return false;
            co_return static_cast<bool>(co_await s->finish());
        };
        if (!rt::block_on(p.rt, send(p.out, &block, total))) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetLabel(relayed ? "relay" : "direct");
    // The direct pair has no server, so the counter appears only in the relayed result.
    if (p.server) state.counters["relay_drops"] = static_cast<double>(p.server->stats().dropped);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * total * 8) / 1e9,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamThroughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- memory of the relay program -----------------------------------------------------------

long rss_kib(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    // Looks for the line that starts with the label. For "VmRSS:   20480 kB", dropping the six
    // label characters leaves text from which stol skips the blanks, reads 20480 and stops at the
    // unit.
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the status file cannot be read or has no such line, for example because the
    // process is gone.
    return -1;
}

// An authenticated client that then stays idle, as most nodes of a relay are.
p2p::Task<relay::StreamPtr> idle_client(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = co_await relay::tcp_connect(ex, "127.0.0.1", port);
    if (!sock) co_return nullptr;
    auto s = relay::plain_stream(std::move(*sock));
    const std::string req =
        fmt::format("GET /relay HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", port,
                    relay::kUpgradeToken);
    // The login runs in a fixed order: HTTP upgrade request, response head, challenge frame,
    // signed answer, acceptance. Any step that fails yields a null stream, which the caller takes
    // as a client that did not get in.
    if (!co_await s->write_all({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()})) co_return nullptr;
    relay::StreamReader reader(*s);
    if (!co_await reader.head()) co_return nullptr;
    relay::FrameHeaderAndBytes f;
    if (co_await reader.frame(f) != relay::StreamReader::Status::Frame) co_return nullptr;
    auto ch = relay::decode_challenge(f.body());
    if (!ch) co_return nullptr;
    // A new key per client makes each one a distinct node to the relay.
    auto key = crypto::SigningKey::generate();
    const auto name = fmt::format("http://127.0.0.1:{}", port);
    const auto auth = relay::encode_frame(relay::FrameType::Auth, relay::encode_auth(relay::sign_auth(key, name, *ch)));
    if (!co_await s->write_all(auth)) co_return nullptr;
    // Reuses f, which overwrites the challenge frame; that is fine because ch was decoded from it
    // earlier.
    if (co_await reader.frame(f) != relay::StreamReader::Status::Frame ||
        f.header.type != static_cast<std::uint8_t>(relay::FrameType::Accepted))
        co_return nullptr;
    co_return s;
}

void BM_RelayProcessMemory(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    rlimit files{};
    // Each client holds a socket here and another in the relay, so 1000 of them come close to a
    // common soft limit of 1024. Raising it before the spawn covers both processes, as a child
    // inherits its parent's limits.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output becomes the pipe, from which its address is read below.
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        const char* argv[] = {KELU_RELAY_BINARY, "--bind", "127.0.0.1", "--port", "0", "--threads", "2", nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, KELU_RELAY_BINARY, &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            state.SkipWithError("cannot start kelu-relay");
            return;
        }
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's write end closed, fgets sees the end of input if the child exits
        // without printing, instead of blocking for good.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[256] = {};
        std::fgets(line, sizeof line, out);
        std::string url(line);
        auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        // Read once the relay has printed its address and before any client connects, so it is the
        // idle size that the growth is measured from.
        const long before = rss_kib(pid);

        rt::Runtime rt(4);
        // Keeps the streams open; dropping one would disconnect its client and take it out of the
        // measurement.
        std::vector<relay::StreamPtr> held;
        for (std::size_t i = 0; i < clients; ++i) {
            auto s = rt::block_on(rt, idle_client(port));
            // Stops at the first failure. The count reached is still reported, and the check at
            // the end marks the result as an error.
            if (!s) break;
            held.push_back(std::move(s));
        }
        std::this_thread::sleep_for(200ms);  // let the server settle before reading its size
        const long after = rss_kib(pid);
        state.counters["clients"] = static_cast<double>(held.size());
        state.counters["rss_MiB"] = static_cast<double>(after) / 1024.0;
        state.counters["idle_rss_MiB"] = static_cast<double>(before) / 1024.0;
        // Growth shared among the clients that got in: from 8,000 to 28,000 KiB with 1000 clients
        // is 20 KiB each. The fixed cost of the process cancels out.
        state.counters["KiB_per_client"] =
            held.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(held.size());
        held.clear();  // idle: nothing is pending on them
        kill(pid, SIGTERM);
        // Reaps the child so that it does not stay behind as a zombie. The pipe is closed only
        // afterwards, so the relay can still write to its output while it shuts down.
        waitpid(pid, nullptr, 0);
        std::fclose(out);
        rt.shutdown();
        if (state.counters["clients"] < static_cast<double>(clients)) state.SkipWithError("not every client got in");
    }
}
BENCHMARK(BM_RelayProcessMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
