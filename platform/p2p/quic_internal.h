// Internal to kelu_p2p: the connection and endpoint state machines around ngtcp2.
// Not for use outside this folder (it exposes library types).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <system_error>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/guards.h"
#include "platform/p2p/path.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/relay_stream.h"
#include "platform/p2p/tls_internal.h"

namespace p2p::detail {

using Bytes = std::vector<std::uint8_t>;

// Largest QUIC packet written, and the most packets sent in one system call.
inline constexpr std::size_t kMaxPacket = 1500;
inline constexpr std::size_t kMaxBurst = 64;
// Largest packet to a loopback address (both ends are this machine).
inline constexpr std::size_t kLoopbackPacket = 16384;
// Whether connections to loopback addresses use kLoopbackPacket; tests turn it off to drive the
// packet sizes of real networks over loopback.
inline std::atomic<bool> loopback_large_packets{true};

// Log target of connections and the endpoint.
inline constexpr const char* kLog = "p2p::endpoint";
// The largest piece send buffers grow by (smaller writes take smaller pieces), and the pieces
// receive buffers grow by.
inline constexpr std::size_t kChunk = 64 << 10;
inline constexpr std::size_t kRecvChunk = 64 << 10;
// Streams of each kind the remote may have open at once.
inline constexpr std::uint64_t kMaxStreams = 128;
// Receive windows: how far the remote may send ahead of what the application has read, on one
// stream and over the whole connection. A stream of the remote's that waits to be accepted gets
// the small queued window; the rest of the stream window follows when the application takes it.
// So streams waiting in the incoming queues never hold more than half the connection's window,
// and a stream being read always gets its data: an application that reads one stream to its
// end before it accepts the next would otherwise wait forever for bytes the remote cannot send
// (the connection's window all held by queued streams).
inline constexpr std::uint64_t kStreamWindow = 1 << 20;
inline constexpr std::uint64_t kQueuedStreamWindow = 8 << 10;
inline constexpr std::uint64_t kConnWindow = 4 << 20;
static_assert(2 * kMaxStreams * kQueuedStreamWindow <= kConnWindow / 2);

// Whether the stream `id` was opened by the remote (client-opened ids are even).
inline bool remote_initiated(std::int64_t id, bool server) { return ((id & 1) == 0) == server; }

// One pending awaitable operation. `fire` resumes the waiter on its own executor; `on_cancel`
// (strand only) withdraws it when the waiter's cancellation slot is triggered.
template <class T>
struct Op {
    std::function<void(std::exception_ptr, T)> fire;
    std::function<void()> on_cancel;
    std::atomic<bool> done{false};
    bool cancelling = false;  // set (on the strand) while the waiter's cancellation is served

    // Completes once. While a cancellation is being served the waiter gets operation_aborted.
    bool complete(T v) {
        if (done.exchange(true)) return false;
        on_cancel = nullptr;
        auto f = std::move(fire);
        std::exception_ptr e;
        if (cancelling) e = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
        f(e, std::move(v));
        return true;
    }
};
template <class T>
using OpPtr = std::shared_ptr<Op<T>>;

struct ConnToken {
    ConnToken() = default;
    ConnToken(const ConnToken&) = delete;
    ConnToken& operator=(const ConnToken&) = delete;
    ~ConnToken();
    std::shared_ptr<ConnImpl> impl;
};

struct StreamImpl : std::enable_shared_from_this<StreamImpl> {
    std::int64_t id = 0;
    bool has_send = false;
    bool has_recv = false;

    // Send side: bytes from `sbase` to `send` are buffered; [sbase, sent) handed to QUIC, not yet acked.
    std::deque<Bytes> sbuf;
    std::uint64_t charged = 0;  // capacity of sbuf's pieces, charged to the send budget
    bool budget_waiting = false;
    std::uint64_t sbase = 0;
    std::uint64_t sent = 0;
    std::uint64_t send = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool in_send_queue = false;
    bool send_done = false;  // reset, stopped, or connection gone
    std::optional<Error> send_err;
    OpPtr<Result<void>> write_op;
    std::span<const std::uint8_t> write_data;
    std::size_t write_done = 0;

    // Receive side.
    std::deque<Bytes> rbuf;
    std::size_t rfront = 0;  // bytes of rbuf.front() already read
    std::size_t rbuffered = 0;
    bool rfin = false;       // the remote's FIN arrived: rbuf holds the rest of the stream
    bool rstopped = false;   // we stopped reading
    std::optional<Error> recv_err;
    enum class ReadKind { None, Exact, Chunk, ToEnd } rkind = ReadKind::None;
    std::span<std::uint8_t> rexact;
    std::size_t rdone = 0;
    std::size_t rmax = 0;
    Bytes racc;
    OpPtr<Result<void>> rop_exact;
    OpPtr<Result<Bytes>> rop_end;
    OpPtr<Result<std::optional<Bytes>>> rop_chunk;

    bool closed = false;  // ngtcp2 forgot the stream
    // Remote-initiated streams: the application has taken the stream, and the remote was given
    // credit for another stream in its place.
    bool accepted = false;
    bool credit_returned = false;
    std::weak_ptr<ConnImpl> conn;

    std::uint64_t send_buffered() const { return send - sbase; }
    bool wants_send() const { return !send_done && (sent < send || (fin_queued && !fin_sent)); }
};

// One public stream handle (send or receive half); the half is given up when the last copy goes.
struct StreamHandle {
    StreamHandle() = default;
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    std::shared_ptr<StreamImpl> s;
    std::shared_ptr<ConnToken> c;
    bool send_side = false;
    ~StreamHandle();
};

class EndpointImpl;
class PeerPaths;
class RelayClient;

class ConnImpl final : public PeerVerifier, public std::enable_shared_from_this<ConnImpl> {
public:
    enum class State { Handshaking, Established, Closed };

    ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, std::uint64_t stable_id);
    ~ConnImpl() override;

    // Set-up (strand). Client: dial `remote` expecting `expected`; server: answer the Initial `hd`.
    Result<void> init_client(const SocketAddr& remote, const NodeId& expected, const std::string& alpn);
    // `odcid`: the client's first destination id when it came back with a Retry token.
    Result<void> init_server(const SocketAddr& remote, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid = nullptr);

    // Packet input (strand); the endpoint flushes dirty connections after a batch.
    void on_packet(const SocketAddr& from, const std::uint8_t* data, std::size_t n);
    void after_io();
    void flush();

    void close_local(std::uint64_t code, std::string_view reason, ErrorKind kind = ErrorKind::LocallyClosed);
    void terminate(Error e);
    void handle_dropped();

    bool verify_peer(const NodeId& key) override;

    // Called by the endpoint's public wrappers; all run on the strand.
    void open_stream(bool bidi, OpPtr<Result<std::shared_ptr<StreamImpl>>> op);
    void accept_stream(bool bidi, OpPtr<Result<std::shared_ptr<StreamImpl>>> op);
    void read_datagram(OpPtr<Result<Bytes>> op);
    void wait_closed(OpPtr<Error> op);
    void stream_write(const std::shared_ptr<StreamImpl>& s, OpPtr<Result<void>> op, std::span<const std::uint8_t> d);
    void stream_finish(const std::shared_ptr<StreamImpl>& s, OpPtr<Result<void>> op);
    void stream_reset(const std::shared_ptr<StreamImpl>& s, std::uint64_t code);
    void stream_stop(const std::shared_ptr<StreamImpl>& s, std::uint64_t code);
    void stream_read(const std::shared_ptr<StreamImpl>& s);
    void stream_handle_gone(const std::shared_ptr<StreamImpl>& s, bool send_side);
    Result<void> queue_datagram(Bytes d);  // any thread

    // ngtcp2 callbacks.
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int on_stream_open(std::int64_t id);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_datagram(const std::uint8_t* data, std::size_t len);
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid* cid);

    std::shared_ptr<EndpointImpl> ep;
    Strand strand;
    const bool server;
    const std::uint64_t stable_id;
    bool loopback = false;  // the remote is a loopback address and large packets are on
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ConnRef ref;

    // Fixed once established; read from any thread afterwards.
    NodeId remote_id{};
    NodeId expected_id{};
    std::string alpn;
    std::atomic<bool> established{false};

    State state = State::Handshaking;
    bool wrong_key = false;
    bool handshake_completed = false;
    bool handshake_confirmed = false;
    bool delivered = false;
    bool dirty = false;
    bool opens_pending = false;
    std::function<void(Result<void>)> on_ready;  // client: handshake outcome

    sockaddr_storage local_sa{};
    socklen_t local_len = 0;
    sockaddr_storage remote_sa{};
    socklen_t remote_len = 0;
    std::atomic<std::uint64_t> remote_v4_or_v6{0};
    mutable std::mutex addr_mu;
    SocketAddr remote_ep;  // the current direct address; the made-up one while relayed
    // For a peer behind the path layer: the made-up address QUIC sees (remote_sa holds it too).
    std::optional<SocketAddr> vpath;
    std::atomic<bool> relayed{false};
    bool path_attached = false;

    std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
    std::deque<std::int64_t> send_queue;
    std::deque<std::shared_ptr<StreamImpl>> incoming_bi, incoming_uni;
    std::deque<OpPtr<Result<std::shared_ptr<StreamImpl>>>> accept_bi_ops, accept_uni_ops;
    std::deque<OpPtr<Result<std::shared_ptr<StreamImpl>>>> open_bi_ops, open_uni_ops;

    std::deque<Bytes> dgram_in;
    std::deque<OpPtr<Result<Bytes>>> dgram_ops;
    std::mutex dgram_mu;
    std::deque<Bytes> dgram_out;
    std::atomic<bool> dgram_flush_posted{false};
    std::atomic<std::int64_t> max_dgram{-1};  // -1: none

    std::atomic<std::uint64_t> rtt_ns{0};  // 0: no sample yet

    mutable std::mutex close_mu;
    std::optional<Error> close_err;
    std::deque<OpPtr<Error>> closed_ops;

    std::unique_ptr<Timer> timer;
    std::uint64_t timer_at = UINT64_MAX;
    std::vector<std::string> cids;
    std::vector<std::weak_ptr<StreamImpl>> blocked;

    // Guards (guards.h).
    bool half_open = false;        // counted among the endpoint's incoming handshakes
    SocketAddr half_open_from;     // under this source (remote_ep may change with the path)
    SocketAddr tracked_remote;     // the key of this connection in the endpoint's by_remote
    Bytes close_packet;            // the CONNECTION_CLOSE sent, repeated during the closing period
    std::uint64_t send_charged = 0;
    std::uint64_t uni_credit = 0;     // one-way streams the remote was allowed over the connection's life
    std::uint64_t uni_done = 0;       // of those, the ones it opened that are done
    bool budget_freed = false;  // writers wait for budget and some was freed: pump them
    std::vector<std::weak_ptr<StreamImpl>> budget_waiters;
    void leave_half_open();
    // Send budget (send_budget.cpp): takes `cap` bytes for a new send buffer piece of `s`, or
    // registers `s` to be pumped again once there is room.
    bool charge(StreamImpl& s, std::size_t cap);
    void uncharge(StreamImpl& s, std::size_t cap);
    // Drops a stream's unsent and unacknowledged bytes and returns their budget.
    void release_send_buffer(StreamImpl& s);
    void wake_writers();
    // True when the last 16 bytes of `data` are the reset token of an id the remote gave us.
    bool is_stateless_reset(const std::uint8_t* data, std::size_t n) const;

private:
    void fail_everything(const Error& e);
    ngtcp2_ssize write_one(std::uint8_t* buf, std::size_t len, ngtcp2_path_storage& ps, std::uint64_t ts);
    void pump_write(StreamImpl& s);
    void pump_read(StreamImpl& s);
    void pump_read_ops(StreamImpl& s);
    void release_recv(StreamImpl& s, std::size_t n);
    void enqueue_send(StreamImpl& s);
    void arm_timer();
    void on_timer();
    void update_stats();
    void handle_error(int rv);
    void send_close(const ngtcp2_connection_close_error& ce);
    Error handshake_error_from_remote(const ngtcp2_connection_close_error& ce) const;
    std::shared_ptr<StreamImpl> make_stream(std::int64_t id);
    void retry_opens();
    void return_stream_credit(StreamImpl& s);
    void grant_stream_window(StreamImpl& s);
    ngtcp2_path path_for(const sockaddr* remote, socklen_t len);
    // Notes whether `remote` is a made-up address of the path layer, and the packet size it takes.
    void use_path(const SocketAddr& remote);
    void attach_path();
};

class EndpointImpl final : public std::enable_shared_from_this<EndpointImpl> {
public:
    EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg, std::shared_ptr<Clock> clock);

    // Loads the key; then `net` is set and `start` hands it the endpoint.
    Result<void> open(const crypto::SigningKey& key);
    void start();
    void close_now();

    // Runs `read` (which calls on_datagram for each received datagram), then flushes the
    // connections the batch made dirty.
    template <class F>
    void receive_batch(F&& read) {
        receiving = true;  // the flush below serves connections marked dirty meanwhile
        read();
        receiving = false;
        flush_dirty();
    }
    void on_datagram(const SocketAddr& from, const std::uint8_t* data, std::size_t n);
    void flush_dirty();
    void mark_dirty(ConnImpl* c);

    // The one way out for packets: `n` bytes of packets of `seg` bytes each (the last may be
    // shorter) to `to`. False when the way is full: the rest is kept, and `c` is flushed later.
    bool send_packet(const sockaddr* to, socklen_t len, const std::uint8_t* data, std::size_t n, std::size_t seg,
                     ConnImpl* c);
    // False while the way to `to` is full; `c` is flushed once it drains.
    bool writable(const sockaddr* to, socklen_t len, ConnImpl* c);
    // The local address QUIC uses towards `remote`; nothing when no way leads there.
    std::optional<SocketAddr> local_for(const SocketAddr& remote) const;
    void register_cid(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<ConnImpl>& c);
    void unregister_cid(const std::string& key);
    void remove_conn(ConnImpl* c);
    void deliver_incoming(const std::shared_ptr<ConnImpl>& c);
    void set_connected(const NodeId& id, const SocketAddr& a, bool up);

    // Guards (guards.h). Admission (admission.cpp): a client Initial for no known connection.
    void admit(const SocketAddr& from, const std::uint8_t* data, std::size_t n);
    void half_open_add(const SocketAddr& from);
    void half_open_remove(const SocketAddr& from);
    std::size_t established_count() const { return conns.size() - admission.half_open; }
    // Stateless replies (stateless.cpp).
    void send_version_negotiation(const SocketAddr& from, std::span<const std::uint8_t> dcid,
                                  std::span<const std::uint8_t> scid);
    void on_unknown_short(const SocketAddr& from, const std::uint8_t* data, std::size_t n,
                          std::span<const std::uint8_t> dcid);
    void reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* token) const;
    void send_to(const SocketAddr& to, const std::uint8_t* data, std::size_t n);
    void track_remote(const std::shared_ptr<ConnImpl>& c, bool add);
    // Closing periods (closing.cpp).
    void enter_closing(std::vector<std::string> ids, Bytes close_packet, const sockaddr_storage& to, socklen_t to_len,
                       std::uint64_t period_ns);
    bool answer_closing(const std::string& cid);
    void expire_closing();
    // Send budget (send_budget.cpp): room on the endpoint for `cap` more bytes beyond each
    // connection's reserve.
    void budget_released();

    void dial(NodeId id, std::vector<SocketAddr> targets, std::string alpn, OpPtr<Result<Connection>> op);
    void accept(OpPtr<std::optional<Connection>> op);

    std::vector<std::string> current_alpns() const;
    static Connection make_connection(const std::shared_ptr<ConnImpl>& c);

    asio::any_io_executor ex;
    Strand strand;
    EndpointConfig cfg;
    NodeId id{};
    std::shared_ptr<TlsIdentity> tls;
    std::shared_ptr<Clock> clock;
    std::unique_ptr<Network> net;
    std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
    std::map<std::uint64_t, std::shared_ptr<ConnImpl>> conns;
    std::vector<std::shared_ptr<ConnImpl>> dirty;
    bool receiving = false;  // strand: inside a receive batch, which flushes when it ends
    std::vector<std::uint8_t> tx_buf = std::vector<std::uint8_t>(kMaxBurst * kMaxPacket);  // strand only
    std::uint64_t next_id = 1;

    mutable std::mutex alpn_mu;
    std::vector<std::string> alpns;

    std::deque<Connection> incoming;
    std::deque<OpPtr<std::optional<Connection>>> accept_ops;

    std::atomic<bool> closed{false};
    bool closing = false;  // strand: close_now is ending the connections
    std::vector<OpPtr<bool>> close_ops;

    mutable std::mutex lookup_mu;
    std::vector<std::shared_ptr<AddressLookup>> lookups;

    mutable std::mutex connected_mu;
    std::map<NodeId, std::map<SocketAddr, int>> connected;

    // Guards (guards.h); strand only.
    Admission admission;
    StatelessReplies stateless;
    ClosingPeriods closing_periods;
    SendBudget budget;
    std::multimap<SocketAddr, std::weak_ptr<ConnImpl>> by_remote;

    // ---- relays and the path layer (endpoint_relay.cpp) ---------------------------------------
    void start_relays();
    void stop_relays();
    // The relay client serving `url` (the home client, or another started for it); strand only.
    RelayClient* relay_for(const std::string& url);
    Result<std::shared_ptr<relay::TlsConfig>> relay_tls();
    bool relay_is_loopback(const std::string& url) const;
    void relay_accepted(RelayClient& r);
    void relay_lost(RelayClient& r);
    void relay_ended(RelayClient& r);
    void probe_relay(RelayClient& r);
    // A non-QUIC packet that came over UDP.
    void on_control(const SocketAddr& from, const std::uint8_t* data, std::size_t n);
    // The path layer moved the peer behind `vaddr` to a direct address, or back to its relay.
    void path_changed(const SocketAddr& vaddr, const std::optional<SocketAddr>& direct);
    // The direct addresses this endpoint can be reached at (any thread).
    std::vector<SocketAddr> own_direct_addrs() const;
    std::optional<std::string> home_relay() const;
    void publish_record();

    std::optional<crypto::SigningKey> key;
    std::unique_ptr<PeerPaths> peers;
    std::shared_ptr<RelayClient> home;                 // strand only
    std::vector<std::shared_ptr<RelayClient>> others;  // strand only
    std::shared_ptr<relay::TlsConfig> relay_tls_cfg;   // strand only
    std::shared_ptr<AddressLookup> relay_lookup;
    std::optional<relay::TxId> probe_tx;               // strand only
    SocketAddr probe_to;                               // strand only
    std::uint64_t record_version = 0;                  // strand only
    mutable std::mutex own_mu;
    std::optional<std::string> home_url;     // the accepted home relay
    std::optional<SocketAddr> public_addr;   // this node's address as its home relay sees it
};

// Why the connection ended; "connection not established" while it has not ended.
Error closed_error(const ConnImpl& c);

// Test access to the endpoint's inside: bind over another network and clock, reach the impl.
struct EndpointAccess {
    static Result<Endpoint> bind(asio::any_io_executor ex, const crypto::SigningKey& key, EndpointConfig cfg,
                                 std::function<Result<std::unique_ptr<Network>>(Strand)> make_network,
                                 std::shared_ptr<Clock> clock);
    static std::shared_ptr<EndpointImpl> impl(const Endpoint& e);
};

struct EndpointToken {
    EndpointToken() = default;
    EndpointToken(const EndpointToken&) = delete;
    EndpointToken& operator=(const EndpointToken&) = delete;
    ~EndpointToken();
    std::shared_ptr<EndpointImpl> impl;
};

}  // namespace p2p::detail
