/*
 * Finds words in the English list by binary search, which needs the list sorted in byte order.
 */
#include "src/core/bip39.h"

#include <algorithm>

namespace kelu_core::bip39 {
namespace detail {
extern const std::string_view kEnglishWords[];
extern const std::size_t kEnglishWordCount;
}  // namespace detail

std::span<const std::string_view> english_words() noexcept {
    return {detail::kEnglishWords, detail::kEnglishWordCount};
}

std::optional<std::uint16_t> index_of(std::string_view word) noexcept {
    const auto words = english_words();
    const auto it = std::lower_bound(words.begin(), words.end(), word);
    // An unlisted word lands on its next greater neighbour or on the end, hence both tests.
    if (it == words.end() || *it != word) return std::nullopt;
    return static_cast<std::uint16_t>(it - words.begin());
}

}  // namespace kelu_core::bip39
