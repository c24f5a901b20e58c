/*
 * Decodes fixed-width little-endian fields from a borrowed byte span while one cursor moves
 * forward. Every read goes through take(), which checks the bound and advances the cursor; the
 * larger reads add a length, range or UTF-8 check on top. Failures come back as values and nothing
 * rewinds the cursor: a rejected flag byte or a length prefix already read stays consumed, so a
 * caller cannot retry the same field after an error.
 */
#include "platform/wire/wire.h"

#include "platform/text/utf8.h"

#include <algorithm>

#include <fmt/format.h>

namespace wire {

Error Error::end_of_input() { return {Kind::EndOfInput, "unexpected end of input"}; }

Error Error::invalid_value(std::string_view found, std::string_view expected) {
    return {Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", found, expected)};
}

Error Error::invalid_utf8() { return {Kind::InvalidUtf8, "invalid UTF-8 text"}; }

Error Error::custom(std::string text) { return {Kind::Custom, std::move(text)}; }


// Comparing n with what remains, rather than pos_ + n with the size, cannot wrap for a huge n. On
// failure the cursor stays put.
Result<base::ByteView> Reader::take(std::size_t n) {
    if (n > remaining()) return tl::unexpected(Error::end_of_input());
    auto v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
}

namespace {
template <class U>
U load_le(base::ByteView b) {
    // Shifting puts the first byte lowest whatever the host's byte order: bytes 34 12 read as
    // 0x1234.
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(b[i]) << (8 * i);
    return v;
}
}  // namespace

Result<std::uint8_t> Reader::u8() {
    return take(1).map([](base::ByteView b) { return b[0]; });
}
Result<std::uint16_t> Reader::u16() {
    return take(2).map(load_le<std::uint16_t>);
}
Result<std::uint32_t> Reader::u32() {
    return take(4).map(load_le<std::uint32_t>);
}
Result<std::uint64_t> Reader::u64() {
    return take(8).map(load_le<std::uint64_t>);
}
Result<std::int64_t> Reader::i64() {
    return u64().map([](std::uint64_t v) { return static_cast<std::int64_t>(v); });
}
Result<float> Reader::f32() {
    return u32().map([](std::uint32_t u) {
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    });
}

Result<bool> Reader::boolean() {
    auto v = u8();
    if (!v) return tl::unexpected(v.error());
    if (*v > 1) return tl::unexpected(Error::invalid_value(fmt::format("integer `{}`", *v), "a boolean"));
    return *v == 1;
}

Result<void> Reader::fixed(std::span<std::uint8_t> out) {
    auto v = take(out.size());
    if (!v) return tl::unexpected(v.error());
    std::copy(v->begin(), v->end(), out.begin());
    return {};
}

Result<base::ByteView> Reader::bytes_view() {
    auto n = u64();
    if (!n) return tl::unexpected(n.error());
    // Tested while still 64 bits wide: where size_t has 32 bits, a length of 2^32 + 4 would
    // otherwise narrow to 4 and pass.
    if (*n > remaining()) return tl::unexpected(Error::end_of_input());
    return take(static_cast<std::size_t>(*n));
}

Result<base::Bytes> Reader::bytes() {
    return bytes_view().map([](base::ByteView v) { return base::Bytes(v.begin(), v.end()); });
}

Result<std::string> Reader::str() {
    auto v = bytes_view();
    if (!v) return tl::unexpected(v.error());
    std::string_view s(reinterpret_cast<const char*>(v->data()), v->size());
    if (!text::is_utf8(s)) return tl::unexpected(Error::invalid_utf8());
    return std::string(s);
}

Result<std::uint32_t> Reader::variant(std::uint32_t count) {
    auto v = u32();
    if (!v) return tl::unexpected(v.error());
    if (*v >= count) {
        return tl::unexpected(
            Error::invalid_value(fmt::format("integer `{}`", *v), fmt::format("variant index 0 <= i < {}", count)));
    }
    return *v;
}

Result<std::uint64_t> Reader::seq_len() { return u64(); }

Result<bool> Reader::option_tag() {
    auto v = u8();
    if (!v) return tl::unexpected(v.error());
    if (*v > 1) return tl::unexpected(Error::invalid_value(fmt::format("integer `{}`", *v), "an option tag 0 or 1"));
    return *v == 1;
}

std::size_t Reader::bounded_reserve(std::uint64_t declared, std::size_t min_elem_size, std::size_t cap) const {
    // A zero element size would divide by zero, so then only declared and cap set the limit. With
    // 1,000 declared, 80 bytes left, 4-byte elements and a cap of 64, fit is 20 and wins.
    std::uint64_t fit = min_elem_size == 0 ? declared : remaining() / min_elem_size;
    return static_cast<std::size_t>(std::min<std::uint64_t>({declared, fit, cap}));
}

}  // namespace wire
