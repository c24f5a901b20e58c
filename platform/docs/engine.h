// Internal to kelu_docs: the state behind Docs and Doc handles, shared by the handles (docs.cpp)
// and the sync protocol (sync.cpp). Not for use outside this folder.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/docs/actor.h"
#include "platform/docs/docs.h"
#include "platform/rt/mpsc.h"
#include "platform/rt/sync.h"

namespace docs::detail {

using namespace std::chrono_literals;

inline constexpr const char* kLog = "docs::sync";

// Events queued for one subscriber, and how long an emitter waits for room before the
// subscriber is counted as behind.
inline constexpr std::size_t kSubscriberQueue = 1024;
inline constexpr auto kSubscriberWait = 2s;
// A peer that sends nothing for this long in the middle of a sync or push is given up.
inline constexpr auto kFrameTimeout = 30s;
inline constexpr auto kDialTimeout = 15s;
// Local writes waiting to be pushed to one peer; a push carries at most kPushBatch of them.
inline constexpr std::size_t kPushQueue = 1024;
inline constexpr std::size_t kPushBatch = 256;
// Outgoing sync frames are filled to about this size, items parts kPageEntries entries at a time.
inline constexpr std::size_t kTargetFrame = 256 * 1024;
inline constexpr std::size_t kPageEntries = 256;

struct Subscriber {
    std::uint64_t handle = 0;  // the Doc handle that subscribed
    rt::mpsc::Sender<Result<LiveEvent>> tx;
    rt::Mutex order;           // one delivery at a time, in order
    std::uint64_t missed = 0;  // under `order`
};

// A member of a document's sync set: it receives every local write.
struct SyncPeer {
    p2p::EndpointAddr addr;
    rt::mpsc::Sender<SignedEntry> push;  // to the peer's push task
};

struct DocState {
    NamespaceId id{};
    // All under State::mu.
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::map<p2p::NodeId, SyncPeer> sync_set;
    std::set<p2p::NodeId> syncing;       // peers this side is syncing with now
    std::set<p2p::NodeId> answering;     // peers whose sync this side answers now
    std::set<base::Hash32> missing;      // contents of entries that are not in the blob store
    std::set<std::pair<p2p::NodeId, base::Hash32>> fetching;  // missing contents asked of a peer now
};

struct State : std::enable_shared_from_this<State> {
    p2p::Endpoint endpoint;
    blobs::Store blobs;
    asio::any_io_executor ex;
    std::unique_ptr<Actor> actor;
    AuthorId default_author{};
    ReconcileConfig reconcile;
    // How long a peer may leave a frame unsent or untaken before its sync or push is given up.
    std::chrono::milliseconds peer_timeout = kFrameTimeout;

    std::mutex mu;
    bool closed = false;
    std::map<NamespaceId, std::shared_ptr<DocState>> docs;
    std::map<p2p::NodeId, p2p::Connection> conns;  // the one used to reach each peer
    std::vector<p2p::Connection> served;           // every connection whose streams we answer
    std::vector<rt::JoinHandle<void>> tasks;
    std::uint64_t next_handle = 1;

    bool is_closed();
    // The state of a document, made (and its missing contents looked up) on first use.
    std::shared_ptr<DocState> doc(const NamespaceId& ns);
    // Runs `t` as a task that shutdown aborts.
    void spawn(rt::Task<void> t);
    // Hands `ev` to every subscriber of the document.
    rt::Task<void> emit(std::shared_ptr<DocState> doc, LiveEvent ev);
    // Aborts the tasks (handed back to be joined), ends subscriptions and sync sets, stops the
    // actor. Idempotent.
    std::vector<rt::JoinHandle<void>> shutdown_now();
};

// Shuts down, then waits for the aborted tasks and for the database to be closed.
rt::Task<void> finish_shutdown(std::shared_ptr<State> st);

// Keeps the store open while any Docs or Doc handle exists; the last one shuts it down.
struct Owner {
    std::shared_ptr<State> s;
    ~Owner();
};

// ---- sync.cpp ---------------------------------------------------------------------------------

// Syncs one document with one peer, as the side that starts (in a task of its own).
rt::Task<void> sync_with(std::shared_ptr<State> st, std::shared_ptr<DocState> doc, p2p::EndpointAddr peer);
// Queues a local write for every peer of the document's sync set.
void push_local(State& st, DocState& doc, const SignedEntry& e);
// Looks up which contents of a document's entries are missing (after a restart).
rt::Task<void> scan_missing(std::shared_ptr<State> st, std::shared_ptr<DocState> doc);
std::shared_ptr<p2p::ProtocolHandler> make_handler(std::shared_ptr<State> st);

}  // namespace docs::detail
