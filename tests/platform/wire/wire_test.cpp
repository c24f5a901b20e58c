/*
 * Pins down the wire format from both ends: what Writer emits byte for byte, and what Reader
 * accepts, rejects and leaves unread. Sample::encode and Sample::decode form a round trip through
 * wire::encode_exact, and because encoders are templates over their sink, SizeCounter can run the
 * same calls as Writer and be compared with it. Other tests feed Reader truncated, oversized or
 * out-of-range input and check the error kind, the position afterwards and, through AllocProbe,
 * that a declared length alone causes no large allocation.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "alloc_probe.h"
#include "platform/text/utf8.h"
#include "platform/wire/wire.h"

namespace {

using base::Bytes;
using base::ByteView;
using wire::Error;
using wire::Reader;
using wire::Writer;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A record touching every encoder call, written once against any sink.
struct Sample {
    std::uint8_t a = 0xab;
    std::uint16_t b = 0x1234;
    std::uint32_t c = 0xdeadbeef;
    std::uint64_t d = 0x0102030405060708ull;
    std::int64_t e = -5;
    float f = -1.5f;
    bool g = true;
    std::array<std::uint8_t, 3> h{9, 8, 7};
    Bytes i{1, 2, 3, 4, 5};
    // Byte length and character count differ here: in UTF-8 these 7 characters take 12 bytes, and
    // the length prefix counts bytes.
    std::string j = "grüße 👋";
    std::uint32_t k = 1;  // variant index of 2
    std::vector<std::uint64_t> l{10, 20, 30};
    bool m = false;  // option tag

    // The encoding carries no field names or kinds, so the call order here is the format and
    // decode has to read in the same order. Only calls that Writer and SizeCounter share may be
    // used.
    template <class Sink>
    void encode(Sink& s) const {
        s.u8(a);
        s.u16(b);
        s.u32(c);
        s.u64(d);
        s.i64(e);
        s.f32(f);
        s.boolean(g);
        s.fixed(h);
        s.bytes(i);
        s.str(j);
        s.variant(k);
        s.seq_len(l.size());
        for (auto v : l) s.u64(v);
        s.option_tag(m);
    }

    static wire::Result<Sample> decode(Reader& r) {
        Sample out;
// Stores the value of one read or returns its error from decode at once, so no later field is read
// after a failure.
#define TRY(field, expr)                                 \
    do {                                                 \
        auto v_ = (expr);                                \
        if (!v_) return tl::unexpected(v_.error());      \
        out.field = *v_;                                 \
    } while (0)
        TRY(a, r.u8());
        TRY(b, r.u16());
        TRY(c, r.u32());
        TRY(d, r.u64());
        TRY(e, r.i64());
        TRY(f, r.f32());
        TRY(g, r.boolean());
        TRY(h, r.array<3>());
        TRY(i, r.bytes());
        TRY(j, r.str());
        // The 2 is an exclusive bound: 0 and 1 decode, anything above is rejected.
        TRY(k, r.variant(2));
        auto n = r.seq_len();
        if (!n) return tl::unexpected(n.error());
        out.l.clear();
        // The count comes from the input and is not yet backed by data, so it must not size the
        // vector by itself. For the default sample 25 bytes remain after the count (three elements
        // and the option tag), so 25 / 8 = 3 elements are reserved. A list longer than the
        // reservation still decodes, with push_back growing the vector.
        out.l.reserve(r.bounded_reserve(*n, 8, 1024));
        for (std::uint64_t x = 0; x < *n; ++x) {
            auto v = r.u64();
            if (!v) return tl::unexpected(v.error());
            out.l.push_back(*v);
        }
        TRY(m, r.option_tag());
#undef TRY
        return out;
    }

    // f compares by value, so a NaN there would make a correct round trip look unequal; NaN is
    // covered by the bit-level test instead.
    bool operator==(const Sample&) const = default;
};

TEST(WireRoundTrip, EveryFieldKindSurvives) {
    Sample s;
    Bytes enc = wire::encode_exact([&](auto& sink) { s.encode(sink); });
    Reader r(enc);
    auto back = Sample::decode(r);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, s);
    EXPECT_TRUE(r.at_end());

    Sample t;
    t.a = 0;
    t.b = 0xffff;
    t.c = 0;
    t.d = std::numeric_limits<std::uint64_t>::max();
    t.e = std::numeric_limits<std::int64_t>::min();
    t.f = std::numeric_limits<float>::infinity();
    t.g = false;
    t.i.clear();
    t.j.clear();
    t.k = 0;
    t.l.clear();
    t.m = true;
    enc = wire::encode_exact([&](auto& sink) { t.encode(sink); });
    Reader r2(enc);
    back = Sample::decode(r2);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, t);
}

TEST(WireRoundTrip, FloatBitsArePreserved) {
    for (std::uint32_t bits : {0x00000000u, 0x80000000u, 0x7fc00001u, 0xff800000u, 0x00000001u, 0x3f800000u}) {
        Writer w;
        w.f32(std::bit_cast<float>(bits));
        Reader r(w.buffer());
        auto f = r.f32();
        ASSERT_TRUE(f);
        // Compared as integers because a NaN never equals itself, while -0.0 equals 0.0 and would
        // hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*f), bits);
    }
}

struct LayoutCase {
    const char* name;
    std::function<void(Writer&)> write;
    std::function<void(wire::SizeCounter&)> count;
    Bytes want;
};

// The same generic encoder drives both sinks, so the counter is checked call by call.
template <class F>
LayoutCase layout(const char* name, F f, Bytes want) {
    return {name, f, f, std::move(want)};
}

TEST(WireLayout, LittleEndianFixedWidthAndLengthPrefixes) {
    // Multi-byte values are stored lowest byte first: variant(258) is 0x00000102 and becomes 02 01
    // 00 00. Byte strings, text and sequences carry a u64 count in front, while fixed writes its
    // bytes bare, so the reader must already know their length.
    const LayoutCase cases[] = {
        layout("u8", [](auto& w) { w.u8(0x7f); }, {0x7f}),
        layout("u16", [](auto& w) { w.u16(0x0102); }, {0x02, 0x01}),
        layout("u32", [](auto& w) { w.u32(0x01020304); }, {0x04, 0x03, 0x02, 0x01}),
        layout("u64", [](auto& w) { w.u64(0x0102030405060708ull); }, {8, 7, 6, 5, 4, 3, 2, 1}),
        layout("i64", [](auto& w) { w.i64(-2); }, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
        layout("f32", [](auto& w) { w.f32(1.0f); }, {0x00, 0x00, 0x80, 0x3f}),
        layout("bool", [](auto& w) { w.boolean(true); w.boolean(false); }, {1, 0}),
        layout("fixed", [](auto& w) { w.fixed(Bytes{0xaa, 0xbb}); }, {0xaa, 0xbb}),
        layout("bytes", [](auto& w) { w.bytes(Bytes{0xaa, 0xbb}); }, {2, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb}),
        layout("empty_bytes", [](auto& w) { w.bytes({}); }, {0, 0, 0, 0, 0, 0, 0, 0}),
        layout("str", [](auto& w) { w.str("hi"); }, {2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}),
        layout("variant", [](auto& w) { w.variant(258); }, {0x02, 0x01, 0, 0}),
        layout("seq_len", [](auto& w) { w.seq_len(3); }, {3, 0, 0, 0, 0, 0, 0, 0}),
        layout("option", [](auto& w) { w.option_tag(true); w.option_tag(false); }, {1, 0}),
    };
    for (const auto& c : cases) {
        Writer w;
        c.write(w);
        EXPECT_EQ(w.buffer(), c.want) << c.name;
        // The counter is held against the literal bytes rather than the writer's output, so an
        // error shared by both sinks cannot cancel out.
        wire::SizeCounter n;
        c.count(n);
        EXPECT_EQ(n.size(), c.want.size()) << c.name;
    }
}

TEST(WireEncodeExact, CounterSizeEqualsWrittenSizeAndBufferIsNotRegrown) {
    Sample s;
    wire::SizeCounter counter;
    s.encode(counter);
    Writer w;
    s.encode(w);
    EXPECT_EQ(counter.size(), w.size());
    Bytes enc = wire::encode_exact([&](auto& sink) { s.encode(sink); });
    EXPECT_EQ(enc.size(), counter.size());
    EXPECT_EQ(enc.capacity(), enc.size());
    EXPECT_EQ(enc, w.buffer());
    // 1+2+4+8+8+4+1+3 fixed, 8+5 bytes, 8+|j| str, 4 variant, 8+24 seq, 1 option.
    EXPECT_EQ(counter.size(), 31u + 13u + 8u + s.j.size() + 4u + 32u + 1u);
}

// Every read kind, given one valid encoding, fails with end-of-input on every strict prefix.
TEST(WireReader, EndOfInputInsideEachField) {
    struct Case {
        const char* name;
        std::function<void(Writer&)> write;
        std::function<wire::Result<void>(Reader&)> read;
    };
    auto drop = [](auto r) -> wire::Result<void> {
        if (!r) return tl::unexpected(r.error());
        return {};
    };
    const Case cases[] = {
        {"u8", [](Writer& w) { w.u8(1); }, [&](Reader& r) { return drop(r.u8()); }},
        {"u16", [](Writer& w) { w.u16(1); }, [&](Reader& r) { return drop(r.u16()); }},
        {"u32", [](Writer& w) { w.u32(1); }, [&](Reader& r) { return drop(r.u32()); }},
        {"u64", [](Writer& w) { w.u64(1); }, [&](Reader& r) { return drop(r.u64()); }},
        {"i64", [](Writer& w) { w.i64(-1); }, [&](Reader& r) { return drop(r.i64()); }},
        {"f32", [](Writer& w) { w.f32(2.5f); }, [&](Reader& r) { return drop(r.f32()); }},
        {"bool", [](Writer& w) { w.boolean(true); }, [&](Reader& r) { return drop(r.boolean()); }},
        {"array", [](Writer& w) { w.fixed(Bytes(32, 5)); }, [&](Reader& r) { return drop(r.array<32>()); }},
        {"bytes", [](Writer& w) { w.bytes(Bytes(5, 1)); }, [&](Reader& r) { return drop(r.bytes()); }},
        {"bytes_view", [](Writer& w) { w.bytes(Bytes(5, 1)); }, [&](Reader& r) { return drop(r.bytes_view()); }},
        {"str", [](Writer& w) { w.str("hello"); }, [&](Reader& r) { return drop(r.str()); }},
        {"variant", [](Writer& w) { w.variant(1); }, [&](Reader& r) { return drop(r.variant(2)); }},
        {"seq_len", [](Writer& w) { w.seq_len(9); }, [&](Reader& r) { return drop(r.seq_len()); }},
        {"option", [](Writer& w) { w.option_tag(true); }, [&](Reader& r) { return drop(r.option_tag()); }},
    };
    for (const auto& c : cases) {
        Writer w;
        c.write(w);
        const Bytes full = w.take();
        {
            // The whole encoding has to be accepted and used up first; otherwise the failures
            // below could come from a bad case, not from truncation.
            Reader r(full);
            EXPECT_TRUE(c.read(r)) << c.name;
            EXPECT_TRUE(r.at_end()) << c.name;
        }
        // Length-prefixed kinds are cut in both parts: the 13 bytes of the "bytes" case fail at 0
        // to 7 inside the prefix and at 8 to 12 inside the body.
        for (std::size_t len = 0; len < full.size(); ++len) {
            Reader r(ByteView(full).first(len));
            auto res = c.read(r);
            ASSERT_FALSE(res) << c.name << " accepted a prefix of " << len << " bytes";
            EXPECT_EQ(res.error().kind, Error::Kind::EndOfInput) << c.name << " at " << len;
            EXPECT_EQ(res.error(), Error::end_of_input());
        }
    }
}

TEST(WireReader, HugeDeclaredLengthFailsWithoutAllocating) {
    Writer w;
    // Declares 2^63 bytes while only 10 follow, so the length must be checked against the
    // remaining input before any storage is requested.
    w.u64(std::uint64_t{1} << 63);
    w.fixed(Bytes(10, 0x41));
    const Bytes input = w.take();
    {
        // The probe sees allocations at all.
        wire_test::AllocProbe probe;
        // A probe that recorded nothing would pass the upper bound below unnoticed. The enclosing
        // block also ends this probe before the loop starts its own, since probes on one thread
        // share a single flag and maximum.
        auto big = std::make_unique<Bytes>(4096);
        EXPECT_GE(probe.largest(), 4096u);
    }
    for (int kind = 0; kind < 3; ++kind) {
        Reader r(input);
        wire_test::AllocProbe probe;
        Error err;
        if (kind == 0) {
            auto v = r.bytes();
            ASSERT_FALSE(v);
            err = v.error();
        } else if (kind == 1) {
            auto v = r.bytes_view();
            ASSERT_FALSE(v);
            err = v.error();
        } else {
            auto v = r.str();
            ASSERT_FALSE(v);
            err = v.error();
        }
        EXPECT_EQ(err.kind, Error::Kind::EndOfInput) << kind;
        // Only the error text may have been allocated.
        EXPECT_LT(probe.largest(), 256u) << kind;
    }
}

TEST(WireReader, LengthEqualToRemainderIsAccepted) {
    Writer w;
    w.bytes(Bytes(10, 3));
    Bytes in = w.take();
    Reader r(in);
    auto v = r.bytes_view();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 10u);
    EXPECT_EQ(v->data(), in.data() + 8);  // borrowed, not copied
    EXPECT_TRUE(r.at_end());
    // One more declared byte than present fails.
    in[0] = 11;
    // The length is little-endian, so changing its first byte is enough to turn 10 into 11 while
    // 10 bytes are still present.
    Reader r2(in);
    EXPECT_EQ(r2.bytes().error().kind, Error::Kind::EndOfInput);
}

struct Utf8Case {
    const char* name;
    // A string_view built from a plain literal stops at the first NUL, which is why the nul_inside
    // entry gives its length explicitly.
    std::string_view text;
    bool valid;
};

// Invalid entries sit next to limits that valid ones touch: the surrogate range has a valid
// neighbour on each side, and max_scalar is paired with above_max.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ascii", "hello", true},
    {"two_byte", "\xc3\xa9", true},
    {"three_byte", "\xe2\x82\xac", true},
    {"four_byte", "\xf0\x9d\x84\x9e", true},
    {"max_scalar", "\xf4\x8f\xbf\xbf", true},
    {"before_surrogates", "\xed\x9f\xbf", true},
    {"after_surrogates", "\xee\x80\x80", true},
    {"nul_inside", std::string_view("a\0b", 3), true},
    {"overlong_slash_2", "\xc0\xaf", false},
    {"overlong_nul_2", "\xc0\x80", false},
    {"overlong_c1", "\xc1\xbf", false},
    {"overlong_3", "\xe0\x80\xaf", false},
    {"overlong_3_max", "\xe0\x9f\xbf", false},
    {"overlong_4", "\xf0\x80\x80\xaf", false},
    {"overlong_4_max", "\xf0\x8f\xbf\xbf", false},
    {"surrogate_high", "\xed\xa0\x80", false},
    {"surrogate_low", "\xed\xbf\xbf", false},
    {"surrogate_pair", "\xed\xa0\xbd\xed\xb8\x80", false},
    {"above_max", "\xf4\x90\x80\x80", false},
    {"f5_lead", "\xf5\x80\x80\x80", false},
    {"five_byte_lead", "\xf8\x88\x80\x80\x80", false},
    {"ff", "\xff", false},
    {"lone_continuation", "\x80", false},
    {"truncated_2", "\xc3", false},
    {"truncated_3", "\xe2\x82", false},
    {"truncated_4", "\xf0\x9d\x84", false},
    {"truncated_then_ascii", "\xe2\x82X", false},
    {"valid_then_truncated", "ok\xf0\x9d", false},
};

TEST(WireUtf8, TableOfValidAndInvalidTexts) {
    for (const auto& c : kUtf8Cases) {
        EXPECT_EQ(text::is_utf8(c.text), c.valid) << c.name;
        Writer w;
        // The writer has to pass malformed text through unchanged, otherwise the rejection in the
        // reader could not be exercised.
        w.str(c.text);
        Reader r(w.buffer());
        auto s = r.str();
        if (c.valid) {
            ASSERT_TRUE(s) << c.name;
            EXPECT_EQ(*s, c.text) << c.name;
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().kind, Error::Kind::InvalidUtf8) << c.name;
        }
    }
}

TEST(WireReader, VariantIndexOutOfRangeText) {
    Writer w;
    w.variant(2);
    w.variant(0xffffffffu);
    Reader r(w.buffer());
    auto v = r.variant(2);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, Error::Kind::InvalidValue);
    EXPECT_EQ(to_string(v.error()), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(v.error(), Error::invalid_value("integer `2`", wire::kVariantIndex2));
    // This reads the second index, which shows that a rejected index still uses up its 4 bytes:
    // had the reader stayed put, it would have seen 2 again, and 2 is valid below 11.
    auto big = r.variant(11);
    ASSERT_FALSE(big);
    EXPECT_EQ(to_string(big.error()), "invalid value: integer `4294967295`, expected variant index 0 <= i < 11");
}

TEST(WireReader, BooleanAndOptionTagAcceptOnlyZeroOrOne) {
    // Three bytes for boolean, three for option_tag, and 0xff for the final tag. A call takes its
    // byte even when it rejects the value, so the first 2 does not block the 0 that follows.
    const Bytes in{0, 1, 2, 0, 1, 2, 0xff};
    Reader r(in);
    EXPECT_EQ(r.boolean(), false);
    EXPECT_EQ(r.boolean(), true);
    auto bad = r.boolean();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::InvalidValue);
    EXPECT_EQ(r.option_tag(), false);
    EXPECT_EQ(r.option_tag(), true);
    auto bad_tag = r.option_tag();
    ASSERT_FALSE(bad_tag);
    EXPECT_EQ(bad_tag.error().kind, Error::Kind::InvalidValue);
    EXPECT_NE(to_string(bad_tag.error()).find('2'), std::string::npos);
    // Tests for a failed read, not for the value false; the earlier comparisons with false need a
    // successful read of 0.
    EXPECT_FALSE(r.option_tag());
}

// The result is the smallest of the declared count, the cap and remaining / elem, with the last
// left out when elem is 0. An element larger than the input reserves nothing: in the final row 100
// / 200 = 0.
TEST(WireReader, BoundedReserve) {
    const Bytes in(100, 0);
    Reader r(in);
    struct Case {
        std::uint64_t declared;
        std::size_t elem;
        std::size_t cap;
        std::size_t want;
    };
    const Case cases[] = {
        {std::uint64_t{1} << 40, 1, 1 << 20, 100},     // limited by the input
        {std::uint64_t{1} << 40, 8, 1 << 20, 12},      // 100 / 8
        {std::uint64_t{1} << 63, 1, 16, 16},           // limited by the cap
        {5, 1, 1 << 20, 5},                            // the declared count
        {std::uint64_t{1} << 40, 0, 16384, 16384},     // zero-size elements: the cap
        {0, 4, 100, 0},
        {std::numeric_limits<std::uint64_t>::max(), 200, 100, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.bounded_reserve(c.declared, c.elem, c.cap), c.want)
            << c.declared << " x " << c.elem << " cap " << c.cap;
    }
    // The bound follows the unread part, not the whole input: after 60 of 100 bytes are read, 40 /
    // 4 = 10.
    std::array<std::uint8_t, 60> skip{};
    ASSERT_TRUE(r.fixed(skip));
    EXPECT_EQ(r.bounded_reserve(1000, 4, 1000), 10u);
}

TEST(WireReader, PositionRestAndTrailingBytes) {
    Writer w;
    w.u32(7);
    w.fixed(bytes_of("tail"));
    Reader r(w.buffer());
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(*r.u32(), 7u);
    EXPECT_EQ(r.position(), 4u);
    EXPECT_EQ(r.remaining(), 4u);
    EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), bytes_of("tail"));
    EXPECT_FALSE(r.at_end());
    // A failed read does not move the position.
    EXPECT_FALSE(r.u64());
    // u64 needs 8 bytes and 4 remain. Running out of input leaves those bytes unread, unlike a
    // rejected boolean or variant index, which is consumed.
    EXPECT_EQ(r.position(), 4u);
}

TEST(WireReader, EmptyInputFailsOnFirstField) {
    Reader r(ByteView{});
    EXPECT_TRUE(r.at_end());
    auto s = Sample::decode(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, Error::Kind::EndOfInput);
}

}  // namespace
