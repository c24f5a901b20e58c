// Internal to kelu_p2p: the seam beneath the connections. Every packet a connection or the
// endpoint sends goes out through one `Network::send`, and every time a connection reads comes
// from one `Clock`. The endpoint runs on UDP sockets (UdpNetwork) in normal use; tests put an
// in-memory network and a manual clock in their place, and peers reached through a relay are
// routed beneath the same seam.
//
// Threads: everything here runs on the endpoint's strand, except `Clock::now_ns` and
// `Clock::unix_ms`, which any thread may call.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "platform/p2p/types.h"

namespace p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

class ConnImpl;
class EndpointImpl;

inline void to_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
    std::memcpy(&ss, a.data(), a.size());
    len = static_cast<socklen_t>(a.size());
}

// A one-shot timer whose callback runs on the strand it was made for.
class Timer {
public:
    virtual ~Timer() = default;
    // Calls `fn` at clock time `at_ns`, replacing any wait armed before.
    virtual void arm(std::uint64_t at_ns, std::function<void()> fn) = 0;
    virtual void cancel() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds on a monotonic scale.
    virtual std::uint64_t now_ns() const = 0;
    // Milliseconds since the Unix epoch: the time other nodes compare with theirs.
    virtual std::uint64_t unix_ms() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
    virtual std::unique_ptr<Timer> make_timer(Strand strand) = 0;

    std::uint64_t after(std::chrono::nanoseconds d) const { return now_ns() + static_cast<std::uint64_t>(d.count()); }
};

// The steady clock and Asio timers; one shared instance.
std::shared_ptr<Clock> steady_clock();

// The network beneath the endpoint. Addresses are the ones QUIC sees.
class Network {
public:
    virtual ~Network() = default;
    // Starts delivering received datagrams to `ep` (through EndpointImpl::receive_batch).
    virtual void start(std::shared_ptr<EndpointImpl> ep) = 0;
    // The local address packets to `remote` leave from; nothing when it cannot be reached.
    virtual std::optional<SocketAddr> local_for(const SocketAddr& remote) const = 0;
    // The bound local addresses.
    virtual std::vector<SocketAddr> local_addrs() const = 0;
    // False while the way to `to` is full; `waiter` (when given) is flushed once it drains.
    virtual bool writable(const sockaddr* to, socklen_t len, ConnImpl* waiter) = 0;
    // Sends `n` bytes of packets of `seg` bytes each (the last may be shorter) to `to`. False when
    // the way is full: the rest is kept and sent later, and `waiter` is flushed once it drains.
    // Packets that cannot be sent for other reasons are lost (QUIC resends).
    virtual bool send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n, std::size_t seg,
                      ConnImpl* waiter) = 0;
    virtual void close() = 0;
};

}  // namespace p2p::detail
