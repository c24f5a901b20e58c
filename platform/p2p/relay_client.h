// Internal to kelu_p2p: the endpoint's connection to one relay server.
//
// A relay client connects (TCP or TLS, HTTP upgrade, node-key challenge), then carries packets
// to and from other nodes of the same relay. The home client works down a list of URLs, taking
// the first that accepts it, and reconnects with back-off while the endpoint lives; other clients
// serve one URL on demand and end once they have been idle for a while.
//
// Threads: everything runs on the endpoint's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/p2p/path.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/relay_stream.h"

namespace p2p::detail {

class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    RelayClient(std::shared_ptr<EndpointImpl> ep, std::vector<std::string> urls, bool home);

    void start();
    // Ends the connection for good.
    void stop();

    bool home() const { return home_; }
    // The URL of the current (or last tried) server.
    const std::string& url() const { return urls_[current_]; }
    bool serves(const std::string& url) const;
    // Accepted by the server and not yet disconnected.
    bool connected() const { return connected_; }
    // The address of the server's UDP probe port, once connected.
    std::optional<SocketAddr> probe_target() const { return probe_target_; }
    // Whether the server is on this machine (loopback-sized packets may go through it).
    bool loopback() const { return loopback_; }

    // Queues a packet for `dst`. False when the queue is past its mark: the sender should stop, and
    // `waiter` is flushed once the queue has drained. Packets wait in the queue while connecting;
    // past the hard limit (or for a server that cannot be reached) they are dropped.
    bool send(const NodeId& dst, const std::uint8_t* data, std::size_t n, ConnImpl* waiter);
    bool writable(ConnImpl* waiter);
    // Sends a signed address record of this node (kept and sent again after a reconnect).
    void publish(relay::Bytes record);
    // Monotonic nanoseconds of the last packet sent or received.
    std::uint64_t last_used() const { return last_used_; }

private:
    static Task<void> run(std::shared_ptr<RelayClient> self);
    Task<Result<void>> session();
    Task<Result<void>> connect_and_upgrade(std::size_t index);
    Task<Result<relay::Challenge>> upgrade(std::shared_ptr<relay::Stream> stream, std::string host_header,
                                           std::string text);
    Result<relay::Auth> answer(const relay::Challenge& ch, const std::string& text) const;
    Task<void> writer(std::shared_ptr<RelayClient> self, std::shared_ptr<relay::Stream> stream);
    static void keep_alive(std::shared_ptr<RelayClient> self, std::shared_ptr<asio::steady_timer> timer,
                           std::shared_ptr<relay::Stream> stream);
    void enqueue(relay::Bytes frame);
    void append(relay::FrameType type, const NodeId* node, relay::ByteView body);
    void on_frame(const relay::FrameHeader& h, relay::ByteView body);
    void drained();
    void disconnected();

    std::shared_ptr<EndpointImpl> ep_;
    std::vector<std::string> urls_;
    std::size_t current_ = 0;
    const bool home_;
    bool stopped_ = false;
    bool connected_ = false;
    bool loopback_ = false;
    std::optional<SocketAddr> probe_target_;
    std::shared_ptr<relay::Stream> stream_;
    std::unique_ptr<relay::StreamReader> reader_;  // of stream_, from the upgrade on
    std::deque<relay::Bytes> queue_;  // chunks of whole frames
    std::size_t queued_bytes_ = 0;
    relay::Signal wake_;
    asio::steady_timer backoff_;
    std::vector<std::weak_ptr<ConnImpl>> waiters_;
    std::optional<relay::Bytes> record_;
    std::uint64_t last_used_ = 0;
    std::uint64_t last_heard_ = 0;
};

}  // namespace p2p::detail
