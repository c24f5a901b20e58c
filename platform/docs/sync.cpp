// The sync protocol on connections: reconciliation sessions (as the side that starts or answers),
// pushes of local writes to the sync set, fetching of missing contents, and the router handler.
#include <algorithm>

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/docs/engine.h"
#include "platform/log/log.h"
#include "platform/p2p/framing.h"
#include "platform/rt/blocking.h"
#include "platform/rt/time.h"

namespace docs::detail {

namespace {

// Stream error codes of the protocol.
constexpr std::uint64_t kResetAborted = 1;

std::string peer_text(const p2p::NodeId& id) { return p2p::short_id(id); }

tl::unexpected<Error> connection_fail(const p2p::Error& e) { return fail(ErrorKind::Connection, p2p::to_string(e)); }

// The address to reach the other side of an accepted connection again.
p2p::EndpointAddr addr_of(const p2p::Connection& conn) {
    return p2p::EndpointAddr{conn.remote_node_id(), std::nullopt, {conn.remote_address()}};
}

// Reads one frame, bounded in size and in time. Nothing when the stream ended cleanly.
std::string for_how_long(std::chrono::milliseconds limit) { return fmt::format("{:g} s", limit.count() / 1000.0); }

rt::Task<Result<std::optional<base::Bytes>>> read_one(p2p::RecvStream& recv, std::chrono::milliseconds limit) {
    auto read = p2p::read_frame(recv, kMaxFrameSize);
    auto r = co_await rt::timeout(limit, std::move(read));
    if (!r) co_return fail(ErrorKind::Connection, "the peer sent nothing for " + for_how_long(limit));
    if (!*r) co_return connection_fail(r->error());
    co_return std::move(**r);
}

// Writes one frame, bounded in time: a peer that takes nothing of it for that long is given up
// and the stream, now holding part of a frame, is reset.
// `f` is taken by value: a coroutine keeps reference parameters, and callers pass temporaries.
rt::Task<Result<void>> write_one(p2p::SendStream& send, Frame f, SyncReport& rep, std::chrono::milliseconds limit) {
    const auto bytes = encode_frame(f);
    rep.bytes_sent += bytes.size();
    auto write = p2p::write_frame(send, bytes);
    auto r = co_await rt::timeout(limit, std::move(write));
    if (!r) {
        send.reset(kResetAborted);
        co_return fail(ErrorKind::Connection, "the peer took nothing for " + for_how_long(limit));
    }
    if (!*r) co_return connection_fail(r->error());
    co_return Result<void>{};
}

// What a peer is told when we stop: its own fault in full, ours only as such.
std::string abort_reason(const Error& e) {
    switch (e.kind) {
        case ErrorKind::Protocol:
        case ErrorKind::InvalidEntry:
        case ErrorKind::NotFound:
        case ErrorKind::ReadOnly: return to_string(e);
        default: return "internal error";
    }
}

// Tells the peer why we stop, as well as we can, and ends our side of the stream.
rt::Task<void> abort_stream(p2p::SendStream& send, std::string reason, std::chrono::milliseconds limit) {
    SyncReport ignored;
    auto w = write_one(send, Abort{std::move(reason)}, ignored, limit);
    auto wrote = co_await std::move(w);
    if (wrote) {
        auto f = send.finish();
        co_await std::move(f);
    } else {
        send.reset(kResetAborted);
    }
}

ContentStatus status_of(const blobs::Result<blobs::Status>& s) {
    return s && *s == blobs::Status::Complete ? ContentStatus::Complete : ContentStatus::Missing;
}

// Entries are verified, and contents looked up, this many at a time in parallel.
constexpr std::size_t kParallelChunk = 64;

rt::Task<Result<void>> verify_chunk(std::shared_ptr<const std::vector<Part>> keep,
                                    std::vector<const SignedEntry*> chunk) {
    // `keep` holds the entries alive until the check has run, even when nobody waits any more.
    auto work = rt::spawn_blocking([keep = std::move(keep), chunk = std::move(chunk)]() -> Result<void> {
        for (const auto* e : chunk) KELU_TRY(verify_entry(*e));
        return {};
    });
    auto r = co_await std::move(work);
    co_return r;
}

// Verifies the signatures of every entry in `parts`, spread over the blocking threads.
rt::Task<Result<void>> verify_entries(std::shared_ptr<const std::vector<Part>> parts) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<Result<void>>> jobs;
    std::vector<const SignedEntry*> chunk;
    auto flush = [&] {
        if (chunk.empty()) return;
        jobs.push_back(rt::spawn(ex, verify_chunk(parts, std::exchange(chunk, {})), rt::AbortOnDrop::Yes));
    };
    for (const auto& p : *parts) {
        if (const auto* items = std::get_if<ItemsPart>(&p)) {
            for (const auto& e : items->entries) {
                chunk.push_back(&e);
                if (chunk.size() == kParallelChunk) flush();
            }
        }
    }
    flush();
    Result<void> result;
    for (auto& j : jobs) {
        auto joined = co_await j.join();
        if (!joined.is_ok()) result = fail(ErrorKind::InvalidEntry, joined.description());
        else if (!joined.value() && result) result = joined.value();
    }
    co_return result;
}

rt::Task<void> statuses_of(std::shared_ptr<State> st, std::vector<base::Hash32> hashes,
                           std::shared_ptr<std::vector<ContentStatus>> out, std::size_t first) {
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        auto check = st->blobs.status(hashes[i]);
        const auto found = co_await std::move(check);
        (*out)[first + i] = status_of(found);
    }
}

// Reports entries that a peer brought, and notes which contents are missing.
rt::Task<void> announce_remote(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::NodeId from,
                               std::vector<SignedEntry> stored) {
    // The blob store is asked about several contents at once; the events keep the entries' order.
    auto status = std::make_shared<std::vector<ContentStatus>>(stored.size(), ContentStatus::Missing);
    std::vector<rt::JoinHandle<void>> lookups;
    for (std::size_t i = 0; i < stored.size(); i += kParallelChunk) {
        std::vector<base::Hash32> hashes;
        for (std::size_t k = i; k < std::min(stored.size(), i + kParallelChunk); ++k)
            hashes.push_back(stored[k].entry.record.content_hash);
        lookups.push_back(rt::spawn(st->ex, statuses_of(st, std::move(hashes), status, i), rt::AbortOnDrop::Yes));
    }
    for (auto& l : lookups) co_await l.join();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if ((*status)[i] != ContentStatus::Complete) {
            std::lock_guard lk(st->mu);
            doc->missing.insert(stored[i].entry.record.content_hash);
        }
        auto emit = st->emit(doc, InsertRemote{from, std::move(stored[i]), (*status)[i]});
        co_await std::move(emit);
    }
}

// The contents one fetch asks a peer for, out of the way of other fetches from that peer until it
// ends (however it ends). Fetches from other peers still ask for them: a peer may lack a content.
struct FetchClaim {
    FetchClaim(std::shared_ptr<State> s, std::shared_ptr<DocState> d, const p2p::NodeId& from)
        : st(std::move(s)), doc(std::move(d)), peer(from) {
        std::lock_guard lk(st->mu);
        for (const auto& h : doc->missing)
            if (doc->fetching.emplace(peer, h).second) hashes.push_back(h);
    }
    FetchClaim(const FetchClaim&) = delete;
    FetchClaim& operator=(const FetchClaim&) = delete;
    ~FetchClaim() {
        std::lock_guard lk(st->mu);
        for (const auto& h : hashes) doc->fetching.erase({peer, h});
    }
    std::shared_ptr<State> st;
    std::shared_ptr<DocState> doc;
    p2p::NodeId peer;
    std::vector<base::Hash32> hashes;
};

// Fetches the missing contents of the document from `from` that no other fetch is asking of it,
// reporting each that arrives. (A sync each way with one peer ends with a fetch each; the contents
// come, and are reported, once.)
rt::Task<void> fetch_missing(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::EndpointAddr from) {
    const FetchClaim claim(st, doc, from.id);
    const auto& wanted = claim.hashes;
    if (wanted.empty()) co_return;
    auto [tx, rx] = rt::mpsc::channel<base::Hash32>(wanted.size() + 1);
    auto fetch = st->blobs.fetch(st->endpoint, from, wanted, [tx = tx](const base::Hash32& h) mutable {
        tx.try_send(h);
    });
    // The fetch runs beside the loop below that reports each content as it arrives.
    auto fetched = rt::spawn(st->ex, std::move(fetch), rt::AbortOnDrop::Yes);
    tx = {};
    while (auto h = co_await rx.recv()) {
        {
            std::lock_guard lk(st->mu);
            doc->missing.erase(*h);
        }
        auto emit = st->emit(doc, ContentReady{*h});
        co_await std::move(emit);
    }
    auto r = co_await fetched.join();
    if (r.is_ok() && !r.value())
        logging::debug(kLog, {{"peer", peer_text(from.id)}}, "content fetch ended: {}", r.value().error());
    // Contents that arrived some other way meanwhile are no longer missing.
    for (const auto& h : wanted) {
        auto check = st->blobs.status(h);
        const auto found = co_await std::move(check);
        if (status_of(found) == ContentStatus::Complete) {
            std::lock_guard lk(st->mu);
            doc->missing.erase(h);
        }
    }
}

// A peer joins the document's sync set (if it is not in it) and gets its push task.
rt::Task<void> join_sync_set(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::EndpointAddr addr);

// Answers the streams a peer opens on `conn` (either side may open them) until it closes.
rt::Task<void> serve_connection(std::shared_ptr<State> st, p2p::Connection conn);

// Registers a connection whose streams we answer; false when the store is closed.
bool add_served(State& st, const p2p::Connection& conn) {
    std::lock_guard lk(st.mu);
    if (st.closed) return false;
    std::erase_if(st.served, [](const p2p::Connection& c) { return c.close_reason().has_value(); });
    st.served.push_back(conn);
    return true;
}

// The connection to `addr` kept for this node, or a new one.
rt::Task<Result<p2p::Connection>> connection_to(std::shared_ptr<State> st, p2p::EndpointAddr addr) {
    {
        std::lock_guard lk(st->mu);
        if (auto it = st->conns.find(addr.id); it != st->conns.end()) {
            if (!it->second.close_reason()) co_return it->second;
            st->conns.erase(it);
        }
    }
    auto dial = st->endpoint.connect(addr, std::string(kAlpn));
    auto c = co_await rt::timeout(kDialTimeout, std::move(dial));
    if (!c) co_return fail(ErrorKind::Connection, "timed out");
    if (!*c) co_return connection_fail(c->error());
    auto conn = **c;
    {
        std::lock_guard lk(st->mu);
        st->conns[addr.id] = conn;
    }
    // The peer may open streams on it too (pushes to us).
    st->spawn(serve_connection(st, conn));
    co_return conn;
}

// ---- sessions -----------------------------------------------------------------------------------

// One side of one session; used on the actor thread only.
struct SessionCore {
    std::unique_ptr<ReplicaView> view;
    std::optional<Reconciler> rec;
    std::vector<OutPart> out;  // the message being sent
    std::size_t out_next = 0;
    std::optional<std::variant<OutItems, OutWanted>> paging;  // entries being read page by page
    bool out_asking = false;

    void set_out(std::vector<OutPart> parts) {
        out_asking = std::any_of(parts.begin(), parts.end(), [](const OutPart& p) { return asks_reply(p); });
        out = std::move(parts);
        out_next = 0;
        paging.reset();
    }
};

struct FilledFrame {
    PartsFrame frame;
    std::size_t entries = 0;
};

// Fills the next frame of the outgoing message, reading items from the store page by page.
Result<FilledFrame> fill_frame(SessionCore& c) {
    FilledFrame f;
    std::size_t size = 0;
    while (size < kTargetFrame) {
        if (c.paging) {
            bool done = false;
            auto part = KELU_TRY(std::visit([&](auto& p) { return next_page(*c.view, p, kPageEntries, done); }, *c.paging));
            if (done) c.paging.reset();
            for (const auto& e : part.entries) size += encoded_size(e);
            size += 80;
            f.entries += part.entries.size();
            f.frame.parts.push_back(std::move(part));
            continue;
        }
        if (c.out_next == c.out.size()) break;
        auto& p = c.out[c.out_next++];
        if (auto* fp = std::get_if<FingerprintPart>(&p)) {
            f.frame.parts.push_back(*fp);
            size += 80;
        } else if (auto* listed = std::get_if<HashesPart>(&p)) {
            size += 80 + 32 * listed->hashes.size();
            f.frame.parts.push_back(std::move(*listed));
        } else if (auto* want = std::get_if<WantPart>(&p)) {
            size += 8 + 32 * want->hashes.size();
            f.frame.parts.push_back(std::move(*want));
        } else if (auto* items = std::get_if<OutItems>(&p)) {
            c.paging = std::move(*items);
        } else {
            c.paging = std::move(std::get<OutWanted>(p));
        }
    }
    const bool last = !c.paging && c.out_next == c.out.size();
    f.frame.end_of_message = last;
    f.frame.final = last && !c.out_asking;
    return f;
}

struct SessionResult {
    SyncReport report;
    std::vector<SignedEntry> stored;  // entries the peer brought
};

class Session {
public:
    Session(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::NodeId peer, p2p::SendStream send,
            p2p::RecvStream recv)
        : st_(std::move(st)), doc_(std::move(doc)), peer_(peer), send_(std::move(send)), recv_(std::move(recv)),
          core_(std::make_shared<SessionCore>()) {}

    // Runs the session to its end. On a fault the peer is told why and the stream is ended.
    rt::Task<Result<SyncReport>> run(bool starter) {
        auto body = run_body(starter);
        auto r = co_await std::move(body);
        if (!r) {
            if (r.error().kind != ErrorKind::Refused && r.error().kind != ErrorKind::Connection) {
                auto a = abort_stream(send_, abort_reason(r.error()), st_->peer_timeout);
                co_await std::move(a);
            }
            co_return tl::unexpected(r.error());
        }
        auto fin = send_.finish();
        co_await std::move(fin);
        if (starter)
            report_.round_trips = report_.messages_received;
        else
            report_.round_trips = report_.messages_sent;
        co_return report_;
    }

private:
    rt::Task<Result<void>> run_body(bool starter) {
        const auto ns = doc_->id;
        auto cfg = st_->reconcile;
        auto core = core_;
        auto setup = st_->actor->call([core, ns, cfg](Store& s) -> Result<void> {
            core->view = s.replica(ns);
            core->rec.emplace(*core->view, cfg);
            return {};
        });
        KELU_CO_TRY_VOID(co_await std::move(setup));
        if (starter) {
            auto opening = st_->actor->call([core](Store&) -> Result<void> {
                core->set_out(KELU_TRY(core->rec->open()));
                return {};
            });
            KELU_CO_TRY_VOID(co_await std::move(opening));
            auto hello = write_one(send_, SyncOpen{kProtocolVersion, ns}, report_, st_->peer_timeout);
            KELU_CO_TRY_VOID(co_await std::move(hello));
            auto first = write_message();
            KELU_CO_TRY(bool final, co_await std::move(first));
            if (final) co_return Result<void>{};
        }
        for (;;) {
            auto in = read_message();
            KELU_CO_TRY(bool final, co_await std::move(in));
            if (final) co_return Result<void>{};
            auto reply = st_->actor->call([core](Store&) -> Result<void> {
                core->set_out(KELU_TRY(core->rec->finish_message()));
                return {};
            });
            KELU_CO_TRY_VOID(co_await std::move(reply));
            auto out = write_message();
            KELU_CO_TRY(bool sent_final, co_await std::move(out));
            if (sent_final) co_return Result<void>{};
        }
    }

    // Sends the message set in the core; true when it was final.
    rt::Task<Result<bool>> write_message() {
        auto core = core_;
        for (;;) {
            auto fill = st_->actor->call([core](Store&) { return fill_frame(*core); });
            KELU_CO_TRY(auto filled, co_await std::move(fill));
            report_.entries_sent += filled.entries;
            auto w = write_one(send_, filled.frame, report_, st_->peer_timeout);
            KELU_CO_TRY_VOID(co_await std::move(w));
            if (filled.frame.end_of_message) {
                ++report_.messages_sent;
                co_return filled.frame.final;
            }
        }
    }

    // Receives one message, storing the entries it brings; true when it was final.
    rt::Task<Result<bool>> read_message() {
        const auto ns = doc_->id;
        auto core = core_;
        for (;;) {
            auto read = read_one(recv_, st_->peer_timeout);
            KELU_CO_TRY(auto bytes, co_await std::move(read));
            if (!bytes) co_return fail(ErrorKind::Protocol, "the stream ended in the middle of a sync");
            report_.bytes_received += bytes->size();
            KELU_CO_TRY(auto frame, decode_frame(*bytes, ns));
            if (auto* a = std::get_if<Abort>(&frame)) co_return fail(ErrorKind::Refused, a->reason);
            auto* parts = std::get_if<PartsFrame>(&frame);
            if (!parts) co_return fail(ErrorKind::Protocol, "unexpected frame in a sync");
            for (const auto& p : parts->parts) {
                KELU_CO_TRY_VOID(check_part(p, ns, false));
            }
            const bool end = parts->end_of_message;
            const bool final = parts->final;
            auto checked = std::make_shared<std::vector<Part>>(std::move(parts->parts));
            auto verify = verify_entries(checked);
            KELU_CO_TRY_VOID(co_await std::move(verify));
            // Every check has run: nothing reads the parts any more.
            auto receive = st_->actor->call(
                [core, parts = std::move(*checked)](Store& s) mutable -> Result<std::vector<SignedEntry>> {
                    std::vector<SignedEntry> stored;
                    KELU_TRY(s.transaction([&]() -> Result<void> {
                        for (auto& p : parts) KELU_TRY(core->rec->receive(std::move(p), stored));
                        return {};
                    }));
                    return stored;
                });
            KELU_CO_TRY(auto stored, co_await std::move(receive));
            report_.entries_received += stored.size();
            if (!stored.empty()) {
                auto announce = announce_remote(st_, doc_, peer_, std::move(stored));
                co_await std::move(announce);
            }
            if (end) {
                ++report_.messages_received;
                co_return final;
            }
        }
    }

    std::shared_ptr<State> st_;
    std::shared_ptr<DocState> doc_;
    p2p::NodeId peer_;
    p2p::SendStream send_;
    p2p::RecvStream recv_;
    std::shared_ptr<SessionCore> core_;
    SyncReport report_;
};

// After a session: the report, the sync set and the missing contents.
rt::Task<void> session_done(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::EndpointAddr peer,
                            Result<SyncReport> result) {
    const bool ok = result.has_value();
    if (!ok) {
        // A peer that broke the protocol or sent forged entries is worth a warning.
        const auto kind = result.error().kind;
        if (kind == ErrorKind::Protocol || kind == ErrorKind::InvalidEntry)
            logging::warn(kLog, {{"peer", peer_text(peer.id)}}, "sync refused: {}", result.error());
        else
            logging::debug(kLog, {{"peer", peer_text(peer.id)}}, "sync failed: {}", result.error());
    }
    auto emit = st->emit(doc, SyncFinished{peer.id, std::move(result)});
    co_await std::move(emit);
    if (!ok) co_return;
    auto join = join_sync_set(st, doc, peer);
    co_await std::move(join);
    auto fetch = fetch_missing(st, doc, std::move(peer));
    co_await std::move(fetch);
}

// ---- pushes -------------------------------------------------------------------------------------

rt::Task<Result<void>> push_once(std::shared_ptr<State> st, NamespaceId ns, p2p::EndpointAddr to,
                                 std::vector<SignedEntry> entries) {
    auto dial = connection_to(st, to);
    KELU_CO_TRY(auto conn, co_await std::move(dial));
    auto open = conn.open_bi();
    auto bi = co_await std::move(open);
    if (!bi) co_return connection_fail(bi.error());
    SyncReport ignored;
    auto w = write_one(bi->first, Push{kProtocolVersion, ns, std::move(entries)}, ignored, st->peer_timeout);
    KELU_CO_TRY_VOID(co_await std::move(w));
    auto fin = bi->first.finish();
    auto finished = co_await std::move(fin);
    if (!finished) co_return connection_fail(finished.error());
    auto read = read_one(bi->second, st->peer_timeout);
    KELU_CO_TRY(auto bytes, co_await std::move(read));
    if (!bytes) co_return fail(ErrorKind::Protocol, "push not answered");
    KELU_CO_TRY(auto answer, decode_frame(*bytes, ns));
    if (auto* a = std::get_if<Abort>(&answer)) co_return fail(ErrorKind::Refused, a->reason);
    if (!std::holds_alternative<PushAck>(answer)) co_return fail(ErrorKind::Protocol, "unexpected answer to a push");
    co_return Result<void>{};
}

// Leaves the sync set (if `addr` is still the member for its id).
rt::Task<void> leave_sync_set(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::NodeId peer) {
    {
        std::lock_guard lk(st->mu);
        if (doc->sync_set.erase(peer) == 0) co_return;
        st->conns.erase(peer);
    }
    auto emit = st->emit(doc, NeighborDown{peer});
    co_await std::move(emit);
}

// Sends a peer the local writes queued for it, a batch at a time, until a push fails.
rt::Task<void> push_task(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::EndpointAddr to,
                         rt::mpsc::Receiver<SignedEntry> queue) {
    while (auto first = co_await queue.recv()) {
        std::vector<SignedEntry> batch;
        batch.push_back(std::move(*first));
        while (batch.size() < kPushBatch) {
            auto more = queue.try_recv();
            if (!more) break;
            batch.push_back(std::move(*more));
        }
        auto push = push_once(st, doc->id, to, std::move(batch));
        auto r = co_await std::move(push);
        if (!r) {
            logging::debug(kLog, {{"peer", peer_text(to.id)}}, "push failed: {}", r.error());
            auto leave = leave_sync_set(st, doc, to.id);
            co_await std::move(leave);
            co_return;
        }
    }
}

rt::Task<void> join_sync_set(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::EndpointAddr addr) {
    auto [tx, rx] = rt::mpsc::channel<SignedEntry>(kPushQueue);
    {
        std::lock_guard lk(st->mu);
        if (st->closed) co_return;
        auto it = doc->sync_set.find(addr.id);
        if (it != doc->sync_set.end()) {
            // A fuller address replaces a bare one.
            if (!addr.direct.empty() || addr.relay_url) it->second.addr = addr;
            co_return;
        }
        doc->sync_set.emplace(addr.id, SyncPeer{addr, std::move(tx)});
    }
    st->spawn(push_task(st, doc, addr, std::move(rx)));
    auto emit = st->emit(doc, NeighborUp{addr.id});
    co_await std::move(emit);
}

// Whether a peer's sync or push may go on: our protocol version and a document known here.
// Otherwise the peer is told why.
rt::Task<bool> admitted(std::shared_ptr<State> st, p2p::SendStream& send, std::uint8_t version, NamespaceId ns) {
    std::string refusal;
    if (version != kProtocolVersion) {
        refusal = "unsupported protocol version";
    } else {
        auto known = st->actor->call([ns](Store& s) { return s.has_namespace(ns); });
        auto has = co_await std::move(known);
        if (!has) refusal = "internal error";
        else if (!*has) refusal = "unknown document";
    }
    if (refusal.empty()) co_return true;
    auto a = abort_stream(send, std::move(refusal), st->peer_timeout);
    co_await std::move(a);
    co_return false;
}

// Takes a push from a peer: the entries, its answer, then their contents.
rt::Task<void> take_push(std::shared_ptr<State> st, p2p::Connection conn, p2p::SendStream send, Push push) {
    const auto ns = push.namespace_id;
    auto admit = admitted(st, send, push.version, ns);
    const bool go_on = co_await std::move(admit);
    if (!go_on) co_return;
    auto as_parts = std::make_shared<std::vector<Part>>();
    as_parts->push_back(ItemsPart{Range::all(), true, std::move(push.entries)});
    auto verify = verify_entries(as_parts);
    auto verified = co_await std::move(verify);
    if (!verified) {
        auto a = abort_stream(send, to_string(verified.error()), st->peer_timeout);
        co_await std::move(a);
        co_return;
    }
    push.entries = std::move(std::get<ItemsPart>((*as_parts)[0]).entries);
    auto insert = st->actor->call([entries = std::move(push.entries)](Store& s) mutable -> Result<std::vector<SignedEntry>> {
        std::vector<SignedEntry> kept;
        KELU_TRY(s.transaction([&]() -> Result<void> {
            for (auto& e : entries)
                if (stored(KELU_TRY(s.insert(e)))) kept.push_back(std::move(e));
            return {};
        }));
        return kept;
    });
    auto kept = co_await std::move(insert);
    if (!kept) {
        auto a = abort_stream(send, "internal error", st->peer_timeout);
        co_await std::move(a);
        co_return;
    }
    SyncReport ignored;
    auto ack = write_one(send, PushAck{}, ignored, st->peer_timeout);
    auto acked = co_await std::move(ack);
    if (acked) {
        auto f = send.finish();
        co_await std::move(f);
    }
    auto doc = st->doc(ns);
    const auto peer = conn.remote_node_id();
    auto announce = announce_remote(st, doc, peer, std::move(*kept));
    co_await std::move(announce);
    auto join = join_sync_set(st, doc, addr_of(conn));
    co_await std::move(join);
    auto fetch = fetch_missing(st, doc, addr_of(conn));
    co_await std::move(fetch);
}

// ---- answering --------------------------------------------------------------------------------

// Serves one stream a peer opened: a sync or a push.
rt::Task<void> serve_stream(std::shared_ptr<State> st, p2p::Connection conn, p2p::SendStream send,
                            p2p::RecvStream recv) {
    auto read = read_one(recv, st->peer_timeout);
    auto first = co_await std::move(read);
    if (!first || !*first) co_return;
    auto frame = decode_frame(**first, NamespaceId{});
    if (!frame) {
        auto a = abort_stream(send, to_string(frame.error()), st->peer_timeout);
        co_await std::move(a);
        co_return;
    }
    if (auto* push = std::get_if<Push>(&*frame)) {
        auto take = take_push(st, conn, std::move(send), std::move(*push));
        co_await std::move(take);
        co_return;
    }
    auto* open = std::get_if<SyncOpen>(&*frame);
    if (!open) {
        auto a = abort_stream(send, "expected a sync or a push", st->peer_timeout);
        co_await std::move(a);
        co_return;
    }
    const auto ns = open->namespace_id;
    auto admit = admitted(st, send, open->version, ns);
    const bool go_on = co_await std::move(admit);
    if (!go_on) co_return;
    auto doc = st->doc(ns);
    const auto peer = addr_of(conn);
    bool busy;
    {
        // One sync of a document per peer at a time, as the peer's own side keeps it.
        std::lock_guard lk(st->mu);
        busy = !doc->answering.insert(peer.id).second;
    }
    if (busy) {
        auto a = abort_stream(send, "a sync of this document with this peer is running", st->peer_timeout);
        co_await std::move(a);
        co_return;
    }
    Session session(st, doc, peer.id, std::move(send), std::move(recv));
    auto run = session.run(false);
    auto result = co_await std::move(run);
    {
        std::lock_guard lk(st->mu);
        doc->answering.erase(peer.id);
    }
    auto done = session_done(st, doc, peer, std::move(result));
    co_await std::move(done);
}

rt::Task<void> serve_connection(std::shared_ptr<State> st, p2p::Connection conn) {
    if (!add_served(*st, conn)) {
        conn.close(0, "store closed");
        co_return;
    }
    for (;;) {
        auto next = conn.accept_bi();
        auto bi = co_await std::move(next);
        if (!bi) co_return;
        if (st->is_closed()) {
            conn.close(0, "store closed");
            co_return;
        }
        st->spawn(serve_stream(st, conn, std::move(bi->first), std::move(bi->second)));
    }
}

class Handler final : public p2p::ProtocolHandler {
public:
    explicit Handler(std::shared_ptr<State> st) : st_(std::move(st)) {}

    p2p::Task<void> accept(p2p::Connection conn) override {
        {
            // Kept for pushes to this peer when there is no connection of our own.
            std::lock_guard lk(st_->mu);
            auto& slot = st_->conns[conn.remote_node_id()];
            if (!slot || slot.close_reason()) slot = conn;
        }
        auto serve = serve_connection(st_, std::move(conn));
        co_await std::move(serve);
    }

    p2p::Task<void> shutdown() override {
        auto finish = finish_shutdown(st_);
        co_await std::move(finish);
    }

private:
    std::shared_ptr<State> st_;
};

}  // namespace

rt::Task<void> sync_with(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::EndpointAddr peer) {
    {
        std::lock_guard lk(st->mu);
        // One sync with a peer at a time; the running one covers this request.
        if (!doc->syncing.insert(peer.id).second) co_return;
    }
    Result<SyncReport> result = fail(ErrorKind::Connection, "not started");
    auto dial = connection_to(st, peer);
    auto conn = co_await std::move(dial);
    if (!conn) {
        result = tl::unexpected(conn.error());
    } else {
        auto open = conn->open_bi();
        auto bi = co_await std::move(open);
        if (!bi) {
            result = connection_fail(bi.error());
        } else {
            Session session(st, doc, peer.id, std::move(bi->first), std::move(bi->second));
            auto run = session.run(true);
            result = co_await std::move(run);
        }
    }
    {
        std::lock_guard lk(st->mu);
        doc->syncing.erase(peer.id);
        // A connection that failed is not offered again; the next sync dials anew.
        if (conn && !result && result.error().kind == ErrorKind::Connection) {
            if (auto it = st->conns.find(peer.id); it != st->conns.end() && it->second == *conn) st->conns.erase(it);
        }
    }
    auto done = session_done(st, doc, std::move(peer), std::move(result));
    co_await std::move(done);
}

void push_local(State& st, DocState& doc, const SignedEntry& e) {
    std::lock_guard lk(st.mu);
    for (auto& [id, peer] : doc.sync_set) {
        // A full queue drops the entry: the peer is far behind and the next sync brings it.
        if (peer.push.try_send(e) == rt::mpsc::TrySendResult::Full)
            logging::debug(kLog, {{"peer", peer_text(id)}}, "push queue full, entry left to the next sync");
    }
}

rt::Task<void> scan_missing(std::shared_ptr<State> st, std::shared_ptr<DocState> doc) {
    const auto ns = doc->id;
    auto list = st->actor->call([ns](Store& s) { return s.content_hashes(ns); });
    auto hashes = co_await std::move(list);
    if (!hashes) co_return;
    for (const auto& h : *hashes) {
        auto check = st->blobs.status(h);
        const auto found = co_await std::move(check);
        if (status_of(found) != ContentStatus::Complete) {
            std::lock_guard lk(st->mu);
            doc->missing.insert(h);
        }
    }
}

std::shared_ptr<p2p::ProtocolHandler> make_handler(std::shared_ptr<State> st) {
    return std::make_shared<Handler>(std::move(st));
}

}  // namespace docs::detail
