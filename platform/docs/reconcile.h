// Range-based set reconciliation of two replicas of one document.
//
// Each replica's entries are ordered by their entry hash (entry_hash). A range [lo, hi) of that
// order is summarised by a fingerprint: the number of entries in it and the sum of their hashes
// modulo 2^256 (each hash read as a little-endian number). Two replicas compare fingerprints of
// equal ranges; a range that differs is split into smaller ranges (by the answering side's own
// count) until one side holds few entries there. That side lists their hashes; the other answers
// with the entries the list lacks and asks for the listed ones it lacks, which come back in the
// last message. A side that holds nothing of a range gets everything there at once. Both end with
// the union; the store keeps the newer record per (author, key), so the union is newest-wins.
//
// The logic is synchronous and works on any ReplicaView: the SQLite store during a network sync,
// MemoryReplica in tests. A Reconciler belongs to one side of one session and is used from one
// thread (the store's actor thread when the view is the store).
//
//   Reconciler a(view_a), b(view_b);
//   auto msg = a.open();                                  // the side that starts
//   for each part in msg: b.receive(part, stored);        // entries in parts must be verified first
//   auto reply = b.finish_message();                      // empty: reconciliation is done
//   (OutItems in a reply are read from the view when sent: next_page)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/docs/entry.h"

namespace docs {

// Sum modulo 2^256 of entry hashes (little-endian), with the number of entries summed.
struct Fingerprint {
    std::uint64_t count = 0;
    std::array<std::uint64_t, 4> sum{};  // little-endian limbs

    void add(const base::Hash32& h);
    // This minus `o` (both count and sum).
    Fingerprint minus(const Fingerprint& o) const;
    std::array<std::uint8_t, 32> sum_bytes() const;
    static Fingerprint from_parts(std::uint64_t count, std::span<const std::uint8_t, 32> sum);
    bool operator==(const Fingerprint&) const = default;
};

// A position in the hash order: a byte string of at most 32 bytes. A hash h is at or after the
// bound when h compares lexicographically >= the bound's bytes (a proper prefix sorts first).
struct Bound {
    std::array<std::uint8_t, 32> bytes{};
    std::uint8_t len = 0;

    static Bound of(std::span<const std::uint8_t> b);  // at most 32 bytes (more are cut)
    std::span<const std::uint8_t> view() const { return {bytes.data(), len}; }
    std::strong_ordering operator<=>(const Bound& o) const;
    bool operator==(const Bound& o) const { return (*this <=> o) == 0; }
};

// Entries with lo <= hash < hi; an absent hi means up to the end.
struct Range {
    Bound lo;
    std::optional<Bound> hi;

    static Range all() { return {}; }
    bool contains(const base::Hash32& h) const;
    // lo < hi (always true without hi).
    bool valid() const;
    bool operator==(const Range&) const = default;
};

struct FingerprintPart {
    Range range;
    Fingerprint fingerprint;
    bool operator==(const FingerprintPart&) const = default;
};

// Entries of a range. Without `have_local` the receiver answers with what it holds in the range
// that the sender lacks; with it, nothing is expected back.
struct ItemsPart {
    Range range;
    bool have_local = false;
    std::vector<SignedEntry> entries;
    bool operator==(const ItemsPart&) const = default;
};

// The hashes of all the sender's entries in a range: the receiver answers with its entries there
// that the list lacks, and a WantPart for the listed ones it lacks.
struct HashesPart {
    Range range;
    std::vector<base::Hash32> hashes;
    bool operator==(const HashesPart&) const = default;
};

// Entries asked for by hash; answered with an items part holding those the receiver has, each
// once. A message asks for at most as many as the receiver can have listed in its last one.
struct WantPart {
    std::vector<base::Hash32> hashes;
    bool operator==(const WantPart&) const = default;
};

using Part = std::variant<FingerprintPart, ItemsPart, HashesPart, WantPart>;

// The most hashes a HashesPart or WantPart may hold.
inline constexpr std::size_t kMaxHashesPerPart = 1024;

// Whether the receiver of `p` must answer it.
bool asks_reply(const Part& p);

// One replica's entries of one document, as the reconciliation asks for them.
class ReplicaView {
public:
    virtual ~ReplicaView() = default;
    virtual Result<Fingerprint> fingerprint(const Range& r) = 0;
    // The parts-1 bounds that cut `r` into `parts` consecutive non-empty ranges of about equal
    // count, ascending and strictly inside r. Called only when r holds at least `parts` entries.
    virtual Result<std::vector<Bound>> split(const Range& r, std::size_t parts) = 0;
    // The first `limit` entries of `r` by hash, ascending.
    virtual Result<std::vector<SignedEntry>> entries(const Range& r, std::size_t limit) = 0;
    // The hashes of the first `limit` entries of `r`, ascending.
    virtual Result<std::vector<base::Hash32>> hashes(const Range& r, std::size_t limit) = 0;
    virtual Result<bool> has(const base::Hash32& h) = 0;
    // The entries with these hashes that are here.
    virtual Result<std::vector<SignedEntry>> entries_by_hash(const std::vector<base::Hash32>& hs) = 0;
    // Stores an entry that was verified, keeping the newer record of its (author, key).
    virtual Result<InsertOutcome> insert(const SignedEntry& e) = 0;
};

// The sorted hashes of a replica with their prefix sums: fingerprints of any range in
// logarithmic time, and the split of a range by count.
class HashIndex {
public:
    HashIndex() = default;
    // `sorted` must be ascending without repeats.
    explicit HashIndex(std::vector<base::Hash32> sorted);

    std::size_t size() const { return hashes_.size(); }
    // The index range [first, last) of the hashes in r.
    std::pair<std::size_t, std::size_t> locate(const Range& r) const;
    Fingerprint fingerprint(const Range& r) const;
    std::vector<Bound> split(const Range& r, std::size_t parts) const;
    std::vector<base::Hash32> hashes(const Range& r, std::size_t limit) const;
    bool has(const base::Hash32& h) const;

private:
    std::vector<base::Hash32> hashes_;
    std::vector<Fingerprint> prefix_;  // prefix_[i]: the first i hashes
};

// The shortest bound that is above `below` and at or below `at` (below < at).
Bound bound_between(const base::Hash32& below, const base::Hash32& at);

struct ReconcileConfig {
    std::size_t split_factor = 16;          // ranges a differing range is cut into (at least 2)
    std::size_t small_range = 8;            // at most this many entries: sent whole (at least 1)
    std::size_t max_fingerprints = 16384;   // fingerprint parts per message, each way
    std::size_t max_rounds = 64;            // messages received per session
};

// Items, hashes and want parts asking for an answer, per message at most.
inline constexpr std::size_t kMaxAskingItems = 65536;
// Received hashes a reply leaves out, per message at most (past that, replies send everything).
inline constexpr std::size_t kMaxExcludedHashes = 65536;

// An outgoing items part, read from the replica only when it is sent (so a large range never
// sits in memory whole). `exclude` (sorted) holds the hashes the peer listed or sent in this range.
struct OutItems {
    Range range;
    bool have_local = false;
    std::vector<base::Hash32> exclude;
};
// Entries the peer asked for by hash, read from the replica when they are sent.
struct OutWanted {
    std::vector<base::Hash32> hashes;
};
using OutPart = std::variant<FingerprintPart, OutItems, HashesPart, WantPart, OutWanted>;

bool asks_reply(const OutPart& p);

class Reconciler {
public:
    explicit Reconciler(ReplicaView& view, ReconcileConfig cfg = {});

    // The opening message of the side that starts: the fingerprint of everything.
    Result<std::vector<OutPart>> open();
    // Takes one part of the incoming message. Entries of items parts must have been checked with
    // check_part; those stored (new or newer) are appended to `stored`. Fails on a peer fault, also
    // when two ranges that ask for an answer (fingerprints, hashes, items not marked have_local)
    // overlap within one message: each such range is answered from everything held there.
    Result<void> receive(Part part, std::vector<SignedEntry>& stored);
    // Ends the incoming message and gives the reply (empty: nothing more to say).
    Result<std::vector<OutPart>> finish_message();

    const ReconcileConfig& config() const { return cfg_; }

private:
    // Records a range the incoming message asks about; a peer fault when it overlaps another.
    Result<void> claim(const Range& r);

    ReplicaView& view_;
    ReconcileConfig cfg_;
    std::vector<FingerprintPart> pending_;  // fingerprints of the message being received
    std::vector<OutPart> reply_;
    std::size_t asking_items_ = 0;          // items parts of the current message asking for an answer
    std::size_t excluded_ = 0;
    // The ranges the current message asks about, as [first hash, end) by their first hash (no end:
    // up to the last hash); they may not overlap.
    std::map<base::Hash32, std::optional<base::Hash32>> asked_;
    // Hashes the current message asks for; answered once each.
    std::vector<base::Hash32> wanted_;
    std::size_t rounds_ = 0;
};

// Checks a part from a peer before it is received: a valid range, and every entry of the
// document `ns`, inside the range and (unless the caller verifies them itself) verified by
// verify_entry. Fails with Protocol or InvalidEntry.
Result<void> check_part(const Part& p, const NamespaceId& ns, bool verify_signatures = true);

// Reads the next page of an outgoing items part: at most `limit` entries from the front of
// `out.range`, leaving out the excluded hashes. The page's range ends where the next page starts;
// `out.range` becomes the rest, and `done` tells that nothing is left.
Result<ItemsPart> next_page(ReplicaView& view, OutItems& out, std::size_t limit, bool& done);
// The same for wanted entries: at most `limit` of them, taken from the front of `out.hashes`.
Result<ItemsPart> next_page(ReplicaView& view, OutWanted& out, std::size_t limit, bool& done);

// A replica kept in memory: one document's entries in a map. For tests and fuzzing of the
// reconciliation; the stores use SQLite.
class MemoryReplica final : public ReplicaView {
public:
    Result<Fingerprint> fingerprint(const Range& r) override;
    Result<std::vector<Bound>> split(const Range& r, std::size_t parts) override;
    Result<std::vector<SignedEntry>> entries(const Range& r, std::size_t limit) override;
    Result<std::vector<base::Hash32>> hashes(const Range& r, std::size_t limit) override;
    Result<bool> has(const base::Hash32& h) override;
    Result<std::vector<SignedEntry>> entries_by_hash(const std::vector<base::Hash32>& hs) override;
    Result<InsertOutcome> insert(const SignedEntry& e) override;

    std::size_t size() const { return by_id_.size(); }
    // Every entry, ascending by (key, author).
    std::vector<SignedEntry> all() const;

private:
    const HashIndex& index();
    std::map<std::pair<base::Bytes, AuthorId>, SignedEntry> by_id_;
    std::map<base::Hash32, SignedEntry> by_hash_;
    std::optional<HashIndex> index_;
};

}  // namespace docs
