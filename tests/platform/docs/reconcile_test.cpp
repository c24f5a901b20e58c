/*
 * Tests range-based reconciliation of two replicas, from the arithmetic of fingerprints and bounds
 * up to whole exchanges and peers that break the rules. Entries are ordered by hash; a range is
 * compared by the sum and count of the hashes in it, and ranges that differ are split or their
 * contents listed. The convergence tests fill two MemoryReplica objects, let drive pass messages
 * between them through the codec, and check that both end alike. The tests of refusals skip drive
 * and hand parts straight to check_part or to a Reconciler.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "docs_test_util.h"

using namespace docs_test;
using docs::Bound;
using docs::Fingerprint;
using docs::MemoryReplica;
using docs::Range;

namespace {

// The given bytes come first and the rest are zero; head must not exceed 32 bytes, as copy does
// not check.
base::Hash32 hash_of(std::initializer_list<std::uint8_t> head) {
    base::Hash32 h{};
    std::copy(head.begin(), head.end(), h.begin());
    return h;
}

// A failed ASSERT in here ends only fill, not the test that called it, so the test would go on
// with a partly filled replica.
void fill(MemoryReplica& r, const std::vector<docs::SignedEntry>& es) {
    for (const auto& e : es) ASSERT_TRUE(r.insert(e).has_value());
}

// Equal entry lists, reported by size and first difference rather than by dumping both.
testing::AssertionResult same(const std::vector<docs::SignedEntry>& got, const std::vector<docs::SignedEntry>& want) {
    if (got.size() != want.size())
        return testing::AssertionFailure() << got.size() << " entries, expected " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i]))
            return testing::AssertionFailure() << "entry " << i << " (key "
                                               << std::string(got[i].entry.key.begin(), got[i].entry.key.end())
                                               << ") differs";
    return testing::AssertionSuccess();
}

// The newest-wins union of both sides, as each side must end up.
std::vector<docs::SignedEntry> union_of(MemoryReplica& a, MemoryReplica& b) {
    // Both sides go into a third replica, so insert's own conflict rule picks the winner for a key
    // held twice, and the expected result rests on that rule.
    MemoryReplica u;
    for (const auto& e : a.all()) (void)u.insert(e);
    for (const auto& e : b.all()) (void)u.insert(e);
    return u.all();
}

// Reconciles `a` (starting) with `b` and checks that both hold the newest-wins union.
void expect_converge(MemoryReplica& a, MemoryReplica& b, const docs::NamespaceId& ns, docs::ReconcileConfig cfg = {}) {
    // Taken before drive runs, because the exchange changes both replicas.
    const auto expected = union_of(a, b);
    drive(a, b, ns, cfg);
    EXPECT_TRUE(same(a.all(), expected));
    EXPECT_TRUE(same(b.all(), expected));
}

// Entries "k<first>" .. of `w`, at timestamp `ts`, with content naming the side.
std::vector<docs::SignedEntry> run_of(const Writer& w, int first, int count, std::uint64_t ts,
                                      std::string_view side = "x") {
    std::vector<docs::SignedEntry> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(w.entry("k" + std::to_string(i), ts, std::string(side) + std::to_string(i)));
    return out;
}

}  // namespace

TEST(Fingerprint, SumDoesNotDependOnOrderAndWrapsModulo2To256) {
    base::Hash32 ones{};
    ones.fill(0xff);
    // Byte 0 is the least significant: 0xff + 2 = 0x101 leaves 1 there and carries, the carry
    // turns each further 0xff into 0, and the last one drops out.
    const auto two = hash_of({2});
    Fingerprint a, b;
    a.add(ones);
    a.add(two);
    b.add(two);
    b.add(ones);
    EXPECT_EQ(a, b);
    // (2^256 - 1) + 2 = 1 modulo 2^256.
    EXPECT_EQ(a.sum_bytes(), hash_of({1}));
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.minus(b), Fingerprint{});
    Fingerprint only_two;
    only_two.add(two);
    // The subtraction wraps as well: 1 - 2 gives 2^256 - 1, the value still in the sum.
    EXPECT_EQ(a.minus(only_two).sum_bytes(), ones);
    EXPECT_EQ(Fingerprint::from_parts(a.count, a.sum_bytes()), a);
}

TEST(Bound, TheShortestBoundBetweenTwoHashesSeparatesThem) {
    // len is the expected length of the bound: the shortest prefix of at that sorts above below.
    // In the second case 0x10 alone sorts before both hashes, so the next byte, 0x00 against 0x01,
    // is needed and the length is 2.
    struct Case {
        base::Hash32 below, at;
        std::size_t len;
    } cases[] = {
        {hash_of({0x10}), hash_of({0x20}), 1},
        {hash_of({0x10, 0x00, 0x05}), hash_of({0x10, 0x01}), 2},
        {hash_of({0xab, 0xcd, 0xef, 0x00}), hash_of({0xab, 0xcd, 0xef, 0x01}), 4},
    };
    for (const auto& c : cases) {
        const Bound b = docs::bound_between(c.below, c.at);
        EXPECT_EQ(b.len, c.len);
        // Ranges include their lower bound and exclude the upper, so at falls into the right range
        // only.
        const Range left{Bound{}, b}, right{b, std::nullopt};
        EXPECT_TRUE(left.contains(c.below));
        EXPECT_FALSE(left.contains(c.at));
        EXPECT_TRUE(right.contains(c.at));
        EXPECT_FALSE(right.contains(c.below));
    }
    // A bound that is a proper prefix of a hash sorts before it.
    const Range from_prefix{Bound::of(std::vector<std::uint8_t>{0x10}), Bound::of(std::vector<std::uint8_t>{0x11})};
    EXPECT_TRUE(from_prefix.contains(hash_of({0x10})));
    EXPECT_TRUE(from_prefix.contains(hash_of({0x10, 0xff})));
    EXPECT_FALSE(from_prefix.contains(hash_of({0x11})));
    EXPECT_FALSE((Range{Bound::of(std::vector<std::uint8_t>{5}), Bound::of(std::vector<std::uint8_t>{5})}.valid()));
    EXPECT_TRUE(Range::all().valid());
}

TEST(HashIndex, SplitCutsARangeIntoNonEmptyAscendingPartsThatAddUp) {
    std::vector<base::Hash32> hashes;
    std::mt19937 rng(7);
    // The set drops duplicates and sorts, which the positions used on hashes below depend on; the
    // fixed seed above gives the same hashes on each run.
    std::set<base::Hash32> seen;
    for (int i = 0; seen.size() < 1000; ++i) {
        base::Hash32 h{};
        for (auto& b : h) b = static_cast<std::uint8_t>(rng());
        seen.insert(h);
        // Some neighbours share all but their last bit.
        if (i % 10 == 0) {
            // Flipping the lowest bit of the last byte makes a pair that only a full 32-byte bound
            // can separate.
            h[31] ^= 1;
            seen.insert(h);
        }
    }
    hashes.assign(seen.begin(), seen.end());
    docs::HashIndex idx(hashes);
    // The cuts fall between positions 99 and 100 and between 899 and 900, so the range holds
    // positions 100 to 899, which is 800 hashes.
    const Range r{docs::bound_between(hashes[99], hashes[100]), docs::bound_between(hashes[899], hashes[900])};
    ASSERT_EQ(idx.fingerprint(r).count, 800u);
    // Cutting 800 hashes into 800 parts forces one hash into each; 3 parts do not divide evenly,
    // and 800 / 3 + 1 allows at most 267 per part.
    for (std::size_t parts : {2u, 3u, 16u, 800u}) {
        const auto bounds = idx.split(r, parts);
        ASSERT_EQ(bounds.size(), parts - 1);
        Fingerprint rest = idx.fingerprint(r);
        Bound lo = r.lo;
        // bounds holds only the inner cuts, so the loop runs once more than its size and the last
        // part ends at r.hi.
        for (std::size_t i = 0; i <= bounds.size(); ++i) {
            const Range sub{lo, i < bounds.size() ? std::optional<Bound>(bounds[i]) : r.hi};
            ASSERT_TRUE(sub.valid());
            const auto fp = idx.fingerprint(sub);
            EXPECT_GE(fp.count, 1u);
            EXPECT_LE(fp.count, 800 / parts + 1);
            rest = rest.minus(fp);
            if (i < bounds.size()) lo = bounds[i];
        }
        // The parts' fingerprints add up to the whole range's.
        EXPECT_EQ(rest, Fingerprint{});
    }
}

TEST(Reconcile, BothSidesEndWithTheNewestWinsUnion) {
    Writer w;
    Writer w2;
    w2.author = key_from(3);
    struct Case {
        const char* name;
        std::vector<docs::SignedEntry> a, b;
    };
    std::vector<Case> cases;
    cases.push_back({"both empty", {}, {}});
    cases.push_back({"starter empty", {}, run_of(w, 0, 300, 10)});
    cases.push_back({"answerer empty", run_of(w, 0, 300, 10), {}});
    cases.push_back({"identical", run_of(w, 0, 500, 10), run_of(w, 0, 500, 10)});
    {
        // a holds k0 to k549 and b only k0 to k399, plus 150 by the second author, so each side
        // lacks 150 entries of the other's.
        auto a = run_of(w, 0, 550, 10);
        auto b = run_of(w, 0, 400, 10);
        auto b_only = run_of(w2, 0, 150, 10);
        b.insert(b.end(), b_only.begin(), b_only.end());
        cases.push_back({"diverged", std::move(a), std::move(b)});
    }
    {
        // The same keys of one author written on both sides: a newer for the first half, b for the
        // second, and equal timestamps for a few (the larger content hash wins).
        auto a = run_of(w, 0, 100, 20, "a");
        auto a2 = run_of(w, 100, 100, 10, "a");
        auto b = run_of(w, 0, 100, 10, "b");
        auto b2 = run_of(w, 100, 100, 20, "b");
        auto a3 = run_of(w, 200, 10, 30, "a");
        auto b3 = run_of(w, 200, 10, 30, "b");
        a.insert(a.end(), a2.begin(), a2.end());
        a.insert(a.end(), a3.begin(), a3.end());
        b.insert(b.end(), b2.begin(), b2.end());
        b.insert(b.end(), b3.begin(), b3.end());
        cases.push_back({"conflicting writes to the same keys", std::move(a), std::move(b)});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryReplica a, b;
        fill(a, c.a);
        fill(b, c.b);
        expect_converge(a, b, w.id());
    }
}

TEST(Reconcile, ConflictingWritesKeepTheNewerRecordOnBothSides) {
    Writer w;
    MemoryReplica a, b;
    fill(a, {w.entry("room/name", 100, "old")});
    fill(b, {w.entry("room/name", 200, "new")});
    // The side with the old record starts, so the newer one has to travel back to it from the
    // answering side.
    drive(a, b, w.id());
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.all()[0].entry.record.timestamp, 200u);
    EXPECT_TRUE(same(b.all(), a.all()));
}

TEST(Reconcile, TenDifferencesInTenThousandTakeFewRoundTripsAndLittleTraffic) {
    Writer w;
    MemoryReplica a, b;
    auto common = run_of(w, 0, 10'000, 10);
    fill(a, common);
    fill(b, common);
    // These numbers lie above the shared k0 to k9999, so nothing conflicts and the union has
    // 10,000 + 5 + 5 entries.
    fill(a, run_of(w, 20'000, 5, 10, "a"));
    fill(b, run_of(w, 30'000, 5, 10, "b"));
    const auto st = drive(a, b, w.id());
    EXPECT_EQ(a.size(), 10'010u);
    EXPECT_TRUE(same(a.all(), b.all()));
    EXPECT_LE(st.round_trips, 4u);
    // Listing all 10,000 hashes at 32 bytes each would take 320,000 bytes, so this limit holds
    // only if matching ranges are settled without listing them.
    EXPECT_LT(st.bytes_a_to_b, 16u * 1024);
    EXPECT_LT(st.bytes_b_to_a, 16u * 1024);
    EXPECT_EQ(st.stored_a, 5u);
    EXPECT_EQ(st.stored_b, 5u);
}

TEST(Reconcile, ConvergesWhenThePartBudgetRunsOut) {
    // A budget far too small for the differences: ranges that cannot be split are sent whole.
    docs::ReconcileConfig cfg;
    cfg.split_factor = 4;
    cfg.small_range = 2;
    cfg.max_fingerprints = 12;
    Writer w;
    Writer w2;
    w2.author = key_from(3);
    MemoryReplica a, b;
    fill(a, run_of(w, 0, 1500, 10));
    fill(b, run_of(w, 500, 1500, 10));
    fill(b, run_of(w2, 0, 300, 10));
    expect_converge(a, b, w.id(), cfg);
}

TEST(Reconcile, RandomReplicasConverge) {
    Writer w;
    std::vector<docs::SignedEntry> pool = run_of(w, 0, 400, 10, "p");
    auto newer = run_of(w, 0, 400, 11, "q");
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        MemoryReplica a, b;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            // One draw per key decides who holds it: a alone, b alone, both alike, a with the old
            // and b with the newer record, or nobody.
            switch (rng() % 5) {
                case 0: (void)a.insert(pool[i]); break;
                case 1: (void)b.insert(pool[i]); break;
                case 2: (void)a.insert(pool[i]); (void)b.insert(pool[i]); break;
                case 3: (void)a.insert(pool[i]); (void)b.insert(newer[i]); break;
                default: break;
            }
        }
        docs::ReconcileConfig cfg;
        // Seeds 1 to 6 give split factors 3, 4, 5, 6, 2, 3 and small ranges 1, 2, 3, 0, 1, 2, so a
        // small range of zero is tried too.
        cfg.split_factor = 2 + seed % 5;
        cfg.small_range = seed % 4;
        expect_converge(a, b, w.id(), cfg);
    }
}

TEST(Reconcile, CheckPartRefusesWhatAPeerMustNotSend) {
    Writer w;
    auto good = w.entry("k", 1);
    // The first byte of this hash decides which range leaves the entry out further down: 0x3c
    // gives everything from 0x3d up, while 0xff, where adding one would not fit a byte, gives
    // everything below 0xff.
    const auto h = docs::entry_hash(good.entry);
    auto forged_author = good;
    forged_author.author_signature[0] ^= 1;
    auto forged_ns = good;
    forged_ns.namespace_signature[63] ^= 0x80;
    auto changed = good;
    changed.entry.record.timestamp = 2;
    Writer other;
    other.ns = key_from(9);
    auto foreign = other.entry("k", 1);
    // This entry and the next are one over their limit and signed afterwards, so their signatures
    // match and the limit is what must refuse them.
    auto long_key = w.entry(std::string(docs::kMaxKeyLength + 1, 'x'), 1);
    docs::Entry huge{w.id(), w.author.public_key(), bytes("k"), docs::Record{{}, docs::kMaxContentLength + 1, 1}};
    auto too_large = docs::sign_entry(huge, w.ns, w.author);

    // A valid range that leaves the entry out.
    const Range elsewhere = h[0] < 0xff ? Range{Bound::of(std::vector<std::uint8_t>{std::uint8_t(h[0] + 1)}), std::nullopt}
                                        : Range{Bound{}, Bound::of(std::vector<std::uint8_t>{0xff})};
    auto items = [](Range r, docs::SignedEntry e) { return docs::Part(docs::ItemsPart{r, false, {std::move(e)}}); };
    struct Case {
        const char* name;
        docs::Part part;
        docs::ErrorKind kind;
    } cases[] = {
        {"forged author signature", items(Range::all(), forged_author), docs::ErrorKind::InvalidEntry},
        {"forged document signature", items(Range::all(), forged_ns), docs::ErrorKind::InvalidEntry},
        {"record changed after signing", items(Range::all(), changed), docs::ErrorKind::InvalidEntry},
        {"entry of another document", items(Range::all(), foreign), docs::ErrorKind::InvalidEntry},
        {"key too long", items(Range::all(), long_key), docs::ErrorKind::InvalidEntry},
        {"content claimed too large", items(Range::all(), too_large), docs::ErrorKind::InvalidEntry},
        {"entry outside its range", items(elsewhere, good), docs::ErrorKind::Protocol},
        {"hash outside its range", docs::Part(docs::HashesPart{elsewhere, {h}}), docs::ErrorKind::Protocol},
        {"too many hashes", docs::Part(docs::WantPart{std::vector<base::Hash32>(docs::kMaxHashesPerPart + 1)}),
         docs::ErrorKind::Protocol},
        {"reversed range",
         docs::Part(docs::FingerprintPart{Range{Bound::of(std::vector<std::uint8_t>{9}),
                                                Bound::of(std::vector<std::uint8_t>{8})},
                                          {}}),
         docs::ErrorKind::Protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = docs::check_part(c.part, w.id());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
    }
    // The same entry unaltered passes, which shows that the refusals above come from the changes.
    EXPECT_TRUE(docs::check_part(items(Range::all(), good), w.id()).has_value());
}

TEST(Reconcile, APeerAskingForTooMuchOrTalkingTooLongIsRefused) {
    docs::ReconcileConfig cfg;
    cfg.max_fingerprints = 3;
    cfg.max_rounds = 2;
    MemoryReplica view;
    docs::Reconciler r(view, cfg);
    std::vector<docs::SignedEntry> stored;
    // The i-th of 2^24 ranges that do not overlap.
    auto slice = [](std::uint32_t i) {
        // The number goes in with its high byte first, so bounds sort as numbers do: slice(1) runs
        // from 00 00 01 up to 00 00 02.
        auto b = [](std::uint32_t n) {
            return Bound::of(std::vector<std::uint8_t>{std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        };
        return Range{b(i), b(i + 1)};
    };
    // The ranges must be disjoint, since an overlap is refused with the same Protocol error and
    // would hide which rule was hit. With max_fingerprints at 3, slices 0 to 2 pass and the fourth
    // part is refused.
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(r.receive(docs::FingerprintPart{slice(i), {}}, stored));
    auto over = r.receive(docs::FingerprintPart{slice(3), {}}, stored);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, docs::ErrorKind::Protocol);

    // A new Reconciler starts with fresh counts. Items sent with have_local false ask for an
    // answer and are held to kMaxAskingItems.
    docs::Reconciler asker(view, cfg);
    for (std::uint32_t i = 0; i < docs::kMaxAskingItems; ++i)
        ASSERT_TRUE(asker.receive(docs::ItemsPart{slice(i), false, {}}, stored));
    auto too_many = asker.receive(docs::ItemsPart{slice(docs::kMaxAskingItems), false, {}}, stored);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, docs::ErrorKind::Protocol);
    // Items that ask for nothing are not counted.
    EXPECT_TRUE(asker.receive(docs::ItemsPart{Range::all(), true, {}}, stored));

    // With max_rounds at 2 the third finished message is refused, even though none of them carried
    // a part.
    docs::Reconciler talker(view, cfg);
    ASSERT_TRUE(talker.finish_message());
    ASSERT_TRUE(talker.finish_message());
    auto third = talker.finish_message();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind, docs::ErrorKind::Protocol);
}

TEST(Reconcile, RangesThatAskForAnAnswerMayNotOverlapWithinAMessage) {
    // Each range a peer asks about is answered from everything we hold in it: asking about one
    // range twice in a message would have the same entries sent twice (a few bytes in, the whole
    // document out, as often as the peer repeats it).
    Writer w;
    MemoryReplica view;
    fill(view, run_of(w, 0, 50, 10));
    // low and high split the hash space at 0x80 and only touch; middle, from 0x40 to 0xc0,
    // overlaps both.
    const Range low{Bound{}, Bound::of(std::vector<std::uint8_t>{0x80})};
    const Range high{Bound::of(std::vector<std::uint8_t>{0x80}), std::nullopt};
    const Range middle{Bound::of(std::vector<std::uint8_t>{0x40}), Bound::of(std::vector<std::uint8_t>{0xc0})};
    using Make = docs::Part (*)(const Range&);
    struct Kind {
        const char* name;
        Make make;
    } kinds[] = {
        {"hashes", [](const Range& r) { return docs::Part(docs::HashesPart{r, {}}); }},
        {"fingerprint", [](const Range& r) { return docs::Part(docs::FingerprintPart{r, {}}); }},
        {"items", [](const Range& r) { return docs::Part(docs::ItemsPart{r, false, {}}); }},
    };
    // All nine pairs are tried, because the rule holds across kinds: a hashes part for low must
    // also bar a later fingerprint for it.
    for (const auto& first : kinds)
        for (const auto& second : kinds) {
            SCOPED_TRACE(std::string(first.name) + " then " + second.name);
            docs::Reconciler r(view);
            std::vector<docs::SignedEntry> stored;
            // Ranges that touch do not overlap.
            ASSERT_TRUE(r.receive(first.make(low), stored));
            ASSERT_TRUE(r.receive(second.make(high), stored));
            for (const auto& again : {low, high, middle, Range::all()}) {
                auto twice = r.receive(second.make(again), stored);
                ASSERT_FALSE(twice);
                EXPECT_EQ(twice.error().kind, docs::ErrorKind::Protocol);
            }
            // Items that ask for nothing may cover anything, and the next message starts afresh.
            EXPECT_TRUE(r.receive(docs::ItemsPart{Range::all(), true, {}}, stored));
            ASSERT_TRUE(r.finish_message());
            EXPECT_TRUE(r.receive(second.make(Range::all()), stored));
        }
}

TEST(Reconcile, WantedEntriesAreSentOnceAndOnlyAsManyAsWereListed) {
    // A peer asks by hash only for entries we listed: at most small_range per listed range, one
    // listed range per fingerprint of its message.
    docs::ReconcileConfig cfg;
    // Four fingerprints times two listed entries allow at most 4 * 2 = 8 wanted hashes.
    cfg.max_fingerprints = 4;
    cfg.small_range = 2;
    Writer w;
    MemoryReplica view;
    const auto es = run_of(w, 0, 20, 10);
    fill(view, es);
    std::vector<base::Hash32> hs;
    for (const auto& e : es) hs.push_back(docs::entry_hash(e.entry));

    // The same hash asked for again and again brings its entry once.
    docs::Reconciler r(view, cfg);
    std::vector<docs::SignedEntry> stored;
    ASSERT_TRUE(r.receive(docs::WantPart{std::vector<base::Hash32>(4, hs[0])}, stored));
    ASSERT_TRUE(r.receive(docs::WantPart{{hs[0], hs[1]}}, stored));
    auto reply = r.finish_message();
    ASSERT_TRUE(reply);
    auto frames = to_frames(view, std::move(*reply)).value();
    // A multiset keeps repeats, so an entry sent twice would raise the size to 3; a set would hide
    // it.
    std::multiset<base::Hash32> sent;
    for (const auto& f : frames)
        for (const auto& p : f.parts)
            if (const auto* items = std::get_if<docs::ItemsPart>(&p))
                for (const auto& e : items->entries) sent.insert(docs::entry_hash(e.entry));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.count(hs[0]), 1u);
    EXPECT_EQ(sent.count(hs[1]), 1u);

    // More than could have been listed is a peer fault.
    docs::Reconciler greedy(view, cfg);
    // 5 + 3 reaches the limit of 8 exactly; the ninth hash, in a part of its own, is refused.
    ASSERT_TRUE(greedy.receive(docs::WantPart{{hs.begin(), hs.begin() + 5}}, stored));
    ASSERT_TRUE(greedy.receive(docs::WantPart{{hs.begin() + 5, hs.begin() + 8}}, stored));
    auto over = greedy.receive(docs::WantPart{{hs[8]}}, stored);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, docs::ErrorKind::Protocol);
}
