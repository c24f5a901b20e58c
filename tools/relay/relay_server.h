// The kelu-relay server: forwards opaque packets between nodes that cannot reach each other
// directly, tells nodes the address their UDP packets come from, and keeps one signed address
// record per connected node. The wire protocol is described in platform/p2p/relay_protocol.h.
//
//   auto server = relay_server::Server::start(runtime.executor(), cfg);   // binds TCP and UDP
//   ... server->url() ...                                                  // "http://127.0.0.1:3340/"
//   rt::block_on(runtime, (*server)->stop());
//
// Bounds: frames of at most 64 KiB (a larger one ends that client's connection), a per-client send
// queue that drops what does not fit (one client never holds up another) and a bound on all queues
// together (each client keeps a fair share of it), a cap on authenticated clients and on
// connections still in their handshake (in all and per source), a handshake time limit, an idle
// limit for authenticated clients, a publish rate per client, and a rate of UDP probe answers.
//
// Threads: every client runs on a strand of its own on the given executor (a multi-threaded
// runtime spreads clients over its workers). `stop` may be called from any task; `stats` from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include "platform/p2p/types.h"

namespace relay_server {

struct Config {
    asio::ip::address bind = asio::ip::address_v4::any();
    std::uint16_t port = 0;  // 0: the OS chooses (the UDP probe port then follows the TCP port)
    // The URLs nodes dial this relay by (normalised: "https://relay.example.org/"). A node signs in
    // for the relay it dialled, so only these are accepted; url() is the first. None: the address
    // and port each connection came in on, which serves nodes that dial the relay by its IP
    // address (loopback, a LAN). A relay known by a DNS name, or behind a NAT or a proxy, lists
    // the URLs it is reached by.
    std::vector<std::string> urls;
    // HTTPS when both are given (PEM files).
    std::optional<std::string> cert_file;
    std::optional<std::string> key_file;
    bool udp_probes = true;
    std::size_t max_clients = 4096;           // authenticated clients at once
    std::size_t max_handshakes = 1024;        // connections not yet authenticated
    std::size_t max_handshakes_per_source = 16;  // of those, from one IPv4 address or IPv6 /64
    std::chrono::milliseconds handshake_timeout{10'000};
    // An authenticated client that sends nothing for this long is gone (clients ping every 15 s).
    std::chrono::milliseconds idle_timeout{60'000};
    std::size_t client_queue_frames = 256;    // frames waiting to be written to one client
    std::size_t client_queue_bytes = 1 << 20; // and their bytes
    std::size_t max_queued_bytes = 256 << 20; // bytes waiting to be written to all clients together
    std::size_t publish_burst = 4;            // publishes a client may make at once
    std::chrono::milliseconds publish_refill{5'000};  // then one more per this period
    std::size_t probes_per_second = 10'000;
};

struct Stats {
    std::size_t clients = 0;
    std::size_t handshakes = 0;
    std::size_t records = 0;
    std::uint64_t forwarded = 0;        // packets handed to a destination's queue
    std::uint64_t dropped = 0;          // packets dropped at a full queue
    std::size_t queued_bytes = 0;       // bytes waiting in all queues (and being written)
    std::uint64_t refused = 0;          // connections refused (auth failure, caps, bad requests)
    std::uint64_t probes_answered = 0;
};

class Server {
public:
    static p2p::Result<std::shared_ptr<Server>> start(asio::any_io_executor ex, Config cfg);
    virtual ~Server() = default;

    virtual std::uint16_t tcp_port() const = 0;
    virtual std::optional<std::uint16_t> udp_port() const = 0;
    // The URL clients use: the first of Config::urls, else http(s)://<bind address or 127.0.0.1>:<port>/
    virtual std::string url() const = 0;
    virtual Stats stats() const = 0;
    // Stops listening and ends every connection; returns once they have all ended.
    virtual p2p::Task<void> stop() = 0;
};

}  // namespace relay_server
