#include "platform/blobs/blobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/blobs/protocol.h"
#include "platform/blobs/storage.h"
#include "platform/blobs/store_thread.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/framing.h"
#include "platform/rt/time.h"

namespace blobs {

namespace detail {

// A connection kept open after a fetch for the next fetches from the same peer.
struct PooledConnection {
    p2p::Connection conn;
    std::uint64_t generation = 0;  // tells a later connection to the same peer apart
    std::size_t users = 0;         // fetches using it now
    std::chrono::steady_clock::time_point last_used;
};

// What every operation needs of a store; Store::State is exactly this.
struct Core {
    std::unique_ptr<StoreThread> thread;
    std::atomic<bool> closed{false};
    std::mutex pool_mu;
    // By this side's endpoint and the peer.
    std::map<std::pair<p2p::NodeId, p2p::NodeId>, PooledConnection> pool;  // guarded by pool_mu
    std::uint64_t pool_generation = 0;             // guarded by pool_mu
};

}  // namespace detail

struct Store::State : detail::Core {};

namespace {

using Core = std::shared_ptr<detail::Core>;
using storage::fail;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLog = "blobs::transfer";

// Requests one connection serves at the same time.
constexpr std::size_t kServeStreams = 32;
// Requests one fetch keeps in flight.
constexpr std::size_t kFetchStreams = 32;
// Values are read from streams in pieces of at most this size.
constexpr std::uint64_t kChunk = 1 << 20;
// A server reads values from the store in pieces of at most this size.
constexpr std::uint64_t kServePiece = 256 << 10;
// Values up to this size are received into memory; larger ones straight into the store.
constexpr std::uint64_t kSmallValue = kChunk;
// A fetch whose peer sends nothing for this long is given up.
constexpr auto kStallTimeout = 30s;
// A fetch's connection stays open for the next fetch from the same peer until no fetch has used it
// for this long (a document pushes one entry at a time, each with a fetch of its own content).
constexpr auto kIdleConnection = 10s;

// Connection close and stream reset codes of the protocol.
constexpr std::uint64_t kCloseDone = 0;
constexpr std::uint64_t kCloseRefused = 1;     // the peer broke the protocol or sent wrong content
constexpr std::uint64_t kCloseBadRequest = 2;  // a request that does not decode
constexpr std::uint64_t kResetUnavailable = 3; // the server could not read the value

tl::unexpected<Error> closed() { return fail(ErrorKind::Closed); }

tl::unexpected<Error> connection_fail(const p2p::Error& e) { return fail(ErrorKind::Connection, p2p::to_string(e)); }

bool usable(const Core& s) { return s && !s->closed.load(std::memory_order_acquire); }

// ---- local operations -------------------------------------------------------------------------

rt::Task<Result<base::Hash32>> add_impl(Core s, base::Bytes data) {
    if (!usable(s)) co_return closed();
    if (data.size() > kMaxBlobSize) co_return fail(ErrorKind::TooLarge, std::to_string(data.size()));
    auto op = s->thread->call<base::Hash32>([data = std::move(data)](storage::Backend& b) -> Result<base::Hash32> {
        const auto hash = crypto::blake3(data);
        KELU_TRY(b.put(hash, data));
        return hash;
    });
    auto r = co_await std::move(op);
    co_return r;
}

rt::Task<Result<base::Bytes>> read_impl(Core s, base::Hash32 hash, std::uint64_t offset, std::uint64_t max) {
    if (!usable(s)) co_return closed();
    auto op = s->thread->call<base::Bytes>(
        [hash, offset, max](storage::Backend& b) { return b.read(hash, offset, max); });
    auto r = co_await std::move(op);
    co_return r;
}

rt::Task<Result<std::optional<std::uint64_t>>> size_impl(Core s, base::Hash32 hash) {
    if (!usable(s)) co_return closed();
    auto op = s->thread->call<std::optional<std::uint64_t>>([hash](storage::Backend& b) { return b.size(hash); });
    auto r = co_await std::move(op);
    co_return r;
}

rt::Task<Result<Status>> status_impl(Core s, base::Hash32 hash) {
    auto op = size_impl(std::move(s), hash);
    auto r = co_await std::move(op);
    if (!r) co_return tl::unexpected(r.error());
    co_return *r ? Status::Complete : Status::Missing;
}

rt::Task<void> close_impl(Core s) {
    if (!s) co_return;
    s->closed.store(true, std::memory_order_release);
    decltype(s->pool) pool;
    {
        std::lock_guard lk(s->pool_mu);
        pool.swap(s->pool);
    }
    for (auto& [id, p] : pool) p.conn.close(kCloseDone, "store closed");
    s->thread->stop();
    co_await s->thread->join();
}

// ---- serving ----------------------------------------------------------------------------------

// Answers one request on its stream.
rt::Task<void> serve_one(Core s, p2p::Connection conn, p2p::SendStream send, p2p::RecvStream recv) {
    auto frame = co_await p2p::read_frame(recv, protocol::kRequestSize);
    if (!frame) {
        const auto k = frame.error().kind;
        if (k == p2p::ErrorKind::FrameTooLarge || k == p2p::ErrorKind::FinishedEarly)
            conn.close(kCloseBadRequest, "malformed request frame");
        co_return;  // otherwise the requester went away
    }
    if (!*frame) co_return;  // the requester gave up before asking
    auto hash = protocol::decode_request(**frame);
    if (!hash) {
        logging::debug(kLog, {{"peer", p2p::short_id(conn.remote_node_id())}}, "bad request: {}", hash.error());
        conn.close(kCloseBadRequest, hash.error());
        co_return;
    }
    // The request is the whole of the requester's side: its end usually came with it. Taking the
    // end before answering also keeps the stream from being stopped under the requester's finish.
    auto end = co_await p2p::read_frame(recv, 0);
    if (!end) {
        const auto k = end.error().kind;
        if (k == p2p::ErrorKind::FrameTooLarge || k == p2p::ErrorKind::FinishedEarly)
            conn.close(kCloseBadRequest, "data after the request");
        co_return;
    }
    if (*end) {
        conn.close(kCloseBadRequest, "a second request on one stream");
        co_return;
    }
    // The size and the first piece come in one trip to the store thread.
    auto first_op = s->thread->call<std::optional<std::pair<std::uint64_t, base::Bytes>>>(
        [h = *hash](storage::Backend& b) -> Result<std::optional<std::pair<std::uint64_t, base::Bytes>>> {
            auto size = KELU_TRY(b.size(h));
            if (!size) return std::nullopt;
            auto piece = KELU_TRY(b.read(h, 0, kServePiece));
            return std::make_pair(*size, std::move(piece));
        });
    auto first = co_await std::move(first_op);
    if (!first && first.error().kind == ErrorKind::Closed) {
        conn.close(kCloseDone, "store closed");
        co_return;
    }
    if (!first) {
        logging::warn(kLog, "cannot serve {}: {}", crypto::hex_encode(*hash), first.error());
        send.reset(kResetUnavailable);
        co_return;
    }
    if (!*first) {
        const auto nf = protocol::encode_response({protocol::ResponseKind::NotFound, 0});
        auto w = co_await p2p::write_frame(send, nf);
        if (w) co_await send.finish();
        co_return;
    }
    const std::uint64_t total = (*first)->first;
    // The header and the first piece leave in one write, so a small value is one round trip.
    const auto header = protocol::encode_response({protocol::ResponseKind::Found, total});
    base::Bytes out;
    const auto fh = p2p::frame_header(header.size());
    out.insert(out.end(), fh.begin(), fh.end());
    out.insert(out.end(), header.begin(), header.end());
    auto piece = std::move((*first)->second);
    std::uint64_t sent = 0;
    for (;;) {
        if (piece.empty() && sent < total) {
            send.reset(kResetUnavailable);
            co_return;
        }
        sent += piece.size();
        out.insert(out.end(), piece.begin(), piece.end());
        auto w = co_await send.write_all(out);
        if (!w) co_return;  // the requester went away
        out.clear();
        if (sent >= total) break;
        auto piece_op = read_impl(s, *hash, sent, kServePiece);
        auto next = co_await std::move(piece_op);
        if (!next) {
            logging::warn(kLog, "cannot serve {}: {}", crypto::hex_encode(*hash), next.error());
            send.reset(kResetUnavailable);
            co_return;
        }
        piece = std::move(*next);
    }
    co_await send.finish();
}

rt::Task<void> serve_streams(Core s, p2p::Connection conn) {
    for (;;) {
        auto accept = conn.accept_bi();
        auto bi = co_await std::move(accept);
        if (!bi) co_return;  // the connection ended
        auto one = serve_one(s, conn, std::move(bi->first), std::move(bi->second));
        co_await std::move(one);
    }
}

class Server final : public p2p::ProtocolHandler {
public:
    explicit Server(Core s) : s_(std::move(s)) {}

    rt::Task<void> accept(p2p::Connection conn) override {
        auto ex = co_await asio::this_coro::executor;
        // Each worker takes the next stream when it is free: at most kServeStreams requests of
        // one connection are answered at a time; the others wait in the connection.
        std::vector<rt::JoinHandle<void>> workers;
        for (std::size_t i = 0; i < kServeStreams; ++i) {
            auto w = serve_streams(s_, conn);
            workers.push_back(rt::spawn(ex, std::move(w), rt::AbortOnDrop::Yes));
        }
        for (auto& w : workers) co_await w.join();
    }

private:
    Core s_;
};

// ---- fetching ---------------------------------------------------------------------------------

struct FetchRun {
    Core store;
    p2p::Connection conn;
    std::vector<base::Hash32> todo;
    std::function<void(const base::Hash32&)> on_ready;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::atomic<Clock::rep> last_progress{Clock::now().time_since_epoch().count()};

    std::mutex mu;  // guards `error` and `completed`, and serialises on_ready
    std::optional<Error> error;
    std::size_t completed = 0;  // values stored

    void touch() { last_progress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    void ready(const base::Hash32& h) {
        touch();
        std::lock_guard lk(mu);
        ++completed;
        if (on_ready) on_ready(h);
    }

    // A value the peer does not have: the others are still fetched.
    void missing(Error e) {
        std::lock_guard lk(mu);
        if (!error) error = std::move(e);
    }

    // Ends the fetch: later requests are not made and the connection is closed.
    void stop(Error e, std::uint64_t code) {
        {
            std::lock_guard lk(mu);
            if (stopped.exchange(true)) return;
            if (code == kCloseRefused)
                logging::warn(kLog, {{"peer", p2p::short_id(conn.remote_node_id())}}, "peer refused: {}", e);
            error = std::move(e);  // more telling than a value that was missing
        }
        conn.close(code, code == kCloseRefused ? "refused" : "stopped");
    }
};

// Whether an error was the peer's doing (the connection is then closed as refused).
bool peer_fault(const Error& e) {
    return e.kind == ErrorKind::Verify || e.kind == ErrorKind::TooLarge || e.kind == ErrorKind::Protocol;
}

// A partial value that is dropped unless it was finished (also when the fetch is cancelled).
struct PartialGuard {
    explicit PartialGuard(Core s) : store(std::move(s)) {}
    PartialGuard(const PartialGuard&) = delete;
    PartialGuard& operator=(const PartialGuard&) = delete;
    ~PartialGuard() {
        if (id) store->thread->post([id = *id](storage::Backend& b) { b.drop_partial(id); });
    }
    Core store;
    std::optional<storage::PartialId> id;
};

rt::Task<Result<void>> fetch_one(std::shared_ptr<FetchRun> run, base::Hash32 hash) {
    auto open = run->conn.open_bi();
    auto bi = co_await std::move(open);
    if (!bi) co_return connection_fail(bi.error());
    auto send = std::move(bi->first);
    auto recv = std::move(bi->second);
    const auto request = protocol::encode_request(hash);
    auto wrote = co_await p2p::write_frame(send, request);
    if (!wrote) co_return connection_fail(wrote.error());
    auto finished = co_await send.finish();
    if (!finished) co_return connection_fail(finished.error());

    auto frame = co_await p2p::read_frame(recv, protocol::kMaxResponseHeader);
    if (!frame) {
        if (frame.error().kind == p2p::ErrorKind::FrameTooLarge)
            co_return fail(ErrorKind::Protocol, "response header too large");
        co_return connection_fail(frame.error());
    }
    if (!*frame) co_return fail(ErrorKind::Protocol, "stream ended without a response");
    auto header = protocol::decode_response(**frame);
    if (!header) co_return fail(ErrorKind::Protocol, header.error());
    if (header->kind == protocol::ResponseKind::NotFound) co_return storage::not_found(hash);
    const std::uint64_t size = header->size;
    if (size > kMaxBlobSize) co_return fail(ErrorKind::TooLarge, std::to_string(size));
    run->touch();

    // Small values gather in memory; larger ones go to the store piece by piece as they arrive,
    // so a fetch holds at most kFetchStreams small values and one piece per stream, and every
    // stream is read all the time (none can hold up the others through the connection's flow
    // control).
    PartialGuard partial(run->store);
    if (size > kSmallValue) {
        auto begin = run->store->thread->call<storage::PartialId>([](storage::Backend& b) { return b.begin_partial(); });
        auto id = co_await std::move(begin);
        if (!id) co_return tl::unexpected(id.error());
        partial.id = *id;
    }
    base::Bytes body;
    if (!partial.id) body.reserve(static_cast<std::size_t>(size));  // at most kSmallValue
    crypto::Blake3Hasher hasher;
    std::uint64_t received = 0;
    while (received < size) {
        auto chunk = co_await recv.read_chunk(static_cast<std::size_t>(std::min(size - received, kChunk)));
        if (!chunk) co_return connection_fail(chunk.error());
        if (!*chunk)
            co_return fail(ErrorKind::Protocol, fmt::format("value ended after {} of {} bytes", received, size));
        run->touch();
        hasher.update(**chunk);
        received += (*chunk)->size();
        if (!partial.id) {
            body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
            continue;
        }
        auto append = run->store->thread->call<void>(
            [id = *partial.id, piece = std::move(**chunk)](storage::Backend& b) { return b.append_partial(id, piece); });
        auto appended = co_await std::move(append);
        if (!appended) co_return appended;
    }
    auto tail = co_await recv.read_chunk(1);
    if (!tail) co_return connection_fail(tail.error());
    if (*tail) co_return fail(ErrorKind::Protocol, fmt::format("more than the declared {} bytes", size));
    if (hasher.finalize() != hash) co_return fail(ErrorKind::Verify, crypto::hex_encode(hash));

    if (partial.id) {
        const auto id = *std::exchange(partial.id, std::nullopt);
        auto finish = run->store->thread->call<void>(
            [id, hash](storage::Backend& b) { return b.finish_partial(id, hash); });
        auto stored = co_await std::move(finish);
        co_return stored;
    }
    auto put = run->store->thread->call<void>(
        [hash, body = std::move(body)](storage::Backend& b) { return b.put(hash, body); });
    auto stored = co_await std::move(put);
    co_return stored;
}

rt::Task<void> fetch_worker(std::shared_ptr<FetchRun> run) {
    while (!run->stopped.load()) {
        const auto i = run->next.fetch_add(1);
        if (i >= run->todo.size()) co_return;
        const auto hash = run->todo[i];
        auto one = fetch_one(run, hash);
        auto r = co_await std::move(one);
        if (r) {
            run->ready(hash);
        } else if (r.error().kind == ErrorKind::NotFound) {
            run->missing(std::move(r.error()));
        } else {
            const auto code = peer_fault(r.error()) ? kCloseRefused : kCloseDone;
            run->stop(std::move(r.error()), code);
            co_return;
        }
    }
}

rt::Task<void> stall_watch(std::shared_ptr<FetchRun> run) {
    for (;;) {
        co_await rt::sleep(kStallTimeout / 6);
        const auto last = Clock::time_point(Clock::duration(run->last_progress.load(std::memory_order_relaxed)));
        if (Clock::now() - last > kStallTimeout) {
            run->stop(Error{ErrorKind::Connection, "the peer sent nothing for 30 s"}, kCloseRefused);
            co_return;
        }
    }
}

// ---- connections kept for later fetches --------------------------------------------------------

// Closes the pooled connection of that generation once it has been idle for kIdleConnection. Holds
// no connection and no store while it sleeps.
using PoolKey = std::pair<p2p::NodeId, p2p::NodeId>;

rt::Task<void> close_when_idle(std::weak_ptr<detail::Core> weak, PoolKey peer, std::uint64_t generation) {
    auto wait = kIdleConnection;
    for (;;) {
        co_await rt::sleep(std::chrono::duration_cast<rt::Duration>(wait));
        auto s = weak.lock();
        if (!s) co_return;
        p2p::Connection idle;
        {
            std::lock_guard lk(s->pool_mu);
            auto it = s->pool.find(peer);
            if (it == s->pool.end() || it->second.generation != generation) co_return;  // replaced or gone
            auto& p = it->second;
            const auto since = Clock::now() - p.last_used;
            if (p.users > 0 || since < kIdleConnection) {
                wait = p.users > 0 ? kIdleConnection : kIdleConnection - std::chrono::duration_cast<std::chrono::seconds>(since);
                if (wait <= 0s) wait = 1s;
                continue;
            }
            idle = p.conn;
            s->pool.erase(it);
        }
        idle.close(kCloseDone, "idle");
        co_return;
    }
}

struct Taken {
    p2p::Connection conn;
    bool reused = false;  // kept from an earlier fetch
};

// An open connection to the peer for one fetch: the pooled one, or a new one that is pooled.
// Every connection taken is handed back by a ConnectionLease.
rt::Task<Result<Taken>> take_connection(Core s, p2p::Endpoint endpoint, p2p::EndpointAddr from) {
    const PoolKey peer{endpoint.node_id(), from.id};
    {
        std::lock_guard lk(s->pool_mu);
        if (auto it = s->pool.find(peer); it != s->pool.end()) {
            if (!it->second.conn.close_reason()) {
                ++it->second.users;
                co_return Taken{it->second.conn, true};
            }
            if (it->second.users == 0) s->pool.erase(it);
        }
    }
    auto dial = endpoint.connect(std::move(from), std::string(kAlpn));
    auto conn = co_await std::move(dial);
    if (!conn) co_return connection_fail(conn.error());
    std::uint64_t generation = 0;
    {
        std::lock_guard lk(s->pool_mu);
        auto it = s->pool.find(peer);
        if (it != s->pool.end() && !it->second.conn.close_reason()) {
            // Another fetch dialled the peer meanwhile: use its connection and close this one.
            ++it->second.users;
            auto shared = it->second.conn;
            conn->close(kCloseDone, "done");
            co_return Taken{shared, false};
        }
        if (s->closed.load(std::memory_order_acquire)) {
            conn->close(kCloseDone, "store closed");
            co_return closed();
        }
        generation = ++s->pool_generation;
        s->pool[peer] = detail::PooledConnection{*conn, generation, 1, Clock::now()};
    }
    auto ex = co_await asio::this_coro::executor;
    auto watch = close_when_idle(std::weak_ptr<detail::Core>(s), peer, generation);
    rt::spawn(ex, std::move(watch));
    co_return Taken{*conn, false};
}

// Hands a taken connection back when the fetch ends, however it ends (a cancelled fetch too); a
// connection that ended leaves the pool.
struct ConnectionLease {
    ConnectionLease(Core s, const PoolKey& peer, p2p::Connection conn)
        : store(std::move(s)), peer(peer), conn(std::move(conn)) {}
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease() {
        std::lock_guard lk(store->pool_mu);
        auto it = store->pool.find(peer);
        if (it == store->pool.end() || !(it->second.conn == conn)) return;
        auto& p = it->second;
        if (p.users > 0) --p.users;
        p.last_used = Clock::now();
        if (p.users == 0 && conn.close_reason()) store->pool.erase(it);
    }
    Core store;
    PoolKey peer;
    p2p::Connection conn;
};

// One pass over `todo` on one connection; the run tells how it ended.
rt::Task<std::shared_ptr<FetchRun>> fetch_on(Core s, p2p::Connection conn, std::vector<base::Hash32> todo,
                                             std::function<void(const base::Hash32&)> on_ready) {
    auto run = std::make_shared<FetchRun>();
    run->store = s;
    run->conn = std::move(conn);
    run->todo = std::move(todo);
    run->on_ready = std::move(on_ready);

    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<void>> workers;
    for (std::size_t i = 0; i < std::min(kFetchStreams, run->todo.size()); ++i) {
        auto w = fetch_worker(run);
        workers.push_back(rt::spawn(ex, std::move(w), rt::AbortOnDrop::Yes));
    }
    auto watch_task = stall_watch(run);
    auto watch = rt::spawn(ex, std::move(watch_task), rt::AbortOnDrop::Yes);
    for (auto& w : workers) {
        auto joined = co_await w.join();
        if (joined.is_panic()) run->stop(Error{ErrorKind::Protocol, joined.description()}, kCloseDone);
    }
    watch.abort();
    co_return run;
}

rt::Task<Result<void>> fetch_impl(Core s, p2p::Endpoint endpoint, p2p::EndpointAddr from,
                                  std::vector<base::Hash32> hashes, std::function<void(const base::Hash32&)> on_ready) {
    if (!usable(s)) co_return closed();
    {
        std::set<base::Hash32> seen;
        std::erase_if(hashes, [&](const base::Hash32& h) { return !seen.insert(h).second; });
    }
    auto filter = s->thread->call<std::vector<base::Hash32>>(
        [hashes = std::move(hashes)](storage::Backend& b) -> Result<std::vector<base::Hash32>> {
            std::vector<base::Hash32> missing;
            for (const auto& h : hashes) {
                auto size = KELU_TRY(b.size(h));
                if (!size) missing.push_back(h);
            }
            return missing;
        });
    auto todo = co_await std::move(filter);
    if (!todo) co_return tl::unexpected(todo.error());
    if (todo->empty()) co_return Result<void>{};

    const PoolKey peer{endpoint.node_id(), from.id};
    for (int attempt = 0;; ++attempt) {
        auto take = take_connection(s, endpoint, from);
        auto taken = co_await std::move(take);
        if (!taken) co_return tl::unexpected(taken.error());
        const ConnectionLease lease(s, peer, taken->conn);
        auto pass = fetch_on(s, taken->conn, *todo, on_ready);
        auto run = co_await std::move(pass);
        std::lock_guard lk(run->mu);
        if (!run->error) co_return Result<void>{};
        // A kept connection that had ended without this side knowing yet: once more on a new one,
        // if nothing came over it.
        if (taken->reused && attempt == 0 && run->error->kind == ErrorKind::Connection && run->completed == 0) {
            taken->conn.close(kCloseDone, "ended");
            continue;
        }
        co_return tl::unexpected(*run->error);
    }
}

}  // namespace

// ---- Store ------------------------------------------------------------------------------------

Result<Store> Store::open(const std::filesystem::path& root) {
    auto thread = detail::StoreThread::start([root] { return storage::open_persistent(root); });
    if (!thread) return tl::unexpected(thread.error());
    Store st;
    st.s_ = std::make_shared<State>();
    st.s_->thread = std::move(*thread);
    return st;
}

Store Store::memory() {
    auto thread = detail::StoreThread::start([] { return Result<std::unique_ptr<storage::Backend>>(storage::memory()); });
    Store st;
    st.s_ = std::make_shared<State>();
    st.s_->thread = std::move(*thread);  // an in-memory store cannot fail to start
    return st;
}

rt::Task<Result<base::Hash32>> Store::add_bytes(base::Bytes data) const { return add_impl(s_, std::move(data)); }

rt::Task<Result<base::Bytes>> Store::read_to_bytes(base::Hash32 hash) const {
    return read_impl(s_, hash, 0, std::numeric_limits<std::uint64_t>::max());
}

rt::Task<Result<Status>> Store::status(base::Hash32 hash) const { return status_impl(s_, hash); }

rt::Task<Result<std::optional<std::uint64_t>>> Store::size(base::Hash32 hash) const { return size_impl(s_, hash); }

rt::Task<Result<void>> Store::fetch(p2p::Endpoint endpoint, p2p::EndpointAddr from, std::vector<base::Hash32> hashes,
                                    std::function<void(const base::Hash32&)> on_ready) const {
    return fetch_impl(s_, std::move(endpoint), std::move(from), std::move(hashes), std::move(on_ready));
}

std::shared_ptr<p2p::ProtocolHandler> Store::protocol_handler() const { return std::make_shared<Server>(s_); }

rt::Task<void> Store::close() const { return close_impl(s_); }

}  // namespace blobs
