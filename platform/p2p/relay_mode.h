// Which relay servers an endpoint uses, and the one normal form of a relay URL.
//
//   cfg.relay_mode = p2p::RelayMode::defaults();     // the URLs in KELU_RELAYS, or none
//   auto url = p2p::normalize_relay_url("HTTP://Relay.Example:80");   // "http://relay.example/"
//
// Relay URLs are absolute http or https URLs with a host, kept as the URL parser serialises them,
// so the same relay has the same text everywhere (address records, the address book, own_addr).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

// The variable that names the platform's default relay servers (comma-separated URLs).
inline constexpr const char* kRelaysEnv = "KELU_RELAYS";

// The normal form of a relay URL; nothing when it is no absolute http(s) URL with a host.
std::optional<std::string> normalize_relay_url(std::string_view text);

struct RelayMode {
    enum class Kind { Disabled, Default, Custom };

    Kind kind = Kind::Disabled;
    // Normalised, without repeats, in order of preference: the first reachable one becomes the
    // endpoint's home relay.
    std::vector<std::string> urls;

    // No relay at all.
    static RelayMode disabled();
    // The platform's default relay servers: the URLs in KELU_RELAYS (read now), else none. Entries
    // that are no relay URL are skipped with a warning.
    static RelayMode defaults();
    // These URLs (normalised; invalid ones skipped with a warning).
    static RelayMode custom(const std::vector<std::string>& urls);
    // "disabled", "default" or "custom".
    std::string name() const;

    bool operator==(const RelayMode&) const = default;
};

}  // namespace p2p
