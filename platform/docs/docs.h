// The replicated document store: documents of signed key-value entries whose contents live in the
// blob store, kept in SQLite on an actor thread of their own (or in memory), and synchronised with
// peers by range-based set reconciliation under kAlpn.
//
// Docs is the store, Doc one document; both are cheap shared handles usable from any thread, and
// every operation is a task that waits for the actor's answer without blocking its thread.
//
//   auto docs = docs::Docs::open(data_dir, endpoint, blobs);    // or Docs::memory(endpoint, blobs)
//   router_builder.accept(std::string(docs::kAlpn), docs->protocol_handler());
//   auto author = co_await docs->author_default();
//   auto doc = co_await docs->create();                          // or import(capability, peers)
//   auto events = co_await doc->subscribe();                     // InsertRemote, ContentReady, ...
//   co_await doc->set_bytes(*author, key, value);                // pushed at once to synced peers
//   auto rows = co_await doc->get_many(docs::Query{.key_prefix = prefix, .limit = 200});
//   co_await doc->start_sync({peer_addr});                       // returns once the sync is started
//
// Sync. start_sync dials each peer (one connection per peer, kept for later use) and reconciles
// the document with it; the side that receives entries then fetches their missing contents from
// that peer through the blob store, each completed one reported as ContentReady. A peer that
// synced (either way) joins the document's sync set (NeighborUp): every local write is pushed to
// it at once, until a push fails (NeighborDown). A peer may sync any document whose id it names,
// one sync of a document at a time (a second one it starts meanwhile is refused); only entries
// signed with the document's key and their author's key are ever stored.
//
// Closing: Doc::close ends that handle (its subscriptions end, later calls fail with DocClosed);
// Docs::shutdown (also run by the router's shutdown) aborts all syncs, ends every subscription
// and stops the actor; later calls fail with Closed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/blobs/blobs.h"
#include "platform/docs/codec.h"
#include "platform/docs/entry.h"
#include "platform/docs/store.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/task.h"

namespace docs {

namespace detail {
struct Owner;
}

// What grants a document, and nodes that hold it.
struct DocTicket {
    Capability capability;
    std::vector<p2p::EndpointAddr> nodes;
};

// What one sync with a peer did, seen from this side.
struct SyncReport {
    std::size_t messages_sent = 0;
    std::size_t messages_received = 0;
    std::size_t round_trips = 0;       // messages of the starting side that were answered
    std::uint64_t bytes_sent = 0;      // frame payloads
    std::uint64_t bytes_received = 0;
    std::size_t entries_sent = 0;
    std::size_t entries_received = 0;  // entries that were new or newer here
};

// Live events of one document.
struct InsertLocal {
    SignedEntry entry;
};
struct InsertRemote {
    p2p::NodeId from{};
    SignedEntry entry;
    ContentStatus content_status = ContentStatus::Missing;
};
struct ContentReady {
    base::Hash32 hash{};
};
struct NeighborUp {
    p2p::NodeId peer{};
};
struct NeighborDown {
    p2p::NodeId peer{};
};
struct SyncFinished {
    p2p::NodeId peer{};
    Result<SyncReport> result;
};
using LiveEvent = std::variant<InsertLocal, InsertRemote, ContentReady, NeighborUp, NeighborDown, SyncFinished>;

// A document's live events. Events go to each subscriber through a queue of its own; a subscriber
// that falls behind by more than the queue holds (and does not catch up within a moment) misses
// events and is told so by an error item (Lagged, "missed {} events").
class EventStream {
public:
    EventStream() = default;
    // The next event or error item; nothing once the document handle or the store is closed.
    rt::Task<std::optional<Result<LiveEvent>>> next();

private:
    friend class Doc;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class Docs;

class Doc {
public:
    Doc() = default;
    const NamespaceId& id() const;

    // Stores `value` in the blob store and writes the entry (author, key) -> its hash, signed with
    // the document's and the author's key. ReadOnly without write access.
    rt::Task<Result<base::Hash32>> set_bytes(AuthorId author, base::Bytes key, base::Bytes value) const;
    // The entries matching a flat query.
    rt::Task<Result<std::vector<SignedEntry>>> get_many(Query query) const;
    rt::Task<Result<EventStream>> subscribe() const;
    // Starts a sync with each peer (this node's own id is skipped) and returns at once.
    rt::Task<Result<void>> start_sync(std::vector<p2p::EndpointAddr> peers) const;
    // A ticket with the given access and this node's current address.
    rt::Task<Result<DocTicket>> share(Capability::Kind access) const;
    // Ends this handle and its copies.
    rt::Task<Result<void>> close() const;

    explicit operator bool() const { return h_ != nullptr; }

private:
    friend class Docs;
    struct Handle;
    std::shared_ptr<Handle> h_;
};

// Settings of a store; the defaults serve every caller but tests.
struct Options {
    // How long a peer may leave a sync frame unsent or untaken before the sync or push is given up.
    std::chrono::milliseconds peer_timeout{30'000};
};

class Docs {
public:
    Docs() = default;
    // Opens the persistent store rooted directly in `dir` (which must exist).
    static Result<Docs> open(const std::filesystem::path& dir, p2p::Endpoint endpoint, blobs::Store blobs,
                             Options options = {});
    // A store that keeps everything in memory, with a new default author.
    static Result<Docs> memory(p2p::Endpoint endpoint, blobs::Store blobs, Options options = {});

    rt::Task<Result<AuthorId>> author_default() const;
    // A new document with write access.
    rt::Task<Result<Doc>> create() const;
    // Registers a document by its capability (write access replaces read access, not the other
    // way round) and starts a sync with `peers` when there are any.
    rt::Task<Result<Doc>> import(Capability capability, std::vector<p2p::EndpointAddr> peers = {}) const;

    // The router handler that answers peers' syncs and pushes.
    std::shared_ptr<p2p::ProtocolHandler> protocol_handler() const;
    rt::Task<void> shutdown() const;

    explicit operator bool() const { return o_ != nullptr; }

private:
    static Result<Docs> start(p2p::Endpoint endpoint, blobs::Store blobs, Options options,
                              std::function<Result<std::unique_ptr<Store>>()> open);
    Doc make_doc(const NamespaceId& ns) const;
    std::shared_ptr<detail::Owner> o_;
};

}  // namespace docs
