// Text encodings of binary values: padded URL-safe base64 and hex.
#include <sodium.h>

#include "platform/crypto/crypto.h"

namespace crypto {

std::string_view to_string(DecodeError e) {
    switch (e) {
        case DecodeError::InvalidCharacter: return "invalid character";
        case DecodeError::InvalidLength: return "invalid length";
        case DecodeError::InvalidPadding: return "invalid padding";
    }
    return "invalid encoding";
}

namespace {

// Value of a URL-safe base64 digit, or -1.
constexpr int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

constexpr int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64url_encode(base::ByteView data) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE;
    const std::size_t len = sodium_base64_encoded_len(data.size(), variant);  // includes the terminator
    std::string out(len, '\0');
    sodium_bin2base64(out.data(), len, data.data(), data.size(), variant);
    out.pop_back();
    return out;
}

// Canonical form only: the length is a multiple of four, the '=' count is exactly what the final
// group needs, and the bits of the last digit that carry no data are zero. So every byte string has
// exactly one accepted text, and decode(text) then encode gives text back.
tl::expected<base::Bytes, DecodeError> base64url_decode(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return tl::unexpected(DecodeError::InvalidLength);
    if (n == 0) return base::Bytes{};
    std::size_t pad = 0;
    if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
    const std::size_t digits = n - pad;
    int vals[4];
    base::Bytes out;
    out.reserve(n / 4 * 3 - pad);
    for (std::size_t i = 0; i < n; i += 4) {
        std::size_t k = 0;
        for (; k < 4 && i + k < digits; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            vals[k] = b64_value(c);
            if (vals[k] < 0) {
                return tl::unexpected(c == '=' ? DecodeError::InvalidPadding : DecodeError::InvalidCharacter);
            }
        }
        // k is 4, or 3 or 2 in a padded final group (with at most two '=' a group keeps two digits).
        const std::uint32_t acc = (static_cast<std::uint32_t>(vals[0]) << 18) |
                                  (static_cast<std::uint32_t>(vals[1]) << 12) |
                                  (k > 2 ? static_cast<std::uint32_t>(vals[2]) << 6 : 0u) |
                                  (k > 3 ? static_cast<std::uint32_t>(vals[3]) : 0u);
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        if (k == 2) {
            if ((vals[1] & 0x0f) != 0) return tl::unexpected(DecodeError::InvalidPadding);
        } else {
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            if (k == 3) {
                if ((vals[2] & 0x03) != 0) return tl::unexpected(DecodeError::InvalidPadding);
            } else {
                out.push_back(static_cast<std::uint8_t>(acc));
            }
        }
    }
    return out;
}

std::string hex_encode(base::ByteView data) {
    std::string out(data.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data.data(), data.size());
    out.pop_back();
    return out;
}

tl::expected<base::Bytes, DecodeError> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return tl::unexpected(DecodeError::InvalidLength);
    base::Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(static_cast<unsigned char>(text[2 * i]));
        const int lo = hex_value(static_cast<unsigned char>(text[2 * i + 1]));
        if (hi < 0 || lo < 0) return tl::unexpected(DecodeError::InvalidCharacter);
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace crypto
