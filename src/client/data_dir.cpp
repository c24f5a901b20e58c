/*
 * Picks the data directory from the command line or the environment, without touching the disk.
 */
#include "src/client/data_dir.h"

#include <cstdlib>
#include <string>

namespace kelu_client {

namespace {

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so an empty XDG_DATA_HOME falls through to
    // HOME.
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    // A relative value would depend on the working directory, so it is passed over as well:
    // XDG_DATA_HOME=data with HOME=/home/u gives /home/u/.local/share.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::optional<std::filesystem::path> platform_data_home() {
    if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
    if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> default_data_dir(std::optional<std::uint8_t> dev) {
    auto home = platform_data_home();
    if (!home) return std::nullopt;
    if (dev) return *home / ("kelu-dev-" + std::to_string(static_cast<unsigned>(*dev)));
    return *home / "kelu";
}

std::optional<std::filesystem::path> resolve_data_dir(const std::optional<std::filesystem::path>& data_dir,
                                                      std::optional<std::uint8_t> dev) {
    if (data_dir) return data_dir;
    return default_data_dir(dev);
}

}  // namespace kelu_client
