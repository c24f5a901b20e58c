/*
 * Turns sync and push frames into bytes and back. The put_ templates describe the layout once for
 * any sink, so counting a size and writing the bytes cannot disagree; the read_ functions mirror
 * them field by field, and a change on one side needs the same change on the other. Decoding
 * checks each count against its limit or the bytes left before it allocates, and reports malformed
 * input as a Protocol error. Entries travel without their namespace, which the reader fills in
 * from the stream or from the push frame. Signatures are carried here, not verified.
 */
#include "platform/docs/codec.h"

#include <fmt/format.h>

#include "platform/base/try.h"
#include "platform/wire/wire.h"

namespace docs {

namespace {

// These values are the first byte of a frame or part on the wire, so renumbering them breaks peers
// that use the old numbers.
enum FrameKind : std::uint8_t { kSyncOpen = 0, kParts = 1, kAbort = 2, kPush = 3, kPushAck = 4 };
enum PartKind : std::uint8_t { kFingerprint = 0, kItems = 1, kHashes = 2, kWant = 3 };
constexpr std::uint8_t kEndOfMessage = 1;
constexpr std::uint8_t kFinal = 2;
// Stands where a bound's length would be. Real lengths end at 32, so the two cannot be confused.
constexpr std::uint8_t kOpenEnd = 0xff;
// The smallest encoded part: a want part of no hashes.
constexpr std::size_t kMinPartSize = 1 + 4;

// ---- encoding (one body for counting and writing) -----------------------------------------------

template <class Sink>
void put_entry(Sink& s, const SignedEntry& e) {
    // The namespace is left out and read_entry puts it back. The key length is narrowed to 16
    // bits, so callers must keep keys within kMaxKeyLength, the limit read_entry enforces.
    s.fixed(e.entry.author);
    s.u16(static_cast<std::uint16_t>(e.entry.key.size()));
    s.fixed(e.entry.key);
    s.fixed(e.entry.record.content_hash);
    s.u64(e.entry.record.content_len);
    s.u64(e.entry.record.timestamp);
    s.fixed(e.namespace_signature);
    s.fixed(e.author_signature);
}

template <class Sink>
void put_bound(Sink& s, const Bound& b) {
    s.u8(b.len);
    s.fixed(b.view());
}

// A bound is a length byte and that many bytes. A range from a 2-byte bound to the open end takes
// 1 + 2 + 1 = 4 bytes.
template <class Sink>
void put_range(Sink& s, const Range& r) {
    put_bound(s, r.lo);
    if (r.hi) put_bound(s, *r.hi);
    else s.u8(kOpenEnd);
}

// The count is not checked here, but read_hashes refuses more than kMaxHashesPerPart, so the
// builder of a part must keep to that limit.
template <class Sink>
void put_hashes(Sink& s, const std::vector<base::Hash32>& hs) {
    s.u32(static_cast<std::uint32_t>(hs.size()));
    for (const auto& h : hs) s.fixed(h);
}

template <class Sink>
void put_part(Sink& s, const Part& p) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, FingerprintPart>) {
                s.u8(kFingerprint);
                put_range(s, x.range);
                s.u64(x.fingerprint.count);
                s.fixed(x.fingerprint.sum_bytes());
            } else if constexpr (std::is_same_v<T, ItemsPart>) {
                s.u8(kItems);
                put_range(s, x.range);
                s.u8(x.have_local ? 1 : 0);
                s.u32(static_cast<std::uint32_t>(x.entries.size()));
                for (const auto& e : x.entries) put_entry(s, e);
            } else if constexpr (std::is_same_v<T, HashesPart>) {
                s.u8(kHashes);
                put_range(s, x.range);
                put_hashes(s, x.hashes);
            } else {
                // The last branch takes whatever the tests above did not, here WantPart. A new
                // part type with a hashes member would compile and go out as a want part unless it
                // gets its own branch.
                s.u8(kWant);
                put_hashes(s, x.hashes);
            }
        },
        p);
}

template <class Sink>
void put_frame(Sink& s, const Frame& f) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, SyncOpen>) {
                s.u8(kSyncOpen);
                s.u8(x.version);
                s.fixed(x.namespace_id);
            } else if constexpr (std::is_same_v<T, PartsFrame>) {
                s.u8(kParts);
                // Final implies end of message: a frame with only final set is written as 3,
                // because the decoder refuses 2 alone. Such a frame therefore decodes with both
                // fields true.
                s.u8(static_cast<std::uint8_t>((x.end_of_message || x.final ? kEndOfMessage : 0) |
                                               (x.final ? kFinal : 0)));
                s.u32(static_cast<std::uint32_t>(x.parts.size()));
                for (const auto& p : x.parts) put_part(s, p);
            } else if constexpr (std::is_same_v<T, Abort>) {
                // Longer reasons are cut, not refused, which also keeps the length within what the
                // decoder accepts.
                const auto text = std::string_view(x.reason).substr(0, kMaxAbortText);
                s.u8(kAbort);
                s.u16(static_cast<std::uint16_t>(text.size()));
                s.fixed(base::as_bytes(text));
            } else if constexpr (std::is_same_v<T, Push>) {
                s.u8(kPush);
                s.u8(x.version);
                s.fixed(x.namespace_id);
                s.u32(static_cast<std::uint32_t>(x.entries.size()));
                for (const auto& e : x.entries) put_entry(s, e);
            } else {
                // An ack is its kind byte alone. This branch catches any other frame type too, so
                // a new one must be tested for above or it would be sent as an ack.
                s.u8(kPushAck);
            }
        },
        f);
}

// ---- decoding -----------------------------------------------------------------------------------

tl::unexpected<Error> bad(std::string what) { return fail(ErrorKind::Protocol, "bad frame: " + std::move(what)); }

// Brings a reader error into this module's Result, so that KELU_TRY can hand it on as a Protocol
// error; a void result has no value to move out.
template <class T>
Result<T> wire_ok(wire::Result<T> r) {
    if (!r) return bad(to_string(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

Result<SignedEntry> read_entry(wire::Reader& r, const NamespaceId& ns) {
    SignedEntry e;
    e.entry.namespace_id = ns;
    KELU_TRY(wire_ok(r.fixed(e.entry.author)));
    const auto klen = KELU_TRY(wire_ok(r.u16()));
    if (klen > kMaxKeyLength) return bad(fmt::format("key of {} bytes", klen));
    // Checked before the resize, so a short input cannot cause an allocation for key bytes that
    // are not there.
    if (klen > r.remaining()) return bad("unexpected end of input");
    e.entry.key.resize(klen);
    KELU_TRY(wire_ok(r.fixed(e.entry.key)));
    KELU_TRY(wire_ok(r.fixed(e.entry.record.content_hash)));
    e.entry.record.content_len = KELU_TRY(wire_ok(r.u64()));
    e.entry.record.timestamp = KELU_TRY(wire_ok(r.u64()));
    KELU_TRY(wire_ok(r.fixed(e.namespace_signature)));
    KELU_TRY(wire_ok(r.fixed(e.author_signature)));
    return e;
}

Result<std::vector<SignedEntry>> read_entries(wire::Reader& r, const NamespaceId& ns) {
    const auto n = KELU_TRY(wire_ok(r.u32()));
    // Each entry takes at least kMinEntrySize bytes, so a count that cannot fit is refused before
    // reserve. The product is taken in 64 bits because a 32-bit one could wrap and pass.
    if (std::uint64_t(n) * kMinEntrySize > r.remaining()) return bad(fmt::format("{} entries do not fit", n));
    std::vector<SignedEntry> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(KELU_TRY(read_entry(r, ns)));
    return out;
}

Result<Bound> read_bound(wire::Reader& r, std::uint8_t len) {
    // The length is also the size of the span written into b.bytes, so it must be checked first.
    // This refuses kOpenEnd as a lower bound as well: 255 is above 32, and only the upper bound
    // may be open.
    if (len > 32) return bad(fmt::format("bound of {} bytes", len));
    Bound b;
    b.len = len;
    KELU_TRY(wire_ok(r.fixed(std::span<std::uint8_t>(b.bytes.data(), len))));
    return b;
}

Result<std::vector<base::Hash32>> read_hashes(wire::Reader& r) {
    const auto n = KELU_TRY(wire_ok(r.u32()));
    if (n > kMaxHashesPerPart) return bad(fmt::format("{} hashes in a part", n));
    // Three hashes need 96 bytes still unread. The test comes before the vector is sized from a
    // count the peer chose.
    if (std::uint64_t(n) * 32 > r.remaining()) return bad(fmt::format("{} hashes do not fit", n));
    std::vector<base::Hash32> out(n);
    for (auto& h : out) KELU_TRY(wire_ok(r.fixed(h)));
    return out;
}

// Reads the layout put_range writes. Whether lo lies below hi is not checked here.
Result<Range> read_range(wire::Reader& r) {
    Range range;
    range.lo = KELU_TRY(read_bound(r, KELU_TRY(wire_ok(r.u8()))));
    const auto hi_len = KELU_TRY(wire_ok(r.u8()));
    if (hi_len != kOpenEnd) range.hi = KELU_TRY(read_bound(r, hi_len));
    return range;
}

Result<Part> read_part(wire::Reader& r, const NamespaceId& ns) {
    const auto kind = KELU_TRY(wire_ok(r.u8()));
    switch (kind) {
        case kFingerprint: {
            auto range = KELU_TRY(read_range(r));
            const auto count = KELU_TRY(wire_ok(r.u64()));
            std::array<std::uint8_t, 32> sum{};
            KELU_TRY(wire_ok(r.fixed(sum)));
            return Part(FingerprintPart{range, Fingerprint::from_parts(count, sum)});
        }
        case kItems: {
            ItemsPart items;
            items.range = KELU_TRY(read_range(r));
            const auto have = KELU_TRY(wire_ok(r.u8()));
            // Only 0 and 1 are accepted, so the flag has a single encoding for each value.
            if (have > 1) return bad(fmt::format("have_local flag {}", have));
            items.have_local = have == 1;
            items.entries = KELU_TRY(read_entries(r, ns));
            return Part(std::move(items));
        }
        case kHashes: {
            HashesPart listed;
            listed.range = KELU_TRY(read_range(r));
            listed.hashes = KELU_TRY(read_hashes(r));
            return Part(std::move(listed));
        }
        case kWant: return Part(WantPart{KELU_TRY(read_hashes(r))});
        default: return bad(fmt::format("unknown part kind {}", kind));
    }
}

Result<Frame> read_frame_body(wire::Reader& r, const NamespaceId& stream_ns) {
    const auto kind = KELU_TRY(wire_ok(r.u8()));
    switch (kind) {
        case kSyncOpen: {
            SyncOpen o;
            // The version is passed on as read; accepting or refusing it is left to the caller.
            o.version = KELU_TRY(wire_ok(r.u8()));
            KELU_TRY(wire_ok(r.fixed(o.namespace_id)));
            return Frame(o);
        }
        case kParts: {
            PartsFrame p;
            const auto flags = KELU_TRY(wire_ok(r.u8()));
            if (flags & ~(kEndOfMessage | kFinal)) return bad(fmt::format("unknown flags {:#x}", flags));
            // Refuses the value 2, which put_frame never writes: a final frame also ends its
            // message.
            if ((flags & kFinal) && !(flags & kEndOfMessage)) return bad("final frame inside a message");
            p.end_of_message = flags & kEndOfMessage;
            p.final = flags & kFinal;
            const auto n = KELU_TRY(wire_ok(r.u32()));
            // With the smallest part at 5 bytes, a count of 100 needs at least 500 bytes left.
            if (std::uint64_t(n) * kMinPartSize > r.remaining()) return bad(fmt::format("{} parts do not fit", n));
            p.parts.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) p.parts.push_back(KELU_TRY(read_part(r, stream_ns)));
            return Frame(std::move(p));
        }
        case kAbort: {
            const auto n = KELU_TRY(wire_ok(r.u16()));
            if (n > kMaxAbortText) return bad(fmt::format("abort text of {} bytes", n));
            if (n > r.remaining()) return bad("unexpected end of input");
            std::string text(n, '\0');
            KELU_TRY(wire_ok(r.fixed(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), n))));
            // The text reaches logs and error texts: printable ASCII only.
            for (auto& c : text)
                if (c < 0x20 || c > 0x7e) c = '?';
            return Frame(Abort{std::move(text)});
        }
        case kPush: {
            Push p;
            p.version = KELU_TRY(wire_ok(r.u8()));
            KELU_TRY(wire_ok(r.fixed(p.namespace_id)));
            // A push names its own namespace, and its entries get that one, not stream_ns. The two
            // are not compared here.
            p.entries = KELU_TRY(read_entries(r, p.namespace_id));
            return Frame(std::move(p));
        }
        case kPushAck: return Frame(PushAck{});
        default: return bad(fmt::format("unknown frame kind {}", kind));
    }
}

}  // namespace

// The generic lambda lets the same put_frame run on whichever sink encode_exact supplies. The
// result is not held to kMaxFrameSize, so the caller must split large content, or decode_frame
// will refuse it.
base::Bytes encode_frame(const Frame& f) {
    return wire::encode_exact([&](auto& sink) { put_frame(sink, f); });
}

// The bytes must hold exactly one frame: an oversized input is refused before parsing and leftover
// bytes after it. The stream_ns argument matters only for entries in a parts frame.
Result<Frame> decode_frame(base::ByteView bytes, const NamespaceId& stream_ns) {
    if (bytes.size() > kMaxFrameSize) return bad(fmt::format("{} bytes", bytes.size()));
    wire::Reader r(bytes);
    auto f = read_frame_body(r, stream_ns);
    if (!f) return f;
    if (!r.at_end()) return bad(fmt::format("{} bytes after the frame", r.remaining()));
    return f;
}

// The key is the only field of variable length in put_entry, so a 10-byte key gives kMinEntrySize
// + 10. A field added there must be counted in kMinEntrySize too.
std::size_t encoded_size(const SignedEntry& e) { return kMinEntrySize + e.entry.key.size(); }

// Counts by running put_part on a sink that only adds up sizes. The frame's own kind, flags and
// part count, 1 + 1 + 4 bytes, are not included: two empty want parts make a frame of 6 + 5 + 5 =
// 16 bytes.
std::size_t encoded_size(const Part& p) {
    wire::SizeCounter c;
    put_part(c, p);
    return c.size();
}

}  // namespace docs
