// Where the program keeps its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelu_client {

// The per-user folder for application data that roams with the user: `$XDG_DATA_HOME`, else
// `$HOME/.local/share`. Absent when neither gives an absolute path.
std::optional<std::filesystem::path> platform_data_home();

// The default data directory: the per-user folder joined with "kelu", or with "kelu-dev-{N}" for
// development instance N. Absent when the per-user folder cannot be had.
std::optional<std::filesystem::path> default_data_dir(std::optional<std::uint8_t> dev = std::nullopt);

// The data directory for this run: `data_dir` unchanged when given, else the default for the mode.
// Nothing is created or checked.
std::optional<std::filesystem::path> resolve_data_dir(const std::optional<std::filesystem::path>& data_dir,
                                                      std::optional<std::uint8_t> dev);

}  // namespace kelu_client
