// The store's synchronous core: where values live, without threads or networking. A Backend is
// used by one thread at a time (the store's own thread, see blobs.cpp); nothing here waits on the
// network.
//
// The persistent backend keeps, directly in its root directory:
//   "blobs.db"      SQLite database (WAL): one row per complete value (hash, size, where it lives),
//                   values of at most kInlineMax bytes inline in the row
//   "blobs-data/"   larger values, one file each, named by the 64 lower-case hex digits of the hash
//   "blobs-temp/"   files being written; emptied at every open
// A large value is written to the temporary folder, flushed to disk, renamed into the data folder
// and only then recorded, so a value without a record is never served; open removes data files
// without a record and records whose file is missing or has the wrong size. Directories are made
// 0700 and files 0600.
//
//   auto b = blobs::storage::open_persistent(dir);        // or blobs::storage::memory()
//   (*b)->put(crypto::blake3(v), v);                      // the caller vouches for the hash
//   auto bytes = (*b)->read(hash, 0, SIZE_MAX);
//   auto id = (*b)->begin_partial();                      // a value arriving piece by piece
//   (*b)->append_partial(*id, piece); ... (*b)->finish_partial(*id, hash);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/blobs/blobs.h"

namespace blobs::storage {

inline constexpr std::string_view kDatabaseFile = "blobs.db";
inline constexpr std::string_view kDataDir = "blobs-data";
inline constexpr std::string_view kTempDir = "blobs-temp";
// Values up to this size stay inline in the database; larger ones become files.
inline constexpr std::uint64_t kInlineMax = 16 * 1024;

using PartialId = std::uint64_t;

class Backend {
public:
    virtual ~Backend() = default;
    // Keeps `data` under `hash`, which the caller has checked to be data's BLAKE3 hash. Storing a
    // present value does nothing. Values over kMaxBlobSize are refused with TooLarge.
    virtual Result<void> put(const base::Hash32& hash, base::ByteView data) = 0;
    // The size of a complete value, nothing when absent.
    virtual Result<std::optional<std::uint64_t>> size(const base::Hash32& hash) = 0;
    // At most `max` bytes of the value from `offset` (fewer at its end); NotFound when absent.
    virtual Result<base::Bytes> read(const base::Hash32& hash, std::uint64_t offset, std::uint64_t max) = 0;

    // A value arriving in pieces (in the temporary folder when persistent). It is never visible
    // as a value until finish_partial, and drop_partial (or the end of the backend, or the next
    // open) removes it. Appending past kMaxBlobSize fails with TooLarge.
    virtual Result<PartialId> begin_partial() = 0;
    virtual Result<void> append_partial(PartialId id, base::ByteView piece) = 0;
    // Stores the pieces as the value of `hash`, which the caller has checked; the partial is used
    // up whatever the outcome.
    virtual Result<void> finish_partial(PartialId id, const base::Hash32& hash) = 0;
    virtual void drop_partial(PartialId id) = 0;
};

std::unique_ptr<Backend> memory();
// Opens (creating when missing) the persistent backend rooted directly in `root`.
Result<std::unique_ptr<Backend>> open_persistent(const std::filesystem::path& root);

// Error values with the module's display texts.
tl::unexpected<Error> fail(ErrorKind kind, std::string detail = {});
tl::unexpected<Error> not_found(const base::Hash32& hash);

}  // namespace blobs::storage
