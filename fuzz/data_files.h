// The data files the fuzz target and the seed maker share: which file a selector byte picks, and the
// fixed user key (in a temporary folder) that opens the sealed values of the seeds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace fuzz_data_files {

// The first byte of an input picks the file (modulo the count); the rest is its content.
inline constexpr std::array<std::string_view, 6> kFiles = {
    "identity.toml", "rooms.toml", "ui_settings.toml", "peer_volumes.toml", "og_cache.json", "tweet_cache.json",
};

// Writes the fixed 32-byte user key as `dir`/user.key (mode 0600).
inline std::filesystem::path write_fixed_user_key(const std::filesystem::path& dir) {
    const auto path = dir / "user.key";
    std::array<char, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0x4b ^ i);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(key.data(), key.size());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

}  // namespace fuzz_data_files
