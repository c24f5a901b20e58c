// Compact binary codec for the program's own records: fixed-width little-endian integers, raw fixed
// arrays, u64-length byte strings and UTF-8 texts, u64-count sequences, 1-byte option tags and u32
// variant indices. No padding, no alignment, no version field.
//
// Encoders are written once against a generic sink so that the same code computes the exact size
// (SizeCounter) and then writes into a buffer reserved to that size (Writer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace wire {

struct Error {
    enum class Kind { EndOfInput, InvalidValue, InvalidUtf8, Custom };
    Kind kind = Kind::Custom;
    std::string text;  // the full display text

    static Error end_of_input();
    // "invalid value: {found}, expected {expected}"
    static Error invalid_value(std::string_view found, std::string_view expected);
    static Error invalid_utf8();
    static Error custom(std::string text);

    bool operator==(const Error&) const = default;
};

// The display text, e.g. "invalid value: integer `2`, expected variant index 0 <= i < 2".
inline const std::string& to_string(const Error& e) { return e.text; }

template <class T>
using Result = tl::expected<T, Error>;

// The variant-index fault text shared by every two-variant record.
inline constexpr std::string_view kVariantIndex2 = "variant index 0 <= i < 2";

// Counts the bytes an encoder would write.
class SizeCounter {
public:
    void u8(std::uint8_t) { n_ += 1; }
    void u16(std::uint16_t) { n_ += 2; }
    void u32(std::uint32_t) { n_ += 4; }
    void u64(std::uint64_t) { n_ += 8; }
    void i64(std::int64_t) { n_ += 8; }
    void f32(float) { n_ += 4; }
    void boolean(bool) { n_ += 1; }
    void fixed(base::ByteView b) { n_ += b.size(); }
    void bytes(base::ByteView b) { n_ += 8 + b.size(); }
    void str(std::string_view s) { n_ += 8 + s.size(); }
    void variant(std::uint32_t) { n_ += 4; }
    void seq_len(std::uint64_t) { n_ += 8; }
    void option_tag(bool) { n_ += 1; }
    std::size_t size() const { return n_; }

private:
    std::size_t n_ = 0;
};

// Appends to a byte vector.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

    void u8(std::uint8_t v) { buf_.push_back(v); }
    void u16(std::uint16_t v) { le(v); }
    void u32(std::uint32_t v) { le(v); }
    void u64(std::uint64_t v) { le(v); }
    void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v)); }
    void f32(float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        le(u);
    }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void fixed(base::ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    void bytes(base::ByteView b) {
        u64(b.size());
        fixed(b);
    }
    void str(std::string_view s) {
        u64(s.size());
        buf_.insert(buf_.end(), s.begin(), s.end());
    }
    void variant(std::uint32_t index) { u32(index); }
    void seq_len(std::uint64_t n) { u64(n); }
    void option_tag(bool present) { u8(present ? 1 : 0); }

    std::size_t size() const { return buf_.size(); }
    const base::Bytes& buffer() const { return buf_; }
    base::Bytes take() { return std::move(buf_); }

private:
    template <class U>
    void le(U v) {
        for (std::size_t i = 0; i < sizeof(U); ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    base::Bytes buf_;
};

// Encodes with `fn(sink)` twice: once to count, once to write into an exactly reserved buffer.
template <class Fn>
base::Bytes encode_exact(Fn&& fn) {
    SizeCounter counter;
    fn(counter);
    Writer w(counter.size());
    fn(w);
    return w.take();
}

// Reads from a borrowed byte span. Never allocates by a declared length or count beyond what the
// remaining input can hold; every read fails with EndOfInput when the input ends inside a field.
class Reader {
public:
    explicit Reader(base::ByteView input) : in_(input) {}

    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::int64_t> i64();
    Result<float> f32();
    // 0 or 1; anything else is an invalid value.
    Result<bool> boolean();
    // Raw bytes of a size known in advance.
    Result<void> fixed(std::span<std::uint8_t> out);
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> array() {
        std::array<std::uint8_t, N> a{};
        auto r = fixed(a);
        if (!r) return tl::unexpected(r.error());
        return a;
    }
    // u64 length, then that many bytes (checked against the remaining input before copying).
    Result<base::Bytes> bytes();
    // Like bytes(), but borrows from the input.
    Result<base::ByteView> bytes_view();
    // u64 length, then that many bytes of UTF-8.
    Result<std::string> str();
    // u32 variant index; `count` is the number of variants (fails with invalid_value otherwise).
    Result<std::uint32_t> variant(std::uint32_t count);
    // u64 element count. Callers reserve at most `bounded_reserve(count, ...)` elements.
    Result<std::uint64_t> seq_len();
    // 1-byte option tag: 0 none, 1 some.
    Result<bool> option_tag();

    // The capacity to reserve for `declared` elements of at least `min_elem_size` bytes each:
    // never more than the remaining input could hold, and never more than `cap`.
    std::size_t bounded_reserve(std::uint64_t declared, std::size_t min_elem_size, std::size_t cap) const;

    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }
    base::ByteView rest() const { return in_.subspan(pos_); }
    bool at_end() const { return pos_ == in_.size(); }

private:
    Result<base::ByteView> take(std::size_t n);
    base::ByteView in_;
    std::size_t pos_ = 0;
};

}  // namespace wire

KELU_ERROR_FORMATTER(wire::Error);
