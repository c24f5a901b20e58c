// Socket I/O: binding the UDP sockets, reading batches of (coalesced) datagrams, and sending
// bursts of packets with segmentation offload, keeping what a full socket did not take.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/p2p/on_strand.h"
#include "platform/p2p/udp_socket.h"

namespace p2p::detail {

namespace {

// Moves datagrams between the endpoint and at most one non-blocking UDP socket per address family.
// Incoming data goes from a readiness wait through a bounded drain to the endpoint's on_datagram;
// outgoing bursts go from send to send_now. When a socket fills up, its blocked flag is set, the
// rest of the burst is kept in the socket's record, and connections that want to send are listed
// as waiters. A write wait then leads to on_writable, which flushes the rest before it marks those
// connections dirty. start must come before any traffic, because both directions use the endpoint
// pointer it sets.
constexpr const char* kSockLog = "p2p::socket";
constexpr std::size_t kRecvBuffer = 65536;
// 4 << 20 is 4194304 bytes, or 4 MiB, asked for in each direction.
constexpr int kSocketBuffer = 4 << 20;
constexpr int kDrainBatch = 64;
constexpr int kNoSegment = 0;  // probes for UDP_SEGMENT support without changing the default

}  // namespace

// One bound socket is enough: if IPv4 binds and IPv6 fails, the network is returned without v6_
// and the failure is only logged. An address of the wrong family is skipped without adding to
// errors, so the fallback text is used when nothing was tried.
Result<std::unique_ptr<UdpNetwork>> UdpNetwork::bind(Strand strand, const EndpointConfig& cfg) {
    std::unique_ptr<UdpNetwork> net(new UdpNetwork(std::move(strand)));
    std::string errors;
    if (cfg.bind_v4 && cfg.bind_v4->address().is_v4()) net->v4_ = net->bind_one(*cfg.bind_v4, errors);
    if (cfg.bind_v6 && cfg.bind_v6->address().is_v6()) net->v6_ = net->bind_one(*cfg.bind_v6, errors);
    if (!net->v4_ && !net->v6_) return fail(ErrorKind::Bind, errors.empty() ? "no address to bind" : errors);
    return net;
}

std::unique_ptr<UdpNetwork::Sock> UdpNetwork::bind_one(const SocketAddr& a, std::string& errors) {
    auto s = std::make_unique<Sock>(strand_);
    std::error_code ec;
    s->sock.open(a.protocol(), ec);
    // Must come before the bind. An IPv6-only socket can share a port number with the IPv4 one and
    // never receives IPv4 traffic in mapped form.
    if (!ec && a.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(a, ec);
    if (!ec) s->sock.non_blocking(true, ec);
    if (ec) {
        if (!errors.empty()) errors += "; ";
        errors += a.address().to_string() + ": " + ec.message();
        logging::warn(kSockLog, {{"addr", a.address().to_string()}, {"error", ec.message()}}, "cannot bind");
        return nullptr;
    }
    // The buffer sizes are a wish: the kernel may cap them, and the socket works with less, so a
    // failure here does not fail the bind.
    std::error_code ignore;
    s->sock.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignore);
    s->sock.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignore);
    // Read back after the bind, so that a requested port of 0 is replaced by the port the kernel
    // picked.
    s->local = s->sock.local_endpoint(ec);
    s->rbuf.resize(kRecvBuffer);
    int on = 1;
    s->gso = ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_SEGMENT, &kNoSegment, sizeof kNoSegment) == 0;
    s->gro = ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    logging::debug(kSockLog, {{"addr", fmt::format("{}:{}", s->local.address().to_string(), s->local.port())}},
                   "bound");
    return s;
}

void UdpNetwork::start(std::shared_ptr<EndpointImpl> ep) {
    ep_ = ep.get();
    if (v4_) start_receive(*v4_);
    if (v6_) start_receive(*v6_);
}

UdpNetwork::Sock* UdpNetwork::sock_for(int family) const {
    if (family == AF_INET) return v4_.get();
    if (family == AF_INET6) return v6_.get();
    return nullptr;
}

std::optional<SocketAddr> UdpNetwork::local_for(const SocketAddr& remote) const {
    if (auto* s = sock_for(remote.protocol().family())) return s->local;
    return std::nullopt;
}

std::vector<SocketAddr> UdpNetwork::local_addrs() const {
    std::vector<SocketAddr> out;
    if (v4_) out.push_back(v4_->local);
    if (v6_) out.push_back(v6_->local);
    return out;
}

// Closing the sockets aborts the pending waits, whose handlers hold references to the endpoint.
// closed_ is set first because a handler already queued with success can still run afterwards and
// must then do nothing.
void UdpNetwork::close() {
    closed_ = true;
    std::error_code ec;
    if (v4_) v4_->sock.close(ec);
    if (v6_) v6_->sock.close(ec);
}

void UdpNetwork::start_receive(Sock& s) {
    if (closed_) return;
    s.sock.async_wait(asio::socket_base::wait_read, [this, ep = ep_->shared_from_this(), &s](const std::error_code& ec) {
        // `ep` owns this network: it stays alive while the wait is pending.
        if (ec == asio::error::operation_aborted || closed_) return;
        if (ec) logging::trace(kSockLog, {{"error", ec.message()}}, "receive error");
        ep->receive_batch([&] { drain(s); });
        // Waits again after each batch. If drain stopped at its limit with data left, the socket
        // is still readable and the new wait completes at once.
        start_receive(s);
    });
}

// Reads what the socket holds (a bounded batch), splitting coalesced receives into datagrams.
void UdpNetwork::drain(Sock& s) {
    const int fd = s.sock.native_handle();
    // The limit counts receive calls, not datagrams, since one coalesced receive can hold several.
    // closed_ is checked each time round because a handler called below may close the network.
    for (int i = 0; i < kDrainBatch && !closed_; ++i) {
        sockaddr_storage from{};
        iovec iov{s.rbuf.data(), s.rbuf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = s.gro ? control : nullptr;
        msg.msg_controllen = s.gro ? sizeof control : 0;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logging::trace(kSockLog, {{"error", std::strerror(errno)}}, "receive error");
            return;
        }
        // Without a UDP_GRO control message the whole read is one datagram.
        std::size_t seg = static_cast<std::size_t>(n);
        if (s.gro) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int v = 0;
                    std::memcpy(&v, CMSG_DATA(c), sizeof v);
                    if (v > 0) seg = static_cast<std::size_t>(v);
                }
            }
        }
        // Drops reads cut short by the buffer, and empty datagrams, where seg is 0 and the
        // splitting loop would have no step.
        if ((msg.msg_flags & MSG_TRUNC) || msg.msg_namelen > sizeof(sockaddr_storage) || seg == 0) continue;
        SocketAddr addr;
        std::memcpy(addr.data(), &from, msg.msg_namelen);
        addr.resize(msg.msg_namelen);
        // Only the last piece may be shorter: 3000 bytes with seg 1200 give datagrams of 1200,
        // 1200 and 600 bytes.
        for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg)
            ep_->on_datagram(addr, s.rbuf.data() + off, std::min(seg, static_cast<std::size_t>(n) - off));
    }
}

void UdpNetwork::Sock::wait_for_send(ConnImpl* c) {
    if (c == nullptr) return;
    auto w = c->weak_from_this();
    // Two weak pointers where neither orders before the other share one owner, so this finds
    // duplicates without locking and works for expired entries too.
    for (auto& x : waiting)
        if (!x.owner_before(w) && !w.owner_before(x)) return;  // already waiting
    waiting.push_back(std::move(w));
}

// Returns true for a family without a socket as well: nothing would ever wake such a waiter, and
// send discards the data.
bool UdpNetwork::writable(const sockaddr* to, socklen_t, ConnImpl* waiter) {
    Sock* s = sock_for(to->sa_family);
    if (s == nullptr || !s->blocked) return true;
    s->wait_for_send(waiter);
    return false;
}

std::ptrdiff_t UdpNetwork::send_now(Sock& s, const sockaddr* to, socklen_t len, const std::uint8_t* data,
                                    std::size_t n, std::size_t seg) {
    const int fd = s.sock.native_handle();
    auto send_one = [&](const std::uint8_t* p, std::size_t m, std::size_t gso) {
        iovec iov{const_cast<std::uint8_t*>(p), m};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to);
        msg.msg_namelen = len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        // The kernel takes the segment size as a 16-bit value here, while the receive side reports
        // it as an int.
        if (gso > 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            auto g = static_cast<std::uint16_t>(gso);
            std::memcpy(CMSG_DATA(cm), &g, sizeof g);
        }
        ssize_t r;
        do {
            r = ::sendmsg(fd, &msg, MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        return r;
    };
    // After this, seg is the size of every packet but perhaps the last; 0 or an oversized value
    // means one packet of n bytes.
    if (seg == 0 || seg > n) seg = n;
    // A segmented send is all or nothing, so success reports n and a full socket reports -1 with
    // nothing sent.
    if (n > seg && s.gso) {
        if (send_one(data, n, seg) >= 0) return static_cast<std::ptrdiff_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        // No segmentation offload on this route: send the packets one by one from now on.
        logging::debug(kSockLog, {{"error", std::strerror(errno)}}, "segmented send failed; sending packets singly");
        s.gso = false;
    }
    std::size_t off = 0;
    while (off < n) {
        std::size_t m = std::min(seg, n - off);
        if (send_one(data + off, m, 0) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return off > 0 ? static_cast<std::ptrdiff_t>(off) : -1;
            logging::trace(kSockLog, {{"error", std::strerror(errno)}}, "send failed");
        }
        // Also reached after an error other than a full socket: that packet counts as sent, and
        // the rest of the burst still goes out.
        off += m;
    }
    return static_cast<std::ptrdiff_t>(n);
}

bool UdpNetwork::send(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n, std::size_t seg,
                      ConnImpl* c) {
    Sock* s = sock_for(to->sa_family);
    if (s == nullptr || closed_ || n == 0) return true;
    // While blocked, only the waiter is recorded and this burst is not stored, because pending
    // already holds the rest of an earlier one.
    if (s->blocked) {
        s->wait_for_send(c);
        return false;
    }
    std::ptrdiff_t done = send_now(*s, to, len, data, n, seg);
    if (done >= 0 && static_cast<std::size_t>(done) == n) return true;
    if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;  // lost; QUIC resends
    // The socket is full: keep the rest and go on when it drains.
    std::size_t sent = done < 0 ? 0 : static_cast<std::size_t>(done);
    s->blocked = true;
    // The kept part starts on a packet boundary, so pending_seg still splits it correctly. With
    // 6000 bytes in packets of 1200 and three taken, sent is 3600 and 2400 bytes stay.
    s->pending.assign(data + sent, data + n);
    std::memcpy(&s->pending_to, to, len);
    s->pending_to_len = len;
    s->pending_seg = seg;
    s->wait_for_send(c);
    s->sock.async_wait(asio::socket_base::wait_write, [this, ep = ep_->shared_from_this(), s](const std::error_code& e) {
        if (e || closed_) return;
        on_writable(*s);
    });
    return false;
}

void UdpNetwork::on_writable(Sock& s) {
    // Cleared first, or the send below would turn back at its blocked check.
    s.blocked = false;
    // Moved into a local because send may refill s.pending from the very bytes it is given.
    Bytes rest = std::move(s.pending);
    s.pending.clear();
    if (!rest.empty() &&
        !send(reinterpret_cast<const sockaddr*>(&s.pending_to), s.pending_to_len, rest.data(), rest.size(),
              s.pending_seg, nullptr))
        return;  // full again; waits once more
    // Waiters are woken only once the kept bytes are out, so new packets do not overtake them. The
    // list is moved out first, so a connection that blocks again joins a new list rather than the
    // one being walked. Connections that have since been destroyed are skipped.
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    for (auto& w : waiting)
        if (auto conn = w.lock()) ep_->mark_dirty(conn.get());
}
}  // namespace p2p::detail
