// Content-addressed blob store: values named by their BLAKE3 hash, kept in SQLite (persistent, WAL)
// or in memory, served to peers under kAlpn and fetched from peers with the content verified
// against its hash before anything is stored.
//
// A Store is a cheap shared handle; copies share one store, usable from any thread. The store is
// closed when the last copy is dropped (or by close()). All storage work (SQLite, files, hashing of
// added values) runs on the store's own thread, never on the runtime's workers; the awaiting task
// is suspended meanwhile. Cancelling a call stops the wait, not work already handed over (an add
// may still complete).
//
//   auto store = blobs::Store::open(data_dir);                  // or blobs::Store::memory()
//   auto h = co_await store->add_bytes(bytes);                  // -> Hash32
//   auto v = co_await store->read_to_bytes(*h);                 // NotFound when absent
//   router.accept(std::string(blobs::kAlpn), store->protocol_handler());
//   co_await store->fetch(endpoint, peer_addr, {h1, h2}, on_ready);   // one connection, verified
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/router.h"
#include "platform/rt/task.h"

namespace blobs {

inline constexpr std::string_view kAlpn = "kelu/blobs/1";
// The largest value the store takes or fetches.
inline constexpr std::uint64_t kMaxBlobSize = 32ull << 20;

enum class ErrorKind : std::uint8_t {
    Io,          // "io error: {}"
    Database,    // "database error: {}"
    NotFound,    // "blob not found: {}"          (hash as 64 hex digits)
    TooLarge,    // "blob too large: {} bytes"
    Verify,      // "content does not match its hash: {}"
    Connection,  // "connection failed: {}"
    Protocol,    // "protocol error: {}"
    Closed,      // "store closed"
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    std::string detail;
    bool operator==(const Error&) const = default;
};
std::string to_string(const Error& e);

template <class T>
using Result = tl::expected<T, Error>;

// How a hash stands in the local store.
enum class Status : std::uint8_t { Complete, Missing };

class Store {
public:
    // Opens (creating when missing) the persistent store rooted directly in `root`: a database file
    // plus data and temporary folders in that directory, no sub-folder of its own. Blocks the caller
    // until the store's thread has opened the database and removed leftovers of an earlier run.
    static Result<Store> open(const std::filesystem::path& root);
    // A store that keeps everything in memory and leaves nothing on disk.
    static Store memory();

    // Stores `data` (at most kMaxBlobSize bytes) and returns its hash. Adding a present value is a no-op.
    rt::Task<Result<base::Hash32>> add_bytes(base::Bytes data) const;
    // The whole value; NotFound when it is not complete here.
    rt::Task<Result<base::Bytes>> read_to_bytes(base::Hash32 hash) const;
    rt::Task<Result<Status>> status(base::Hash32 hash) const;
    rt::Task<Result<std::optional<std::uint64_t>>> size(base::Hash32 hash) const;

    // Fetches every hash in `hashes` not complete here from the node at `from`, over one connection
    // under kAlpn (kept open for the next fetches from that node until none has used it for 10 s). Each value is verified against its hash before it is stored; a peer that sends
    // wrong or oversized bytes is dropped and nothing of that value is kept. `on_ready` (may be empty)
    // is called once per hash that became complete, as soon as it is stored. Fails on the first error;
    // values completed before it stay.
    //
    // In detail: nothing is dialled when every hash is complete already. Up to 32 requests are in
    // flight. A value the peer does not have (NotFound) does not stop the others; the fetch then
    // fails with that NotFound once the rest are done. Any other error ends the fetch at once: wrong
    // content (Verify), a declared size over kMaxBlobSize (TooLarge), a broken response (Protocol)
    // and a peer silent for 30 s close the connection as refused. The whole value is hashed as it
    // arrives and checked before it becomes visible; BLAKE3's verified streaming of pieces is not
    // used. `on_ready` runs on a runtime thread, never two calls at once.
    rt::Task<Result<void>> fetch(p2p::Endpoint endpoint, p2p::EndpointAddr from, std::vector<base::Hash32> hashes,
                                 std::function<void(const base::Hash32&)> on_ready = {}) const;

    // The router handler that serves complete values to peers: up to 32 requests of one connection
    // at a time; a malformed request closes the connection.
    std::shared_ptr<p2p::ProtocolHandler> protocol_handler() const;

    // Ends pending work; later calls fail with Closed.
    rt::Task<void> close() const;

    explicit operator bool() const { return s_ != nullptr; }

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace blobs

KELU_ERROR_FORMATTER(blobs::Error);
