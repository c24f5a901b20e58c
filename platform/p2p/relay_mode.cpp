/*
 * Builds a RelayMode, a kind with its relay URLs, from an environment variable or a caller's list.
 * Both sources go through normalise_all, which keeps the order given, drops invalid entries with a
 * warning and stores the normalised form.
 */
#include "platform/p2p/relay_mode.h"

#include <algorithm>
#include <cstdlib>

#include "platform/log/log.h"
#include "platform/url/url.h"

namespace p2p {

namespace {

std::vector<std::string> normalise_all(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& text : in) {
        auto u = normalize_relay_url(text);
        if (!u) {
            logging::warn("p2p::relay", {{"url", text}}, "ignoring an invalid relay URL");
            continue;
        }
        // Compares normalised forms, so two spellings of one URL are kept once, at the place of
        // the first.
        if (std::find(out.begin(), out.end(), *u) == out.end()) out.push_back(*u);
    }
    return out;
}

}  // namespace

std::optional<std::string> normalize_relay_url(std::string_view text) {
    auto u = url::Url::parse(text);
    if (!u) return std::nullopt;
    if (u->scheme() != "http" && u->scheme() != "https") return std::nullopt;
    if (!u->host() || u->host_str().empty()) return std::nullopt;
    return u->href();
}

RelayMode RelayMode::disabled() { return {}; }

RelayMode RelayMode::defaults() {
    RelayMode m;
    m.kind = Kind::Default;
    const char* env = std::getenv(kRelaysEnv);
    // An unset variable leaves m.urls as constructed; one set to an empty string skips the loop
    // and assigns an empty list.
    if (env == nullptr) return m;
    std::vector<std::string> parts;
    std::string_view rest(env);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Blank items are skipped without a warning: "a, ,b" gives "a" and "b".
        if (!item.empty()) parts.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    m.urls = normalise_all(parts);
    return m;
}

RelayMode RelayMode::custom(const std::vector<std::string>& urls) {
    RelayMode m;
    m.kind = Kind::Custom;
    m.urls = normalise_all(urls);
    return m;
}

std::string RelayMode::name() const {
    switch (kind) {
    case Kind::Disabled: return "disabled";
    case Kind::Default: return "default";
    case Kind::Custom: return "custom";
    }
    // Reached only if kind holds a value outside the three enumerators.
    return "disabled";
}

}  // namespace p2p
