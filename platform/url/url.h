// Parser and serialiser for absolute URLs after the WHATWG URL Standard: schemes, special-scheme
// authorities (userinfo, host, port with the default port elided), domain / IPv4 / IPv6 / opaque
// hosts, dot-segment removal, the standard percent-encode sets, query and fragment.
//
// A parsed Url is immutable; `href()` is its serialisation, computed once at parse time. Parsing
// the serialisation again gives the same Url. Relative references need a base and are rejected.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/error.h"

namespace url {

enum class UrlError {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    Overflow,
};

// The display text of an error ("relative URL without a base", "invalid port number", ...).
std::string_view to_string(UrlError e);

// A host name after IDNA processing: ASCII, lower case.
struct Domain {
    std::string name;
    bool operator==(const Domain&) const = default;
};
// An IPv4 address as the number it reads as (192.0.2.1 is 0xC0000201).
struct Ipv4 {
    std::uint32_t address = 0;
    bool operator==(const Ipv4&) const = default;
};
// An IPv6 address as eight 16-bit pieces, most significant first.
struct Ipv6 {
    std::array<std::uint16_t, 8> pieces{};
    bool operator==(const Ipv6&) const = default;
};
// The host of a non-special scheme, kept percent-encoded as written.
struct OpaqueHost {
    std::string text;
    bool operator==(const OpaqueHost&) const = default;
};
// The empty host ("file:///x", "sc:///x").
struct EmptyHost {
    bool operator==(const EmptyHost&) const = default;
};

using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

// The text form of a host as it appears in a URL (IPv6 in brackets).
std::string serialize_host(const Host& host);
// Dotted decimal.
std::string serialize_ipv4(std::uint32_t address);
// Lower-case hex pieces with the first longest run of two or more zero pieces compressed; no brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

// True for ftp, file, http, https, ws and wss.
bool is_special_scheme(std::string_view scheme);
// 21, 80, 443 for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
public:
    // Parses an absolute URL. Leading and trailing C0 controls and spaces are trimmed, and tabs and
    // newlines anywhere are removed, before parsing.
    static tl::expected<Url, UrlError> parse(std::string_view input);

    const std::string& href() const { return href_; }
    const std::string& scheme() const { return scheme_; }
    bool is_special() const { return special_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    const std::optional<Host>& host() const { return host_; }
    // The serialised host ("" when there is none).
    std::string host_str() const;
    // The port written in the URL; a scheme's default port is never kept.
    std::optional<std::uint16_t> port() const { return port_; }
    // The explicit port or the scheme's default.
    std::optional<std::uint16_t> port_or_default() const;
    // True for URLs such as "mailto:x" whose path is a single opaque string.
    bool has_opaque_path() const { return opaque_path_; }
    // The serialised path: "/a/b" for hierarchical paths, the opaque text otherwise.
    std::string path() const;
    // The hierarchical path segments (empty for an opaque path).
    const std::vector<std::string>& path_segments() const { return segments_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // Name/value pairs of the query read as application/x-www-form-urlencoded.
    std::vector<std::pair<std::string, std::string>> query_pairs() const;

    bool operator==(const Url& o) const { return href_ == o.href_; }
    std::strong_ordering operator<=>(const Url& o) const { return href_.compare(o.href_) <=> 0; }

private:
    friend class Parser;
    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    bool special_ = false;
    bool opaque_path_ = false;
    std::string opaque_;
    std::vector<std::string> segments_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    void serialize();
};

// Reads application/x-www-form-urlencoded bytes into name/value pairs: split on '&', skip empty
// pieces, split each at its first '=', '+' becomes space, then percent-decode.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Decodes %XX sequences; a '%' not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view input);

}  // namespace url

KELU_ERROR_FORMATTER(url::UrlError);
