/*
 * Accepts TCP connections, over TLS if a certificate is set, and either answers a plain HTTP
 * request or relays frames between signed-in nodes. The accept loop starts serve for a connection;
 * handle reads its request, and relay_session checks the node's signature, registers it by id,
 * starts its writer and goes on as its reader. A packet read from one client goes into the queue
 * of another, which that client's writer empties. Streams belong to their connection's strand,
 * queues to the client's mutex and node tables to the server's. stop() closes all sockets and
 * waits for a count of tasks to reach zero.
 */
#include "tools/relay/relay_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/relay_http.h"
#include "platform/p2p/relay_protocol.h"
#include "platform/p2p/relay_stream.h"
#include "platform/rt/wait.h"

namespace relay_server {

namespace {

namespace relay = p2p::relay;
using p2p::NodeId;
using p2p::Task;
using Bytes = std::vector<std::uint8_t>;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kLog = "kelu_relay";
// 524288 bytes. A limit on joining frames into one write, not on a frame: a larger one is written
// alone.
constexpr std::size_t kMaxWriteBatch = 512 << 10;
// Bounds the memory one client can take up by sending to many absent nodes.
constexpr std::size_t kMaxGoneNotes = 64;
constexpr auto kGoneNoteInterval = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Uses the first sizeof(size_t) bytes of the id as its hash, 8 on a 64-bit system. Ids that share
// them collide, and the map's comparison of whole ids still tells them apart.
struct NodeHash {
    std::size_t operator()(const NodeId& id) const {
        std::size_t h = 0;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

class ServerImpl;

// Bytes waiting to be written to all clients together (queued, or in a write under way). Once
// the bound is reached, a client still gets its fair share of it, so clients that stop reading
// cannot take every other client's room (all together then hold at most twice the bound).
struct QueuedTotal {
    explicit QueuedTotal(std::size_t m) : max(m) {}
    std::atomic<std::size_t> bytes{0};
    // Counts registered node ids, not connections: a newer connection of the same node leaves it
    // as it is. It is the divisor of the fair share.
    std::atomic<std::size_t> clients{0};  // authenticated
    const std::size_t max;

    // Room for `n` more bytes to a client that has `own` queued. The total never passes `max`. Past
    // half of it, only a client still under its fair share (max / clients) may add, so clients that
    // stopped reading cannot take the room of those that read.
    bool take(std::size_t n, std::size_t own) {
        // Takes the bytes with a compare-and-swap loop instead of a lock. A failed exchange
        // reloads `cur`, so both limits are judged again on the new total.
        auto cur = bytes.load();
        do {
            if (cur + n > max) return false;
            // With max 1000 and 10 clients the share is 100. At a total of 480, a frame of 30
            // passes the half: a client with 60 queued gets it (90), one with 80 does not (110).
            // The max with 1 avoids a division by zero before anyone has signed in.
            if (cur + n > max / 2 && own + n > max / std::max<std::size_t>(1, clients.load())) return false;
        } while (!bytes.compare_exchange_weak(cur, cur + n));
        return true;
    }
    // Must be given just what take() granted: the count is unsigned, and returning too much would
    // wrap it to a huge value that blocks all queues.
    void give(std::size_t n) { bytes.fetch_sub(n); }
};

// The state of one connection, from accept until its last task lets go of it. Other clients'
// threads reach it through enqueue() and shut(), which use the mutex and post to the strand for
// the rest.
struct Client : std::enable_shared_from_this<Client> {
    Client(std::shared_ptr<ServerImpl> s, Strand st, std::shared_ptr<QueuedTotal> t)
        : server(std::move(s)), strand(std::move(st)), total(std::move(t)) {}
    // What is still queued is freed with the client.
    ~Client() { total->give(queued_bytes); }

    // Keeps the server alive as long as the client. The server's client table points back, so the
    // two own each other until finish() or a newer connection takes the entry out.
    std::shared_ptr<ServerImpl> server;
    Strand strand;
    relay::StreamPtr stream;  // strand only
    NodeId id{};
    // Set by register_client() under the server's clients_mu_. finish() goes by it: a connection
    // that was not registered has nothing to remove from the tables.
    bool authenticated = false;
    std::string peer;        // the remote address, for log records
    std::string local_name;  // the relay's name for the address and port the connection came in on

    // The send queue, filled from any thread.
    std::mutex mu;
    std::deque<Bytes> queue;
    // The sum of the frames in `queue`, without those being written. It has to match them, as the
    // destructor returns this amount to the total.
    std::size_t queued_bytes = 0;
    std::size_t writing_bytes = 0;  // taken from the queue, still counted in the total until written
    // Stays set once it is set: enqueue() refuses from then on, and the writer ends when it finds
    // the queue empty.
    bool closed = false;
    // True while the writer waits or is about to. Whoever wakes it clears the flag, so one wait
    // gets one notification however many frames follow.
    bool writer_waiting = false;
    relay::Signal wake;  // strand only
    std::shared_ptr<QueuedTotal> total;

    // Strand only.
    SteadyTime last_frame{};
    // A fraction, since tokens come back continuously with time rather than in whole steps.
    double publish_tokens = 0;
    SteadyTime publish_at{};
    std::map<NodeId, SteadyTime> gone_noted;

    // Queues a frame; false (and the frame dropped) when the queue or all queues together are
    // full, or the client is closed.
    bool enqueue(Bytes frame, std::size_t max_frames, std::size_t max_bytes) {
        std::lock_guard lock(mu);
        // The client's own limits come before the shared total, so a frame refused here has taken
        // nothing that would need giving back. A frame that fills max_bytes exactly still fits.
        if (closed || queue.size() >= max_frames || queued_bytes + frame.size() > max_bytes) return false;
        // The share is judged on everything of this client the total still counts.
        if (!total->take(frame.size(), queued_bytes + writing_bytes)) return false;
        queued_bytes += frame.size();
        queue.push_back(std::move(frame));
        notify_locked();
        return true;
    }

    // Ends the connection from any thread: the writer stops, and closing the stream ends the reader.
    void shut() {
        {
            std::lock_guard lock(mu);
            // A second call does nothing, so the close is posted once whichever of the reader, the
            // writer, the idle watch or stop() comes first.
            if (closed) return;
            closed = true;
            notify_locked();
        }
        // Posted because the stream may be used on its strand alone; the captured pointer keeps
        // the client until the close has run. The stream is still null if stop() gets here before
        // serve() has made it, and serve() then closes it itself.
        asio::post(strand, [self = shared_from_this()] {
            if (self->stream) self->stream->close();
        });
    }

private:
    // Needs `mu` held. The writer sets the flag while running on the strand, so the notification
    // posted here cannot run before the writer has suspended.
    void notify_locked() {
        if (!writer_waiting) return;
        writer_waiting = false;
        asio::post(strand, [self = shared_from_this()] { self->wake.notify(); });
    }
};

// Holds the listening sockets, the table of signed-in nodes and their records. Its three mutexes
// guard separate data; none is held together with another, with a client's mutex or across a
// co_await. Keep it so: that is what rules out deadlocks between clients that forward to each
// other.
class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
    // The acceptor and the UDP socket get a strand each, and are closed from stop() by posting to
    // it. Members are initialised in the order of their declaration, so the strands must stay
    // declared before the sockets that use them.
    ServerImpl(asio::any_io_executor ex, Config cfg)
        : ex_(ex), cfg_(std::move(cfg)), accept_strand_(asio::make_strand(ex)), acceptor_(accept_strand_),
          udp_strand_(asio::make_strand(ex)), udp_(udp_strand_) {}

    // Checks the configuration and binds the sockets without starting a task, so on failure the
    // object can simply be dropped. The first error ends it, except for UDP, which the relay can
    // do without.
    p2p::Result<void> open() {
        for (const auto& u : cfg_.urls) {
            auto name = relay::relay_name(u);
            if (!name || name->size() > relay::kMaxRelayUrl)
                return p2p::fail(p2p::ErrorKind::Network, fmt::format("not a relay URL: {}", u));
            // Two spellings with the same relay name are kept once. The order is preserved, as the
            // first name is the fallback in name_for() and the one url() shows.
            if (std::find(names_.begin(), names_.end(), *name) == names_.end()) names_.push_back(*name);
        }
        if (cfg_.cert_file || cfg_.key_file) {
            if (!cfg_.cert_file || !cfg_.key_file)
                return p2p::fail(p2p::ErrorKind::Tls, "both a certificate and a key are needed for HTTPS");
            auto t = relay::TlsConfig::server(*cfg_.cert_file, *cfg_.key_file);
            if (!t) return tl::unexpected(t.error());
            tls_ = *t;
        }
        std::error_code ec;
        asio::ip::tcp::endpoint ep(cfg_.bind, cfg_.port);
        acceptor_.open(ep.protocol(), ec);
        // Lets a restarted relay bind its port while connections of the previous run are still in
        // TIME_WAIT. From here on a step runs only if those before it succeeded, so `ec` holds the
        // first failure.
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        // An IPv6 address takes IPv6 connections alone, whatever the system's default is, so the
        // unspecified one does not cover IPv4 too.
        if (!ec && cfg_.bind.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return p2p::fail(p2p::ErrorKind::Bind, fmt::format("{} port {}: {}", cfg_.bind.to_string(), cfg_.port, ec.message()));
        // Read back from the socket because a configured port of 0 lets the system choose. UDP
        // then uses the same number.
        tcp_port_ = acceptor_.local_endpoint().port();
        if (cfg_.udp_probes) {
            asio::ip::udp::endpoint uep(cfg_.bind, tcp_port_);
            udp_.open(uep.protocol(), ec);
            if (!ec && cfg_.bind.is_v6()) udp_.set_option(asio::ip::v6_only(true), ec);
            if (!ec) udp_.bind(uep, ec);
            // Not fatal: udp_port_ stays empty, run() starts no probe loop, and the challenge
            // tells nodes port 0.
            if (ec) {
                logging::warn(kLog, {{"port", tcp_port_}, {"error", ec.message()}}, "no UDP probes: cannot bind");
                std::error_code ignore;
                udp_.close(ignore);
            } else {
                udp_port_ = tcp_port_;
            }
        }
        return {};
    }

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object. The loops hold that pointer, so the server lives on until they end.
    void run() {
        asio::co_spawn(accept_strand_, accept_loop(shared_from_this()), asio::detached);
        if (udp_port_) asio::co_spawn(udp_strand_, probe_loop(shared_from_this()), asio::detached);
        logging::info(kLog, {{"url", url()}, {"udp_port", udp_port_ ? std::to_string(*udp_port_) : std::string("none")}},
                      "relay listening");
    }

    std::uint16_t tcp_port() const override { return tcp_port_; }
    std::optional<std::uint16_t> udp_port() const override { return udp_port_; }

    std::string url() const override {
        if (!cfg_.urls.empty()) return names_.front() + "/";
        // An unspecified address cannot be dialled, so the loopback address of the same family is
        // shown instead. IPv6 addresses need brackets to set them apart from the port.
        auto host = cfg_.bind.is_unspecified()
                        ? (cfg_.bind.is_v6() ? std::string("[::1]") : std::string("127.0.0.1"))
                        : (cfg_.bind.is_v6() ? "[" + cfg_.bind.to_string() + "]" : cfg_.bind.to_string());
        return fmt::format("{}://{}:{}/", tls_ ? "https" : "http", host, tcp_port_);
    }

    // Clients and records are read under one lock and agree with each other; the counters are read
    // one by one and may be slightly apart.
    Stats stats() const override {
        Stats s;
        {
            std::shared_lock lock(clients_mu_);
            s.clients = clients_.size();
            s.records = records_.size();
        }
        s.handshakes = handshakes_.load();
        s.queued_bytes = queued_->bytes.load();
        s.forwarded = forwarded_.load();
        s.dropped = dropped_.load();
        s.refused = refused_.load();
        s.probes_answered = probes_.load();
        return s;
    }

    Task<void> stop() override {
        auto self = shared_from_this();
        // Only the first caller closes things; later callers go straight to the wait and return
        // when the same stop is complete. The flag is set before any client is shut, which serve()
        // relies on.
        if (!stopping_.exchange(true)) {
            asio::post(accept_strand_, [self] {
                std::error_code ec;
                self->acceptor_.close(ec);
            });
            asio::post(udp_strand_, [self] {
                std::error_code ec;
                self->udp_.close(ec);
            });
            // Gathered from live_ rather than clients_, so connections still signing in are ended
            // too. They are shut after the lock is released.
            std::vector<std::shared_ptr<Client>> all;
            {
                std::lock_guard lock(live_mu_);
                for (auto& w : live_)
                    if (auto c = w.lock()) all.push_back(c);
            }
            for (auto& c : all) c->shut();
            task_ended();  // the stop itself held one count
        }
        co_await stopped_.wait();
        logging::info(kLog, {{"url", url()}}, "relay stopped");
    }

    // ---- connections ----------------------------------------------------------------------

    static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        for (;;) {
            // A strand per connection: its socket, timers, reader and writer run one at a time,
            // while different connections run in parallel.
            auto strand = asio::make_strand(self->ex_);
            std::error_code ec;
            auto sock = co_await self->acceptor_.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
            if (self->stopping_) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Out of descriptors or memory the next accept fails at once too, as long as
                // connections wait: give the system a moment instead of spinning on it.
                logging::warn(kLog, {{"error", ec.message()}}, "accept failed");
                asio::steady_timer pause(self->accept_strand_, kAcceptRetry);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            std::error_code rec;
            // If the peer has already gone, `rec` is set and the test below stops before
            // begin_handshake(), so nothing is counted that serve() would have to undo.
            const auto source = source_of(sock.remote_endpoint(rec).address());
            if (rec || !self->begin_handshake(source)) {
                ++self->refused_;
                std::error_code ignore;
                sock.close(ignore);
                continue;
            }
            // Counted and tracked before the task starts: stop() can then find a connection whose
            // coroutine has not run yet, and the limits include it.
            auto client = std::make_shared<Client>(self, strand, self->queued_);
            self->track(client);
            asio::co_spawn(strand, serve(self, client, std::move(sock), source), asio::detached);
        }
    }

    // Where a connection comes from, for the handshake limit per source: its IPv4 address, or the
    // /64 of its IPv6 address (one host commonly has a whole /64).
    static asio::ip::address source_of(const asio::ip::address& a) {
        if (a.is_v4()) return a;
        auto v6 = a.to_v6();
        // An IPv4 client seen through an IPv6 socket is counted by its IPv4 address; otherwise all
        // such clients would fall into one /64.
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
        auto b = v6.to_bytes();
        // Clears the last 8 of 16 bytes, the part after the /64 prefix, so all addresses of one
        // such network give the same key.
        std::fill(b.begin() + 8, b.end(), 0);
        return asio::ip::address_v6(b);
    }

    // Counts a connection among the handshakes in progress, unless there are too many in all or
    // from its source.
    bool begin_handshake(const asio::ip::address& source) {
        // The lock covers both tests and both increments, so connections arriving together cannot
        // slip past a limit. A true result must be matched by one end_handshake() for the same
        // source.
        std::lock_guard lock(sources_mu_);
        if (handshakes_.load() >= cfg_.max_handshakes) return false;
        auto& n = handshake_sources_[source];
        if (n >= cfg_.max_handshakes_per_source) {
            // The lookup above has created the entry. With a limit of 0 a new source is refused at
            // once, and its empty entry would stay in the map for good.
            if (n == 0) handshake_sources_.erase(source);
            return false;
        }
        ++n;
        ++handshakes_;
        return true;
    }

    // Removes a source whose count drops to zero, so the map is no larger than the number of
    // handshakes in progress.
    void end_handshake(const asio::ip::address& source) {
        std::lock_guard lock(sources_mu_);
        --handshakes_;
        if (auto it = handshake_sources_.find(source); it != handshake_sources_.end() && --it->second == 0)
            handshake_sources_.erase(it);
    }

    void track(const std::shared_ptr<Client>& c) {
        active_.fetch_add(1);
        std::lock_guard lock(live_mu_);
        // Drops connections that are gone, so the list does not grow with all those ever accepted.
        std::erase_if(live_, [](const std::weak_ptr<Client>& w) { return w.expired(); });
        live_.push_back(c);
    }

    // fetch_sub returns the value before the subtraction, so 1 means this was the last task. As
    // the server holds one count itself, that cannot happen before stop().
    void task_ended() {
        if (active_.fetch_sub(1) == 1) stopped_.set();
    }

    // Carries one connection from accept to cleanup. Except when TLS cannot be set up, where
    // nothing is registered yet, all ways out of handle() come back here to finish() and then
    // task_ended(); the order makes the client leave the tables before stop() can return.
    static Task<void> serve(std::shared_ptr<ServerImpl> self, std::shared_ptr<Client> c, asio::ip::tcp::socket sock,
                            asio::ip::address source) {
        // Counted by the accept loop.
        bool in_handshake = true;
        // May be called twice: relay_session() gives the place back at sign-in, and the call at
        // the end covers connections that did not get that far.
        auto end_handshake = [&] {
            if (in_handshake) self->end_handshake(source);
            in_handshake = false;
        };
        {
            std::error_code ec;
            auto remote = sock.remote_endpoint(ec);
            c->peer = fmt::format("{}:{}", remote.address().to_string(), remote.port());
            auto local = sock.local_endpoint(ec);
            if (!ec) c->local_name = self->name_of(local);
        }
        if (self->tls_) {
            auto s = relay::tls_stream(std::move(sock), self->tls_);
            if (!s) {
                logging::warn(kLog, {{"error", to_string(s.error())}}, "cannot start TLS");
                end_handshake();
                self->task_ended();
                co_return;
            }
            c->stream = std::move(*s);
        } else {
            c->stream = relay::plain_stream(std::move(sock));
        }
        // The handshake limit: closing the stream ends whatever is pending.
        asio::steady_timer deadline(c->strand);
        // One deadline for TLS, the HTTP request and the sign-in together, so a slow peer cannot
        // gain time by finishing single steps. Plain HTTP answers fall under it too.
        deadline.expires_after(self->cfg_.handshake_timeout);
        deadline.async_wait([c](const std::error_code& ec) {
            if (!ec) c->stream->close();
        });
        relay::StreamReader buf(*c->stream);
        // stop() may have shut this client before the stream existed, and then closed nothing. It
        // sets the flag first, so the test here catches that case.
        if (self->stopping_) {
            c->stream->close();
        } else if (auto h = co_await c->stream->handshake(); !h) {
            logging::debug(kLog, {{"peer", c->peer}, {"error", to_string(h.error())}}, "TLS handshake failed");
            ++self->refused_;
        } else {
            co_await self->handle(c, buf, deadline, end_handshake);
        }
        deadline.cancel();
        end_handshake();
        self->finish(c);
        self->task_ended();
    }

    // Answers one request and returns, as the responses say Connection: close; only /relay goes on
    // to a longer session. Other requests keep their handshake place until they are answered.
    template <class EndHandshake>
    Task<void> handle(std::shared_ptr<Client> c, relay::StreamReader& buf, asio::steady_timer& deadline,
                      EndHandshake& end_handshake) {
        auto text = co_await buf.head();
        std::optional<p2p::http::Head> head;
        if (text) head = p2p::http::parse_request(*text);
        // Covers both a head that could not be read and one that does not parse. On a closed
        // stream the answer simply fails.
        if (!head) {
            ++refused_;
            co_await respond(*c, 400, "Bad Request", "text/plain", "bad request\n");
            co_return;
        }
        if (head->method != "GET") {
            ++refused_;
            co_await respond(*c, 405, "Method Not Allowed", "text/plain", "only GET\n");
            co_return;
        }
        const std::string_view target = head->target;
        if (target == "/relay") {
            if (!head->has_token("upgrade", relay::kUpgradeToken) || !head->has_token("connection", "upgrade")) {
                ++refused_;
                co_await respond(*c, 426, "Upgrade Required", "text/plain", fmt::format("upgrade to {}\n", relay::kUpgradeToken));
                co_return;
            }
            co_await relay_session(c, buf, deadline, end_handshake, name_for(*c, head->header("host")));
            co_return;
        }
        if (target == "/" || target == "/health") {
            auto page = fmt::format("kelu-relay: ok\nclients: {}\n", stats().clients);
            co_await respond(*c, 200, "OK", "text/plain", std::move(page));
            co_return;
        }
        constexpr std::string_view kRecordPath = "/v1/record/";
        if (target.substr(0, kRecordPath.size()) == kRecordPath) {
            // 32 bytes are 64 hex digits. An id that does not decode gets the same 404 as one
            // without a record.
            auto id = crypto::hex_decode_array<32>(target.substr(kRecordPath.size()));
            std::optional<Bytes> record;
            if (id) {
                std::shared_lock lock(clients_mu_);
                // Copied under the lock and sent without it: a slow reader of the answer must not
                // hold up sign-ins, and the record may be replaced meanwhile.
                if (auto it = records_.find(*id); it != records_.end()) record = it->second.bytes;
            }
            if (!record) {
                co_await respond(*c, 404, "Not Found", "text/plain", "no record\n");
            } else {
                std::string body(record->begin(), record->end());
                co_await respond(*c, 200, "OK", "application/octet-stream", std::move(body));
            }
            co_return;
        }
        co_await respond(*c, 404, "Not Found", "text/plain", "not found\n");
    }

    // Content-Length counts bytes: "bad request\n" gives 12. The text stays in the coroutine frame
    // while it is written, and the result is not needed since the connection ends next.
    static Task<void> respond(Client& c, int status, std::string_view reason, std::string_view type, std::string body) {
        auto text = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n{}",
            status, reason, type, body.size(), body);
        co_await c.stream->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

    // The next whole frame; false at the end, on errors, or for a frame larger than the limit
    // (which ends the connection).
    static Task<bool> read_frame(Client& c, relay::StreamReader& buf, relay::FrameHeaderAndBytes& f) {
        auto st = co_await buf.frame(f);
        if (st == relay::StreamReader::Status::TooLarge)
            logging::debug(kLog, {{"peer", c.peer}}, "frame larger than the limit; closing");
        co_return st == relay::StreamReader::Status::Frame;
    }

    // Writes straight to the stream, past the queue. Use it only before the writer is started;
    // later, two writes could be under way on one stream.
    static Task<bool> send_now(Client& c, relay::FrameType type, relay::ByteView body) {
        auto f = relay::encode_frame(type, body);
        auto r = co_await c.stream->write_all(f);
        co_return r.has_value();
    }

    // The relay's name for a connection that came in at `local` (a relay with no URLs of its own).
    std::string name_of(const asio::ip::tcp::endpoint& local) const {
        auto a = local.address();
        // A mapped address is shown as the IPv4 address the node dialled, so that the name matches
        // the one it signs.
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        const auto host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
        const auto text = fmt::format("{}://{}:{}/", tls_ ? "https" : "http", host, local.port());
        return relay::relay_name(text).value_or(text);
    }

    // The name this relay signs a node in under: the one of its URLs that the request's Host
    // header names, else its first URL; with no URLs of its own, the address and port the
    // connection came in on.
    std::string name_for(const Client& c, std::optional<std::string_view> host) const {
        if (names_.empty()) return c.local_name;
        if (host) {
            for (const auto& n : names_) {
                // The Host header carries no scheme, so it is tried with the scheme of the name at
                // hand, then normalised by relay_name() and compared.
                const auto scheme = n.substr(0, n.find("://"));
                if (relay::relay_name(scheme + "://" + std::string(*host) + "/") == n) return n;
            }
        }
        return names_.front();
    }

    // Runs the sign-in: upgrade, Challenge, Auth, registration, Accepted. Until the registration a
    // return leaves just the connection to clean up; after it, finish() also removes the table
    // entry.
    template <class EndHandshake>
    Task<void> relay_session(std::shared_ptr<Client> c, relay::StreamReader& buf, asio::steady_timer& deadline,
                             EndHandshake& end_handshake, std::string name) {
        // An early test that saves a full relay the handshake. Several connections may pass it
        // together, so register_client() decides again under the exclusive lock.
        if (clients_count() >= cfg_.max_clients) {
            ++refused_;
            co_await respond(*c, 503, "Service Unavailable", "text/plain", "relay full\n");
            co_return;
        }
        const std::string upgrade = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n", relay::kUpgradeToken);
        if (!co_await c->stream->write_all({reinterpret_cast<const std::uint8_t*>(upgrade.data()), upgrade.size()})) co_return;
        relay::Challenge ch;
        ch.udp_port = udp_port_.value_or(0);
        // A new nonce per connection; verify_auth() below is given this same challenge, so the
        // answer is judged against it.
        crypto::random_bytes(ch.nonce);
        ch.relay = name;
        const auto challenge = relay::encode_challenge(ch);
        if (!co_await send_now(*c, relay::FrameType::Challenge, challenge)) co_return;
        relay::FrameHeaderAndBytes f;
        if (!co_await read_frame(*c, buf, f)) co_return;
        std::optional<relay::Auth> auth;
        // Any other frame type leaves `auth` empty and is refused like a bad signature.
        if (f.header.type == static_cast<std::uint8_t>(relay::FrameType::Auth)) auth = relay::decode_auth(f.body());
        // Only a signature over this relay's own name: one the node gave another relay it dialled
        // does not sign it in here.
        if (!auth || !relay::verify_auth(*auth, name, ch)) {
            ++refused_;
            logging::info(kLog, {{"peer", c->peer}}, "client refused: authentication failed");
            const std::string_view why = "authentication failed";
            co_await send_now(*c, relay::FrameType::Refused, {reinterpret_cast<const std::uint8_t*>(why.data()), why.size()});
            co_return;
        }
        // Set only once the signature has been verified, and before register_client(), which files
        // the client under it.
        c->id = auth->node;
        if (!register_client(c)) {
            ++refused_;
            const std::string_view why = "relay full";
            co_await send_now(*c, relay::FrameType::Refused, {reinterpret_cast<const std::uint8_t*>(why.data()), why.size()});
            co_return;
        }
        // Signed in: from here the idle watch takes over from the deadline, and the place among
        // the handshakes is free for others.
        deadline.cancel();
        end_handshake();
        // Starts with a full bucket, so a node can publish right after signing in.
        c->publish_tokens = static_cast<double>(cfg_.publish_burst);
        c->publish_at = std::chrono::steady_clock::now();
        logging::debug(kLog, {{"peer", c->peer}, {"node", p2p::short_id(c->id)}}, "client accepted");
        if (!c->enqueue(relay::encode_frame(relay::FrameType::Accepted, {}), cfg_.client_queue_frames, cfg_.client_queue_bytes))
            co_return;
        // The writer counts among the tasks stop() waits for: one still waiting for frames when the
        // runtime goes would keep its client (and the server) alive through its own wake-up.
        active_.fetch_add(1);
        asio::co_spawn(c->strand, writer(shared_from_this(), c), asio::detached);
        // When the reader returns, serve() calls finish(), whose shut() ends the writer as well.
        co_await reader(c, buf);
    }

    std::size_t clients_count() const {
        std::shared_lock lock(clients_mu_);
        return clients_.size();
    }

    // Makes `c` the client of its node id; an earlier connection of the same node is ended.
    bool register_client(const std::shared_ptr<Client>& c) {
        std::shared_ptr<Client> old;
        {
            std::unique_lock lock(clients_mu_);
            auto it = clients_.find(c->id);
            // A node that is already in the table may replace its entry even when the relay is
            // full, since the number of clients does not grow.
            if (it == clients_.end() && clients_.size() >= cfg_.max_clients) return false;
            if (it != clients_.end()) old = it->second;
            clients_[c->id] = c;
            if (!old) ++queued_->clients;
            c->authenticated = true;
        }
        if (old) {
            logging::debug(kLog, {{"node", p2p::short_id(c->id)}}, "client replaced by a newer connection");
            // Done after the lock is released. The old connection's finish() then sees that the
            // entry is no longer its own and leaves it alone.
            old->shut();
        }
        return true;
    }

    void finish(const std::shared_ptr<Client>& c) {
        if (c->authenticated) {
            std::unique_lock lock(clients_mu_);
            // The comparison with `c` matters: a replaced connection ends after its successor has
            // registered and must not remove it.
            if (auto it = clients_.find(c->id); it != clients_.end() && it->second == c) {
                clients_.erase(it);
                --queued_->clients;
                // The node has left this relay: its record goes too, whichever of its connections
                // published it (a replaced connection leaves the record to its successor).
                records_.erase(c->id);
            }
        }
        c->shut();
        if (c->authenticated) logging::debug(kLog, {{"node", p2p::short_id(c->id)}}, "client gone");
    }

    // Handles a client's frames one after another until the stream ends or fails. Any frame counts
    // as activity, also one that is skipped.
    Task<void> reader(std::shared_ptr<Client> c, relay::StreamReader& buf) {
        c->last_frame = std::chrono::steady_clock::now();
        auto idle = std::make_shared<asio::steady_timer>(c->strand);
        watch_idle(c, idle, c->last_frame + cfg_.idle_timeout);
        relay::FrameHeaderAndBytes f;
        while (co_await read_frame(*c, buf, f)) {
            c->last_frame = std::chrono::steady_clock::now();
            relay::ByteView body = f.body();
            switch (static_cast<relay::FrameType>(f.header.type)) {
            // Moves the frame's bytes away, which `body` points into; neither may be used after
            // this in the same round.
            case relay::FrameType::Send: forward(*c, std::move(f.bytes)); break;
            case relay::FrameType::Ping:
                // The 8 bytes go back unchanged, so the sender can match the reply. A ping of
                // another size gets none.
                if (body.size() == 8) enqueue(*c, relay::encode_frame(relay::FrameType::Pong, body));
                break;
            case relay::FrameType::Publish: publish(c, body); break;
            default: break;  // unknown or out of place: skipped
            }
        }
        // Without this the pending wait would keep the client in memory until the idle limit ran
        // out.
        idle->cancel();
    }

    // Ends the connection of a client that has sent nothing for the idle limit (its connection
    // may be dead without the TCP stack knowing: nothing is sent to it).
    void watch_idle(std::shared_ptr<Client> c, std::shared_ptr<asio::steady_timer> t, SteadyTime at) {
        t->expires_at(at);
        t->async_wait([self = shared_from_this(), c, t](const std::error_code& ec) {
            if (ec) return;
            // The timer is not moved for each frame but checked when it fires. With a limit of 60
            // s and the last frame at 45 s, it fires at 60, finds 105 due and waits again.
            const auto due = c->last_frame + self->cfg_.idle_timeout;
            if (std::chrono::steady_clock::now() < due) return self->watch_idle(c, t, due);
            logging::debug(kLog, {{"node", p2p::short_id(c->id)}}, "client silent past the idle limit; closing");
            c->shut();
        });
    }

    void enqueue(Client& c, Bytes frame) {
        if (!c.enqueue(std::move(frame), cfg_.client_queue_frames, cfg_.client_queue_bytes)) ++dropped_;
    }

    // Hands a Send frame to its destination as a Recv frame (rewritten in place).
    void forward(Client& from, Bytes frame) {
        auto body = relay::decode_packet_body(relay::ByteView(frame).subspan(relay::kFrameHeader));
        if (!body) return;
        const NodeId dst = body->node;
        std::shared_ptr<Client> to;
        {
            std::shared_lock lock(clients_mu_);
            // The shared pointer keeps the destination alive after the lock is released, even if
            // it disconnects before the frame is queued.
            if (auto it = clients_.find(dst); it != clients_.end()) to = it->second;
        }
        if (!to) {
            note_gone(from, dst);
            return;
        }
        // The type byte and the node id are overwritten with values of the same size, so the
        // frame's length stays right and the payload is not copied. The id is the one the sender
        // signed in with, which tells the receiver who sent it.
        frame[0] = static_cast<std::uint8_t>(relay::FrameType::Recv);
        std::memcpy(frame.data() + relay::kFrameHeader, from.id.data(), from.id.size());
        if (to->enqueue(std::move(frame), cfg_.client_queue_frames, cfg_.client_queue_bytes)) {
            ++forwarded_;
        } else {
            // A full queue costs the frame: it is counted, and the sender is not told.
            ++dropped_;
        }
    }

    // Tells a client that a node it sends to is not here, at most once per node per interval.
    void note_gone(Client& from, const NodeId& dst) {
        auto now = std::chrono::steady_clock::now();
        auto it = from.gone_noted.find(dst);
        if (it != from.gone_noted.end() && now - it->second < kGoneNoteInterval) return;
        // Reached with 64 nodes noted. Expired notes go first; if none has expired, the one with
        // the lowest id goes, and that node may then be reported again before its interval is
        // over.
        if (it == from.gone_noted.end() && from.gone_noted.size() >= kMaxGoneNotes) {
            std::erase_if(from.gone_noted, [&](const auto& e) { return now - e.second >= kGoneNoteInterval; });
            if (from.gone_noted.size() >= kMaxGoneNotes) from.gone_noted.erase(from.gone_noted.begin());
        }
        from.gone_noted[dst] = now;
        enqueue(from, relay::encode_frame(relay::FrameType::PeerGone, dst));
    }

    // Accepts a node's own record at a limited rate and keeps its bytes for /v1/record/. Refusals
    // are silent towards the client.
    void publish(const std::shared_ptr<Client>& c, relay::ByteView body) {
        auto now = std::chrono::steady_clock::now();
        // Elapsed time divided by the time per token. With 10 s per token, 25 s give 2.5; with 0.4
        // left that makes 2.9, capped at the burst, and 1.9 after this publish.
        const double refill = std::chrono::duration<double>(now - c->publish_at) /
                              std::chrono::duration<double>(cfg_.publish_refill);
        c->publish_tokens = std::min(static_cast<double>(cfg_.publish_burst), c->publish_tokens + refill);
        c->publish_at = now;
        if (c->publish_tokens < 1.0) {
            logging::debug(kLog, {{"node", p2p::short_id(c->id)}}, "publish over the rate; ignored");
            return;
        }
        // Paid before decoding, so malformed records use up the rate as well.
        c->publish_tokens -= 1.0;
        auto record = relay::decode_record(body);
        if (!record || record->id != c->id) {
            logging::debug(kLog, {{"node", p2p::short_id(c->id)}}, "published record refused");
            return;
        }
        std::unique_lock lock(clients_mu_);
        auto cur = clients_.find(c->id);
        // A replaced connection may still have frames to read; its record must not overwrite the
        // one of its successor. The lock is kept through the update so that finish() cannot come
        // in between.
        if (cur == clients_.end() || cur->second != c) return;
        auto& slot = records_[c->id];
        // Versions must rise within one connection. After a reconnect the owner differs, and the
        // node may start again at a lower version.
        if (slot.owner == c.get() && slot.version >= record->version && !slot.bytes.empty()) return;
        slot.owner = c.get();
        slot.version = record->version;
        slot.bytes.assign(body.begin(), body.end());
    }

    // The only task that takes frames from the queue. It writes them in batches without holding
    // the lock, so other clients can go on queueing during a slow write.
    static Task<void> writer(std::shared_ptr<ServerImpl> self, std::shared_ptr<Client> c) {
        std::vector<Bytes> batch;
        for (;;) {
            batch.clear();
            bool wait = false;
            {
                std::lock_guard lock(c->mu);
                if (c->queue.empty()) {
                    // Tested only with an empty queue, so frames queued before the close are still
                    // tried, until a write fails.
                    if (c->closed) break;
                    c->writer_waiting = true;
                    wait = true;
                } else {
                    std::size_t bytes = 0;
                    // The first frame is taken whatever its size, or an oversized one would block
                    // the queue. Of frames of 300000, 200000 and 100000 bytes the first two go
                    // together (500000); the third would pass 524288 and waits.
                    while (!c->queue.empty() && (batch.empty() || bytes + c->queue.front().size() <= kMaxWriteBatch)) {
                        bytes += c->queue.front().size();
                        batch.push_back(std::move(c->queue.front()));
                        c->queue.pop_front();
                    }
                    // Moves the bytes from queued to being written. The client's own limit frees
                    // up at once, the shared total only after the write.
                    c->queued_bytes -= bytes;
                    c->writing_bytes = bytes;
                }
            }
            if (wait) {
                co_await c->wake.wait();
                continue;
            }
            std::size_t written = 0;
            for (const auto& b : batch) written += b.size();
            const bool ok = static_cast<bool>(co_await c->stream->write_all(batch));
            batch.clear();
            {
                std::lock_guard lock(c->mu);
                c->writing_bytes = 0;
            }
            // Returned after a failed write too. Frames still in the queue are not included; the
            // destructor gives those back.
            c->total->give(written);
            if (!ok) break;
        }
        // After a failed write this closes the stream, which ends the reader; after a normal close
        // it does nothing.
        c->shut();
        self->task_ended();
    }

    // ---- UDP probes ---------------------------------------------------------------------------

    static Task<void> probe_loop(std::shared_ptr<ServerImpl> self) {
        std::vector<std::uint8_t> buf(2048);
        // The limit on answers is one count for all senders together, not one per address.
        auto window = std::chrono::steady_clock::now();
        std::size_t answered = 0;
        for (;;) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            std::size_t n = co_await self->udp_.async_receive_from(asio::buffer(buf), from,
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (self->stopping_ || ec == asio::error::operation_aborted) co_return;
            // An error on one datagram does not end the loop; only closing the socket or stopping
            // does.
            if (ec) continue;
            auto pkt = relay::decode_control(relay::ByteView(buf.data(), n));
            if (!pkt) continue;
            auto* probe = std::get_if<relay::RelayProbe>(&*pkt);
            if (!probe) continue;
            auto now = std::chrono::steady_clock::now();
            // The window restarts with the first probe that comes a second or more after its
            // start. With a limit of 100, the 101st probe in a window gets no answer.
            if (now - window >= std::chrono::seconds(1)) {
                window = now;
                answered = 0;
            }
            if (answered >= self->cfg_.probes_per_second) continue;
            ++answered;
            // Echoes the probe's transaction value and the address it came from, so the node sees
            // how its address looks from outside.
            relay::RelayProbeReply reply{probe->tx, p2p::SocketAddr(from.address(), from.port())};
            auto out = relay::encode_relay_probe_reply(reply);
            self->udp_.send_to(asio::buffer(out), from, 0, ec);
            if (!ec) ++self->probes_;
        }
    }

private:
    struct Record {
        // Serves as a mark to compare with and is not dereferenced, as the connection may be gone
        // while its successor keeps the record.
        const Client* owner = nullptr;
        std::uint64_t version = 0;
        Bytes bytes;
    };

    asio::any_io_executor ex_;
    Config cfg_;
    std::vector<std::string> names_;  // of cfg_.urls
    // Null means plain HTTP; serve(), url() and name_of() go by it.
    std::shared_ptr<relay::TlsConfig> tls_;
    Strand accept_strand_;
    asio::ip::tcp::acceptor acceptor_;
    Strand udp_strand_;
    asio::ip::udp::socket udp_;
    std::uint16_t tcp_port_ = 0;
    std::optional<std::uint16_t> udp_port_;

    // One lock for clients and records, so a node's entry and its record can be removed in one
    // step.
    mutable std::shared_mutex clients_mu_;
    std::unordered_map<NodeId, std::shared_ptr<Client>, NodeHash> clients_;
    std::unordered_map<NodeId, Record, NodeHash> records_;

    std::mutex sources_mu_;
    std::map<asio::ip::address, std::size_t> handshake_sources_;

    std::mutex live_mu_;
    // Weak, so the list does not keep ended connections alive.
    std::vector<std::weak_ptr<Client>> live_;

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> active_{1};  // one for the server itself until stop
    rt::detail::Latch stopped_;
    // Changed under sources_mu_; atomic so that stats() can read it without the lock.
    std::atomic<std::size_t> handshakes_{0};
    // Reads cfg_ while the object is being built, so cfg_ must stay declared above it.
    std::shared_ptr<QueuedTotal> queued_ = std::make_shared<QueuedTotal>(cfg_.max_queued_bytes);
    std::atomic<std::uint64_t> forwarded_{0}, dropped_{0}, refused_{0}, probes_{0};
};

}  // namespace

// Binds first and runs after, so a caller that gets a server can connect at once. Dropping the
// returned pointer does not end it, as the loops hold their own; that takes stop().
p2p::Result<std::shared_ptr<Server>> Server::start(asio::any_io_executor ex, Config cfg) {
    auto s = std::make_shared<ServerImpl>(std::move(ex), std::move(cfg));
    auto r = s->open();
    if (!r) return tl::unexpected(r.error());
    s->run();
    return std::shared_ptr<Server>(s);
}

}  // namespace relay_server
