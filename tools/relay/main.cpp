// kelu-relay: the relay server program.
//
//   kelu-relay --bind 0.0.0.0 --port 3340                       # plain HTTP (loopback, LAN)
//   kelu-relay --port 443 --cert fullchain.pem --key key.pem --url https://relay.example.org/
//                                                               # HTTPS, under its DNS name
//
// Logs like the client: records on standard output, filtered by KELU_LOG (e.g. KELU_LOG=info).
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <CLI/CLI.hpp>

#include "platform/log/log.h"
#include "platform/rt/rt.h"
#include "tools/relay/relay_server.h"

// Parses the options, starts the server and then blocks twice: until SIGINT or SIGTERM arrives,
// and until stop() is done. Exits with 2 for a bad bind address, 1 when the server cannot start
// and 0 after a stop by signal.
int main(int argc, char** argv) {
    // A write to a socket whose peer has gone would otherwise raise SIGPIPE and end the whole
    // process; ignored, it comes back as an error on that one connection.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"kelu-relay — relay server for Kelu nodes", "kelu-relay"};
    std::string bind = "0.0.0.0";
    unsigned port = 3340;
    std::string cert, key;
    std::vector<std::string> urls;
    // The limits start from the server's own defaults, so --help shows the values that apply when
    // an option is left out.
    const relay_server::Config defaults;
    std::size_t max_clients = defaults.max_clients;
    std::size_t max_handshakes_per_source = defaults.max_handshakes_per_source;
    // Handled in MiB here and shifted back below: 64 MiB become 67108864 bytes. The shift down
    // drops any part of a MiB.
    std::size_t max_queued_mib = defaults.max_queued_bytes >> 20;
    std::size_t idle_timeout_s = static_cast<std::size_t>(defaults.idle_timeout.count() / 1000);
    std::size_t threads = 0;
    bool no_udp = false;
    app.add_option("--bind", bind, "Address to listen on (TCP for relaying, UDP for address probes)")->capture_default_str();
    app.add_option("--port", port, "Port to listen on; 0 lets the system choose")->capture_default_str()->check(CLI::Range(0, 65535));
    app.add_option("--cert", cert, "PEM certificate chain: serve HTTPS (needs --key)");
    app.add_option("--key", key, "PEM private key of the certificate");
    app.add_option("--url", urls,
                   "A URL nodes dial this relay by (repeatable); nodes sign in for the URL they dialled, so "
                   "only these are accepted. Default: the address and port each connection came in on");
    app.add_option("--max-clients", max_clients, "Most connected nodes at once")->capture_default_str();
    app.add_option("--max-handshakes-per-source", max_handshakes_per_source,
                   "Most connections still signing in from one IPv4 address or IPv6 /64")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-queued-mib", max_queued_mib, "Most MiB waiting to be written to all nodes together")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--idle-timeout", idle_timeout_s, "Seconds after which a connected node that sent nothing is dropped")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{20}, std::size_t{86'400}));
    app.add_option("--threads", threads, "Worker threads; 0: one per processor")->capture_default_str();
    app.add_flag("--no-udp", no_udp, "Do not answer UDP address probes");
    // Returns from main on --help or a bad option, so nothing below runs with values that failed
    // their check.
    CLI11_PARSE(app, argc, argv);

    logging::install(logging::Mode::Normal);
    // Each client is a socket: allow as many as the system lets this process have.
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored: the
    // process keeps the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    relay_server::Config cfg;
    std::error_code ec;
    // Takes a numeric address; a host name is an error, as nothing is looked up.
    cfg.bind = asio::ip::make_address(bind, ec);
    if (ec) {
        std::fprintf(stderr, "error: invalid bind address '%s': %s\n", bind.c_str(), ec.message().c_str());
        return 2;
    }
    cfg.port = static_cast<std::uint16_t>(port);
    // An option left out leaves its file unset: with neither the relay speaks plain HTTP, and one
    // alone makes Server::start fail.
    if (!cert.empty()) cfg.cert_file = cert;
    if (!key.empty()) cfg.key_file = key;
    cfg.urls = urls;
    cfg.max_clients = max_clients;
    cfg.max_handshakes_per_source = max_handshakes_per_source;
    cfg.max_queued_bytes = max_queued_mib << 20;
    cfg.idle_timeout = std::chrono::seconds(idle_timeout_s);
    cfg.udp_probes = !no_udp;

    rt::Runtime runtime(threads);
    auto server = relay_server::Server::start(runtime.executor(), cfg);
    if (!server) {
        logging::error("kelu_relay", {{"error", to_string(server.error())}}, "cannot start the relay");
        std::fprintf(stderr, "error: %s\n", to_string(server.error()).c_str());
        return 1;
    }
    // Prints the URL on standard output for whoever started the program (scripts, tests), once a
    // signal to stop would be handled.
    asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
    // With --port 0 and no --url, this line tells the caller which port the system chose.
    std::printf("kelu-relay listening on %s\n", (*server)->url().c_str());
    // Standard output to a pipe is buffered in blocks, so without the flush a waiting script would
    // see nothing yet.
    std::fflush(stdout);

    // Holds the main thread until a signal comes. The error is not looked at: a wait that fails
    // leads to the stop as well.
    rt::block_on(runtime, [](asio::signal_set& s) -> p2p::Task<void> {
        std::error_code ec;
        co_await s.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }(signals));
    // Waits for the connection tasks to end while the runtime that runs them still exists.
    rt::block_on(runtime, (*server)->stop());
    return 0;
}
