// Loopback handshake time of our endpoint beside ngtcp2's own example programs (gtlsclient and
// gtlsserver), measured the same way for both: a UDP relay in the middle stamps the client's first
// Initial and the server's first 1-RTT packet after the client's Handshake flight (the one that
// carries HANDSHAKE_DONE). Each handshake's client is a fresh process, as the example client only
// makes one connection per run; the servers keep running. Our endpoint's in-process connect()
// time is measured too (what applications wait for).
//
//   bench_handshake_probe --count N --certs DIR [--gtlsserver PATH] [--gtlsclient PATH]
//   bench_handshake_probe --client PORT HEX_NODE_ID      (one dial; used by the above)
//
// DIR holds Ed25519 X.509 files skey.pem, scert.pem, ckey.pem, ccert.pem (the example programs
// cannot use raw public keys). bench/handshake_vs_ngtcp2.sh makes them and runs this.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/quic_internal.h"
#include "platform/rt/rt.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kAlpn = "kelu/bench/1";

std::uint64_t varint(const std::uint8_t* p, std::size_t n, std::size_t& len) {
    if (n == 0) return len = 0, 0;
    len = std::size_t(1) << (p[0] >> 6);
    if (len > n) return len = 0, 0;
    std::uint64_t v = p[0] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | p[i];
    return v;
}

// Which kinds of QUIC packets a datagram holds.
struct Kinds {
    bool initial = false, handshake = false, one_rtt = false;
};

Kinds kinds_of(const std::uint8_t* p, std::size_t n) {
    Kinds k;
    while (n > 0) {
        if ((p[0] & 0x80) == 0) {
            k.one_rtt = true;
            break;
        }
        if (n < 7) break;
        const int type = (p[0] >> 4) & 3;
        std::size_t off = 5;
        off += 1 + p[off];
        if (off >= n) break;
        off += 1 + p[off];
        if (off >= n) break;
        if (type == 3) break;  // Retry
        std::size_t l = 0;
        if (type == 0) {
            std::uint64_t tl = varint(p + off, n - off, l);
            if (l == 0) break;
            off += l + tl;
        }
        std::uint64_t plen = varint(p + off, n - off, l);
        if (l == 0) break;
        off += l + plen;
        if (type == 0) k.initial = true;
        if (type == 2) k.handshake = true;
        if (off > n) break;
        p += off;
        n -= off;
    }
    return k;
}

int udp_socket(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// A relay between one client at a time and a server, stamping the handshake as it passes.
class Relay {
public:
    explicit Relay(std::uint16_t upstream) : front_(udp_socket(0)), back_(udp_socket(0)) {
        up_.sin_family = AF_INET;
        up_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up_.sin_port = htons(upstream);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    std::uint16_t port() const { return port_of(front_); }

    // Forgets the last handshake and its client.
    void reset() {
        std::lock_guard l(mu_);
        have_client_ = false;
        t0_.reset();
        t_hs_.reset();
        t_end_.reset();
    }
    // Once the handshake is complete: the time to the client's first Handshake packet (its answer
    // to the server's flight, sent when TLS completes at the client), and the time to the server's
    // HANDSHAKE_DONE (the handshake confirmed).
    std::optional<std::pair<double, double>> result_ms() {
        std::lock_guard l(mu_);
        if (!t0_ || !t_end_) return std::nullopt;
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        return std::make_pair(ms(*t_hs_ - *t0_), ms(*t_end_ - *t0_));
    }

    std::string stamps() {
        std::lock_guard l(mu_);
        return std::string(t0_ ? "t0 " : "") + (t_hs_ ? "hs " : "") + (t_end_ ? "end" : "");
    }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n > 0) {
                    auto now = Clock::now();
                    auto k = kinds_of(buf.data(), static_cast<std::size_t>(n));
                    {
                        std::lock_guard l(mu_);
                        if (!have_client_) {
                            have_client_ = true;
                            client_ = from;
                        }
                        if (k.initial && !t0_) t0_ = now;
                        if (k.handshake && t0_ && !t_hs_) t_hs_ = now;
                    }
                    ::sendto(back_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&up_),
                             sizeof up_);
                }
            }
            if (fds[1].revents & POLLIN) {
                auto n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n > 0) {
                    auto now = Clock::now();
                    auto k = kinds_of(buf.data(), static_cast<std::size_t>(n));
                    sockaddr_in to{};
                    bool send = false;
                    {
                        std::lock_guard l(mu_);
                        if (k.one_rtt && t_hs_ && !t_end_) t_end_ = now;
                        send = have_client_;
                        to = client_;
                    }
                    if (send)
                        ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                                 sizeof to);
                }
            }
        }
    }

    int front_, back_;
    sockaddr_in up_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    bool have_client_ = false;
    sockaddr_in client_{};
    std::optional<Clock::time_point> t0_, t_hs_, t_end_;
};

pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::perror(args[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

// Runs `make_client` `count` times through the relay; the times of the handshakes that completed.
struct Samples {
    std::vector<double> client_done, confirmed;
};

// A fresh relay per handshake, so no late packet of an earlier connection reaches the next client.
template <class F>
void through_relay(std::uint16_t upstream, int count, Samples& out, F make_client) {
    for (int i = 0; i < count; ++i) {
        Relay relay(upstream);
        pid_t pid = make_client(std::to_string(relay.port()));
        std::optional<std::pair<double, double>> ms;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!(ms = relay.result_ms()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        end(pid);
        if (!ms && std::getenv("PROBE_DEBUG")) std::fprintf(stderr, "missing: %s\n", relay.stamps().c_str());
        if (ms) {
            out.client_done.push_back(ms->first);
            out.confirmed.push_back(ms->second);
        }
    }
}

struct Summary {
    double p10, p50, p90;
    std::size_t n;
};

Summary summary(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
    return {at(0.1), at(0.5), at(0.9), v.size()};
}

void print(const char* name, const Summary& s) {
    std::printf("%-52s n=%4zu  p10 %.3f ms  p50 %.3f ms  p90 %.3f ms\n", name, s.n, s.p10, s.p50, s.p90);
}

std::string hex(const p2p::NodeId& id) {
    std::string s;
    char b[3];
    for (auto c : id) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

p2p::EndpointConfig loopback() {
    p2p::EndpointConfig cfg;
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    cfg.bind_v6.reset();
    cfg.incoming_queue = 4096;
    return cfg;
}

// One dial to 127.0.0.1:port; exits 0 once the connection is up.
int client_once(std::uint16_t port, const std::string& node_hex) {
    p2p::NodeId id{};
    for (std::size_t i = 0; i < id.size() && 2 * i + 1 < node_hex.size(); ++i)
        id[i] = static_cast<std::uint8_t>(std::stoi(node_hex.substr(2 * i, 2), nullptr, 16));
    rt::Runtime rt(2);
    auto ep = p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), loopback());
    if (!ep) return 2;
    p2p::EndpointAddr addr{id, std::nullopt, {p2p::SocketAddr(asio::ip::address_v4::loopback(), port)}};
    auto c = rt::block_on(rt, ep->connect(addr, kAlpn));
    if (!c) {
        std::fprintf(stderr, "%s\n", to_string(c.error()).c_str());
        return 1;
    }
    rt::block_on(rt, ep->close());
    return 0;
}

// Accepts everything, keeping the last connections open a while (a dropped handle closes its
// connection, which could overtake the handshake's last packet).
p2p::Task<void> accept_all(p2p::Endpoint ep) {
    std::deque<p2p::Connection> recent;
    for (;;) {
        auto c = co_await ep.accept();
        if (!c) co_return;
        recent.push_back(*c);
        if (recent.size() > 64) recent.pop_front();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--client") return client_once(static_cast<std::uint16_t>(std::stoi(args[1])), args[2]);
    int count = 200;
    std::string certs, gtlsserver = "/usr/sbin/gtlsserver", gtlsclient = "/usr/bin/gtlsclient";
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--count") count = std::stoi(args[i + 1]);
        if (args[i] == "--certs") certs = args[i + 1];
        if (args[i] == "--gtlsserver") gtlsserver = args[i + 1];
        if (args[i] == "--gtlsclient") gtlsclient = args[i + 1];
    }
    if (certs.empty()) {
        std::fprintf(stderr, "usage: %s --count N --certs DIR [--gtlsserver PATH] [--gtlsclient PATH]\n", argv[0]);
        return 2;
    }
    const std::string self = "/proc/self/exe";
    char exe[4096] = {};
    if (::readlink(self.c_str(), exe, sizeof exe - 1) <= 0) return 2;

    // The ngtcp2 pair: an example server on a free port, and one example client run per handshake.
    int probe = udp_socket(0);
    const std::uint16_t ng_port = port_of(probe);
    ::close(probe);
    // The example server's first RTT guess (333 ms by default) paces its first flight; it is given
    // the 1 ms guess our endpoint uses on loopback.
    pid_t server = spawn({gtlsserver, "-q", "--verify-client", "--initial-rtt=1ms", "127.0.0.1", std::to_string(ng_port), certs + "/skey.pem",
                          certs + "/scert.pem"},
                         true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Ours: a server endpoint in this process, and a fresh client process per handshake.
    rt::Runtime rt(4);
    auto scfg = loopback();
    scfg.alpns = {kAlpn};
    auto ours = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), scfg);
    rt::spawn(rt.executor(), accept_all(ours));

    const std::uint16_t our_port = ours.bound_addrs().front().port();
    const std::string id = hex(ours.node_id());

    // Interleaved rounds, so both sides see the same machine load.
    Samples ng, mine;
    std::vector<double> inproc;
    const int rounds = 10;
    auto client = *p2p::Endpoint::bind(rt.executor(), crypto::SigningKey::generate(), loopback());
    p2p::EndpointAddr direct{ours.node_id(), std::nullopt, ours.bound_addrs()};
    for (int r = 0; r < rounds; ++r) {
        through_relay(ng_port, count / rounds, ng, [&](const std::string& ng_target) {
            return spawn({gtlsclient, "-q", "--key", certs + "/ckey.pem", "--cert", certs + "/ccert.pem", "127.0.0.1",
                          ng_target, "https://127.0.0.1/"},
                         true);
        });
        through_relay(our_port, count / rounds, mine,
                      [&](const std::string& target) { return spawn({exe, "--client", target, id}, false); });
        for (int i = 0; i < count / rounds; ++i) {
            auto t0 = Clock::now();
            auto c = rt::block_on(rt, client.connect(direct, kAlpn));
            auto t1 = Clock::now();
            if (!c) continue;
            inproc.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            c->close(0, {});
        }
    }
    end(server);
    if (std::getenv("PROBE_DEBUG")) {
        auto i = p2p::detail::EndpointAccess::impl(ours);
        std::fprintf(stderr, "half_open %zu retries %lu refused %lu dropped %lu resets %lu closes %lu\n", i->admission.half_open,
                     i->admission.retries_sent, i->admission.refused, i->admission.dropped, i->stateless.resets_sent,
                     i->closing_periods.closes_repeated);
    }
    auto n1 = summary(ng.client_done), m1 = summary(mine.client_done);
    auto n2 = summary(ng.confirmed), m2 = summary(mine.confirmed), si = summary(inproc);
    std::printf("first Initial -> client's answer to the server's flight (TLS done at the client):\n");
    print("  ngtcp2 example pair (X.509 Ed25519)", n1);
    print("  kelu endpoint (raw Ed25519 keys)", m1);
    if (n1.p50 > 0) std::printf("  ratio kelu/ngtcp2 at p50: %.2f\n", m1.p50 / n1.p50);
    std::printf("first Initial -> server's HANDSHAKE_DONE (handshake confirmed):\n");
    print("  ngtcp2 example pair (X.509 Ed25519)", n2);
    print("  kelu endpoint (raw Ed25519 keys)", m2);
    if (n2.p50 > 0) std::printf("  ratio kelu/ngtcp2 at p50: %.2f\n", m2.p50 / n2.p50);
    print("kelu endpoint, in-process connect() to its return", si);
    rt::block_on(rt, client.close());
    rt::block_on(rt, ours.close());
    return 0;
}
