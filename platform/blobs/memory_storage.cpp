// The in-memory backend: a map from hash to value; nothing touches the disk.
#include <algorithm>
#include <map>

#include "platform/blobs/storage.h"

namespace blobs::storage {

namespace {

// Nothing here locks, so two calls must not overlap; the store meets this by running storage work
// on its own thread.
class MemoryBackend final : public Backend {
public:
    Result<void> put(const base::Hash32& hash, base::ByteView data) override {
        if (data.size() > kMaxBlobSize) return fail(ErrorKind::TooLarge, std::to_string(data.size()));
        // A present hash keeps its value, and the bytes are not copied again.
        values_.try_emplace(hash, data.begin(), data.end());
        return {};
    }

    Result<std::optional<std::uint64_t>> size(const base::Hash32& hash) override {
        auto it = values_.find(hash);
        if (it == values_.end()) return std::optional<std::uint64_t>{};
        return std::optional<std::uint64_t>(it->second.size());
    }

    Result<base::Bytes> read(const base::Hash32& hash, std::uint64_t offset, std::uint64_t max) override {
        auto it = values_.find(hash);
        if (it == values_.end()) return not_found(hash);
        const auto& v = it->second;
        // Clamping offset first keeps the subtraction below from wrapping. With a 10-byte value,
        // offset 8 and max 5 give from 8 and n 2; offset 20 gives from 10 and n 0, an empty
        // result.
        const auto from = std::min<std::uint64_t>(offset, v.size());
        const auto n = std::min<std::uint64_t>(max, v.size() - from);
        return base::Bytes(v.begin() + static_cast<std::ptrdiff_t>(from),
                           v.begin() + static_cast<std::ptrdiff_t>(from + n));
    }

    Result<PartialId> begin_partial() override {
        partials_.emplace(next_, base::Bytes{});
        return next_++;
    }

    Result<void> append_partial(PartialId id, base::ByteView piece) override {
        auto it = partials_.find(id);
        if (it == partials_.end()) return fail(ErrorKind::Io, "no such partial value");
        // Checked before inserting, so a refused piece leaves the partial value as it was.
        if (it->second.size() + piece.size() > kMaxBlobSize)
            return fail(ErrorKind::TooLarge, std::to_string(it->second.size() + piece.size()));
        it->second.insert(it->second.end(), piece.begin(), piece.end());
        return {};
    }

    Result<void> finish_partial(PartialId id, const base::Hash32& hash) override {
        // Extracting ends the partial value whatever follows: if the hash is already present, the
        // bytes go away with the node. The content is not hashed here, so the caller must pass the
        // right hash.
        auto node = partials_.extract(id);
        if (!node) return fail(ErrorKind::Io, "no such partial value");
        values_.try_emplace(hash, std::move(node.mapped()));
        return {};
    }

    void drop_partial(PartialId id) override { partials_.erase(id); }

private:
    std::map<base::Hash32, base::Bytes> values_;
    std::map<PartialId, base::Bytes> partials_;
    PartialId next_ = 1;
};

}  // namespace

std::unique_ptr<Backend> memory() { return std::make_unique<MemoryBackend>(); }

}  // namespace blobs::storage
