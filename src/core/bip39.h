// The BIP39 English word list, compiled into the library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelu_core::bip39 {

inline constexpr std::size_t kWordCount = 2048;

// All words in list order (sorted, so a word's position is its 11-bit value).
std::span<const std::string_view> english_words() noexcept;

// The position of `word` in the list, comparing exact bytes (case-sensitive, nothing trimmed).
std::optional<std::uint16_t> index_of(std::string_view word) noexcept;

}  // namespace kelu_core::bip39
