// Document stores on real nodes over loopback: syncs between two and five replicas, live pushes,
// contents, restarts, and peers that break the protocol on purpose.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "docs_test_util.h"
#include "platform/blobs/blobs_test_util.h"
#include "platform/blobs/protocol.h"
#include "platform/docs/docs.h"
#include "platform/p2p/framing.h"
#include "platform/p2p/p2p_test_util.h"

using namespace docs_test;
using blobs_test::TempDir;
using p2p_test::addr_of;
namespace fs = std::filesystem;

namespace {

using docs::LiveEvent;

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Serves wrong bytes for every blob asked of it.
class LyingBlobs final : public p2p::ProtocolHandler {
public:
    p2p::Task<void> accept(p2p::Connection conn) override {
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi) co_return;
            auto req = co_await p2p::read_frame(bi->second, blobs::protocol::kRequestSize);
            if (!req || !*req) continue;
            // Sixteen bytes, and the header announces just that many, so the response is
            // well-formed and the mismatch with the requested hash is what gives it away.
            const base::Bytes wrong(16, 0x5a);
            auto header = blobs::protocol::encode_response({blobs::protocol::ResponseKind::Found, wrong.size()});
            co_await p2p::write_frame(bi->first, header);
            co_await bi->first.write_all(wrong);
            co_await bi->first.finish();
        }
    }
};

// Answers a sync's opening with "I hold nothing", then reads nothing more of it.
class DeafPeer final : public p2p::ProtocolHandler {
public:
    p2p::Task<void> accept(p2p::Connection conn) override {
        // Keeps the accepted streams alive without reading them. Dropped at the end of the loop
        // body, they could end the sync early instead of leaving the other side's writes stuck.
        std::vector<std::pair<p2p::SendStream, p2p::RecvStream>> held;
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi) co_return;
            for (int frame = 0; frame < 2; ++frame) {  // SyncOpen, then the opening fingerprint
                auto f = co_await p2p::read_frame(bi->second, docs::kMaxFrameSize);
                if (!f || !*f) co_return;
            }
            // An empty fingerprint for the whole range tells the other side that its entries are
            // missing here, so it begins to send them, and that is what fills the stream.
            auto nothing = docs::encode_frame(docs::PartsFrame{true, false, {docs::FingerprintPart{docs::Range::all(), {}}}});
            co_await p2p::write_frame(bi->first, nothing);
            held.push_back(std::move(*bi));
        }
    }
};

// Fixture that builds nodes on loopback and drives them from ordinary test code: make gives an
// endpoint and run carries a coroutine to its end. A usual test creates a document on one node,
// hands its capability to join on another, starts a sync there and then follows the event stream
// with the wait functions, which consume events as they go.
class Sync : public p2p_test::Net {
protected:
    // Filled in step by step by node(). Members are destroyed in reverse order, so the router goes
    // before the stores it serves, and the endpoint goes last.
    struct Node {
        p2p::Endpoint ep;
        blobs::Store blobs;
        docs::Docs docs;
        p2p::Router router;
        p2p::EndpointAddr addr;
    };

    // Also reaches nodes that a test has stopped already, so the calls in stop have to bear being
    // made twice on one node.
    ~Sync() override {
        for (auto& n : nodes_) stop(*n);
    }

    // A node with both stores (persistent in `dir`, else in memory), serving both protocols; its
    // blobs are served by `blob_server` instead when one is given.
    Node& node(std::optional<fs::path> dir = std::nullopt,
               std::shared_ptr<p2p::ProtocolHandler> blob_server = nullptr,
               p2p::EndpointConfig cfg = p2p_test::loopback_config(), docs::Options options = {}) {
        auto n = std::make_unique<Node>();
        n->ep = make({}, std::move(cfg));
        if (dir) {
            // Both stores share the directory. The blob store comes first because the document
            // store is given a handle to it.
            auto b = blobs::Store::open(*dir);
            if (!b) throw std::runtime_error(to_string(b.error()));
            n->blobs = *b;
            auto d = docs::Docs::open(*dir, n->ep, n->blobs, options);
            if (!d) throw std::runtime_error(to_string(d.error()));
            n->docs = *d;
        } else {
            n->blobs = blobs::Store::memory();
            n->docs = docs::Docs::memory(n->ep, n->blobs, options).value();
        }
        n->router = p2p::RouterBuilder(n->ep)
                        .accept(std::string(blobs::kAlpn), blob_server ? blob_server : n->blobs.protocol_handler())
                        .accept(std::string(docs::kAlpn), n->docs.protocol_handler())
                        .spawn();
        n->addr = addr_of(n->ep);
        // Added last, so a node whose setup threw is not in the list that the destructor stops.
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }

    // Goes from the outside in: the router first, so that peers no longer reach the handlers, then
    // the documents, and last the blob store they use.
    void stop(Node& n) {
        if (!n.router.is_shutdown()) run(n.router.shutdown());
        run(n.docs.shutdown());
        run(n.blobs.close());
    }

    docs::Doc create(Node& n) { return run(n.docs.create()).value(); }

    docs::AuthorId author(Node& n) { return run(n.docs.author_default()).value(); }

    // Stores the value as a blob and the entry that names it, under the node's default author. A
    // failure is recorded without ending the test, and the hash returned is then zeroed.
    base::Hash32 write(Node& n, const docs::Doc& d, std::string key, std::string value) {
        auto r = run(d.set_bytes(author(n), bytes(key), bytes(value)));
        EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
        return r ? *r : base::Hash32{};
    }

    docs::Capability write_cap(const docs::Doc& d) {
        return run(d.share(docs::Capability::Kind::Write)).value().capability;
    }

    // Imports the document on `n` and subscribes before any sync starts.
    std::pair<docs::Doc, docs::EventStream> join(Node& n, const docs::Capability& cap) {
        auto d = run(n.docs.import(cap)).value();
        auto events = run(d.subscribe()).value();
        return {d, std::move(events)};
    }

    // Events of `es` up to and including the first one `pred` accepts (which is returned).
    template <class Pred>
    LiveEvent wait_for(docs::EventStream& es, Pred pred, std::vector<LiveEvent>* seen = nullptr) {
        // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame,
        // so body must be a named variable that lives until run has finished.
        auto body = [&]() -> p2p::Task<std::optional<LiveEvent>> {
            for (;;) {
                // Three outcomes: no value means the stream has ended, an error inside is recorded
                // as a test failure and skipped, and an event is tested. Events that pred rejects
                // are consumed, so a later wait cannot find them unless seen collected them.
                auto e = co_await es.next();
                if (!e) co_return std::nullopt;
                if (!*e) {
                    ADD_FAILURE() << "event error: " << to_string(e->error());
                    continue;
                }
                if (seen) seen->push_back(**e);
                if (pred(**e)) co_return **e;
            }
        };
        auto r = run(body());
        if (!r) throw std::runtime_error("event stream ended");
        return *r;
    }

    // Skips past other events, including those of syncs with other peers, up to the SyncFinished
    // for this peer. A failed sync throws, so a returned report stands for a sync that succeeded.
    docs::SyncReport wait_sync(docs::EventStream& es, const p2p::NodeId& peer,
                               std::vector<LiveEvent>* seen = nullptr) {
        auto ev = wait_for(
            es,
            [&](const LiveEvent& e) {
                auto* f = std::get_if<docs::SyncFinished>(&e);
                return f && f->peer == peer;
            },
            seen);
        auto& r = std::get<docs::SyncFinished>(ev).result;
        if (!r) throw std::runtime_error("sync failed: " + to_string(r.error()));
        return *r;
    }

    // Waits until ContentReady has come for every hash of `wanted`.
    void wait_contents(docs::EventStream& es, std::set<base::Hash32> wanted) {
        // wanted is a copy used as a checklist: hashes may come in whatever order, unlisted ones
        // are ignored, and an empty set returns at once. A hash whose event was consumed earlier
        // would not be crossed off again.
        while (!wanted.empty()) {
            auto ev = wait_for(es, [](const LiveEvent& e) { return std::holds_alternative<docs::ContentReady>(e); });
            wanted.erase(std::get<docs::ContentReady>(ev).hash);
        }
    }

    std::map<std::string, std::string> contents_of(Node& n, const docs::Doc& d) {
        std::map<std::string, std::string> out;
        // A named variable, because before C++23 a loop directly over run(...).value() would refer
        // into a temporary result that is already destroyed when the loop runs.
        const auto rows1 = run(d.get_many({})).value();
        for (const auto& e : rows1) {
            auto v = run(n.blobs.read_to_bytes(e.entry.record.content_hash));
            // The key gets the first 8 hex digits of the author, as in msg/1@0a1b2c3d, so rows of
            // two authors under one key stay apart. Absent content appears as text, so comparing
            // two maps compares contents as well as entries.
            out[text(e.entry.key) + "@" + crypto::hex_encode(e.entry.author).substr(0, 8)] =
                v ? text(*v) : std::string("<missing>");
        }
        return out;
    }

    // Nodes are held by pointer so that references returned by node() stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<Node>> nodes_;
};

std::vector<docs::SignedEntry> entries_of(const std::vector<LiveEvent>& seen) {
    std::vector<docs::SignedEntry> out;
    for (const auto& e : seen)
        if (auto* r = std::get_if<docs::InsertRemote>(&e)) out.push_back(r->entry);
    return out;
}

}  // namespace

TEST_F(Sync, AnEmptyReplicaReceivesEveryEntryAndItsContent) {
    auto& a = node();
    auto& b = node();
    auto doc_a = create(a);
    std::set<base::Hash32> hashes;
    for (int i = 0; i < 30; ++i) hashes.insert(write(a, doc_a, "msg/" + std::to_string(i), "hello " + std::to_string(i)));
    auto a_events = run(doc_a.subscribe()).value();

    auto [doc_b, b_events] = join(b, write_cap(doc_a));
    ASSERT_TRUE(run(doc_b.start_sync({a.addr})));
    std::vector<LiveEvent> seen;
    const auto report = wait_sync(b_events, a.ep.node_id(), &seen);
    EXPECT_EQ(report.entries_received, 30u);
    EXPECT_EQ(report.entries_sent, 0u);
    EXPECT_LE(report.round_trips, 2u);
    const auto inserted = entries_of(seen);
    // seen stops at SyncFinished, so this also requires that the 30 inserts are reported before
    // the sync is.
    ASSERT_EQ(inserted.size(), 30u);
    for (const auto& e : seen)
        if (auto* r = std::get_if<docs::InsertRemote>(&e)) {
            EXPECT_EQ(r->from, a.ep.node_id());
            EXPECT_EQ(r->content_status, docs::ContentStatus::Missing);
        }
    // An entry arrives before its content, hence the Missing status above. wait_sync has consumed
    // the events up to SyncFinished, so this wait relies on the ContentReady events coming later.
    wait_contents(b_events, hashes);
    EXPECT_EQ(contents_of(b, doc_b), contents_of(a, doc_a));
    EXPECT_EQ(contents_of(b, doc_b).size(), 30u);

    // The side that answered saw the sync too, and the peer joined its sync set.
    wait_sync(a_events, b.ep.node_id());
}

// A new replica syncs with its peer, and the peer syncs back while the replica still fetches the
// contents (as peers that learn of each other do): every content is fetched and reported once.
TEST_F(Sync, ContentsAreFetchedOnceWhenSyncsOverlap) {
    auto& a = node();
    auto& b = node();
    auto doc_a = create(a);
    std::set<base::Hash32> hashes;
    // The leading number makes the 600 values distinct; with the same text they would share one
    // hash and thus one blob.
    for (int i = 0; i < 600; ++i)
        hashes.insert(write(a, doc_a, "msg/" + std::to_string(i), std::to_string(i) + std::string(1000, 'x')));
    auto [doc_b, b_events] = join(b, write_cap(doc_a));
    std::vector<LiveEvent> seen;
    ASSERT_TRUE(run(doc_b.start_sync({a.addr})));
    wait_sync(b_events, a.ep.node_id(), &seen);
    ASSERT_TRUE(run(doc_a.start_sync({b.addr})));
    wait_sync(b_events, a.ep.node_id(), &seen);
    // Contents may have become ready during either sync, so their events are already in seen. The
    // list of open hashes starts from what is left after those.
    std::set<base::Hash32> left = hashes;
    for (const auto& e : seen)
        if (auto* r = std::get_if<docs::ContentReady>(&e)) left.erase(r->hash);
    while (!left.empty()) {
        auto ev = wait_for(b_events, [](const LiveEvent& e) { return std::holds_alternative<docs::ContentReady>(e); }, &seen);
        left.erase(std::get<docs::ContentReady>(ev).hash);
    }
    // One more write, pushed and fetched after everything before it was asked for.
    const auto last = write(a, doc_a, "msg/last", "last");
    wait_for(
        b_events,
        [&](const LiveEvent& e) {
            auto* r = std::get_if<docs::ContentReady>(&e);
            return r && r->hash == last;
        },
        &seen);
    std::map<base::Hash32, int> ready;
    for (const auto& e : seen)
        if (auto* r = std::get_if<docs::ContentReady>(&e)) ++ready[r->hash];
    // 600 values and the last write make 601 hashes; each must have been announced exactly once.
    EXPECT_EQ(ready.size(), hashes.size() + 1);
    for (const auto& [h, n] : ready) EXPECT_EQ(n, 1) << crypto::hex_encode(h);
}

TEST_F(Sync, DivergedReplicasWithConflictingWritesConvergeBothWays) {
    // Two replicas of one node's store (the same default author) that went their own ways.
    TempDir dir_a, dir_b;
    docs::Capability cap = docs::Capability::read({});
    {
        auto& seed = node(dir_a.path());
        auto d = create(seed);
        write(seed, d, "room/name", "first");
        write(seed, d, "msg/common", "common");
        cap = write_cap(d);
        // The store must be closed before its files are copied, so that both copies start from the
        // same complete state.
        stop(seed);
    }
    fs::copy(dir_a.path(), dir_b.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto& a = node(dir_a.path());
    auto& b = node(dir_b.path());
    // Two entries compete when document, key and author agree. With different authors, room/name
    // would stay as two rows and there would be no conflict to settle.
    ASSERT_EQ(author(a), author(b));
    auto [doc_a, a_events] = join(a, cap);
    auto [doc_b, b_events] = join(b, cap);
    write(a, doc_a, "room/name", "from a");
    write(a, doc_a, "msg/a", "only a");
    write(b, doc_b, "msg/b", "only b");
    const auto newest = write(b, doc_b, "room/name", "from b");  // written last: it wins

    ASSERT_TRUE(run(doc_b.start_sync({a.addr})));
    wait_sync(b_events, a.ep.node_id());
    wait_sync(a_events, b.ep.node_id());
    // a lacks two contents and b just one: the value a wrote for room/name has lost to the later
    // write, so b has no use for it.
    wait_contents(a_events, {newest, crypto::blake3(base::as_bytes(std::string_view("only b")))});
    wait_contents(b_events, {crypto::blake3(base::as_bytes(std::string_view("only a")))});

    const auto want = contents_of(a, doc_a);
    EXPECT_EQ(contents_of(b, doc_b), want);
    ASSERT_EQ(want.size(), 4u);
    const auto me = crypto::hex_encode(author(a)).substr(0, 8);
    EXPECT_EQ(want.at("room/name@" + me), "from b");
    EXPECT_EQ(want.at("msg/a@" + me), "only a");
    EXPECT_EQ(want.at("msg/b@" + me), "only b");
}

TEST_F(Sync, FiveReplicasConvergeThroughOneOfThem) {
    std::vector<Node*> n;
    for (int i = 0; i < 5; ++i) n.push_back(&node());
    auto hub = create(*n[0]);
    const auto cap = write_cap(hub);
    auto hub_events = run(hub.subscribe()).value();
    std::vector<docs::Doc> doc{hub};
    std::vector<docs::EventStream> events;
    events.push_back(std::move(hub_events));
    std::set<base::Hash32> all;
    for (int i = 1; i < 5; ++i) {
        auto [d, es] = join(*n[i], cap);
        doc.push_back(d);
        events.push_back(std::move(es));
    }
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            all.insert(write(*n[i], doc[i], "msg/" + std::to_string(i) + "/" + std::to_string(k),
                             "from " + std::to_string(i) + " #" + std::to_string(k)));

    // Round one: everyone syncs with the hub at once; the hub gathers everything.
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(run(doc[i].start_sync({n[0]->addr})));
    for (int i = 1; i < 5; ++i) wait_sync(events[i], n[0]->ep.node_id());
    // Starts with the 20 hashes and loses the 4 the hub wrote itself, which it has no need to
    // fetch; 16 are left to wait for.
    std::set<base::Hash32> foreign_to_hub = all;
    const auto hub_rows = run(hub.get_many({})).value();
    for (const auto& e : hub_rows)
        if (e.entry.author == author(*n[0])) foreign_to_hub.erase(e.entry.record.content_hash);
    // Must finish before round two: the others then fetch from the hub, and want below would
    // otherwise hold rows marked missing.
    wait_contents(events[0], foreign_to_hub);
    EXPECT_EQ(run(hub.get_many({})).value().size(), 20u);

    // Round two: everyone takes the rest from the hub.
    for (int i = 1; i < 5; ++i) ASSERT_TRUE(run(doc[i].start_sync({n[0]->addr})));
    const auto want = contents_of(*n[0], hub);
    for (int i = 1; i < 5; ++i) {
        SCOPED_TRACE(i);
        wait_sync(events[i], n[0]->ep.node_id());
        // Asks the blob store instead of waiting for a fixed set. Contents that arrived earlier
        // may have had their events consumed by wait_sync, and waiting for those would not end.
        // One that completes after this look still has its event ahead in the stream.
        std::set<base::Hash32> missing;
        const auto rows2 = run(doc[i].get_many({})).value();
        for (const auto& e : rows2) {
            auto st = run(n[i]->blobs.status(e.entry.record.content_hash));
            if (!st || *st != blobs::Status::Complete) missing.insert(e.entry.record.content_hash);
        }
        wait_contents(events[i], missing);
        EXPECT_EQ(contents_of(*n[i], doc[i]), want);
    }
}

TEST_F(Sync, WritesReachSyncedPeersAtOnceUntilAPushFails) {
    auto& a = node();
    auto& b = node();
    auto doc_a = create(a);
    auto a_events = run(doc_a.subscribe()).value();
    auto [doc_b, b_events] = join(b, write_cap(doc_a));
    ASSERT_TRUE(run(doc_b.start_sync({a.addr})));
    std::vector<LiveEvent> seen_b;
    wait_sync(b_events, a.ep.node_id(), &seen_b);
    // Pushes go to peers in the sync set, so both sides must have reported the other as a
    // neighbour before the first write; a write made sooner might not be pushed.
    wait_for(b_events, [&](const LiveEvent& e) {
        auto* up = std::get_if<docs::NeighborUp>(&e);
        return up && up->peer == a.ep.node_id();
    });
    wait_for(a_events, [&](const LiveEvent& e) {
        auto* up = std::get_if<docs::NeighborUp>(&e);
        return up && up->peer == b.ep.node_id();
    });

    // No new sync: the write is pushed, and its content follows.
    const auto h = write(a, doc_a, "msg/live", "pushed");
    auto ev = wait_for(b_events, [](const LiveEvent& e) { return std::holds_alternative<docs::InsertRemote>(e); });
    EXPECT_EQ(text(std::get<docs::InsertRemote>(ev).entry.entry.key), "msg/live");
    EXPECT_EQ(std::get<docs::InsertRemote>(ev).from, a.ep.node_id());
    wait_contents(b_events, {h});
    // And the other way round.
    const auto h2 = write(b, doc_b, "msg/back", "pushed back");
    wait_for(a_events, [](const LiveEvent& e) { return std::holds_alternative<docs::InsertRemote>(e); });
    wait_contents(a_events, {h2});
    EXPECT_EQ(contents_of(a, doc_a), contents_of(b, doc_b));

    // b's store goes away: the next push fails and b leaves a's sync set.
    run(b.docs.shutdown());
    // b's endpoint and router still run; what has gone is its document store. The local write on a
    // is still expected to succeed, and just the push to b fails.
    write(a, doc_a, "msg/late", "nobody listens");
    wait_for(a_events, [&](const LiveEvent& e) {
        auto* down = std::get_if<docs::NeighborDown>(&e);
        return down && down->peer == b.ep.node_id();
    });
}

TEST_F(Sync, AReadOnlyImportSyncsButCannotWrite) {
    auto& a = node();
    auto& b = node();
    auto doc_a = create(a);
    write(a, doc_a, "msg/1", "one");
    auto ticket = run(doc_a.share(docs::Capability::Kind::Read)).value();
    EXPECT_EQ(ticket.capability, docs::Capability::read(doc_a.id()));
    ASSERT_EQ(ticket.nodes.size(), 1u);
    EXPECT_EQ(ticket.nodes[0].id, a.ep.node_id());

    auto [doc_b, b_events] = join(b, ticket.capability);
    // A read capability carries the document id but not its secret, so b cannot sign entries for
    // the document, and for the same reason cannot share write access.
    auto refused = run(doc_b.set_bytes(author(b), bytes("msg/2"), bytes("two")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "document is read-only: " + docs::hex_id(doc_a.id()));
    // The refused value was not stored either.
    EXPECT_EQ(run(b.blobs.status(crypto::blake3(base::as_bytes(std::string_view("two"))))).value(),
              blobs::Status::Missing);
    EXPECT_EQ(run(doc_b.share(docs::Capability::Kind::Write)).error().kind, docs::ErrorKind::ReadOnly);

    ASSERT_TRUE(run(doc_b.start_sync({a.addr})));
    wait_sync(b_events, a.ep.node_id());
    EXPECT_EQ(run(doc_b.get_many({})).value().size(), 1u);
}

TEST_F(Sync, ForgedEntriesAreRefusedAndNothingIsStored) {
    auto& a = node();
    auto doc_a = create(a);
    auto a_events = run(doc_a.subscribe()).value();
    const auto cap = write_cap(doc_a);
    Writer mallory;
    mallory.ns = crypto::SigningKey(*cap.secret());  // a writer's document key, another author
    mallory.author = key_from(66);
    auto bad_author = mallory.entry("msg/x", 1);
    // Flips one bit and leaves the document signature as it was, so the author check alone can
    // reject this entry.
    bad_author.author_signature[5] ^= 1;
    Writer outsider;  // no document key: signs the document's entries with a key of its own
    outsider.ns = key_from(77);
    auto no_doc_key = outsider.entry("msg/y", 1);
    no_doc_key.entry.namespace_id = doc_a.id();
    // Signing again after the id was changed makes the signatures fit the entry, so the fault that
    // remains is the wrong document key.
    no_doc_key = docs::sign_entry(no_doc_key.entry, outsider.ns, outsider.author);

    auto client = make();
    auto conn = run(client.connect(a.addr, std::string(docs::kAlpn))).value();
    // Sends the frames on a new stream of one shared connection, closes the sending side and reads
    // a single frame back. An answer that decodes and is no Abort counts as answered.
    auto ask = [&](std::vector<docs::Frame> frames) -> std::string {
        auto body = [&]() -> p2p::Task<std::string> {
            auto bi = co_await conn.open_bi();
            if (!bi) co_return "open failed";
            for (const auto& f : frames) co_await p2p::write_frame(bi->first, docs::encode_frame(f));
            co_await bi->first.finish();
            auto answer = co_await p2p::read_frame(bi->second, docs::kMaxFrameSize);
            if (!answer || !*answer) co_return "no answer";
            auto decoded = docs::decode_frame(**answer, doc_a.id());
            if (!decoded) co_return "bad answer";
            if (auto* abort = std::get_if<docs::Abort>(&*decoded)) co_return "abort: " + abort->reason;
            co_return "answered";
        };
        return run(body());
    };
    for (const auto& bad : {bad_author, no_doc_key}) {
        // The valid entry goes first, so a store that took entries one at a time would have kept
        // it before reaching the forged one. The 21 characters cover the fixed part of the reason;
        // the detail after it is left open.
        EXPECT_EQ(ask({docs::Push{docs::kProtocolVersion, doc_a.id(), {mallory.entry("msg/ok", 1), bad}}}).substr(0, 21),
                  "abort: invalid entry:");
        EXPECT_EQ(ask({docs::SyncOpen{docs::kProtocolVersion, doc_a.id()},
                       docs::PartsFrame{true, true, {docs::ItemsPart{docs::Range::all(), true, {bad}}}}})
                      .substr(0, 21),
                  "abort: invalid entry:");
        // The refused sync also ends with an error on a's own event stream. Waiting for it here
        // means that sync is over before the next round opens another with the same peer.
        auto failed = wait_for(a_events, [](const LiveEvent& e) { return std::holds_alternative<docs::SyncFinished>(e); });
        EXPECT_FALSE(std::get<docs::SyncFinished>(failed).result);
    }
    // The good entry pushed beside a forged one was refused with it.
    EXPECT_TRUE(run(doc_a.get_many({})).value().empty());
    // A well-signed push is taken.
    EXPECT_EQ(ask({docs::Push{docs::kProtocolVersion, doc_a.id(), {mallory.entry("msg/ok", 1)}}}), "answered");
    EXPECT_EQ(run(doc_a.get_many({})).value().size(), 1u);
}

TEST_F(Sync, GarbageFromAPeerIsRefusedWithoutHarm) {
    auto& a = node();
    auto& b = node();
    auto doc_a = create(a);
    write(a, doc_a, "msg/1", "one");
    auto client = make();
    auto conn = run(client.connect(a.addr, std::string(docs::kAlpn))).value();
    auto send_raw = [&](base::Bytes raw) -> std::string {
        auto body = [&]() -> p2p::Task<std::string> {
            auto bi = co_await conn.open_bi();
            if (!bi) co_return "open failed";
            co_await bi->first.write_all(raw);
            co_await bi->first.finish();
            auto answer = co_await p2p::read_frame(bi->second, docs::kMaxFrameSize);
            if (!answer) co_return "stream error";
            if (!*answer) co_return "ended";
            auto decoded = docs::decode_frame(**answer, {});
            if (decoded && std::holds_alternative<docs::Abort>(*decoded))
                co_return "abort: " + std::get<docs::Abort>(*decoded).reason;
            co_return "other";
        };
        return run(body());
    };
    // Gives the payload a correct length header, so that it passes the framing and is rejected by
    // the frame decoder instead.
    auto framed = [](base::Bytes payload) {
        auto h = p2p::frame_header(payload.size());
        base::Bytes out(h.begin(), h.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    EXPECT_EQ(send_raw(framed({0xde, 0xad, 0xbe, 0xef})).substr(0, 32), "abort: sync protocol error: bad ");
    // A frame over the limit is cut off before it is read.
    const auto oversized = send_raw({0xff, 0xff, 0xff, 0x7f, 1, 2, 3});
    EXPECT_TRUE(oversized == "ended" || oversized == "stream error") << oversized;
    Writer stranger;
    stranger.ns = key_from(99);
    EXPECT_EQ(send_raw(framed(docs::encode_frame(docs::SyncOpen{docs::kProtocolVersion, stranger.id()}))),
              "abort: unknown document");
    EXPECT_EQ(send_raw(framed(docs::encode_frame(docs::SyncOpen{9, doc_a.id()}))),
              "abort: unsupported protocol version");
    // The opening is valid, so the junk is met inside a sync that has already begun, and not at
    // the first frame as above.
    base::Bytes then_garbage = framed(docs::encode_frame(docs::SyncOpen{docs::kProtocolVersion, doc_a.id()}));
    auto junk = framed(base::Bytes(100, 0x01));
    then_garbage.insert(then_garbage.end(), junk.begin(), junk.end());
    EXPECT_EQ(send_raw(then_garbage).substr(0, 28), "abort: sync protocol error: ");

    // The store is unharmed: a real peer still syncs.
    auto [doc_b, b_events] = join(b, write_cap(doc_a));
    ASSERT_TRUE(run(doc_b.start_sync({a.addr})));
    EXPECT_EQ(wait_sync(b_events, a.ep.node_id()).entries_received, 1u);
}

TEST_F(Sync, WrongContentFromAPeerIsNotKeptAndAnHonestPeerSuppliesIt) {
    // This node's own blob store gets the real value, but requests from peers go to LyingBlobs
    // instead.
    auto& liar = node(std::nullopt, std::make_shared<LyingBlobs>());
    auto& a = node();
    auto& honest = node();
    auto doc_l = create(liar);
    const auto h = write(liar, doc_l, "msg/1", "the real value");
    const auto cap = write_cap(doc_l);
    auto [doc_a, a_events] = join(a, cap);
    ASSERT_TRUE(run(doc_a.start_sync({liar.addr})));
    wait_sync(a_events, liar.ep.node_id());
    // Entries are proven by their signatures and not by their contents, so the sync succeeds and
    // the entry stays although its content is bad.
    EXPECT_EQ(run(doc_a.get_many({})).value().size(), 1u);

    // The honest node has the entry and its content (from the liar's store, copied out of band).
    auto [doc_h, h_events] = join(honest, cap);
    ASSERT_TRUE(run(honest.blobs.add_bytes(bytes("the real value"))));
    ASSERT_TRUE(run(doc_h.start_sync({liar.addr})));
    wait_sync(h_events, liar.ep.node_id());

    // Whatever the liar sent was refused: nothing is stored under the hash.
    EXPECT_EQ(run(a.blobs.status(h)).value(), blobs::Status::Missing);
    // a already has the entry, so no insert triggers a fetch this time; the content it lacks must
    // be asked of the new peer all the same.
    ASSERT_TRUE(run(doc_a.start_sync({honest.addr})));
    wait_contents(a_events, {h});
    EXPECT_EQ(text(run(a.blobs.read_to_bytes(h)).value()), "the real value");
}

TEST_F(Sync, EntriesContentsAndTheDefaultAuthorSurviveARestart) {
    TempDir dir;
    docs::AuthorId me{};
    docs::Capability cap = docs::Capability::read({});
    std::map<std::string, std::string> before;
    {
        auto& n = node(dir.path());
        me = author(n);
        auto d = create(n);
        for (int i = 0; i < 3; ++i) write(n, d, "msg/" + std::to_string(i), "value " + std::to_string(i));
        cap = write_cap(d);
        before = contents_of(n, d);
        // Closes the files before the same directory is opened by a second node.
        stop(n);
    }
    auto& n = node(dir.path());
    EXPECT_EQ(author(n), me);
    auto d = run(n.docs.import(cap)).value();
    EXPECT_EQ(contents_of(n, d), before);
    EXPECT_EQ(before.size(), 3u);
    // Still writable under the same author.
    write(n, d, "msg/3", "after");
    EXPECT_EQ(run(d.get_many({})).value().back().entry.author, me);
}

TEST_F(Sync, InMemoryNodesLeaveNothingOnDisk) {
    TempDir dir;
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    {
        auto& a = node();
        auto& b = node();
        auto doc_a = create(a);
        write(a, doc_a, "msg/1", "one");
        auto [doc_b, b_events] = join(b, write_cap(doc_a));
        ASSERT_TRUE(run(doc_b.start_sync({a.addr})));
        wait_sync(b_events, a.ep.node_id());
        wait_contents(b_events, {crypto::blake3(base::as_bytes(std::string_view("one")))});
    }
    // The nodes belong to the fixture and are still open here, so the directory is checked while
    // they run.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Sync, ClosedHandlesAndStoresFailWithClearTexts) {
    auto& a = node();
    auto doc = create(a);
    auto events = run(doc.subscribe()).value();
    auto other = run(a.docs.import(write_cap(doc))).value();
    ASSERT_TRUE(run(doc.close()));
    // The subscription of the closed handle ends; another handle of the document still works.
    EXPECT_FALSE(run(events.next()).has_value());
    EXPECT_EQ(to_string(run(doc.subscribe()).error()), "document closed");
    EXPECT_EQ(to_string(run(doc.get_many({})).error()), "document closed");
    EXPECT_TRUE(run(other.get_many({})).has_value());

    auto live = run(other.subscribe()).value();
    // Shutting down the store ends the remaining subscription and changes the error to store
    // closed, also for a handle that was open until now.
    run(a.docs.shutdown());
    EXPECT_FALSE(run(live.next()).has_value());
    EXPECT_EQ(to_string(run(a.docs.author_default()).error()), "store closed");
    EXPECT_EQ(to_string(run(a.docs.create()).error()), "store closed");
    EXPECT_EQ(to_string(run(other.set_bytes({}, bytes("k"), bytes("v"))).error()), "store closed");
}

TEST_F(Sync, APeerSyncsADocumentOnceAtATime) {
    auto& a = node();
    auto doc_a = create(a);
    for (int i = 0; i < 3; ++i) write(a, doc_a, "msg/" + std::to_string(i), "v");
    auto client = make();
    auto conn = run(client.connect(a.addr, std::string(docs::kAlpn))).value();
    // Opens a sync that asks about everything and returns a's first answer.
    auto open_sync = [&]() -> std::pair<std::optional<p2p::SendStream>, std::string> {
        auto body = [&]() -> p2p::Task<std::pair<std::optional<p2p::SendStream>, std::string>> {
            auto bi = co_await conn.open_bi();
            if (!bi) co_return std::pair{std::nullopt, std::string("open failed")};
            // A fingerprint of one made-up hash does not match a's three entries, so a has to
            // answer and then wait for more; a matching one could end the sync at once.
            docs::Fingerprint claim;
            claim.add(base::Hash32{});
            for (const auto& f : {docs::Frame(docs::SyncOpen{docs::kProtocolVersion, doc_a.id()}),
                                  docs::Frame(docs::PartsFrame{true, false, {docs::FingerprintPart{docs::Range::all(), claim}}})})
                co_await p2p::write_frame(bi->first, docs::encode_frame(f));
            auto answer = co_await p2p::read_frame(bi->second, docs::kMaxFrameSize);
            std::string what = "no answer";
            if (answer && *answer) {
                auto decoded = docs::decode_frame(**answer, doc_a.id());
                if (!decoded) what = "bad answer";
                else if (auto* abort = std::get_if<docs::Abort>(&*decoded)) what = "abort: " + abort->reason;
                else what = "answered";
            }
            co_return std::pair{std::optional(std::move(bi->first)), what};
        };
        return run(body());
    };
    auto first = open_sync();
    ASSERT_EQ(first.second, "answered");
    // The first sync waits for the peer's next message; a second one of the same document is refused.
    auto second = open_sync();
    EXPECT_EQ(second.second, "abort: a sync of this document with this peer is running");
    // Once the first has ended, the peer may sync again.
    auto a_events = run(doc_a.subscribe()).value();
    // Subscribed beforehand so that the end is not missed. The reset breaks off the first sync
    // without a proper finish, and its SyncFinished shows that a has released the document for
    // this peer.
    first.first->reset(0);
    wait_for(a_events, [](const LiveEvent& e) { return std::holds_alternative<docs::SyncFinished>(e); });
    EXPECT_EQ(open_sync().second, "answered");
}

TEST_F(Sync, APeerThatStopsReadingIsGivenUp) {
    // Our side's writes wait for room in the stream; keep that room small.
    auto cfg = p2p_test::loopback_config();
    cfg.stream_send_buffer = 64 << 10;
    // A short time limit stands in for the real one.
    auto& a = node(std::nullopt, nullptr, cfg, docs::Options{.peer_timeout = std::chrono::milliseconds(500)});
    auto doc_a = create(a);
    // More than the peer's stream window and our send buffer together.
    const std::string long_key(1000, 'k');
    // 1400 keys of a little over 1000 bytes come to about 1.4 MB, far beyond the 64 KiB of the
    // send buffer. The values are alike, so the volume comes from the keys.
    for (int i = 0; i < 1400; ++i) write(a, doc_a, long_key + std::to_string(i), "v");
    auto deaf_ep = make();
    auto deaf = p2p::RouterBuilder(deaf_ep).accept(std::string(docs::kAlpn), std::make_shared<DeafPeer>()).spawn();
    auto events = run(doc_a.subscribe()).value();
    ASSERT_TRUE(run(doc_a.start_sync({addr_of(deaf_ep)})));
    // The sync ends (with an error) instead of waiting for ever; a later one may start.
    auto finished = [&]() -> p2p::Task<bool> {
        for (;;) {
            auto e = co_await events.next();
            if (!e) co_return false;
            if (*e && std::holds_alternative<docs::SyncFinished>(**e)) co_return !std::get<docs::SyncFinished>(**e).result;
        }
    };
    // 20 seconds is a wide margin over the 500 ms limit and keeps a hung sync from blocking the
    // test run.
    EXPECT_TRUE(run(finished(), std::chrono::seconds(20)));
    // This router is not among the fixture's nodes, so the destructor would not stop it.
    run(deaf.shutdown());
}
