/*
 * Checks the wire format of the sync frames: what encode_frame writes must come back equal from
 * decode_frame, and cut, malformed or oversized bytes must be refused with a Protocol error. Three
 * tests reuse the frame built by sample_parts, while hand-written bytes cover the malformed
 * frames. Entries travel without their document id; the decoder fills in the id its caller passes,
 * and check_part verifies the signatures afterwards.
 */
#include <gtest/gtest.h>

#include "docs_test_util.h"

using namespace docs_test;
using docs::Bound;
using docs::Range;

namespace {

// A frame with all four part kinds and their edge shapes: bounds of different lengths, an open
// upper end, an entry with empty key and content, and empty lists. The items part must stay at
// index 1, where EntriesTakeTheStreamsDocument looks for it.
docs::Frame sample_parts(const Writer& w) {
    docs::PartsFrame p;
    p.end_of_message = true;
    p.final = false;
    docs::Fingerprint fp;
    fp.add(crypto::blake3(base::as_bytes("x")));
    p.parts.push_back(docs::FingerprintPart{Range::all(), fp});
    p.parts.push_back(docs::ItemsPart{Range{Bound::of(std::vector<std::uint8_t>{0x00}),
                                            Bound::of(std::vector<std::uint8_t>{0xff, 0x01})},
                                      true,
                                      {w.entry("msg/1", 5, "hello"), w.entry("", 6, "")}});
    p.parts.push_back(docs::ItemsPart{Range::all(), false, {}});
    p.parts.push_back(docs::HashesPart{Range{Bound::of(std::vector<std::uint8_t>{0x10}), std::nullopt},
                                       {crypto::blake3(base::as_bytes("a")), crypto::blake3(base::as_bytes("b"))}});
    p.parts.push_back(docs::WantPart{{crypto::blake3(base::as_bytes("c"))}});
    p.parts.push_back(docs::WantPart{});
    return p;
}

base::Bytes bytes_of(std::initializer_list<int> v) {
    base::Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

void append(base::Bytes& b, const base::Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

}  // namespace

TEST(SyncFrames, EveryKindRoundTrips) {
    Writer w;
    std::vector<docs::Frame> frames = {
        docs::SyncOpen{docs::kProtocolVersion, w.id()},
        sample_parts(w),
        docs::PartsFrame{true, true, {}},
        docs::PartsFrame{false, false, {docs::FingerprintPart{Range::all(), {}}}},
        docs::Abort{"unknown document"},
        docs::Push{docs::kProtocolVersion, w.id(), {w.entry("a", 1), w.entry("b", 2)}},
        docs::PushAck{},
    };
    for (const auto& f : frames) {
        const auto bytes = docs::encode_frame(f);
        auto back = docs::decode_frame(bytes, w.id());
        ASSERT_TRUE(back.has_value()) << to_string(back.error());
        EXPECT_EQ(*back, f);
    }
    auto parts = std::get<docs::PartsFrame>(sample_parts(w)).parts;
    std::size_t sum = 0;
    for (const auto& p : parts) sum += docs::encoded_size(p);
    // One byte of kind, one of flags and four of part count precede the parts, so the encoded_size
    // values must add up to the rest.
    EXPECT_EQ(docs::encode_frame(sample_parts(w)).size(), 1 + 1 + 4 + sum);
}

TEST(SyncFrames, EveryTruncationIsRefused) {
    Writer w;
    for (const auto& f : {sample_parts(w), docs::Frame(docs::Push{1, w.id(), {w.entry("a", 1)}}),
                          docs::Frame(docs::SyncOpen{1, w.id()}), docs::Frame(docs::Abort{"no"})}) {
        const auto bytes = docs::encode_frame(f);
        // n stops short of the full size, so each strict prefix is tried, the empty one included.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto r = docs::decode_frame(base::ByteView(bytes).first(n), w.id());
            ASSERT_FALSE(r.has_value()) << n << " of " << bytes.size();
            EXPECT_EQ(r.error().kind, docs::ErrorKind::Protocol);
        }
    }
}

TEST(SyncFrames, MalformedFramesAreRefusedBeforeAllocating) {
    Writer w;
    auto entry_bytes = docs::encode_frame(docs::Push{1, w.id(), {w.entry("a", 1)}});
    // The entry alone: skip kind, version, document id and count.
    const base::Bytes entry(entry_bytes.begin() + 1 + 1 + 32 + 4, entry_bytes.end());
    // Keeps the 32 bytes before the key length, then puts in a new little-endian length, 0x01 +
    // 0x04 * 256 = 1025, and enough filler for the key and the fields after it. The entry is then
    // complete, so the refusal comes from the key limit and not from missing bytes.
    base::Bytes long_key(entry.begin(), entry.begin() + 32);
    append(long_key, bytes_of({0x01, 0x04}));  // a key of 1025 bytes
    long_key.resize(long_key.size() + 1025 + 32 + 16 + 128);

    struct Case {
        const char* name;
        base::Bytes bytes;
    };
    // In these bytes frame kind 1 is followed by flags and a little-endian part count. A part with
    // a range opens with its kind, then a lower bound with its length in front, then an upper
    // bound where 0xff stands for an open end.
    std::vector<Case> cases = {
        {"empty", {}},
        {"unknown frame kind", bytes_of({9})},
        {"unknown flags", bytes_of({1, 0x05, 0, 0, 0, 0})},
        {"final inside a message", bytes_of({1, 0x02, 0, 0, 0, 0})},
        {"more parts than bytes", bytes_of({1, 0x01, 0xff, 0xff, 0xff, 0xff})},
        {"unknown part kind", bytes_of({1, 0x01, 1, 0, 0, 0, 2, 0, 0xff, 0, 0, 0, 0, 0})},
        {"bound longer than 32 bytes", [] {
             auto b = bytes_of({1, 0x01, 1, 0, 0, 0, 0, 33});
             // Padding, so that the bound's length of 33 is at fault and not a short frame.
             b.resize(b.size() + 80);
             return b;
         }()},
        {"upper bound of 0xfe bytes", bytes_of({1, 0x01, 1, 0, 0, 0, 0, 0, 0xfe, 0, 0, 0, 0, 0})},
        {"have_local flag 2", bytes_of({1, 0x01, 1, 0, 0, 0, 1, 0, 0xff, 2, 0, 0, 0, 0})},
        {"more entries than bytes", bytes_of({1, 0x01, 1, 0, 0, 0, 1, 0, 0xff, 1, 0xff, 0xff, 0xff, 0x7f})},
        {"key longer than the limit", [&] {
             base::Bytes b = bytes_of({3, 1});
             append(b, base::Bytes(32, 7));
             append(b, bytes_of({1, 0, 0, 0}));
             append(b, long_key);
             return b;
         }()},
        {"abort text longer than the limit", [] {
             // The length is 0x0101 = 257, and all 257 characters follow, so only the limit can
             // refuse it.
             auto b = bytes_of({2, 0x01, 0x01});
             b.resize(b.size() + 257, 'a');
             return b;
         }()},
        {"a byte after the frame", bytes_of({4, 0})},
        {"more hashes than a part may hold", [] {
             auto b = bytes_of({1, 0x01, 1, 0, 0, 0, 3, 0x01, 0x04, 0, 0});  // 1025 hashes
             b.resize(b.size() + 1025 * 32);
             return b;
         }()},
        {"more hashes than bytes", bytes_of({1, 0x01, 1, 0, 0, 0, 3, 0x02, 0, 0, 0, 0, 0, 0, 0})},
        {"larger than a frame may be", base::Bytes(docs::kMaxFrameSize + 1, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = docs::decode_frame(c.bytes, w.id());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, docs::ErrorKind::Protocol);
    }
}

TEST(SyncFrames, AbortTextKeepsOnlyPrintableCharacters) {
    // Length 5 as two little-endian bytes, then the text; newline, escape and 0xc3 each become one
    // '?', so the length stays the same.
    auto b = bytes_of({2, 5, 0, 'o', '\n', 'k', 0x1b, 0xc3});
    auto r = docs::decode_frame(b, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<docs::Abort>(*r).reason, "o?k??");
}

TEST(SyncFrames, EntriesTakeTheStreamsDocument) {
    Writer w;
    const auto bytes = docs::encode_frame(sample_parts(w));
    Writer other;
    other.ns = key_from(9);
    auto r = docs::decode_frame(bytes, other.id());
    ASSERT_TRUE(r.has_value());
    const auto& items = std::get<docs::ItemsPart>(std::get<docs::PartsFrame>(*r).parts[1]);
    EXPECT_EQ(items.entries[0].entry.namespace_id, other.id());
    // Signed for another document, they fail the check.
    EXPECT_FALSE(docs::check_part(std::get<docs::PartsFrame>(*r).parts[1], other.id()).has_value());
}
