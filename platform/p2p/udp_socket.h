// Internal to kelu_p2p: the UDP network beneath the endpoint, one socket per address family.
// Receives are read in bounded batches (coalesced receives split into datagrams); sends go out in
// bursts with segmentation offload where the kernel has it, and what a full socket did not take
// is kept and sent once it drains.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/p2p/path.h"

namespace p2p::detail {

class UdpNetwork final : public Network {
public:
    // Binds the sockets the config names; fails with Bind when none could be bound.
    static Result<std::unique_ptr<UdpNetwork>> bind(Strand strand, const EndpointConfig& cfg);

    void start(std::shared_ptr<EndpointImpl> ep) override;
    std::optional<SocketAddr> local_for(const SocketAddr& remote) const override;
    std::vector<SocketAddr> local_addrs() const override;
    bool writable(const sockaddr* to, socklen_t len, ConnImpl* waiter) override;
    bool send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n, std::size_t seg,
              ConnImpl* waiter) override;
    void close() override;

private:
    struct Sock {
        explicit Sock(Strand& s) : sock(s) {}
        asio::ip::udp::socket sock;
        SocketAddr local;
        std::vector<std::uint8_t> rbuf;
        bool gso = false;  // the kernel takes UDP_SEGMENT sends
        bool gro = false;  // receives may hold several datagrams of one size
        // While the socket is full: the unsent rest of a burst, and who waits to send.
        bool blocked = false;
        std::vector<std::uint8_t> pending;
        sockaddr_storage pending_to{};
        socklen_t pending_to_len = 0;
        std::size_t pending_seg = 0;
        std::vector<std::weak_ptr<ConnImpl>> waiting;

        void wait_for_send(ConnImpl* c);
    };

    explicit UdpNetwork(Strand strand) : strand_(std::move(strand)) {}
    std::unique_ptr<Sock> bind_one(const SocketAddr& a, std::string& errors);
    Sock* sock_for(int family) const;
    void start_receive(Sock& s);
    void drain(Sock& s);
    // Sends as much as the socket takes; the bytes sent, or -1 with errno set.
    std::ptrdiff_t send_now(Sock& s, const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n,
                            std::size_t seg);
    void on_writable(Sock& s);

    Strand strand_;
    EndpointImpl* ep_ = nullptr;  // set by start; pending waits hold the endpoint (which owns this)
    std::unique_ptr<Sock> v4_, v6_;
    bool closed_ = false;
};

}  // namespace p2p::detail
