/*
 * Trims, splits and upper-cases UTF-8 text by Unicode rules, using ICU. The first two walk the
 * text one code point at a time and return views into the caller's buffer, which must outlive
 * them; to_upper returns a string of its own.
 */
#include "src/client/views/text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kelu_client::views {

namespace {

// Reads the code point at `i` and advances `i` past it; invalid bytes give a negative value.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int32_t>(s.size());
    auto at = static_cast<std::int32_t>(i);
    // The index must be below len, which both callers check. It moves at least one byte even on
    // invalid input, so their loops end.
    U8_NEXT(p, at, len, c);
    i = static_cast<std::size_t>(at);
    return c;
}

// Invalid bytes are negative and count as text, so trimming and splitting keep them.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    // begin at text.size() means nothing found yet. " ab " ends with begin 1 and end 3; blank text
    // leaves end at 0 and gives an empty view.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!is_space(next_code_point(text, i))) {
            if (begin == text.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

std::string to_upper(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::string out;
    // The root locale keeps the result independent of the user's language.
    u.toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const bool space = is_space(next_code_point(text, i));
        if (space && start != std::string_view::npos) {
            out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // Adds a last word that no white space follows, such as "b" in "a b".
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

}  // namespace kelu_client::views
