/*
 * Brings two replicas of a document to the same entries by comparing sums over ranges of entry
 * hashes and narrowing down the ranges that differ. Each incoming part goes through check_part and
 * then Reconciler::receive, which stores entries and queues answers; finish_message compares the
 * queued fingerprints and hands over the reply. Entries leave as OutItems or OutWanted,
 * descriptions that next_page turns into pages read from the view. Reconciler's per-message state
 * is cleared by finish_message, so it must end every message before the next one's parts arrive.
 * HashIndex answers range questions from prefix sums, and MemoryReplica is a view built on it.
 */
#include "platform/docs/reconcile.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/try.h"

namespace docs {

namespace {

// The smallest 32-byte value at or after a bound: the bound's bytes padded with zeros.
base::Hash32 floor_hash(const Bound& b) {
    // Zero padding lets plain 32-byte comparisons stand in for comparing with the bound's own
    // bytes: bound 12 becomes 12 00 .. 00, and every hash starting with 12 is at or above it.
    // Bounds 12 and 12 00 differ but share this floor, so no hash lies between them.
    base::Hash32 h{};
    std::copy_n(b.bytes.begin(), b.len, h.begin());
    return h;
}

}  // namespace

// ---- Fingerprint --------------------------------------------------------------------------------

void Fingerprint::add(const base::Hash32& h) {
    unsigned __int128 carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t limb = 0;
        for (std::size_t b = 0; b < 8; ++b) limb |= std::uint64_t(h[8 * i + b]) << (8 * b);
        // Two limbs and a carry add up to at most 2^65 - 1, so the carry is 0 or 1. The carry out
        // of the last limb is dropped, which is the reduction modulo 2^256.
        const unsigned __int128 s = static_cast<unsigned __int128>(sum[i]) + limb + carry;
        sum[i] = static_cast<std::uint64_t>(s);
        carry = s >> 64;
    }
    ++count;
}

Fingerprint Fingerprint::minus(const Fingerprint& o) const {
    Fingerprint r;
    r.count = count - o.count;
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t a = sum[i];
        const std::uint64_t b = o.sum[i];
        const std::uint64_t d = a - b - borrow;
        // Equal limbs borrow as well when the limb below did: 5 - 5 - 1 wraps to 2^64 - 1 and
        // takes one from the next limb.
        borrow = (a < b || (a == b && borrow)) ? 1 : 0;
        r.sum[i] = d;
    }
    return r;
}

// Shifts fix the byte order whatever the host's is; from_parts reads the same layout back.
std::array<std::uint8_t, 32> Fingerprint::sum_bytes() const {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(sum[i] >> (8 * b));
    return out;
}

Fingerprint Fingerprint::from_parts(std::uint64_t count, std::span<const std::uint8_t, 32> bytes) {
    Fingerprint f;
    f.count = count;
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t b = 0; b < 8; ++b) f.sum[i] |= std::uint64_t(bytes[8 * i + b]) << (8 * b);
    return f;
}

// ---- Bound and Range ----------------------------------------------------------------------------

Bound Bound::of(std::span<const std::uint8_t> b) {
    Bound r;
    // Clipped before it is narrowed to a byte: a size of 256 would otherwise turn into length 0.
    r.len = static_cast<std::uint8_t>(std::min<std::size_t>(b.size(), 32));
    std::copy_n(b.begin(), r.len, r.bytes.begin());
    return r;
}

std::strong_ordering Bound::operator<=>(const Bound& o) const {
    const auto a = view();
    const auto b = o.view();
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

bool Range::contains(const base::Hash32& h) const {
    if (h < floor_hash(lo)) return false;
    return !hi || h < floor_hash(*hi);
}

// Compares the bounds' bytes, not their floors, so lo 12 with hi 12 00 passes although it holds no
// hash; claim lets such a range through without recording it.
bool Range::valid() const { return !hi || lo < *hi; }

bool asks_reply(const Part& p) {
    if (const auto* items = std::get_if<ItemsPart>(&p)) return !items->have_local;
    return true;
}

// OutWanted is sent as an items part with have_local set, so it asks for nothing.
bool asks_reply(const OutPart& p) {
    if (const auto* items = std::get_if<OutItems>(&p)) return !items->have_local;
    return !std::holds_alternative<OutWanted>(p);
}

// Keeps `at` up to and including the first byte that differs: for 12 34 .. and 12 50 .. one byte
// is common and the bound is 12 50. Short bounds keep the split ranges small to send.
Bound bound_between(const base::Hash32& below, const base::Hash32& at) {
    std::size_t common = 0;
    while (common < at.size() && below[common] == at[common]) ++common;
    return Bound::of(std::span<const std::uint8_t>(at.data(), std::min<std::size_t>(common + 1, at.size())));
}

// ---- HashIndex ----------------------------------------------------------------------------------

HashIndex::HashIndex(std::vector<base::Hash32> sorted) : hashes_(std::move(sorted)) {
    // One element more than hashes_: prefix_[0] is the zero fingerprint, so a range starting at
    // index 0 subtracts nothing and an empty list still has an element to read.
    prefix_.reserve(hashes_.size() + 1);
    Fingerprint acc;
    prefix_.push_back(acc);
    for (const auto& h : hashes_) {
        acc.add(h);
        prefix_.push_back(acc);
    }
}

std::pair<std::size_t, std::size_t> HashIndex::locate(const Range& r) const {
    const auto first = std::lower_bound(hashes_.begin(), hashes_.end(), floor_hash(r.lo));
    auto last = hashes_.end();
    if (r.hi) last = std::lower_bound(hashes_.begin(), hashes_.end(), floor_hash(*r.hi));
    // A reversed range becomes an empty one, so j - i in the callers cannot wrap.
    if (last < first) last = first;
    return {static_cast<std::size_t>(first - hashes_.begin()), static_cast<std::size_t>(last - hashes_.begin())};
}

Fingerprint HashIndex::fingerprint(const Range& r) const {
    const auto [i, j] = locate(r);
    // The first j hashes minus the first i leaves exactly those of the range. Wrapping subtraction
    // undoes the wrapping sum, and i == j gives the zero fingerprint.
    return prefix_[j].minus(prefix_[i]);
}

std::vector<Bound> HashIndex::split(const Range& r, std::size_t parts) const {
    const auto [i, j] = locate(r);
    const std::size_t n = j - i;
    std::vector<Bound> bounds;
    // With at least `parts` hashes the cut positions below all differ and lie after i, so no piece
    // is empty and hashes_[p - 1] is inside the range.
    if (parts < 2 || n < parts) return bounds;
    bounds.reserve(parts - 1);
    for (std::size_t m = 1; m < parts; ++m) {
        // Multiplying before dividing spreads the remainder: 10 hashes in 4 parts cut at 2, 5 and
        // 7, giving pieces of 2, 3, 2 and 3.
        const std::size_t p = i + n * m / parts;
        bounds.push_back(bound_between(hashes_[p - 1], hashes_[p]));
    }
    return bounds;
}

std::vector<base::Hash32> HashIndex::hashes(const Range& r, std::size_t limit) const {
    const auto [i, j] = locate(r);
    // The limit is applied to the count before i is added, so a huge limit cannot overflow.
    const auto end = i + std::min(j - i, limit);
    return {hashes_.begin() + static_cast<std::ptrdiff_t>(i), hashes_.begin() + static_cast<std::ptrdiff_t>(end)};
}

bool HashIndex::has(const base::Hash32& h) const { return std::binary_search(hashes_.begin(), hashes_.end(), h); }

// ---- Reconciler ---------------------------------------------------------------------------------

Reconciler::Reconciler(ReplicaView& view, ReconcileConfig cfg) : view_(view), cfg_(cfg) {
    // Smaller values would let two one-entry ranges echo each other for ever.
    cfg_.split_factor = std::max<std::size_t>(cfg_.split_factor, 2);
    cfg_.small_range = std::max<std::size_t>(cfg_.small_range, 1);
}

Result<std::vector<OutPart>> Reconciler::open() {
    // An empty replica opens too: its count of 0 makes a peer that holds entries send them all.
    auto fp = view_.fingerprint(Range::all());
    if (!fp) return tl::unexpected(fp.error());
    std::vector<OutPart> out;
    out.push_back(FingerprintPart{Range::all(), *fp});
    return out;
}

// The recorded ranges are non-empty and disjoint, so only the two neighbours of a new one can
// overlap it. With [10, 20) recorded, [20, 30) is accepted, while [15, 25) and a second [10, 20)
// are refused because the earlier range ends after their start.
Result<void> Reconciler::claim(const Range& r) {
    const auto lo = floor_hash(r.lo);
    const std::optional<base::Hash32> hi = r.hi ? std::optional(floor_hash(*r.hi)) : std::nullopt;
    if (hi && *hi <= lo) return {};  // holds no hash
    // First range starting strictly after lo; one starting exactly at lo is therefore the
    // predecessor and is caught by reaches_into.
    auto next = asked_.upper_bound(lo);
    const bool ends_after_next_starts = next != asked_.end() && (!hi || next->first < *hi);
    bool reaches_into = false;
    if (next != asked_.begin()) {
        const auto& prev = *std::prev(next);
        reaches_into = !prev.second || *prev.second > lo;
    }
    if (ends_after_next_starts || reaches_into)
        return fail(ErrorKind::Protocol, "a message asks about overlapping ranges");
    asked_.emplace_hint(next, lo, hi);
    return {};
}

// Fingerprints and wanted hashes are only collected here. finish_message answers them once all
// parts are in, so its comparison already counts the entries this message brought.
Result<void> Reconciler::receive(Part part, std::vector<SignedEntry>& stored) {
    // Every range asked about is answered from all we hold there: each may be asked about once.
    if (const auto* fp = std::get_if<FingerprintPart>(&part)) {
        KELU_TRY(claim(fp->range));
    } else if (const auto* listed = std::get_if<HashesPart>(&part)) {
        KELU_TRY(claim(listed->range));
    } else if (const auto* items = std::get_if<ItemsPart>(&part); items && !items->have_local) {
        KELU_TRY(claim(items->range));
    }
    if (auto* fp = std::get_if<FingerprintPart>(&part)) {
        if (pending_.size() >= cfg_.max_fingerprints)
            return fail(ErrorKind::Protocol, fmt::format("more than {} fingerprints in a message", cfg_.max_fingerprints));
        pending_.push_back(std::move(*fp));
        return {};
    }
    // Fingerprints have returned above and have their own limit; items marked have_local are not
    // counted.
    if (asks_reply(part) && ++asking_items_ > kMaxAskingItems)
        return fail(ErrorKind::Protocol, fmt::format("more than {} parts ask for entries", kMaxAskingItems));
    if (auto* want = std::get_if<WantPart>(&part)) {
        // A peer asks only for hashes we listed: few per range, one range per fingerprint it sent.
        const std::size_t listable = cfg_.max_fingerprints * cfg_.small_range;
        // Repeats count too, since they are removed only in finish_message. The default limit is
        // 16384 * 8 = 131072 hashes.
        if (wanted_.size() + want->hashes.size() > listable)
            return fail(ErrorKind::Protocol, fmt::format("more than {} hashes asked for in a message", listable));
        wanted_.insert(wanted_.end(), want->hashes.begin(), want->hashes.end());
        return {};
    }
    if (auto* listed = std::get_if<HashesPart>(&part)) {
        auto& hs = listed->hashes;
        // next_page finds excluded hashes by binary search, so the list must be sorted. Dropping
        // repeats also keeps a hash from being asked for twice or charged twice to excluded_.
        std::sort(hs.begin(), hs.end());
        hs.erase(std::unique(hs.begin(), hs.end()), hs.end());
        std::vector<base::Hash32> wanted;
        for (const auto& h : hs) {
            auto here = view_.has(h);
            if (!here) return tl::unexpected(here.error());
            if (!*here) wanted.push_back(h);
        }
        // What the list lacks goes back; what we lack is asked for.
        std::vector<base::Hash32> exclude;
        // Runs after the loop above because it moves hs away. Past the budget the list stays empty
        // and the whole range is sent; the peer's insert then reports Same for what it already
        // has.
        if (excluded_ + hs.size() <= kMaxExcludedHashes) {
            excluded_ += hs.size();
            exclude = std::move(hs);
        }
        reply_.push_back(OutItems{listed->range, true, std::move(exclude)});
        if (!wanted.empty()) reply_.push_back(WantPart{std::move(wanted)});
        return {};
    }
    auto& items = std::get<ItemsPart>(part);
    std::vector<base::Hash32> received;
    // Without this list the reply would send the peer its own entries back, as they are in the
    // view by the time it is read.
    const bool exclude = !items.have_local && excluded_ + items.entries.size() <= kMaxExcludedHashes;
    if (exclude) received.reserve(items.entries.size());
    for (auto& e : items.entries) {
        auto r = view_.insert(e);
        if (!r) return tl::unexpected(r.error());
        // The hash must be taken before the entry is moved into `stored`. It is recorded whatever
        // insert decided, because the peer has the entry in each case.
        if (exclude) received.push_back(entry_hash(e.entry));
        if (docs::stored(*r)) stored.push_back(std::move(e));
    }
    if (!items.have_local) {
        std::sort(received.begin(), received.end());
        excluded_ += received.size();
        reply_.push_back(OutItems{items.range, true, std::move(received)});
    }
    return {};
}

Result<std::vector<OutPart>> Reconciler::finish_message() {
    // rounds_ is the one counter that is not reset below, so it bounds the whole session even if
    // the peer never stops asking.
    if (++rounds_ > cfg_.max_rounds)
        return fail(ErrorKind::Protocol, fmt::format("more than {} messages in one sync", cfg_.max_rounds));
    std::size_t out_fingerprints = 0;
    const std::size_t k = cfg_.split_factor;
    for (std::size_t idx = 0; idx < pending_.size(); ++idx) {
        const auto& in = pending_[idx];
        auto own = view_.fingerprint(in.range);
        if (!own) return tl::unexpected(own.error());
        // Fingerprints still waiting after this one. Each may need one outgoing fingerprint, and
        // the split test below keeps that room free.
        const std::size_t remaining = pending_.size() - idx - 1;
        // Equal ranges get no answer. Testing this before the zero count also keeps two sides that
        // are both empty here silent.
        if (*own == in.fingerprint) continue;
        if (in.fingerprint.count == 0) {
            // The peer has nothing here: everything of ours, no answer needed.
            reply_.push_back(OutItems{in.range, true, {}});
        } else if (own->count <= cfg_.small_range) {
            // We hold few here: list them, the peer answers with what the list lacks.
            auto hs = view_.hashes(in.range, cfg_.small_range);
            if (!hs) return tl::unexpected(hs.error());
            // If we hold nothing the list is empty, and the peer's answer is everything it has in
            // the range.
            reply_.push_back(HashesPart{in.range, std::move(*hs)});
        } else if (in.fingerprint.count <= cfg_.small_range) {
            // The peer holds few: our fingerprint makes it send them whole.
            reply_.push_back(FingerprintPart{in.range, *own});
            // Uses the same budget as split ranges. A peer with the same small_range finds its own
            // count small and answers with a list of its hashes.
            ++out_fingerprints;
        } else if (out_fingerprints + remaining + k <= cfg_.max_fingerprints) {
            // Our count is above small_range, hence at least 2, so there are two or more pieces
            // and never more pieces than entries, as split requires. 9 entries with a factor of 16
            // give 9 pieces of one entry. For the budget test: if all of 1024 ranges split by 16,
            // the last one sees 1023 * 16 + 0 + 16 = 16384 and still fits the default.
            auto bounds = view_.split(in.range, std::min<std::size_t>(k, own->count));
            if (!bounds) return tl::unexpected(bounds.error());
            Bound lo = in.range.lo;
            for (std::size_t b = 0; b <= bounds->size(); ++b) {
                // Each piece starts where the previous one ended and the last takes the original
                // end. The pieces cover the range without gaps, and the peer's claim sees no
                // overlap.
                Range sub{lo, b < bounds->size() ? std::optional<Bound>((*bounds)[b]) : in.range.hi};
                auto fp = view_.fingerprint(sub);
                if (!fp) return tl::unexpected(fp.error());
                reply_.push_back(FingerprintPart{sub, *fp});
                ++out_fingerprints;
                if (b < bounds->size()) lo = (*bounds)[b];
            }
        } else {
            // Too many ranges in flight to split further: send ours and let the peer answer.
            reply_.push_back(OutItems{in.range, false, {}});
        }
    }
    if (!wanted_.empty()) {
        // entries_by_hash may return an entry once per mention, so repeats have to go before the
        // hashes are handed on.
        std::sort(wanted_.begin(), wanted_.end());
        wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
        reply_.push_back(OutWanted{std::exchange(wanted_, {})});
    }
    pending_.clear();
    asking_items_ = 0;
    excluded_ = 0;
    asked_.clear();
    return std::exchange(reply_, {});
}

// Runs the comparisons before the signature check, so an entry of another document or outside the
// range is refused without verifying it. Limits on the number of fingerprints, asking parts and
// overlaps concern the whole message and are left to receive.
Result<void> check_part(const Part& p, const NamespaceId& ns, bool verify_signatures) {
    if (const auto* want = std::get_if<WantPart>(&p)) {
        if (want->hashes.size() > kMaxHashesPerPart) return fail(ErrorKind::Protocol, "too many hashes in a part");
        return {};
    }
    if (const auto* fp = std::get_if<FingerprintPart>(&p)) {
        if (!fp->range.valid()) return fail(ErrorKind::Protocol, "empty or reversed range");
        return {};
    }
    if (const auto* listed = std::get_if<HashesPart>(&p)) {
        if (!listed->range.valid()) return fail(ErrorKind::Protocol, "empty or reversed range");
        if (listed->hashes.size() > kMaxHashesPerPart) return fail(ErrorKind::Protocol, "too many hashes in a part");
        for (const auto& h : listed->hashes)
            if (!listed->range.contains(h)) return fail(ErrorKind::Protocol, "hash outside its range");
        return {};
    }
    const auto& items = std::get<ItemsPart>(p);
    if (!items.range.valid()) return fail(ErrorKind::Protocol, "empty or reversed range");
    for (const auto& e : items.entries) {
        if (e.entry.namespace_id != ns) return fail(ErrorKind::InvalidEntry, "entry of another document");
        // The hash is computed from the entry itself, so the range test covers the content that
        // will be stored.
        if (!items.range.contains(entry_hash(e.entry))) return fail(ErrorKind::Protocol, "entry outside its range");
        // The key and content length limits are part of verify_entry too, so a caller passing
        // false takes those over along with the signatures.
        if (!verify_signatures) continue;
        if (auto ok = verify_entry(e); !ok) return ok;
    }
    return {};
}

// `limit` must be at least 1, or the range would never advance. Excluded entries count towards it,
// so a page can be short or even empty while more follow: callers must go by `done`, not by the
// number of entries.
Result<ItemsPart> next_page(ReplicaView& view, OutItems& out, std::size_t limit, bool& done) {
    // One entry beyond the limit shows whether more follow and supplies the next page's start.
    // With limit 2 and hashes A, B, C the page covers [lo, C) and the rest begins at C.
    auto page = view.entries(out.range, limit + 1);
    if (!page) return tl::unexpected(page.error());
    ItemsPart part;
    part.have_local = out.have_local;
    std::size_t take = page->size();
    if (page->size() > limit) {
        take = limit;
        const Bound next = Bound::of(entry_hash((*page)[limit].entry));
        // Must read out.range.lo before the next line overwrites it.
        part.range = Range{out.range.lo, next};
        out.range.lo = next;
        done = false;
    } else {
        part.range = out.range;
        done = true;
    }
    part.entries.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
        auto& e = (*page)[i];
        if (!out.exclude.empty() && std::binary_search(out.exclude.begin(), out.exclude.end(), entry_hash(e.entry)))
            continue;
        part.entries.push_back(std::move(e));
    }
    return part;
}

Result<ItemsPart> next_page(ReplicaView& view, OutWanted& out, std::size_t limit, bool& done) {
    const std::size_t take = std::min(limit, out.hashes.size());
    std::vector<base::Hash32> now(out.hashes.begin(), out.hashes.begin() + static_cast<std::ptrdiff_t>(take));
    out.hashes.erase(out.hashes.begin(), out.hashes.begin() + static_cast<std::ptrdiff_t>(take));
    done = out.hashes.empty();
    // Entries replaced since the peer saw their hashes are not found, so the page may hold fewer
    // than `take`.
    auto found = view.entries_by_hash(now);
    if (!found) return tl::unexpected(found.error());
    // Wanted hashes can lie anywhere, hence the full range; have_local keeps it from being claimed
    // or answered by the receiver.
    return ItemsPart{Range::all(), true, std::move(*found)};
}

// ---- MemoryReplica ------------------------------------------------------------------------------

const HashIndex& MemoryReplica::index() {
    // Built on first use after a change. The map yields its keys ascending and without repeats, as
    // HashIndex demands. The returned reference is valid only until insert next stores something.
    if (!index_) {
        std::vector<base::Hash32> hashes;
        hashes.reserve(by_hash_.size());
        for (const auto& [h, e] : by_hash_) hashes.push_back(h);
        index_.emplace(std::move(hashes));
    }
    return *index_;
}

Result<Fingerprint> MemoryReplica::fingerprint(const Range& r) { return index().fingerprint(r); }

Result<std::vector<Bound>> MemoryReplica::split(const Range& r, std::size_t parts) { return index().split(r, parts); }

Result<std::vector<SignedEntry>> MemoryReplica::entries(const Range& r, std::size_t limit) {
    std::vector<SignedEntry> out;
    auto it = by_hash_.lower_bound(floor_hash(r.lo));
    const auto end = r.hi ? by_hash_.lower_bound(floor_hash(*r.hi)) : by_hash_.end();
    // The loop stops on meeting `end`, so the range's start must not lie past its end; ranges that
    // pass valid() satisfy this.
    for (; it != end && out.size() < limit; ++it) out.push_back(it->second);
    return out;
}

Result<std::vector<base::Hash32>> MemoryReplica::hashes(const Range& r, std::size_t limit) {
    return index().hashes(r, limit);
}

Result<bool> MemoryReplica::has(const base::Hash32& h) { return by_hash_.count(h) > 0; }

Result<std::vector<SignedEntry>> MemoryReplica::entries_by_hash(const std::vector<base::Hash32>& hs) {
    std::vector<SignedEntry> out;
    for (const auto& h : hs)
        if (auto it = by_hash_.find(h); it != by_hash_.end()) out.push_back(it->second);
    return out;
}

// Keeps by_id_ and by_hash_ holding the same entries, one per (key, author). Same and Older return
// before anything is touched, so the index survives them.
Result<InsertOutcome> MemoryReplica::insert(const SignedEntry& e) {
    auto id = std::make_pair(e.entry.key, e.entry.author);
    auto it = by_id_.find(id);
    InsertOutcome outcome = InsertOutcome::Inserted;
    if (it != by_id_.end()) {
        // Only the record is compared: an entry with the same record but other signatures leaves
        // the stored one in place.
        if (it->second.entry.record == e.entry.record) return InsertOutcome::Same;
        if (!is_newer(e.entry.record, it->second.entry.record)) return InsertOutcome::Older;
        // The old hash is computed from the stored entry, so this must come before by_id_.erase.
        // Left behind, the old entry would still be counted in fingerprints and sent to peers.
        by_hash_.erase(entry_hash(it->second.entry));
        by_id_.erase(it);
        outcome = InsertOutcome::Replaced;
    }
    by_hash_.emplace(entry_hash(e.entry), e);
    by_id_.emplace(std::move(id), e);
    index_.reset();
    return outcome;
}

std::vector<SignedEntry> MemoryReplica::all() const {
    std::vector<SignedEntry> out;
    out.reserve(by_id_.size());
    for (const auto& [id, e] : by_id_) out.push_back(e);
    return out;
}

}  // namespace docs
