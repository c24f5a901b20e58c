#include "src/core/identity.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <uninorm.h>

#include "src/core/bip39.h"

namespace kelu_core::identity {
namespace {

// Info of the recovery-phrase derivation.
constexpr std::string_view kIdentityInfo = "kelu-identity-v1";
// Input keying material of the development identities (20 ASCII bytes); any build that must share
// development identities with another uses the same text.
constexpr std::string_view kDevSeed = "kelu-dev-identity-v1";
static_assert(kDevSeed.size() == 20);

// The phrase text that the word checks run on: its NFKD form, or the text itself when it is already
// normalised (plain ASCII always is). The normalised copy holds the phrase, so it is wiped.
class CheckedText {
public:
    explicit CheckedText(std::string_view text) : view_(text) {
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
        });
        if (ascii) return;
        std::size_t len = 0;
        // A malformed UTF-8 sequence comes back as U+FFFD, which is not white space, so it stays
        // inside a word that the list does not hold. NULL only when memory runs out: the checks then
        // run on the bytes as given.
        normalised_ = u8_normalize(UNINORM_NFKD, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                   nullptr, &len);
        if (normalised_ != nullptr) {
            len_ = len;
            view_ = std::string_view(reinterpret_cast<const char*>(normalised_), len);
        }
    }
    ~CheckedText() {
        if (normalised_ != nullptr) {
            crypto::wipe(normalised_, len_);
            std::free(normalised_);
        }
    }
    CheckedText(const CheckedText&) = delete;
    CheckedText& operator=(const CheckedText&) = delete;

    std::string_view view() const { return view_; }

private:
    std::string_view view_;
    std::uint8_t* normalised_ = nullptr;
    std::size_t len_ = 0;
};

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point at s[i] and returns its length in bytes. A byte that does not start a
// well-formed sequence counts as a one-byte character that is not white space.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        out = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
        out = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
        const char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
            out = v;
            return 3;
        }
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        const char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        if (v >= 0x10000 && v <= 0x10FFFF) {
            out = v;
            return 4;
        }
    }
    out = 0xFFFD;
    return 1;
}

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        const std::size_t n = decode_at(s, i, c);
        if (is_white_space(c)) {
            if (in_word) words.push_back(s.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            start = i;
            in_word = true;
        }
        i += n;
    }
    if (in_word) words.push_back(s.substr(start));
    return words;
}

// Word count, list membership and checksum of a phrase, in that order.
tl::expected<void, IdentityError> check_phrase(std::string_view phrase) {
    const CheckedText text(phrase);
    const auto words = split_words(text.view());
    const std::size_t n = words.size();
    if (n < 12 || n > 24 || n % 3 != 0) {
        return tl::unexpected(IdentityError::invalid_mnemonic(fmt::format(
            "mnemonic has an invalid word count: {}. Word count must be 12, 15, 18, 21, or 24", n)));
    }

    // 11 bits per word, most significant bit first: at most 24 * 11 = 264 bits.
    crypto::Secret<33> bits;
    std::size_t pos = 0;
    for (std::size_t w = 0; w < n; ++w) {
        const auto index = bip39::index_of(words[w]);
        if (!index) {
            return tl::unexpected(
                IdentityError::invalid_mnemonic(fmt::format("mnemonic contains an unknown word (word {})", w)));
        }
        for (int b = 10; b >= 0; --b, ++pos) {
            if ((*index >> b) & 1) bits.data()[pos / 8] |= static_cast<std::uint8_t>(0x80u >> (pos % 8));
        }
    }

    const std::size_t entropy_bytes = 4 * n / 3;
    const std::size_t checksum_bits = n / 3;
    crypto::Secret<32> digest(crypto::sha256(base::ByteView(bits.data(), entropy_bytes)));
    const unsigned shift = static_cast<unsigned>(8 - checksum_bits);
    if ((bits.data()[entropy_bytes] >> shift) != (digest.data()[0] >> shift)) {
        return tl::unexpected(IdentityError::invalid_mnemonic("the mnemonic has an invalid checksum"));
    }
    return {};
}

Identity identity_from_seed(const crypto::Seed& seed) {
    crypto::SigningKey key(seed);
    const crypto::PublicKey public_key = key.public_key();
    return Identity{public_key, std::move(key)};
}

}  // namespace

std::string to_string(const IdentityError& e) {
    using Kind = IdentityError::Kind;
    const char* name = e.kind == Kind::InvalidMnemonic ? "InvalidMnemonic"
                       : e.kind == Kind::Keyring       ? "Keyring"
                                                       : "InvalidKeyLength";
    if (e.kind == Kind::InvalidKeyLength) return name;
    std::string out = fmt::format("{}(\"", name);
    for (char c : e.text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += "\")";
    return out;
}

crypto::Secret<32> hkdf_extract(base::ByteView input) {
    auto prk = crypto::hkdf_extract({}, input);
    crypto::Secret<32> out(prk);
    crypto::wipe(prk.data(), prk.size());
    return out;
}

crypto::Secret<32> hkdf_expand(const crypto::Secret<32>& prk, base::ByteView info) {
    crypto::Secret<32> out;
    crypto::hkdf_expand(prk.view(), info, out.span());
    return out;
}

tl::expected<Identity, IdentityError> from_mnemonic(std::string_view phrase) {
    if (auto checked = check_phrase(phrase); !checked) return tl::unexpected(std::move(checked.error()));
    // The key material is the caller's text byte for byte, not the normalised or re-joined words.
    const auto prk = hkdf_extract(base::as_bytes(phrase));
    const auto seed = hkdf_expand(prk, base::as_bytes(kIdentityInfo));
    return identity_from_seed(seed);
}

Identity dev_identity(std::uint8_t n) {
    const auto prk = hkdf_extract(base::as_bytes(kDevSeed));
    const std::array<std::uint8_t, 1> info{n};
    const auto seed = hkdf_expand(prk, info);
    return identity_from_seed(seed);
}

crypto::SecretString mnemonic_from_entropy(base::ByteView entropy) {
    const std::size_t len = entropy.size();
    if (len < 16 || len > 32 || len % 4 != 0) return crypto::SecretString();
    const std::size_t words = len * 3 / 4;

    // Entropy followed by the first byte of its SHA-256, of which the top len / 4 bits are the checksum.
    crypto::Secret<33> buf;
    std::copy(entropy.begin(), entropy.end(), buf.data());
    crypto::Secret<32> digest(crypto::sha256(entropy));
    buf.data()[len] = digest.data()[0];

    const auto list = bip39::english_words();
    std::string phrase;
    phrase.reserve(words * 9);
    for (std::size_t w = 0; w < words; ++w) {
        unsigned index = 0;
        for (std::size_t b = w * 11; b < w * 11 + 11; ++b) {
            index = (index << 1) | ((buf.data()[b / 8] >> (7 - b % 8)) & 1u);
        }
        if (w) phrase += ' ';
        phrase += list[index];
    }
    return crypto::SecretString(std::move(phrase));
}

crypto::SecretString generate_mnemonic() {
    crypto::Secret<32> entropy;
    crypto::random_bytes(entropy.span());
    return mnemonic_from_entropy(entropy.view());
}

}  // namespace kelu_core::identity
