/*
 * Parses an absolute URL into its parts, percent-encoding as it goes, and rebuilds a normalized
 * string from them. Parser cleans the input once and then walks it byte by byte through a state
 * machine that fills in a Url; the first error ends the walk. Host text goes to parse_host, which
 * picks an IPv6, opaque, IPv4 or domain form. The scheme has to be settled first, since whether it
 * is special changes which slashes, hosts and encode sets apply. Url::serialize runs last, when
 * the fields are final.
 */
#include "platform/url/url.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <unicode/uidna.h>

namespace url {

std::string_view to_string(UrlError e) {
    switch (e) {
        case UrlError::EmptyHost: return "empty host";
        case UrlError::IdnaError: return "invalid international domain name";
        case UrlError::InvalidPort: return "invalid port number";
        case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
        case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
        case UrlError::InvalidDomainCharacter: return "invalid domain character";
        case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
        case UrlError::Overflow: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

namespace {

using Unexpected = tl::unexpected<UrlError>;

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Call only after is_hex has accepted c: anything that is neither a digit nor a to f is treated as
// A to F. 'b' gives 98 - 97 + 10 = 11.
constexpr int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// ---- percent-encode sets ----

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input pass through unchanged. Controls,
// DEL and non-ASCII bytes are escaped whatever the set; the switch only decides about printable
// ASCII.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
    for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

// ---- code point classes ----

bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A domain is checked after percent-decoding, so a '%' still present came from %25 or a malformed
// escape and is refused.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---- IPv4 ----

// Reads one dotted part: decimal, 0-prefixed octal or 0x-prefixed hex. Values past 2^32 saturate,
// which is enough for every range check that follows.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    // The cap is above the largest limit parse_ipv4 tests, 2^32, and low enough that multiplying
    // by 16 cannot overflow 64 bits.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
    for (char c : s) {
        int d;
        if (radix == 16) {
            if (!is_hex(c)) return std::nullopt;
            d = hex_value(c);
        } else if (radix == 10) {
            if (!is_digit(c)) return std::nullopt;
            d = c - '0';
        } else {
            if (c < '0' || c > '7') return std::nullopt;
            d = c - '0';
        }
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > kCap) v = kCap;
    }
    return v;
}

// Returns at least one part, even for an empty string, so callers may use back() unchecked. Empty
// parts are kept: a..b gives a, an empty view and b. The views point into s, which must outlive
// them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after dropping one
// trailing dot, so foo.0x1 answers true and parse_ipv4 then rejects it because of foo.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts; the last fills all the bytes the others leave. For 127.1 the last
// part must be below 2^24, and 1 + (127 << 24) = 2130706433, which is 127.0.0.1.
tl::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Unexpected(UrlError::InvalidIpv4Address);
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return Unexpected(UrlError::InvalidIpv4Address);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Unexpected(UrlError::InvalidIpv4Address);
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Unexpected(UrlError::InvalidIpv4Address);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// ---- IPv6 ----

tl::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
    const auto fail = Unexpected(UrlError::InvalidIpv6Address);
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return fail;
        if (at(p) == ':') {
            if (compress != -1) return fail;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail;
            // The digits just read as hex were really the first decimal octet, so the position
            // goes back to read them again.
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return fail;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail;
                }
                if (at(p) == -1 || !is_digit(at(p))) return fail;
                while (at(p) != -1 && is_digit(at(p))) {
                    int number = at(p) - '0';
                    // -1 means no digit yet. A second digit after a leading 0 fails, so 01 is
                    // refused here although parse_ipv4_number reads it as octal.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return fail;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return fail;
                    ++p;
                }
                // Two octets share a piece: 192.168 gives 192 * 256 + 168 = 0xC0A8. piece moves on
                // after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return fail;
        } else if (at(p) != -1) {
            return fail;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // In 1::2 the 2 sits in slot 2 with compress = 2 and piece = 3, so swaps is 1 and it trades
    // places with the zero in slot 7. Working from the last piece backwards keeps the order.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    return address;
}

// ---- hosts ----

std::string percent_decode_bytes(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Expects lower-case text, since XN-- would not match. Such labels need ICU even when the name is
// pure ASCII.
bool has_ace_label(std::string_view lower) {
    for (auto label : split_dots(lower))
        if (label.substr(0, 4) == "xn--") return true;
    return false;
}

// The UTS #46 converter: non-transitional, Bidi and ContextJ rules on, STD3 rules off. It is
// immutable once opened, so one instance serves every thread.
const UIDNA* uts46() {
    struct Close {
        void operator()(UIDNA* p) const { uidna_close(p); }
    };
    // Opened on first use, and C++ runs this initialization once even when threads race. A failed
    // open is remembered too: the pointer stays null and uts46_to_ascii reports IdnaError on each
    // call.
    static const std::unique_ptr<UIDNA, Close> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        if (U_FAILURE(status)) {
            uidna_close(p);
            p = nullptr;
        }
        return std::unique_ptr<UIDNA, Close>(p);
    }();
    return idna.get();
}

// Errors that only come from the hyphen and DNS length checks, which URLs do not apply: labels
// may start or end with '-' or hold "--" in the third and fourth places, and labels or names may
// be empty or longer than DNS allows.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// UTS #46 ToASCII of UTF-8 text (ill-formed bytes are an error).
tl::expected<std::string, UrlError> uts46_to_ascii(std::string_view domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return Unexpected(UrlError::IdnaError);
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return Unexpected(UrlError::Overflow);
    const auto in_len = static_cast<std::int32_t>(domain.size());
    // Mapping and Punycode rarely grow a name much; retry once with the exact size when they do.
    std::string out(domain.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const auto capacity = static_cast<std::int32_t>(
            std::min<std::size_t>(out.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
        std::int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), in_len, out.data(), capacity, &info, &status);
        // On overflow ICU returns the length it needs. The test on attempt makes a second overflow
        // fall through to the failure check below.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && len > capacity) {
            out.assign(static_cast<std::size_t>(len), '\0');
            continue;
        }
        if (U_FAILURE(status) || len < 0) return Unexpected(UrlError::IdnaError);
        // ICU reports rule violations in info.errors while status still says success, so both have
        // to be checked.
        if ((info.errors & ~kIgnoredIdnaErrors) != 0) return Unexpected(UrlError::IdnaError);
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return Unexpected(UrlError::IdnaError);
}

// UTS #46 ToASCII, non-transitional, with CheckBidi and CheckJoiners but without CheckHyphens, the
// STD3 rules or the DNS length checks. Plain ASCII names without ACE labels only need lower-casing;
// everything else goes through ICU. The empty result and forbidden code points are checked after.
tl::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string lower(domain);
    bool ascii = true;
    // Lower-casing comes before the label check so that XN-- is recognized too. Bytes of 0x80 and
    // up are left alone; ICU maps those characters.
    for (auto& c : lower) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        c = to_lower(c);
    }
    std::string result;
    if (ascii && !has_ace_label(lower)) {
        result = std::move(lower);
    } else {
        auto converted = uts46_to_ascii(lower);
        if (!converted) return Unexpected(converted.error());
        result = std::move(*converted);
    }
    // Mapping can remove everything: a host of only a soft hyphen (U+00AD) ends up empty.
    if (result.empty()) return Unexpected(UrlError::EmptyHost);
    // Checked on the result, not the input, because mapping can produce forbidden characters, such
    // as '%' from the full-width percent sign U+FF05.
    for (char c : result) {
        auto b = static_cast<unsigned char>(c);
        // ToASCII without errors yields ASCII; anything else would not survive a second parse.
        if (b >= 0x80) return Unexpected(UrlError::IdnaError);
        if (is_forbidden_domain(b)) return Unexpected(UrlError::InvalidDomainCharacter);
    }
    return result;
}

tl::expected<Host, UrlError> parse_opaque_host(std::string_view in) {
    for (char c : in)
        if (is_forbidden_host(static_cast<unsigned char>(c))) return Unexpected(UrlError::InvalidDomainCharacter);
    std::string out;
    append_encoded(out, in, EncodeSet::C0Control);
    return OpaqueHost{std::move(out)};
}

tl::expected<Host, UrlError> parse_host(std::string_view in, bool not_special) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return Unexpected(UrlError::InvalidIpv6Address);
        auto a = parse_ipv6(in.substr(1, in.size() - 2));
        if (!a) return Unexpected(a.error());
        return Ipv6{*a};
    }
    if (not_special) return parse_opaque_host(in);
    if (in.empty()) return Unexpected(UrlError::EmptyHost);
    // Decoding happens before IDNA, so ex%61mple.com and example.com give the same host.
    auto ascii = domain_to_ascii(percent_decode_bytes(in));
    if (!ascii) return Unexpected(ascii.error());
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return Unexpected(v4.error());
        return Ipv4{*v4};
    }
    return Domain{std::move(*ascii)};
}

}  // namespace

// ---- public helpers ----

std::string serialize_ipv4(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Shortens the first of the longest runs of zeros to '::'. For 1,0,0,2,0,0,0,3 the run at index 4
// wins over the one at 1, giving 1:0:0:2::3. Brackets are left to serialize_host.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    // Starting best_len at 1 means a lone zero is never shortened, and the strict comparison below
    // keeps the earlier of two equal runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // Past index 0 the previous piece has already written a colon, so one more completes
            // the '::'.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out.push_back(':');
    }
    return out;
}

// std::visit needs an overload for each kind of host, so adding one to Host without handling it
// here fails to compile. EmptyHost gives an empty string, which serialize still prints behind
// '//'.
std::string serialize_host(const Host& host) {
    struct Visitor {
        std::string operator()(const Domain& d) const { return d.name; }
        std::string operator()(const Ipv4& a) const { return serialize_ipv4(a.address); }
        std::string operator()(const Ipv6& a) const { return "[" + serialize_ipv6(a.pieces) + "]"; }
        std::string operator()(const OpaqueHost& h) const { return h.text; }
        std::string operator()(const EmptyHost&) const { return {}; }
    };
    return std::visit(Visitor{}, host);
}

// Compares exact lower-case text; Parser lower-cases the scheme before it asks.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// file is special but has no default port, so it gives nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

std::string percent_decode(std::string_view input) { return percent_decode_bytes(input); }

// Splits on '&' and then on the first '=', so a=b=c gives a and b=c. Pairs keep their order and
// duplicates; a name without '=' gets an empty value. Decoded bytes are not checked for valid
// UTF-8.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= input.size()) {
        auto amp = input.find('&', start);
        if (amp == std::string_view::npos) amp = input.size();
        auto piece = input.substr(start, amp - start);
        start = amp + 1;
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        // Has to come before decoding: %2B must end up as '+', not as a space.
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        out.emplace_back(percent_decode_bytes(name), percent_decode_bytes(value));
    }
    return out;
}

// ---- the parser ----

class Parser {
public:
    // Trims controls and spaces from both ends, then drops tabs and newlines everywhere, even
    // inside the scheme or host. Positions in run() refer to this cleaned copy, not to the
    // caller's text.
    explicit Parser(std::string_view input) {
        while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
        while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
        in_.reserve(input.size());
        for (char c : input)
            if (c != '\t' && c != '\n' && c != '\r') in_.push_back(c);
    }

    tl::expected<Url, UrlError> run();

private:
    // A state that has read one byte too far steps p back before switching, so the next state sees
    // the same byte again.
    enum class State {
        SchemeStart,
        Scheme,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        PathOrAuthority,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };
    static constexpr int kEof = -1;

    // Bytes come back as 0 to 255, so a 0xFF byte cannot be mistaken for kEof.
    int at(std::ptrdiff_t i) const {
        return (i >= 0 && static_cast<std::size_t>(i) < in_.size()) ? static_cast<unsigned char>(in_[i]) : kEof;
    }
    std::string_view remaining(std::ptrdiff_t p) const {
        auto next = static_cast<std::size_t>(p + 1);
        return next <= in_.size() ? std::string_view(in_).substr(next) : std::string_view{};
    }
    bool special() const { return url_.special_; }
    // Depends on special_, so it is meaningful only once the Scheme state has set that flag.
    bool slash(int c) const { return c == '/' || (special() && c == '\\'); }
    void shorten_path() {
        auto& path = url_.segments_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    std::string in_;
    Url url_;
};

tl::expected<Url, UrlError> Parser::run() {
    if (in_.size() > std::numeric_limits<std::uint32_t>::max()) return Unexpected(UrlError::Overflow);
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::ptrdiff_t p = 0;
    const auto end = static_cast<std::ptrdiff_t>(in_.size());

    for (;;) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (c != kEof && is_alpha(c)) {
                    buffer.push_back(to_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    return Unexpected(UrlError::RelativeUrlWithoutBase);
                }
                break;

            case State::Scheme:
                if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(to_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer);
                    buffer.clear();
                    url_.special_ = is_special_scheme(url_.scheme_);
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (url_.special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining(p).substr(0, 1) == "/") {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // No slash after the colon, as in mailto:a@b: the text up to '?' or '#' is
                        // kept as one string and dots in it are not resolved.
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return Unexpected(UrlError::RelativeUrlWithoutBase);
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining(p).substr(0, 1) == "/") {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier '@' turns out to belong to the credentials, not to end them. In
                    // a@b:c@h the second '@' sees b:c, puts %40 in front and so gives user a%40b
                    // and password c.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first ':' separates user from password; later ones are escaped
                        // to %3A. The flag outlives this loop so a second '@' continues the
                        // password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password_ : url_.username_,
                                       static_cast<unsigned char>(b), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || slash(c) || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return Unexpected(UrlError::EmptyHost);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                // Colons inside brackets belong to an IPv6 address, so only one outside them
                // starts a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return Unexpected(UrlError::EmptyHost);
                    auto host = parse_host(buffer, !special());
                    if (!host) return Unexpected(host.error());
                    url_.host_ = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || slash(c) || c == '?' || c == '#') {
                    --p;
                    if (special() && buffer.empty()) return Unexpected(UrlError::EmptyHost);
                    if (buffer.empty()) {
                        url_.host_ = EmptyHost{};
                    } else {
                        auto host = parse_host(buffer, !special());
                        if (!host) return Unexpected(host.error());
                        url_.host_ = std::move(*host);
                    }
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (c != kEof && is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || slash(c) || c == '?' || c == '#') {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked per digit, so a long row of digits cannot overflow port.
                            if (port > 65535) return Unexpected(UrlError::InvalidPort);
                        }
                        auto def = default_port(url_.scheme_);
                        if (def && *def == port)
                            url_.port_.reset();
                        else
                            url_.port_ = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return Unexpected(UrlError::InvalidPort);
                }
                break;

            case State::File:
                url_.host_ = EmptyHost{};
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    // The buffer is kept here, unlike after a parsed host: Path takes the drive
                    // letter from it as the first segment.
                    if (is_windows_drive_letter(buffer)) {
                        // "file://C:/x": the drive letter starts the path, the host stays empty.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url_.host_ = EmptyHost{};
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return Unexpected(host.error());
                        if (auto* d = std::get_if<Domain>(&*host); d && d->name == "localhost") *host = EmptyHost{};
                        url_.host_ = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || slash(c) || c == '?' || c == '#') {
                    auto& path = url_.segments_;
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        // When '..' or '.' ends the path, an empty segment stands for the final
                        // slash: /a/b/.. gives /a/.
                        if (!slash(c)) path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash(c)) {
                        path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // Only the first segment of a file URL can be a drive letter, and it is
                        // stored with ':', the form shorten_path looks for.
                        if (url_.scheme_ == "file" && path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                        path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query_ = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c == ' ') {
                    auto rest = remaining(p);
                    // With the constructor trimming the end of the input, this keeps the opaque
                    // path from ending in a bare space, which would be lost if the text before the
                    // '?' were parsed alone. Of two spaces before a '?', only the second becomes
                    // %20.
                    if (!rest.empty() && (rest.front() == '?' || rest.front() == '#'))
                        url_.opaque_ += "%20";
                    else
                        url_.opaque_.push_back(' ');
                } else if (c != kEof) {
                    append_encoded(url_.opaque_, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEof) {
                    // Encoded in one go at the end of the query; special schemes also escape the
                    // single quote. A second '?' is plain text here, as neither query set contains
                    // it.
                    append_encoded(*url_.query_, buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url_.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // The end of input is a step of its own: with p equal to end, c is kEof and the current
        // state can flush its buffer. A state that hands the end on with --p still gets a further
        // round, because p is then below end.
        if (p >= end) break;
        ++p;
    }
    // Must come before the move, since it writes href_ into url_. After the move this Parser
    // cannot be run again.
    url_.serialize();
    return std::move(url_);
}

tl::expected<Url, UrlError> Url::parse(std::string_view input) { return Parser(input).run(); }

// The fields are already encoded, so nothing is escaped here. href_ is a snapshot: it matches the
// fields as they are at this call.
void Url::serialize() {
    std::string out = scheme_;
    out.push_back(':');
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += serialize_host(*host_);
        if (port_) out += fmt::format(":{}", *port_);
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        out += "/.";
    }
    out += path();
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    href_ = std::move(out);
}

// Gives an empty string both for no host and for EmptyHost; only host_ itself tells them apart.
std::string Url::host_str() const { return host_ ? serialize_host(*host_) : std::string(); }

// An unset port_ can mean that run() dropped the default, so it is looked up again here; schemes
// without one give nullopt.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

// Each segment gets a slash in front, so a, b and an empty segment give /a/b/, and no segments
// give an empty string.
std::string Url::path() const {
    if (opaque_path_) return opaque_;
    std::string out;
    for (const auto& s : segments_) {
        out.push_back('/');
        out += s;
    }
    return out;
}

// No query and an empty one give the same empty list. Decoding starts from the stored, encoded
// text, so names and values come back as plain bytes.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    if (!query_) return {};
    return parse_form_urlencoded(*query_);
}

}  // namespace url
